// The documents window's state and its actions: the qdoc documents of the notes tree and the
// folder shown, the open tabs (kept in local storage by file id), saving through the local files
// model, another device's version (reloaded, or held in a conflict bar while the tab has edits),
// import from disk and from Files, duplicates, moves, folder changes, exports, sending, and the
// close that waits while anything is unsaved. The screen (DocsWindow.svelte) shows this state
// and calls these actions.

import { SAVE_ALL_REQUESTED, SAVE_ALL_DONE } from '../app/held-question.svelte.js';
import { SESSION_NOT_READY } from '../app/texts.js';
import { invoke, listen, openDialog, destroyWindow } from '../app/bridge.js';
import { EVENTS, broadcast } from '../app/events.js';
import { errorText } from '../app/api.js';
import { currentProfile } from '../app/profile.svelte.js';
import * as cmd from '../app/commands.js';
import { runAction } from '../app/action.js';
import {
  parseDocument, serializeDocument, newDocument, normalizeBody, sameBody, referencedMedia,
  DocumentFormatError, QDOC_MIME, DOCUMENT_CAP, fileKind, noteBaseName, utf8Length,
} from './format.js';
import { listFolderEntries, listFileEntries, readFileBytesFast, saveNewFile, encryptNewFile, replaceFileContent, renameFile, moveFile, isLocalId } from '../app/files-model.js';
import { filesToken, moveFolderRemote } from '../app/files-api.js';
import { printDocument } from './export-print.js';
import { notesTree, ensureNotesRoot, folderNameChange, changeNotesFolders } from './notes-tree.js';
import { renderMarkdown } from '../app/markdown.js';
import { deliverFiles, refreshLists } from './docs-delivery.js';
import { saveExport, exportFileName, DOCX_FILTER, EPUB_FILTER } from './export-save.js';
import { exportDocx } from './export-docx.js';
import { exportEpub } from './export-epub.js';
import { sendFileInMail, sendFileInChat, convertToMail, documentToMail } from './send.js';
import {
  TAB_LIMIT_TEXT, newTabsState, addTab, tabByKey, isFull, tabName, shownChanged, reallyChanged,
  activate, closeTab, readStoredTabs, storeTabs, copyName, deviceLabel, importKind,
} from './tabs.js';

/** The shell hands a window's close to its page while the page holds it. */
export const CLOSE_REQUESTED = 'quillmere://close-requested';
export const IMPORT_CAP = DOCUMENT_CAP;

export const TEXTS = Object.freeze({
  notSynced: 'This document hasn’t finished syncing yet.',
  conflict: 'This document was changed on another device after you opened it.',
  newerVersion: 'Made with a newer version of Quillmere. View it in Notes; editing here would lose content.',
  noName: 'Give the document a name first.',
  uploadFailed: 'Upload failed.',
  newerOther: 'The version from the other device was made with a newer Quillmere. View it in Notes.',
  notInStore: 'The document is no longer in the local store.',
  noFolderForCopy: 'No notes folder to put the copy in.',
  copyFailed: 'The copy could not be uploaded.',
  copyNotDownloaded: 'The copy is saved; the server version has not finished downloading. Try again after the next sync.',
  serverNotDownloaded: 'The server version has not finished downloading. Try again after the next sync.',
  tooLarge: 'This file is larger than a document may be.',
  importNewer: 'This document was made with a newer version of Quillmere and cannot be imported here.',
  importKinds: 'Only Quillmere documents (.qdoc) and Markdown files (.md) can be imported.',
});

const failureText = (e) => (e instanceof DocumentFormatError ? e.message : errorText(e));
const qdocFile = (name, text) => ({ name, type: QDOC_MIME, bytes: new TextEncoder().encode(text) });
/** A document's name as the sidebar shows it. */
export const docName = (file) => noteBaseName(file.filename);
const notesChanged = () => broadcast(EVENTS.notesChanged, { source: 'docs' });
const logEdit = (fileId, baseVersion) => cmd.store_log_doc_edit({ fileId, baseVersion, device: deviceLabel() }).catch(() => {});
const closeWindow = () => destroyWindow().catch(() => {});

export class DocsWindowModel {
  phase = $state('loading');
  fatal = $state('');
  status = $state('');
  rootId = $state(null);
  folders = $state([]);
  docs = $state([]);
  currentFolder = $state(null);
  T = $state(newTabsState());
  importing = $state(false);
  duplicating = $state(false);
  syncing = $state(false);
  /** 'import' | 'export' | a sidebar row's 'doc:{id}' / 'folder:{id}' | null */
  menu = $state(null);
  picker = $state(false);
  /** { kind: 'tab' | 'window' | 'server', key? } */
  ask = $state(null);
  /** { kind: 'doc' | 'folder', item } */
  moveDialog = $state(null);
  /** { kind: 'new' | 'rename', value, folder? } */
  nameDialog = $state(null);
  /** the print page of the document being printed */
  printing = $state(null);

  started = false;
  checking = false;

  active = $derived(tabByKey(this.T, this.T.active));
  anyShownChanged = $derived(this.T.tabs.some(shownChanged));
  here = $derived(this.currentFolder ?? this.rootId);
  shownFolders = $derived(this.folders.filter((f) => f.parentId === this.here).sort((a, b) => a.name.localeCompare(b.name)));
  shownDocs = $derived(this.docs.filter((d) => d.parentId === this.here).sort((a, b) => docName(a).localeCompare(docName(b))));
  crumbs = $derived.by(() => {
    const out = [];
    let id = this.currentFolder;
    while (id && id !== this.rootId) {
      const f = this.folders.find((x) => x.id === id);
      if (!f) break;
      out.unshift(f);
      id = f.parentId;
    }
    return out;
  });
  askedTab = $derived(this.ask?.key ? tabByKey(this.T, this.ask.key) : null);

  constructor({ storage = globalThis.localStorage } = {}) {
    this.storage = storage;
    // While anything shows as changed the window holds its close: the shell hands the request
    // to this page, which asks and closes the window itself.
    $effect(() => {
      if (!this.anyShownChanged) return;
      return listen(CLOSE_REQUESTED, () => this.requestWindowClose());
    });
    // Signing out in the main window asks there about this window's unsaved documents; "Save
    // all" there saves them here and answers whether all were saved.
    $effect(() => {
      if (!this.anyShownChanged) return;
      return listen(SAVE_ALL_REQUESTED, ({ payload }) => this.saveAllForSignOut(payload?.id));
    });
  }

  ownKey = () => currentProfile()?.publicKeyArmored ?? '';
  store = () => storeTabs(this.storage, this.T);
  folderName = (id) => (id == null || id === this.rootId ? 'Notes' : (this.folders.find((f) => f.id === id)?.name ?? 'Notes'));

  // ---- Lists --------------------------------------------------------------------------------

  async loadDocuments() {
    const [allFolders, allFiles] = await Promise.all([listFolderEntries(invoke), listFileEntries(invoke, false)]);
    const tree = notesTree(allFolders, allFiles);
    this.rootId = tree.rootId;
    this.folders = tree.folders;
    this.docs = tree.files.filter((f) => fileKind(f.filename) === 'qdoc');
    if (this.currentFolder && !this.folders.some((f) => f.id === this.currentFolder)) this.currentFolder = null;
  }

  reloadQuietly = () => this.loadDocuments().catch(() => {});

  // ---- Start and the events -------------------------------------------------------------------

  async start() {
    if (this.started) {
      this.reloadQuietly();
      return;
    }
    try {
      await this.loadDocuments();
      const stored = readStoredTabs(this.storage);
      for (const id of stored.open) {
        const file = this.docs.find((d) => d.id === id);
        if (file) await this.openDocument(file, { quiet: true });
      }
      const wanted = this.T.tabs.find((t) => t.fileId === stored.active) ?? this.T.tabs[0];
      if (wanted) activate(this.T, wanted.key);
      this.store();
      this.started = true;
      this.phase = 'ready';
    } catch (e) {
      this.fatal = errorText(e);
      this.phase = 'error';
    }
  }

  /** The lists follow other windows' changes, the files pass and the window's focus; the sync
   *  button comes back when the pass ends. Answers the function that stops listening. */
  listen() {
    const stops = [
      listen(EVENTS.notesChanged, ({ payload }) => {
        if (this.phase === 'ready' && payload?.source !== 'docs') this.reloadQuietly();
      }),
      listen(EVENTS.filesSynced, async () => {
        if (this.phase !== 'ready') return;
        await this.reloadQuietly();
        await this.updateCheck();
      }),
      listen(EVENTS.syncDone, () => (this.syncing = false)),
    ];
    const onFocus = () => this.phase === 'ready' && this.reloadQuietly();
    window.addEventListener('focus', onFocus);
    return () => {
      stops.forEach((s) => s());
      window.removeEventListener('focus', onFocus);
    };
  }

  requestWindowClose() {
    if (this.T.tabs.some((t) => reallyChanged(t, sameBody))) this.ask = { kind: 'window' };
    else closeWindow();
  }

  // ---- Opening and new tabs ------------------------------------------------------------------

  async readDocumentText(file) {
    const { bytes } = await readFileBytesFast(invoke, file.id, file.headersBlob);
    return new TextDecoder().decode(bytes);
  }

  tabFields(file, parsed) {
    const name = noteBaseName(file.filename);
    return {
      fileId: file.id,
      name,
      baselineName: name,
      html: parsed.doc.bodyHtml,
      baselineHtml: parsed.doc.bodyHtml,
      source: parsed.doc,
      media: parsed.doc.media,
      version: file.version,
      folderId: file.parentId,
    };
  }

  /** Activates the tab that shows `file`; false when none does. */
  showOpenTab(file) {
    const open = this.T.tabs.find((t) => t.fileId === file.id);
    if (!open) return false;
    activate(this.T, open.key);
    this.store();
    return true;
  }

  /** The service's file that took the place of the new document `name` in `folderId` once sent. */
  sentInPlaceOf(folderId, name) {
    return this.docs.find((d) => d.parentId === folderId && d.filename === name && !isLocalId(d.id)) ?? null;
  }

  /**
   * A listed document's text, or that of the file sent in its place when a new document's upload
   * ended after the list showed it (the local file is gone then): answers { file, text }, or null
   * while the sent file's content is not on this device yet.
   */
  async readListed(file) {
    try {
      return { file, text: await this.readDocumentText(file) };
    } catch (e) {
      if (!isLocalId(file.id)) throw e;
      await this.loadDocuments();
      const sent = this.docs.some((d) => d.id === file.id) ? null : this.sentInPlaceOf(file.parentId, file.filename);
      if (!sent) throw e;
      if (!sent.hasContent) return null;
      return { file: sent, text: await this.readDocumentText(sent) };
    }
  }

  async openDocument(listed, { quiet = false } = {}) {
    if (this.showOpenTab(listed)) return;
    if (isFull(this.T)) {
      this.status = TAB_LIMIT_TEXT;
      return;
    }
    // A new document's upload part way: the service's file is listed before the content moves
    // over to it, and the local file still holds that content.
    const readable = listed.hasContent ? listed : this.docs.find((d) => isLocalId(d.id) && d.hasContent && d.parentId === listed.parentId && d.filename === listed.filename);
    if (!readable) {
      this.status = TEXTS.notSynced;
      return;
    }
    try {
      const read = await this.readListed(readable);
      if (!read) {
        this.status = TEXTS.notSynced;
        return;
      }
      const { file } = read;
      const parsed = parseDocument(read.text);
      if (parsed.readOnly) {
        this.status = TEXTS.newerVersion;
        return;
      }
      // Documents opened meanwhile (clicks in quick succession) may have taken the last free
      // tab, or this document's own.
      if (this.showOpenTab(file)) return;
      const tab = addTab(this.T, this.tabFields(file, parsed));
      if (!tab) {
        this.status = TAB_LIMIT_TEXT;
        return;
      }
      if (!quiet) {
        activate(this.T, tab.key);
        this.store();
      }
    } catch (e) {
      if (e instanceof DocumentFormatError) this.status = e.message;
      else if (!quiet) this.status = errorText(e);
    }
  }

  /** A new, empty tab in the folder shown, made active; false when eight are open. */
  newTab() {
    if (isFull(this.T)) {
      this.status = TAB_LIMIT_TEXT;
      return false;
    }
    const tab = addTab(this.T, { folderId: this.currentFolder });
    activate(this.T, tab.key);
    return true;
  }

  // ---- Saving --------------------------------------------------------------------------------

  buildDocument(tab, { touch = true, title = tab.name.trim() } = {}) {
    const now = new Date();
    const base = tab.source ?? newDocument(title, now);
    const bodyHtml = normalizeBody(tab.html);
    const modified = touch ? now.toISOString().replace(/\.\d{3}Z$/, 'Z') : base.meta.modified;
    return { ...base, meta: { ...base.meta, title, modified }, bodyHtml, media: referencedMedia(tab.media ?? [], bodyHtml) };
  }

  async folderForNew(folderId) {
    if (folderId) return folderId;
    if (this.rootId) return this.rootId;
    const csrf = await filesToken();
    if (!csrf) throw new Error(SESSION_NOT_READY);
    const id = await ensureNotesRoot(invoke, this.ownKey(), csrf);
    await refreshLists();
    await this.reloadQuietly();
    return this.rootId ?? id;
  }

  /** Saves a tab; true when it worked. */
  async saveTab(tab) {
    if (tab.saving) return false;
    const name = tab.name.trim();
    if (!name) {
      tab.error = TEXTS.noName;
      return false;
    }
    if (!this.ownKey()) {
      tab.error = SESSION_NOT_READY;
      return false;
    }
    if (tab.fileId && tab.stale != null) {
      tab.error = `${TEXTS.conflict} Choose below.`;
      return false;
    }
    tab.error = '';
    return runAction((on) => (tab.saving = on), async () => {
      const doc = this.buildDocument(tab);
      const fileName = `${name}.qdoc`;
      const file = qdocFile(fileName, serializeDocument(doc));
      if (!tab.fileId) {
        const folderId = await this.folderForNew(tab.folderId);
        const id = await saveNewFile(invoke, file, folderId);
        const delivered = await deliverFiles();
        if (delivered.failure !== null) {
          tab.error = delivered.failuresById[id] || delivered.failure || TEXTS.uploadFailed;
          return false;
        }
        await this.loadDocuments();
        const made = this.docs.find((d) => d.parentId === folderId && d.filename === fileName) ?? this.docs.find((d) => d.id === id);
        tab.fileId = made?.id ?? id;
        tab.folderId = folderId;
      } else {
        const record = this.docs.find((d) => d.id === tab.fileId);
        const made = await encryptNewFile(invoke, file, this.ownKey());
        await logEdit(tab.fileId, tab.version);
        await replaceFileContent(invoke, tab.fileId, made.ciphertext, made.sizeBytes, tab.version);
        if (record && record.filename !== fileName) await renameFile(invoke, tab.fileId, fileName, record.headersBlob);
        const failure = (await deliverFiles()).failuresById[tab.fileId];
        if (failure) {
          tab.error = failure;
          return false;
        }
        await this.loadDocuments();
        const again = this.docs.find((d) => d.id === tab.fileId);
        if (again && again.version > 0 && again.version !== tab.version) {
          tab.version = again.version;
          cmd.store_mark_doc_edits_synced({ fileId: tab.fileId, newVersion: again.version }).catch(() => {});
        }
        broadcast(EVENTS.filesChanged, { source: 'docs' });
      }
      tab.source = doc;
      tab.baselineName = tab.name;
      tab.baselineHtml = tab.html;
      this.store();
      notesChanged();
      return true;
    }, (e) => {
      tab.error = failureText(e);
      return false;
    });
  }

  // ---- Another device's version ---------------------------------------------------------------

  async reloadTab(tab, file) {
    const parsed = parseDocument(await this.readDocumentText(file));
    if (parsed.readOnly) {
      tab.error = TEXTS.newerOther;
      return false;
    }
    Object.assign(tab, this.tabFields(file, parsed), { stale: null, error: '', epoch: tab.epoch + 1 });
    return true;
  }

  async updateCheck() {
    if (this.checking) return;
    await runAction((on) => (this.checking = on), async () => {
      let moved = false;
      for (const tab of this.T.tabs) {
        if (!tab.fileId || tab.saving) continue;
        // A new document sent since: the service's file takes the place of the local one.
        if (isLocalId(tab.fileId) && !this.docs.some((d) => d.id === tab.fileId)) {
          const sent = this.sentInPlaceOf(tab.folderId, `${tab.baselineName.trim()}.qdoc`);
          if (sent) {
            tab.fileId = sent.id;
            tab.version = sent.version;
            moved = true;
          }
          continue;
        }
        const file = this.docs.find((d) => d.id === tab.fileId);
        if (!file) continue;
        const changed = reallyChanged(tab, sameBody);
        if (tab.version === 0 && file.version > 0 && !changed) tab.version = file.version;
        else if (tab.version > 0 && file.version > 0 && file.version !== tab.version && file.hasContent) {
          if (changed) tab.stale = file.version;
          else if (await this.reloadTab(tab, file).catch(() => false)) this.status = `“${tabName(tab)}” was updated from another device.`;
        }
      }
      if (moved) this.store();
    });
  }

  async saveCopy(tab) {
    if (tab.saving) return;
    const original = this.docs.find((d) => d.id === tab.fileId);
    if (!original) {
      tab.error = TEXTS.notInStore;
      return;
    }
    const folderId = original.parentId ?? this.rootId;
    if (!folderId) {
      tab.error = TEXTS.noFolderForCopy;
      return;
    }
    tab.error = '';
    await runAction((on) => (tab.saving = on), async () => {
      const copy = `${tabName(tab).trim() || 'Untitled'} (copy from ${deviceLabel()}).qdoc`;
      await saveNewFile(invoke, qdocFile(copy, serializeDocument(this.buildDocument(tab))), folderId);
      const delivered = await deliverFiles();
      if (delivered.failure !== null) {
        tab.error = delivered.failure || TEXTS.copyFailed;
        return;
      }
      await this.loadDocuments();
      notesChanged();
      const file = this.docs.find((d) => d.id === tab.fileId);
      if (!file?.hasContent) {
        tab.error = TEXTS.copyNotDownloaded;
        return;
      }
      if (await this.reloadTab(tab, file)) this.status = `Your version is kept as “${copy}”; the tab now shows the server version.`;
    }, (e) => {
      tab.error = failureText(e);
    });
  }

  async loadServerVersion(tab) {
    this.ask = null;
    if (tab.saving) return;
    const file = this.docs.find((d) => d.id === tab.fileId);
    if (!file?.hasContent) {
      tab.error = TEXTS.serverNotDownloaded;
      return;
    }
    try {
      if (await this.reloadTab(tab, file)) this.status = `“${tabName(tab)}” now shows the server version.`;
    } catch (e) {
      tab.error = failureText(e);
    }
  }

  // ---- Closing ---------------------------------------------------------------------------------

  askCloseTab(tab) {
    if (reallyChanged(tab, sameBody)) this.ask = { kind: 'tab', key: tab.key };
    else this.finishClose(tab.key);
  }

  finishClose(key) {
    closeTab(this.T, key);
    this.store();
  }

  /** The asked tab closed without saving. */
  discardAsked() {
    const key = this.ask.key;
    this.ask = null;
    this.finishClose(key);
  }

  async saveThenClose(key) {
    this.ask = null;
    const tab = tabByKey(this.T, key);
    if (tab && (await this.saveTab(tab))) this.finishClose(key);
  }

  async saveAll() {
    this.ask = null;
    for (const tab of [...this.T.tabs]) {
      if (!reallyChanged(tab, sameBody)) continue;
      if (!(await this.saveTab(tab))) {
        activate(this.T, tab.key);
        return;
      }
    }
    closeWindow();
  }

  discardAll() {
    closeWindow();
  }

  /** Saves every changed tab for a sign-out; the first failure activates its tab and is told. */
  async saveAllForSignOut(id) {
    let error = '';
    for (const tab of [...this.T.tabs]) {
      if (!reallyChanged(tab, sameBody)) continue;
      if (!(await this.saveTab(tab))) {
        activate(this.T, tab.key);
        error = `“${tabName(tab)}” could not be saved${tab.error ? `: ${tab.error}` : '.'}`;
        break;
      }
    }
    broadcast(SAVE_ALL_DONE, { id, label: 'docs', ok: error === '', error });
  }

  // ---- Import ----------------------------------------------------------------------------------

  async importFromDisk() {
    this.menu = null;
    if (this.importing) return;
    let path;
    try {
      path = await openDialog({ title: 'Import a document', multiple: false, filters: [{ name: 'Documents', extensions: ['qdoc', 'md', 'markdown'] }] });
    } catch (e) {
      this.status = errorText(e);
      return;
    }
    if (typeof path !== 'string' || !path) return;
    const filename = path.split(/[\\/]/).pop() ?? path;
    await this.runImport(filename, () => cmd.read_text_file({ path }));
  }

  async importPicked(picked) {
    this.picker = false;
    if (!picked) return;
    await this.runImport(picked.filename, async () => new TextDecoder().decode(picked.bytes), picked.bytes.length);
  }

  async runImport(filename, readText, size = null) {
    if (this.importing) return;
    this.status = '';
    await runAction((on) => (this.importing = on), async () => {
      if (size !== null && size > IMPORT_CAP) throw new DocumentFormatError(TEXTS.tooLarge);
      const text = await readText();
      if (utf8Length(text) > IMPORT_CAP) throw new DocumentFormatError(TEXTS.tooLarge);
      const { kind, title } = importKind(filename);
      let doc;
      if (kind === 'qdoc') {
        const parsed = parseDocument(text);
        if (parsed.readOnly) throw new DocumentFormatError(TEXTS.importNewer);
        doc = parsed.doc;
      } else if (kind === 'markdown') {
        doc = { ...newDocument(title, new Date()), bodyHtml: renderMarkdown(text) };
      } else {
        throw new DocumentFormatError(TEXTS.importKinds);
      }
      const folderId = await this.folderForNew(this.currentFolder);
      const name = copyName(`${title}.qdoc`, this.docs.filter((d) => d.parentId === folderId).map((d) => d.filename));
      await this.uploadAndOpen(qdocFile(name, serializeDocument(doc)), folderId, 'Could not import.');
    }, (e) => {
      this.status = failureText(e);
    });
  }

  async uploadAndOpen(file, folderId, fallback) {
    const id = await saveNewFile(invoke, file, folderId);
    const delivered = await deliverFiles();
    if (delivered.failure !== null) {
      this.status = delivered.failure || fallback;
      return;
    }
    await this.loadDocuments();
    notesChanged();
    const made = this.docs.find((d) => d.parentId === folderId && d.filename === file.name) ?? this.docs.find((d) => d.id === id);
    if (made) await this.openDocument(made);
  }

  async duplicate(file) {
    if (this.duplicating) return;
    if (!file.hasContent) {
      this.status = TEXTS.notSynced;
      return;
    }
    await runAction((on) => (this.duplicating = on), async () => {
      const { bytes } = await readFileBytesFast(invoke, file.id, file.headersBlob);
      const name = copyName(file.filename, this.docs.filter((d) => d.parentId === file.parentId).map((d) => d.filename));
      await this.uploadAndOpen({ name, type: QDOC_MIME, bytes }, file.parentId, 'Could not duplicate.');
    }, (e) => {
      this.status = errorText(e);
    });
  }

  // ---- Folders and moves -------------------------------------------------------------------------

  async moveDocTo(file, folderId) {
    this.moveDialog = null;
    try {
      await moveFile(invoke, file.id, folderId ?? this.rootId, file.parentId);
      await this.reloadQuietly();
      notesChanged();
    } catch (e) {
      this.status = errorText(e);
    }
  }

  /** A folder change on the service, then the lists refreshed and the notes overlay told. */
  async folderChange(change) {
    const failed = await changeNotesFolders(
      async (key, csrf) => {
        await change(key, csrf);
        await refreshLists();
        await this.reloadQuietly();
        notesChanged();
      },
      this.ownKey(),
      filesToken,
    );
    if (failed !== null) this.status = failed;
    return failed === null;
  }

  async submitName() {
    const d = this.nameDialog;
    const name = d?.value.trim() ?? '';
    if (!name) return;
    const folder = d.kind === 'new' ? null : d.folder;
    if (await this.folderChange(folderNameChange(invoke, { folder, parentId: this.currentFolder ?? this.rootId, name }))) this.nameDialog = null;
  }

  async moveFolderTo(folder, target) {
    this.moveDialog = null;
    await this.folderChange((_key, csrf) => moveFolderRemote(folder.id, target ?? this.rootId, csrf));
  }

  // ---- Sync, export and sending --------------------------------------------------------------------

  syncNow() {
    this.syncing = true;
    broadcast(EVENTS.syncRequest, 'files');
  }

  /** PDF (the print page), Word, EPUB or the qdoc file of the tab as it stands, written where
   *  the user chooses. */
  async exportAs(tab, kind) {
    this.menu = null;
    try {
      const title = tab.name.trim() || 'Untitled';
      const doc = this.buildDocument(tab, { touch: false, title });
      if (kind === 'pdf') this.printing = printDocument(doc).doc;
      else if (kind === 'docx') await saveExport({ bytes: exportDocx(doc).bytes, name: exportFileName(title, 'docx'), filter: DOCX_FILTER });
      else if (kind === 'epub') await saveExport({ bytes: exportEpub(doc).bytes, name: exportFileName(title, 'epub'), filter: EPUB_FILTER });
      else await saveExport({ bytes: new TextEncoder().encode(serializeDocument(doc)), name: exportFileName(title, 'qdoc') });
    } catch (e) {
      tab.error = failureText(e);
    }
  }

  /** A document to the composer or the chat window (converted to Word when it arrives). */
  async sendDocument(file, how) {
    try {
      await (how === 'mail' ? sendFileInMail(file) : sendFileInChat(file));
    } catch (e) {
      this.status = errorText(e);
    }
  }

  async tabToMail(tab) {
    this.menu = null;
    try {
      await convertToMail(documentToMail(this.buildDocument(tab, { touch: false, title: tab.name.trim() || 'Untitled' })));
    } catch (e) {
      tab.error = failureText(e);
    }
  }
}
