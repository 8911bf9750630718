// Where vaults live: ordinary encrypted files in the top-level folder "Vault". This module finds
// them, reads a vault's KDBX bytes from the local store, adds new and imported vault files to
// the folder, and saves new bytes as a content replacement; the files model encrypts and queues,
// the transfer runner sends. A vault's bytes are encrypted before they are stored, and a save
// that fails leaves the stored file as it was.

import { invoke as bridgeInvoke } from '../app/bridge.js';
import { bytesToBase64 } from '../app/base64.js';
import { currentProfile } from '../app/profile.svelte.js';
import * as cmd from '../app/commands.js';
import { EVENTS, broadcast } from '../app/events.js';
import {
  OCTET_STREAM,
  NO_OWN_KEY_TEXT,
  listFileEntries,
  listFolderEntries,
  newFolderHeader,
  requireOwnKey,
  saveNewFile,
  keyForFile,
  encryptReplaceFileContent,
  REPLACE_KIND,
} from '../app/files-model.js';
import { createFolderRemote, filesToken } from '../app/files-api.js';
import { defaultOptions, requestTransfers, pullFiles } from '../sync/transfers.js';
import { isVaultFile, vaultDisplayName } from './database.js';
import { t } from '../app/i18n.js';

export const VAULT_FOLDER = 'Vault';
export const SECRET_CLEAR_SECONDS = 30;
export const NO_VAULT_FOLDER_TEXT = 'Could not create the Vault folder.';
export const SAVED_LOCALLY_TEXT = 'Saved locally. It will sync when online.';
export { NO_OWN_KEY_TEXT };

const ownKey = () => currentProfile()?.publicKeyArmored;

/** Puts a secret on the clipboard through the back end, which clears it after 30 seconds. */
export function copySecret(text, commands = cmd) {
  if (!text) return Promise.resolve(false);
  return commands.secret_clipboard_copy({ text, seconds: SECRET_CLEAR_SECONDS }).then(() => true);
}

/** The top-level folder named exactly "Vault", or null. */
export function vaultFolderOf(folders) {
  return folders.find((f) => f.parentId == null && f.name === VAULT_FOLDER) ?? null;
}

/** The vault files lying directly in the Vault folder, sorted by file name. */
export function vaultsIn(files, folder) {
  if (!folder) return [];
  return files
    .filter((f) => f.parentId === folder.id && isVaultFile(f.filename))
    .map((f) => ({
      fileId: f.id,
      filename: f.filename,
      name: vaultDisplayName(f.filename),
      createdAt: f.createdAt,
      headersBlob: f.headersBlob,
      version: f.version,
      parentId: f.parentId,
    }))
    .sort((a, b) => (a.filename < b.filename ? -1 : a.filename > b.filename ? 1 : 0));
}

/** The vault storage over the back end (`invoke`); the pieces can be replaced for a test. */
export function createVaultStorage({
  invoke = bridgeInvoke,
  transfers = (extra) => requestTransfers(false, defaultOptions(extra)),
  pull = async () => {
    await pullFiles();
    broadcast(EVENTS.filesSynced, null);
  },
  csrf = () => filesToken(),
  createFolder = createFolderRemote,
  key = ownKey,
} = {}) {
  async function read() {
    const [folders, files] = await Promise.all([listFolderEntries(invoke), listFileEntries(invoke, false)]);
    const folder = vaultFolderOf(folders);
    return { folder, vaults: vaultsIn(files, folder), files };
  }

  async function ensureFolder() {
    let { folder } = await read();
    if (folder) return folder;
    const headersBlob = await newFolderHeader(invoke, VAULT_FOLDER, requireOwnKey(key()));
    await createFolder(null, headersBlob, await csrf());
    await pull();
    ({ folder } = await read());
    if (!folder) throw new Error(NO_VAULT_FOLDER_TEXT);
    return folder;
  }

  return {
    /** Whether the own key is loaded (a save encrypts to it). */
    canSave: () => typeof key() === 'string' && key().trim() !== '',

    /** {folder, vaults}: the local list. */
    async list() {
      const { folder, vaults } = await read();
      return { folder, vaults };
    },

    /** The service's files brought into the store (failures are the caller's to ignore). */
    refresh: () => pull(),

    /** Adds a file {name, type, bytes} to the Vault folder (made when missing) and sends it. */
    async add(file) {
      requireOwnKey(key());
      const folder = await ensureFolder();
      const id = await saveNewFile(invoke, { name: file.name, type: file.type || OCTET_STREAM, bytes: file.bytes }, folder.id);
      try {
        await transfers();
      } catch {
        // It stays queued; the next pass sends it.
      }
      try {
        await pull();
      } catch {
        // The local copy already lists it.
      }
      return id;
    },

    /** The file's decrypted KDBX bytes and its version in the local list (0 when unknown). */
    async read(fileId) {
      const files = await listFileEntries(invoke, false);
      const row = files.find((f) => f.id === fileId);
      const bytes = await cmd.store_file_decrypt_bin({ id: fileId }, invoke);
      return { bytes: bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes ?? []), version: row?.version ?? 0 };
    },

    /** The file's version in the local list (0 when unknown). */
    async version(fileId) {
      const files = await listFileEntries(invoke, false);
      return files.find((f) => f.id === fileId)?.version ?? 0;
    },

    /** The key a save of the file encrypts to (see save); may be asked for before the bytes exist. */
    recipient(fileId) {
      const own = key();
      if (typeof own !== 'string' || !own.trim()) return Promise.reject(new Error(t('vault.cannotSave')));
      return keyForFile(invoke, fileId, null, own);
    },

    /**
     * Saves new KDBX bytes: encrypted to the file's key and stored (by the back end, in one call),
     * queued as a replacement of the version read at opening, then sent. Answers {status,
     * unsaved, version}. With `opens` (the check that the bytes open again, still running) the
     * bytes leave the page only once it has passed; the file's key (`recipient`, when already
     * asked for) and the bytes' Base64 are made beside it.
     */
    async save(fileId, bytes, expectedVersion, { opens = null, recipient = null } = {}) {
      const own = key();
      if (typeof own !== 'string' || !own.trim()) throw new Error(t('vault.cannotSave'));
      const plain = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
      const to = recipient ?? this.recipient(fileId);
      to.catch(() => {});
      const plaintextB64 = bytesToBase64(plain);
      if (opens) await opens;
      await encryptReplaceFileContent(invoke, fileId, plaintextB64, plain.byteLength, await to, expectedVersion);
      // The save is done once the run has sent this file and recorded the version the service
      // made (the rest of the run, its progress and the drive's list, goes on without it);
      // otherwise the run's answer says what became of it.
      let recorded;
      const replaced = new Promise((resolve) => (recorded = resolve));
      let result;
      try {
        const run = transfers({ onReplaced: (id, version) => id === fileId && recorded({ version }) });
        result = await Promise.race([Promise.resolve(run).then((r) => ({ r })), replaced]);
        if ('version' in result) {
          Promise.resolve(run).catch(() => {});
          return { status: t('vault.saved'), unsaved: false, version: result.version };
        }
        result = result.r;
      } catch {
        return { status: SAVED_LOCALLY_TEXT, unsaved: false, version: expectedVersion };
      }
      const failure = result?.failuresById?.[fileId];
      if (failure) return { status: failure, unsaved: /changed somewhere else/.test(failure), version: expectedVersion };
      // Still queued (the service could not be reached): saved here only, and it says so. The
      // file's version is read beside the queue.
      const versioned = this.version(fileId);
      versioned.catch(() => {});
      const rows = (await cmd.store_list_outbox({}, invoke).catch(() => [])) ?? [];
      const queued = rows.some((r) => r.kind === REPLACE_KIND && safeId(r.payloadJson) === fileId);
      const version = await versioned;
      return { status: queued ? SAVED_LOCALLY_TEXT : t('vault.saved'), unsaved: false, version: queued ? expectedVersion : version };
    },
  };
}

function safeId(json) {
  try {
    return JSON.parse(json)?.id ?? null;
  } catch {
    return null;
  }
}
