// The files window's state and its actions: the lists from the local copy, the settings kept in
// local storage, the quota, the upload queue, and every action of the window (folders, uploads,
// trash, moves, renames, copies to disk, sending, sharing), each with its texts. The screen
// (FilesWindow.svelte) shows this state and calls these actions.

import { SESSION_NOT_READY } from '../app/texts.js';
import { invoke, saveDialog, setFullscreen } from '../app/bridge.js';
import * as cmd from '../app/commands.js';
import { EVENTS, broadcast } from '../app/events.js';
import { apiFetch, errorText, loadCsrfBundle, ensureCsrfBundle, ERROR_CODE_TEXTS } from '../app/api.js';
import { nativeConfirm, confirmDestructive } from '../app/confirm.js';
import { currentProfile, hasPermission, refreshProfileWithFallback } from '../app/profile.svelte.js';
import * as api from '../app/files-api.js';
import {
  listFileEntries,
  listFolderEntries,
  readSharesMap,
  parseSharesMap,
  decryptHeader,
  newFolderHeader,
  keyForFolder,
  requireOwnKey,
  saveNewFileFromPath,
  trashFile,
  restoreFile,
  deleteFileForever,
  moveFile,
  renameFile,
  moveFileAcrossShares,
  moveFolderAcrossShares,
  folderKeyContext,
  sameShareDomain,
  subtreeOf,
  CrossShareMoveError,
  isSpecialFolderId,
  NO_OWN_KEY_TEXT,
} from '../app/files-model.js';
import { pullFiles, requestTransfers } from '../sync/transfers.js';
import { sendFileInMail, sendFileInChat } from '../docs/send.js';
import {
  readSettings,
  writeSettings,
  withoutNotesTree,
  isViewOnly,
  isWritableSharedFile,
  isMovableFolder,
  folderPath,
  filterUploads,
  skippedTitle,
  uploadDirectories,
  directoryOf,
  baseNameOf,
  uploadQueue,
  sizeText,
  rowSizeText,
  isVaultName,
  PREVIEW_LIMIT,
  UPLOAD_CONFIRM_ABOVE,
  VIEW_ONLY_TEXT,
} from './window-rules.js';

export const TEXTS = Object.freeze({
  overStorage: 'Over storage: uploads are disabled until you free space or add storage.',
  nothingToUpload: 'Nothing to upload in the dropped items.',
  uploadFailed: 'Upload failed.',
  sessionNotReady: SESSION_NOT_READY,
  fetchFailed: (e) => `Couldn’t fetch this file from the server: ${e}`,
  tooLarge: (name, size) => `“${name}” is ${size} — too large to show here. Save a copy, or open it from the drive.`,
  containsShare: 'This folder is shared, or holds a shared folder, so it can’t move into or out of another share. Stop sharing it first.',
  depthExceeded: 'That would nest the folder too deeply. Pick a place higher up.',
  cycle: 'A folder can’t move into itself.',
  notInFolder: 'This file is no longer in the folder.',
  notSynced: 'This file has not finished syncing yet.',
  undecryptable: '…',
});

/** The window's drag-and-drop events: files dragged from the desktop, with their paths. */
export const DRAG_EVENTS = Object.freeze({
  enter: 'quillmere://drag-enter',
  over: 'quillmere://drag-over',
  drop: 'quillmere://drag-drop',
  leave: 'quillmere://drag-leave',
});

const changed = () => broadcast(EVENTS.filesChanged, { source: 'files' });
const nowIso = () => new Date().toISOString();

export class FilesWindowModel {
  phase = $state('loading');
  fatal = $state('');
  view = $state('active');
  current = $state(null);
  selection = $state(null);
  folders = $state.raw([]);
  files = $state.raw([]);
  trashed = $state.raw([]);
  trashedFolders = $state.raw([]);
  shares = $state.raw(parseSharesMap(null));
  quota = $state(null);
  queue = $state.raw([]);
  settings = $state(readSettings());
  uploading = $state(false);
  retrying = $state(false);
  syncing = $state(false);
  busy = $state('');
  error = $state('');
  status = $state('');
  report = $state(null);
  /** ids of files being opened or saved ("…" in their row) */
  working = $state.raw(new Set());
  /** the id whose share change is still being pulled */
  sharePending = $state(null);
  dropZone = $state(false);
  locked = $state(false);

  initialised = false;
  awaitingSync = false;

  constructor({ storage = globalThis.localStorage } = {}) {
    this.storage = storage;
    this.settings = readSettings(storage);
  }

  // ---- settings ----

  setSetting(key, value) {
    this.settings = { ...this.settings, [key]: value };
    writeSettings(this.settings, this.storage);
  }

  goTo(id) {
    this.current = id ?? null;
    this.selection = null;
    this.view = 'active';
    this.setSetting('folderId', isSpecialFolderId(id) ? null : (id ?? null));
  }

  // ---- start and reloads ----

  async start() {
    if (this.initialised) return this.reload().catch(() => {});
    this.initialised = true;
    this.phase = 'loading';
    try {
      await loadCsrfBundle();
      if (!currentProfile()) await refreshProfileWithFallback();
      this.current = this.settings.folderId;
      await this.reload();
      this.phase = 'ready';
    } catch (e) {
      this.phase = 'error';
      this.fatal = errorText(e);
      return;
    }
    this.loadQuota();
    // The lists already show the local copy: a walk that cannot reach the service (offline)
    // leaves them as they are instead of replacing the window with its failure.
    try {
      await this.walk();
      await this.reload();
    } catch {
      // The next files-synced reloads.
    }
  }

  /** The files walk, then "files synced" for every window. */
  async walk() {
    await pullFiles();
    broadcast(EVENTS.filesSynced, null);
  }

  async reload() {
    const [folders, files, trashed, shares, outbox] = await Promise.all([
      listFolderEntries(invoke),
      listFileEntries(invoke, false),
      listFileEntries(invoke, true),
      readSharesMap(invoke),
      cmd.store_list_outbox().catch(() => []),
    ]);
    const active = withoutNotesTree(folders, files);
    const gone = withoutNotesTree(folders, trashed);
    this.folders = active.folders;
    this.files = active.files;
    this.trashed = gone.files;
    this.shares = shares;
    this.queue = uploadQueue(outbox ?? [], files, this.uploading);
    const cur = this.current;
    if (cur != null && !isSpecialFolderId(cur) && !this.folders.some((f) => f.id === cur)) {
      this.current = null;
      this.setSetting('folderId', null);
    }
    const sel = this.selection;
    if (sel) {
      const list = sel.kind === 'folder' ? (this.view === 'trash' ? this.trashedFolders : this.folders) : this.view === 'trash' ? this.trashed : this.files;
      if (!list.some((x) => x.id === sel.id)) this.selection = null;
    }
    if (this.view === 'trash') await this.loadTrashedFolders();
  }

  async loadTrashedFolders() {
    try {
      const answer = await api.listTrashedFolders();
      const rows = Array.isArray(answer?.rows) ? answer.rows : [];
      this.trashedFolders = await Promise.all(
        rows.map(async (r) => {
          try {
            const h = await decryptHeader(invoke, r.headersBlob);
            return { id: r.id, name: typeof h?.name === 'string' && h.name !== '' ? h.name : TEXTS.undecryptable };
          } catch {
            return { id: r.id, name: TEXTS.undecryptable };
          }
        }),
      );
    } catch {
      this.trashedFolders = [];
    }
    if (this.selection?.kind === 'folder' && this.view === 'trash' && !this.trashedFolders.some((f) => f.id === this.selection.id)) {
      this.selection = null;
    }
  }

  async loadQuota() {
    try {
      const r = await apiFetch('/api/auth/me');
      const me = r.ok ? await r.json() : null;
      const q = me?.quota;
      this.quota = q && typeof q === 'object'
        ? {
            usedBytes: Number(q.usedBytes) || 0,
            limitBytes: Number(q.limitBytes) || 0,
            maxFileBytes: Number(q.maxFileBytes) > 0 ? Number(q.maxFileBytes) : null,
            isReadOnly: q.isReadOnly === true,
          }
        : null;
    } catch {
      this.quota = null;
    }
  }

  async toggleTrash() {
    this.selection = null;
    this.view = this.view === 'trash' ? 'active' : 'trash';
    if (this.view === 'trash') await this.loadTrashedFolders();
  }

  /** Runs an action: clears the error line first, shows its failure there. */
  async act(fn) {
    this.error = '';
    try {
      return await fn();
    } catch (e) {
      this.error = errorText(e);
      return undefined;
    }
  }

  /** After a change on the service: the walk, then the lists, then the other windows hear. */
  async afterServiceChange() {
    await this.walk().catch(() => {});
    await this.reload();
    changed();
  }

  async afterLocalChange() {
    await this.reload();
    changed();
  }

  // ---- what is selected ----

  get viewOnly() {
    return isViewOnly(this.current, this.shares);
  }

  selectedEntry() {
    const s = this.selection;
    if (!s) return null;
    if (s.kind === 'folder') return (this.view === 'trash' ? this.trashedFolders : this.folders).find((f) => f.id === s.id) ?? null;
    return (this.view === 'trash' ? this.trashed : this.files).find((f) => f.id === s.id) ?? null;
  }

  /** Whether the selection may be renamed (a writable shared file may, in a view-only place too). */
  canRename(sel = this.selection) {
    if (!sel) return false;
    if (!this.viewOnly) return true;
    return sel.kind === 'file' && isWritableSharedFile({ id: sel.id }, this.shares);
  }

  canEdit(file) {
    return !this.viewOnly || isWritableSharedFile(file, this.shares);
  }

  canMove(sel = this.selection) {
    if (!sel || this.viewOnly) return false;
    return sel.kind === 'file' || isMovableFolder(sel.id, this.shares);
  }

  get sharingAllowed() {
    return hasPermission('shared_folder_owner');
  }

  markWorking(id, on) {
    const next = new Set(this.working);
    if (on) next.add(id);
    else next.delete(id);
    this.working = next;
  }

  // ---- content ----

  /** Makes sure a file's content is on this device; false (with the error shown) when it is not. */
  async ensureContent(file) {
    if (file.hasContent) return true;
    try {
      await cmd.store_fetch_file_content({ id: file.id });
    } catch (e) {
      this.error = TEXTS.fetchFailed(errorText(e));
      return false;
    }
    this.files = this.files.map((f) => (f.id === file.id ? { ...f, hasContent: true } : f));
    return true;
  }

  /**
   * Opening a file: above the preview limit only the text; a vault opens as a vault; anything
   * else answers {entry, bytes} for the preview layer. Answers null when nothing is to show.
   */
  async openFile(file) {
    this.error = '';
    if ((Number(file.sizeBytes) || 0) > PREVIEW_LIMIT) {
      this.error = TEXTS.tooLarge(file.filename, rowSizeText(file.sizeBytes));
      return null;
    }
    this.markWorking(file.id, true);
    try {
      if (!(await this.ensureContent(file))) return null;
      if (isVaultName(file.filename)) return { vault: file };
      const bytes = await cmd.store_file_decrypt_bin({ id: file.id });
      return { entry: file, bytes: bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes ?? []) };
    } catch (e) {
      this.error = errorText(e);
      return null;
    } finally {
      this.markWorking(file.id, false);
    }
  }

  /** "Save a copy…": the decrypted file written where the user picks. */
  async saveCopy(file) {
    if (this.working.has(file.id)) return;
    await this.act(async () => {
      this.markWorking(file.id, true);
      try {
        if (!(await this.ensureContent(file))) return;
        const path = await saveDialog({ title: 'Save a copy', defaultPath: file.filename });
        if (typeof path !== 'string' || path === '') return;
        await cmd.store_file_decrypt_to_path({ id: file.id, path });
      } finally {
        this.markWorking(file.id, false);
      }
    });
  }

  /** An archive entry saved where the user picks. */
  async saveEntry(name, bytes) {
    await this.act(async () => {
      const path = await saveDialog({ title: 'Save', defaultPath: String(name).split('/').pop() || 'file' });
      if (typeof path !== 'string' || path === '') return;
      const { bytesToBase64 } = await import('../app/base64.js');
      await cmd.write_file({ path, contentsB64: bytesToBase64(bytes) });
    });
  }

  async send(file, where) {
    await this.act(async () => {
      if (!(await this.ensureContent(file))) return;
      await (where === 'chat' ? sendFileInChat(file) : sendFileInMail(file));
    });
  }

  /** The gallery's loader: the file still in the folder, its content here, decrypted. */
  async loadImage(item) {
    const file = this.files.find((f) => f.id === item.id && (f.parentId ?? null) === (this.current ?? null));
    if (!file) throw new Error(TEXTS.notInFolder);
    // The listing may be older than the store (a file just sent gets its content copied to the
    // service's id a moment after its row): the store says whether the content is here.
    if (!file.hasContent && !(await cmd.store_file_has_content({ id: file.id }).catch(() => false))) {
      try {
        await cmd.store_fetch_file_content({ id: file.id });
      } catch {
        throw new Error(TEXTS.notSynced);
      }
    }
    const bytes = await cmd.store_file_decrypt_bin({ id: file.id });
    return bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes ?? []);
  }

  fullscreen = (on) => setFullscreen(on);

  // ---- folders and names ----

  /** The user's own key; null, with the error shown, while the keys are not open. */
  ownKeyOrError() {
    try {
      return requireOwnKey();
    } catch {
      this.error = NO_OWN_KEY_TEXT;
      return null;
    }
  }

  async saveName(dialog, raw) {
    const name = String(raw ?? '').trim();
    if (name === '') return false;
    const own = this.ownKeyOrError();
    if (!own) return false;
    this.error = '';
    try {
      if (dialog.kind === 'rename-file') {
        const f = this.files.find((x) => x.id === dialog.id);
        await renameFile(invoke, dialog.id, name, f?.headersBlob);
        await this.afterLocalChange();
      } else if (dialog.kind === 'new-folder') {
        const key = await keyForFolder(invoke, this.current, own);
        const headersBlob = await newFolderHeader(invoke, name, key);
        await api.createFolderRemote(this.current, headersBlob, await api.filesToken());
        await this.afterServiceChange();
      } else {
        const folder = this.folders.find((x) => x.id === dialog.id);
        const key = await keyForFolder(invoke, dialog.id, own);
        const headersBlob = await newFolderHeader(invoke, name, key, folder?.kind);
        await api.renameFolderRemote(dialog.id, headersBlob, await api.filesToken());
        await this.afterServiceChange();
      }
      return true;
    } catch (e) {
      this.error = errorText(e);
      return true;
    }
  }

  // ---- trash ----

  async trash(sel = this.selection) {
    if (!sel) return;
    if (this.viewOnly) {
      this.error = VIEW_ONLY_TEXT;
      return;
    }
    await this.act(async () => {
      if (sel.kind === 'file') {
        await trashFile(invoke, sel.id);
        this.selection = null;
        return this.afterLocalChange();
      }
      const folder = this.folders.find((f) => f.id === sel.id);
      const ok = await confirmDestructive(
        'Trash folder',
        `Trash folder “${folder?.name ?? ''}” and its contents? You can restore a file from Trash later, which brings the folder back too.`,
      );
      if (!ok) return;
      const inside = folderPath(this.folders, this.current).some((f) => f.id === sel.id);
      await api.trashFolderRemote(sel.id, await api.filesToken());
      this.selection = null;
      if (inside) this.goTo(null);
      await this.afterServiceChange();
    });
  }

  async restore(sel = this.selection) {
    const file = sel?.kind === 'file' ? this.trashed.find((f) => f.id === sel.id) : null;
    if (!file) return;
    await this.act(async () => {
      await restoreFile(invoke, file.id, file.serverPurgedAt != null);
      this.selection = null;
      await this.afterLocalChange();
    });
  }

  async deleteForever(sel = this.selection) {
    if (!sel) return;
    await this.act(async () => {
      if (sel.kind === 'folder') {
        const folder = this.trashedFolders.find((f) => f.id === sel.id);
        const ok = await confirmDestructive(
          'Delete folder',
          `Permanently delete folder “${folder?.name ?? ''}”? All files and subfolders inside will also be deleted. This cannot be undone.`,
        );
        if (!ok) return;
        await api.deleteFolderPermanent(sel.id, await api.filesToken());
        this.selection = null;
        return this.afterServiceChange();
      }
      const file = this.trashed.find((f) => f.id === sel.id);
      const ok = await confirmDestructive('Delete file', `Permanently delete “${file?.filename ?? ''}”? This cannot be undone.`);
      if (!ok) return;
      await deleteFileForever(invoke, sel.id);
      this.selection = null;
      await this.afterLocalChange();
    });
  }

  async emptyTrash(local) {
    if (this.busy) return;
    await this.act(async () => {
      const ok = local
        ? await confirmDestructive(
            'Empty local trash',
            'Permanently delete the files in this device’s trash?\n\nThese are your only remaining copies of anything already deleted on the server. This cannot be undone.',
          )
        : await confirmDestructive(
            'Empty trash on the server',
            'Permanently delete ALL files in the trash on the server?\n\nYour copies on this device are kept. Use "Empty local trash" if you want them gone from here too.',
          );
      if (!ok) return;
      this.busy = local ? 'local' : 'server';
      try {
        if (local) {
          await cmd.store_empty_local_file_trash();
          await this.afterLocalChange();
        } else {
          await api.emptyFileTrashRemote(await api.filesToken());
          await this.afterServiceChange();
        }
      } finally {
        this.busy = '';
      }
    });
  }

  // ---- moves ----

  /** Moves a file into `target` (null: Home). */
  async moveFileTo(file, target) {
    await this.act(async () => {
      try {
        await moveFile(invoke, file.id, target, file.parentId ?? null);
        return this.afterLocalChange();
      } catch (e) {
        if (!(e instanceof CrossShareMoveError)) throw e;
      }
      const ok = await nativeConfirm('Move', 'Moving into or out of a shared folder re-encrypts the file to that folder’s key. Continue?', 'warning');
      if (!ok) return;
      this.status = `Re-encrypting ${file.filename}…`;
      try {
        await moveFileAcrossShares(invoke, file.id, file.parentId ?? null, target, await api.filesToken());
      } finally {
        this.status = '';
      }
      await this.afterServiceChange();
    });
  }

  /** Moves a folder into `target` (null: Home), across shares by copying. */
  async moveFolderTo(folderId, target) {
    this.error = '';
    const own = this.ownKeyOrError();
    if (!own) return;
    const csrf = await api.filesToken();
    if (!csrf) {
      this.error = TEXTS.sessionNotReady;
      return;
    }
    try {
      const context = await folderKeyContext(invoke, own);
      const from = context.rows.find((r) => r.id === folderId)?.parentId ?? null;
      if (!sameShareDomain(context, from, target)) {
        const ok = await nativeConfirm(
          'Move folder',
          'Moving a folder into or out of a shared folder re-encrypts everything in it to that folder’s key. Continue?',
          'warning',
        );
        if (!ok) return;
      }
      const inside = subtreeOf(this.folders, folderId).includes(this.current);
      let outcome;
      try {
        outcome = await moveFolderAcrossShares(invoke, context, folderId, target, csrf, ({ done, total }) => {
          this.status = `Re-encrypting ${done} of ${total} files…`;
        });
      } finally {
        this.status = '';
      }
      if (outcome === 'copied' && inside) this.goTo(null);
      await this.afterServiceChange();
    } catch (e) {
      const code = e?.code;
      this.error =
        code === 'contains_share' ? TEXTS.containsShare
        : code === 'depth_exceeded' ? TEXTS.depthExceeded
        : code === 'cycle_detected' ? TEXTS.cycle
        : errorText(e);
    }
  }

  // ---- uploads ----

  /** Uploads picked or dropped paths into the current folder (folders keep their structure). */
  async upload(paths) {
    if (this.uploading) return;
    this.error = '';
    if (this.quota?.isReadOnly) {
      this.error = TEXTS.overStorage;
      return;
    }
    const own = this.ownKeyOrError();
    if (!own) return;
    if (this.viewOnly) {
      this.error = VIEW_ONLY_TEXT;
      return;
    }
    const list = (Array.isArray(paths) ? paths : [paths]).filter((p) => typeof p === 'string' && p !== '');
    if (list.length === 0) return;
    this.uploading = true;
    try {
      const items = list.length > 0 ? ((await cmd.walk_upload_paths({ paths: list })) ?? []) : [];
      if (items.length === 0) {
        this.error = TEXTS.nothingToUpload;
        return;
      }
      const { accepted, skipped, total } = filterUploads(items, this.quota);
      this.report = skipped.length > 0 ? { title: skippedTitle(skipped.length), lines: skipped.map((s) => `${s.relPath}: ${s.reason}`) } : null;
      if (accepted.length === 0) return;
      if (accepted.length > UPLOAD_CONFIRM_ABOVE) {
        const ok = await nativeConfirm('Upload folder', `Upload ${accepted.length} files (${sizeText(total)})?`);
        if (!ok) return;
      }
      const base = this.current ?? null;
      const dirs = new Map([['', { id: base, key: await keyForFolder(invoke, base, own) }]]);
      const wanted = uploadDirectories(accepted);
      if (wanted.length > 0) {
        const local = await listFolderEntries(invoke);
        for (const dir of wanted) {
          const cut = dir.lastIndexOf('/');
          const parent = dirs.get(cut < 0 ? '' : dir.slice(0, cut));
          const name = dir.slice(cut + 1);
          const existing = local.find((f) => (f.parentId ?? null) === parent.id && f.name === name);
          if (existing) {
            dirs.set(dir, { id: existing.id, key: await keyForFolder(invoke, existing.id, own) });
            continue;
          }
          const headersBlob = await newFolderHeader(invoke, name, parent.key);
          const made = await api.createFolderRemote(parent.id, headersBlob, await api.filesToken());
          if (!made?.id) throw new Error(TEXTS.uploadFailed);
          await cmd.store_upsert_file_folder({ id: made.id, parentId: parent.id, headersBlob, createdAt: nowIso(), deletedAt: null });
          local.push({ id: made.id, parentId: parent.id, name });
          dirs.set(dir, { id: made.id, key: parent.key });
        }
      }
      for (let i = 0; i < accepted.length; i++) {
        this.status = `Uploading ${i + 1} of ${accepted.length}…`;
        const item = accepted[i];
        const dir = dirs.get(directoryOf(item.relPath)) ?? dirs.get('');
        await saveNewFileFromPath(invoke, item.path, baseNameOf(item.relPath, item.path), item.sizeBytes, dir.id, dir.key);
      }
      this.status = '';
      await this.reload();
      try {
        const run = await requestTransfers(false);
        await this.walk();
        if (Array.isArray(run?.failures) && run.failures.length > 0) this.error = run.failures[0] || TEXTS.uploadFailed;
      } catch {
        // The next pass sends what is queued.
      }
      await this.reload();
      changed();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.uploading = false;
      this.status = '';
    }
  }

  /** "Retry now" of the queue pop-up. */
  async retryNow() {
    if (this.retrying || this.uploading) return;
    this.retrying = true;
    try {
      const run = await requestTransfers(true);
      await this.walk();
      if (Array.isArray(run?.failures) && run.failures.length > 0) this.error = run.failures[0] || TEXTS.uploadFailed;
      await this.reload();
      changed();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.retrying = false;
      await this.reload().catch(() => {});
    }
  }

  // ---- sharing ----

  /** "Remove from my list": the user leaves the share of a file shared with them. */
  async removeFromList(file) {
    await this.act(async () => {
      const ok = await confirmDestructive('Remove from my list', `Remove “${file.filename}” from your list? The owner keeps it.`);
      if (!ok) return;
      const shareId = this.shares.files?.[file.id]?.shareId;
      const me = currentProfile()?.username;
      if (shareId == null || !me) throw new Error(ERROR_CODE_TEXTS.not_found);
      const bundle = await ensureCsrfBundle();
      const r = await apiFetch(`/api/shares/${encodeURIComponent(shareId)}/members/${encodeURIComponent(me)}`, {
        method: 'DELETE',
        headers: { 'X-CSRF-Token': String(bundle?.sharesMutate ?? '') },
      });
      if (!r.ok) throw new Error((await r.text().catch(() => '')) || `HTTP ${r.status}`);
      this.selection = null;
      await this.afterServiceChange();
    });
  }

  /** After the share dialog changed something: the walk (the share button waits), the lists. */
  async afterShareChange(id) {
    this.sharePending = id;
    try {
      await this.afterServiceChange();
    } finally {
      this.sharePending = null;
    }
  }

  // ---- sync ----

  syncNow() {
    if (this.syncing) return;
    this.syncing = true;
    this.awaitingSync = true;
    broadcast(EVENTS.syncRequest, null);
  }

  /** The pass asked for ended: the button comes back (the frame shows its outcome) and the quota is read again. */
  onSyncDone() {
    if (!this.awaitingSync) return;
    this.awaitingSync = false;
    this.syncing = false;
    this.loadQuota();
  }
}
