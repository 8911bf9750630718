// One open vault screen's state: the file's bytes, the database while unlocked, the lists the
// panes show and the selection, and the actions of the screen (unlock, save, lock, close and
// every edit). The database and the master password live only here, in memory.

import * as vdb from './database.js';
import { t } from '../app/i18n.js';
import { errorText } from '../app/api.js';

export const AUTO_LOCK_MS = 300_000;
export const AUTO_LOCK_CHECK_MS = 15_000;

/** Opens `file` ({fileId, filename, headersBlob}) through `storage`; `confirm(title, message)` asks. */
export class VaultSession {
  state = $state('loading');
  status = $state('');
  error = $state('');
  saveError = $state('');
  unsaved = $state(false);
  name = $state('');
  entries = $state.raw([]);
  groups = $state.raw([]);
  selectedGroup = $state(null);
  selectedEntryId = $state(null);
  editing = $state(false);
  editorDirty = $state(false);
  search = $state('');
  filter = $state('all');
  moveOpen = $state(false);
  revealed = $state.raw(new Set());
  lastActivity = Date.now();

  #db = null;
  #bytes = null;
  #version = 0;
  #applyEdits = null;

  constructor(file, { storage, confirm }) {
    this.file = file;
    this.storage = storage;
    this.confirm = confirm;
    this.name = vdb.vaultDisplayName(file.filename);
  }

  /** Reads the file's bytes from the store; the unlock form follows. */
  async load() {
    this.state = 'loading';
    try {
      const { bytes, version } = await this.storage.read(this.file.fileId);
      this.#bytes = bytes;
      this.#version = version;
      // The engine loads, and warms up, while the master password is typed, if the vault list
      // has not started it already (the unlock waits for the load again, and stops the warm-up).
      vdb.prepareVaultEngine();
      this.state = 'unlock';
    } catch (e) {
      this.error = errorText(e);
      this.state = 'error';
    }
  }

  async unlock(password) {
    if (!password || this.state !== 'unlock') return false;
    let db;
    try {
      db = await vdb.loadVault(this.#bytes, password);
    } catch (e) {
      this.status = e instanceof vdb.VaultUnlockError ? t('vault.wrongPassword') : t('vault.couldNotOpen');
      return false;
    }
    try {
      this.#db = db;
      const dbName = String(db.meta.name ?? '').trim();
      if (dbName) this.name = dbName;
      this.status = '';
      this.unsaved = false;
      this.selectedGroup = null;
      this.selectedEntryId = null;
      this.editing = false;
      this.touch();
      this.read();
      this.state = 'open';
      vdb.prepareSave();
      return true;
    } catch {
      this.#db = null;
      vdb.disposeVault(db);
      this.status = t('vault.couldNotOpen');
      return false;
    }
  }

  get db() {
    return this.#db;
  }

  /** Reads the lists again from the database. */
  read() {
    if (!this.#db) return;
    this.entries = vdb.readEntries(this.#db);
    this.groups = vdb.readGroups(this.#db);
  }

  /** Runs an edit; a change marks the vault unsaved and reads the lists again. */
  change(fn) {
    if (!this.#db) return false;
    const changed = fn(this.#db);
    if (changed !== false) {
      this.unsaved = true;
      this.read();
    }
    return changed;
  }

  /** The editor hands its pending changes here so that Save and Close can see them. */
  setEditorChanges(apply) {
    this.#applyEdits = apply;
  }

  async save() {
    if (!this.#db || this.state !== 'open') return;
    if (this.editing && this.#applyEdits) {
      this.#applyEdits();
    }
    if (!this.storage.canSave()) {
      this.status = t('vault.cannotSave');
      return;
    }
    this.state = 'saving';
    this.status = t('vault.savingVault');
    this.saveError = '';
    // What a save changes in the database before writing it; the lists are read again only
    // when it changed something (they are otherwise what they were).
    let prepared = true;
    try {
      prepared = vdb.prepareForSave(this.#db);
      // The file's key is looked up while the save is written and checked.
      const recipient = this.storage.recipient?.(this.file.fileId) ?? null;
      recipient?.catch(() => {});
      const { bytes, opens } = await vdb.serialiseVaultForSave(this.#db);
      const out = await this.storage.save(this.file.fileId, new Uint8Array(bytes), this.#version, { opens, recipient });
      this.status = out.status;
      this.unsaved = out.unsaved;
      this.#version = out.version;
      this.#bytes = new Uint8Array(bytes);
    } catch (e) {
      this.saveError = errorText(e);
      this.status = t('vault.couldNotSave');
    } finally {
      this.state = 'open';
      if (prepared) this.read();
    }
  }

  /** Forgets the database and the lists; the file's bytes stay for unlocking again. */
  lock() {
    if (this.#db) vdb.disposeVault(this.#db);
    this.#db = null;
    this.entries = [];
    this.groups = [];
    this.editing = false;
    this.editorDirty = false;
    this.selectedEntryId = null;
    this.selectedGroup = null;
    this.unsaved = false;
    this.revealed = new Set();
    this.moveOpen = false;
    this.status = '';
    if (this.state === 'open' || this.state === 'saving') this.state = 'unlock';
  }

  /** Asks before unsaved changes are lost; answers whether the screen may close. */
  async mayClose() {
    if ((this.unsaved || (this.editing && this.editorDirty)) && this.#db) {
      return this.confirm(t('vault.unsaved'), t('vault.confirmDiscard'));
    }
    return true;
  }

  /** Forgets everything. */
  dispose() {
    this.lock();
    this.#bytes = null;
  }

  touch() {
    this.lastActivity = Date.now();
  }

  /** Locks when there was no input for five minutes (checked by the screen's timer). */
  checkIdle(now = Date.now()) {
    if ((this.state === 'open' || this.state === 'saving') && now - this.lastActivity >= AUTO_LOCK_MS) {
      this.lock();
      return true;
    }
    return false;
  }

  // Selection.

  /** Selecting a group closes the editor (its edits are dropped) and clears the selected entry. */
  selectGroup(id) {
    this.editing = false;
    this.editorDirty = false;
    this.selectedGroup = id;
    this.selectedEntryId = null;
    this.editing = false;
  }

  async selectEntry(id) {
    if (id === this.selectedEntryId && !this.editing) return;
    if (!(await this.leaveEditor())) return;
    this.selectedEntryId = id;
    this.editing = false;
    this.revealed = new Set();
  }

  /** Closes the editor, asking first when it holds unapplied changes. */
  async leaveEditor() {
    if (this.editing && this.editorDirty) {
      const ok = await this.confirm(t('vault.unsaved'), t('vault.confirmDiscardEntry'));
      if (!ok) return false;
    }
    this.editing = false;
    this.editorDirty = false;
    return true;
  }

  // Views over the lists.

  get bin() {
    return this.#db ? vdb.recycleBin(this.#db) : null;
  }

  /** The ids of a group and every group below it. */
  groupIdsUnder(id) {
    const out = new Set();
    const walk = (g, inside) => {
      const hit = inside || g.id === id;
      if (hit) out.add(g.id);
      for (const c of g.children) walk(c, hit);
    };
    for (const g of this.groups) walk(g, false);
    return out;
  }

  /** The entries of the selected group (and below), before search and chip. */
  get groupEntries() {
    const live = this.entries.filter((e) => !e.inBin);
    if (this.selectedGroup == null || this.selectedGroup === 'bin') return live;
    const ids = this.groupIdsUnder(this.selectedGroup);
    return live.filter((e) => ids.has(e.groupId));
  }

  narrow(list) {
    return list
      .filter((e) => vdb.matchesSearch(e, this.search))
      .filter((e) => (this.filter === 'expired' ? e.expired : this.filter === 'codes' ? !!e.otp : true))
      .sort((a, b) => a.title.localeCompare(b.title));
  }

  get shownEntries() {
    return this.narrow(this.groupEntries);
  }

  get binEntries() {
    const bin = this.bin;
    if (!bin) return [];
    return this.narrow(this.entries.filter((e) => e.groupId === bin.uuid.id));
  }

  get binGroups() {
    const bin = this.groups.flatMap(function find(g) {
      return g.isRecycleBin ? [g] : g.children.flatMap(find);
    })[0];
    return bin ? bin.children : [];
  }

  get selectedEntry() {
    return this.entries.find((e) => e.id === this.selectedEntryId) ?? null;
  }

  groupName(id) {
    const g = id && this.#db ? vdb.findGroup(this.#db, id) : null;
    return g?.name ?? '';
  }

  /** Whether a group still stands outside the bin. */
  groupStands(id) {
    const g = id && this.#db ? vdb.findGroup(this.#db, id) : null;
    if (!g) return false;
    const bin = this.bin;
    for (let p = g; p; p = p.parentGroup) if (p === bin) return false;
    return true;
  }
}
