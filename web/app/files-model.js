// The interface's model of the user's files and folders: the entries it lists from the local
// copy, the header records and how they are encrypted, which key a new or changed file is
// encrypted to (the user's own key, or inside a share the share's key, checked against the
// share keys opened on this device), the share map kept under `files_shares`, the local file
// operations (each changes the local copy at once and queues one outbox operation), the conflict
// copies that keep a save the service refused or another save overtook, and moves into or out of
// a share, which copy and re-encrypt.
//
// Every operation takes the command bridge's `invoke` first, so that any window can use it:
//
//   const files = await listFileEntries(invoke, false);
//   const id = await saveNewFile(invoke, { name: 'a.txt', type: 'text/plain', bytes }, folderId);
//   await moveFile(invoke, id, 'f2', folderId);   // CrossShareMoveError across a share's edge
//
// The user's own key is the signed-in profile's public key (app/profile.svelte.js).

import { bytesToBase64, base64ToBytes } from './base64.js';
import { currentProfile } from './profile.svelte.js';
import * as api from './files-api.js';
import * as cmd from './commands.js';

export const SHARED_WITH_ME = 'shared-with-me';
export const SHARED_FILES = 'shared-files';
export const SPECIAL_FOLDER_IDS = Object.freeze([SHARED_WITH_ME, SHARED_FILES]);
export const isSpecialFolderId = (id) => SPECIAL_FOLDER_IDS.includes(id);
export const LOCAL_PREFIX = 'local:';
export const isLocalId = (id) => typeof id === 'string' && id.startsWith(LOCAL_PREFIX);
export const SHARES_KEY = 'files_shares';
export const OCTET_STREAM = 'application/octet-stream';
export const ENCRYPTED_FILE_NAME = '(encrypted file)';
export const ENCRYPTED_FOLDER_NAME = '(folder)';
export const NOTES_ROOT = 'notesRoot';

export const NO_OWN_KEY_TEXT = 'Your key isn’t loaded. Unlock first.';
export const FOLDER_KEY_MISSING_TEXT = 'This shared folder’s key isn’t on this device yet.';
export const FILE_KEY_MISSING_TEXT = 'This shared file’s key isn’t on this device yet.';
export const KEY_MISMATCH_TEXT = 'A key for this share didn’t match the one on the server. Sign out and back in, then try again.';
export const SHARED_FILE_MOVE_TEXT = 'This file is shared. Stop sharing it (remove its members) before moving it into a shared folder.';
export const CROSS_SHARE_MOVE_TEXT = 'Moving into or out of a shared folder re-encrypts the file.';

export class FolderKeyError extends Error {
  constructor(code, message) {
    super(message || `folder key error: ${code}`);
    this.name = 'FolderKeyError';
    this.code = code;
  }
}

export class CrossDomainError extends Error {
  constructor(code, message) {
    super(message || `cross-domain move refused: ${code}`);
    this.name = 'CrossDomainError';
    this.code = code;
  }
}

export class CrossShareMoveError extends Error {
  constructor() {
    super(CROSS_SHARE_MOVE_TEXT);
    this.name = 'CrossShareMoveError';
  }
}

const nowIso = () => new Date().toISOString();
const newLocalId = () => LOCAL_PREFIX + crypto.randomUUID();

/** The user's own armored public key; fails before anything changes when none is loaded. */
export function requireOwnKey(ownKey = currentProfile()?.publicKeyArmored) {
  if (typeof ownKey !== 'string' || ownKey.trim() === '') throw new Error(NO_OWN_KEY_TEXT);
  return ownKey;
}

// ---- header records ----

/** The JSON text of a header record encrypted to exactly one key (armored, unsigned). */
function encryptRecord(invoke, record, key) {
  return cmd.crypto_encrypt({
    plaintext: JSON.stringify(record),
    isBinary: false,
    recipients: [key],
    sign: false,
    wildcard: false,
  }, invoke);
}

export const encryptFileHeader = (invoke, record, key) => encryptRecord(invoke, record, key);
export const encryptFolderHeader = (invoke, record, key) => encryptRecord(invoke, record, key);

export function newFolderHeader(invoke, name, key, kind) {
  const record = { name, createdAt: nowIso() };
  if (kind) record.kind = kind;
  return encryptFolderHeader(invoke, record, key);
}

export async function decryptHeader(invoke, armored) {
  return JSON.parse(await cmd.crypto_decrypt_text({ armored }, invoke));
}

/** A FileHeader for bytes of a picked file ({name, type, bytes}). */
export function fileHeaderFor(file, now = nowIso()) {
  const bytes = file.bytes;
  return {
    filename: file.name,
    contentType: file.type ? file.type : OCTET_STREAM,
    sizeBytes: bytes.byteLength ?? bytes.length,
    uploadedAt: now,
  };
}

/** Header and content of a picked file ({name, type, bytes}), both encrypted to `key`. */
export async function encryptNewFile(invoke, file, key) {
  const header = fileHeaderFor(file);
  const [headersBlob, ciphertext] = await Promise.all([
    encryptFileHeader(invoke, header, key),
    cmd.crypto_encrypt_binary_b64({ plaintextB64: bytesToBase64(file.bytes), recipients: [key] }, invoke),
  ]);
  return { headersBlob, ciphertext, sizeBytes: header.sizeBytes, filename: header.filename };
}

// ---- listing ----

const text = (v) => (typeof v === 'string' && v !== '' ? v : null);

/** The FileEntry rows of the local copy (active or trashed); a name that cannot be read shows as such. */
export async function listFileEntries(invoke, trashed = false) {
  const rows = (await cmd.store_list_files({ trashed }, invoke)) ?? [];
  return Promise.all(
    rows.map(async (row) => {
      let filename = text(row.name);
      let contentType = text(row.contentType);
      if (filename === null) {
        try {
          const h = await decryptHeader(invoke, row.headersBlob);
          filename = text(h?.filename) ?? ENCRYPTED_FILE_NAME;
          contentType = text(h?.contentType) ?? OCTET_STREAM;
          cmd.store_set_file_name({ id: row.id, name: filename, contentType }, invoke).catch(() => {});
        } catch {
          filename = ENCRYPTED_FILE_NAME;
          contentType = OCTET_STREAM;
        }
      }
      return {
        id: row.id,
        parentId: row.parentId ?? null,
        filename,
        contentType: contentType ?? OCTET_STREAM,
        sizeBytes: Number(row.sizeBytes) || 0,
        createdAt: row.createdAt,
        version: Number(row.version) || 0,
        headersBlob: row.headersBlob,
        hasContent: row.hasContent === true,
        serverPurgedAt: row.serverPurgedAt ?? null,
        keep: row.keep === true,
      };
    }),
  );
}

/** The FolderEntry rows of the local copy. */
export async function listFolderEntries(invoke) {
  const rows = (await cmd.store_list_file_folders({}, invoke)) ?? [];
  return Promise.all(
    rows.map(async (row) => {
      let name = text(row.name);
      let kind = text(row.kind);
      if (name === null) {
        try {
          const h = await decryptHeader(invoke, row.headersBlob);
          name = text(h?.name) ?? ENCRYPTED_FOLDER_NAME;
          kind = text(h?.kind);
          cmd.store_set_file_folder_name({ id: row.id, name, kind }, invoke).catch(() => {});
        } catch {
          name = ENCRYPTED_FOLDER_NAME;
        }
      }
      const entry = { id: row.id, parentId: row.parentId ?? null, name };
      if (kind) entry.kind = kind;
      if (row.keep === true) entry.keep = true;
      return entry;
    }),
  );
}

/** Header and stored content, decrypted in the page. */
export async function readFileBytes(invoke, id, headersBlob) {
  const header = await decryptHeader(invoke, headersBlob);
  const b64 = await cmd.store_file_content_b64({ id }, invoke);
  const plain = await cmd.crypto_decrypt_binary_b64({ ciphertextB64: b64 }, invoke);
  return { filename: header.filename, contentType: header.contentType ?? OCTET_STREAM, bytes: base64ToBytes(plain) };
}

/** Header decrypted here, content decrypted by the back end in one step. */
export async function readFileBytesFast(invoke, id, headersBlob) {
  const header = await decryptHeader(invoke, headersBlob);
  const bytes = await cmd.store_file_decrypt_bin({ id }, invoke);
  return {
    filename: header.filename,
    contentType: header.contentType ?? OCTET_STREAM,
    bytes: bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes ?? []),
  };
}

// ---- the share map ----

const objectOr = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

/** Reads a FilesShares value; never fails (anything unreadable reads as empty). */
export function parseSharesMap(value) {
  let v = null;
  if (typeof value === 'string' && value !== '') {
    try {
      v = JSON.parse(value);
    } catch {
      v = null;
    }
  } else if (value && typeof value === 'object') {
    v = value;
  }
  const o = objectOr(v);
  return { folders: { ...objectOr(o.folders) }, keys: { ...objectOr(o.keys) }, files: { ...objectOr(o.files) } };
}

export async function readSharesMap(invoke) {
  try {
    return parseSharesMap(await cmd.store_kv_get({ key: SHARES_KEY }, invoke));
  } catch {
    return parseSharesMap(null);
  }
}

export const writeSharesMap = (invoke, value) => cmd.store_kv_set({ key: SHARES_KEY, value: JSON.stringify(value) }, invoke);

/**
 * The FilesShares record from the service's folder rows, the checked shares, the files shared
 * with the user and the user's own singly shared files (the files shared with the user win).
 */
export function buildSharesMap(rows, shares, sharedFiles, ownSingleShares) {
  const folders = {};
  for (const r of rows ?? []) {
    if (r?.shareId == null) continue;
    folders[r.id] = {
      shareId: r.shareId,
      sharedWithMe: r.sharedWithMe === true,
      sharedRoot: r.sharedRoot === true,
      owner: typeof r.owner === 'string' ? r.owner : null,
      writable: r.writable !== false,
    };
  }
  const files = { ...objectOr(ownSingleShares) };
  for (const f of sharedFiles ?? []) {
    if (f?.id == null) continue;
    files[f.id] = {
      shareId: f.shareId ?? null,
      sharedWithMe: true,
      owner: typeof f.owner === 'string' ? f.owner : null,
      writable: f.writable !== false,
    };
  }
  return { folders, keys: { ...objectOr(shares) }, files };
}

// ---- share keys ----

async function heldFingerprints(invoke) {
  const held = await cmd.share_fingerprints({}, invoke);
  return Array.isArray(held) ? held : [];
}

/** "ok" when the served key is one opened on this device for the share, else "missing" or "mismatch". */
export async function checkShareKey(invoke, shareId, armoredPublicKey) {
  const held = (await heldFingerprints(invoke))
    .filter((h) => h?.shareId === shareId && typeof h.fingerprint === 'string')
    .map((h) => h.fingerprint.toLowerCase());
  if (held.length === 0) return 'missing';
  try {
    const info = await cmd.crypto_parse_public_key({ armored: armoredPublicKey }, invoke);
    const fp = typeof info?.fingerprint === 'string' ? info.fingerprint.toLowerCase() : '';
    return fp !== '' && held.includes(fp) ? 'ok' : 'mismatch';
  } catch {
    return 'mismatch';
  }
}

let lastRefreshAttempt = '';

/** Asks the back end to refresh the share keys when a served (share, version) is not opened here. */
export async function ensureServedSharesLoaded(invoke, served) {
  if (!Array.isArray(served) || served.length === 0) return;
  let held = [];
  try {
    held = await heldFingerprints(invoke);
  } catch {
    held = [];
  }
  const have = new Set(held.map((h) => `${h?.shareId}:${h?.version}`));
  const missing = [...new Set(served.map((s) => `${s.id}:${s.version}`))].filter((p) => !have.has(p)).sort();
  const key = missing.join(',');
  if (key === '' || key === lastRefreshAttempt) return;
  lastRefreshAttempt = key;
  try {
    await cmd.share_refresh({}, invoke);
  } catch {
    // The check below drops what is still missing.
  }
}

/** The served shares whose key checks "ok"; only those are ever used to encrypt. */
export async function dropUncheckedShares(invoke, shares) {
  const all = objectOr(shares);
  await ensureServedSharesLoaded(
    invoke,
    Object.entries(all).map(([id, d]) => ({ id, version: d?.version })),
  );
  const out = {};
  for (const [id, d] of Object.entries(all)) {
    if ((await checkShareKey(invoke, id, d?.publicKeyArmored)) === 'ok') out[id] = d;
  }
  return out;
}

/** The key for a new file or folder inside `folderId` (null: the top level). */
export async function keyForFolder(invoke, folderId, ownKey) {
  if (folderId == null) return requireOwnKey(ownKey);
  const map = await readSharesMap(invoke);
  const entry = map.folders[folderId];
  if (!entry) return requireOwnKey(ownKey);
  const descriptor = map.keys[entry.shareId];
  if (!descriptor) throw new Error(FOLDER_KEY_MISSING_TEXT);
  const check = await checkShareKey(invoke, entry.shareId, descriptor.publicKeyArmored);
  if (check === 'ok') return descriptor.publicKeyArmored;
  throw new Error(check === 'missing' ? FOLDER_KEY_MISSING_TEXT : KEY_MISMATCH_TEXT);
}

/** The key an existing file's header is re-encrypted to. */
export async function keyForFile(invoke, fileId, parentId, ownKey) {
  let parent = parentId ?? null;
  if (parent == null) {
    const rows = (await cmd.store_list_files({ trashed: false }, invoke)) ?? [];
    parent = rows.find((r) => r.id === fileId)?.parentId ?? null;
  }
  const map = await readSharesMap(invoke);
  const shareId = map.files[fileId]?.shareId ?? (parent != null ? map.folders[parent]?.shareId : null) ?? null;
  if (shareId == null) return requireOwnKey(ownKey);
  const descriptor = map.keys[shareId];
  if (!descriptor) throw new Error(FILE_KEY_MISSING_TEXT);
  const check = await checkShareKey(invoke, shareId, descriptor.publicKeyArmored);
  if (check === 'ok') return descriptor.publicKeyArmored;
  throw new Error(check === 'missing' ? FILE_KEY_MISSING_TEXT : KEY_MISMATCH_TEXT);
}

// ---- share domains ----

/** The service's folder rows, the checked shares and the own key, for moves across shares. */
export async function folderKeyContext(invoke, ownKey) {
  const listing = await api.listFolders();
  return { rows: listing.rows, shares: await dropUncheckedShares(invoke, listing.shares), ownKey };
}

export function shareOfFolder(context, folderId) {
  if (folderId == null) return null;
  if (isSpecialFolderId(folderId)) throw new FolderKeyError('not_a_folder');
  return context.rows.find((r) => r.id === folderId)?.shareId ?? null;
}

export function keyOfShare(context, shareId) {
  if (shareId == null) return requireOwnKey(context.ownKey);
  const d = context.shares[shareId];
  if (!d) throw new FolderKeyError('share_key_unknown');
  return d.publicKeyArmored;
}

export const sameShareDomain = (context, a, b) => shareOfFolder(context, a) === shareOfFolder(context, b);

export function sameShareDomainLocal(sharesMap, a, b) {
  const domain = (id) => (id == null ? null : (sharesMap.folders[id]?.shareId ?? null));
  return domain(a) === domain(b);
}

// ---- local file operations ----

/** The outbox kinds of a new file's upload and of a replacement of its content. */
export const UPLOAD_KIND = 'file_upload';
export const REPLACE_KIND = 'file_blob_replace';

const enqueue = (invoke, kind, payload) => cmd.outbox_enqueue({ kind, payloadJson: JSON.stringify(payload) }, invoke);
const pushSoon = (invoke) => {
  Promise.resolve()
    .then(() => cmd.sync_push({}, invoke))
    .catch(() => {});
};

/** A picked file ({name, type, bytes}) saved into a folder and queued for upload; answers the new id. */
export async function saveNewFile(invoke, file, folderId) {
  const key = await keyForFolder(invoke, folderId ?? null);
  const made = await encryptNewFile(invoke, file, key);
  const id = newLocalId();
  const parentId = folderId ?? null;
  await cmd.store_insert_local_file({
    id,
    parentId,
    headersBlob: made.headersBlob,
    sizeBytes: made.sizeBytes,
    createdAt: nowIso(),
    contentB64: made.ciphertext,
  }, invoke);
  await enqueue(invoke, UPLOAD_KIND, { id, parentId, headersBlob: made.headersBlob, sizeBytes: made.sizeBytes });
  return id;
}

/**
 * A file on disk (a path the user chose) saved into a folder: the back end reads and encrypts it
 * itself, so its bytes never pass through the page. Answers the new id.
 */
export async function saveNewFileFromPath(invoke, path, name, sizeBytes, folderId, key) {
  const recipient = key ?? (await keyForFolder(invoke, folderId ?? null));
  const now = nowIso();
  const headersBlob = await encryptFileHeader(
    invoke,
    { filename: name, contentType: OCTET_STREAM, sizeBytes, uploadedAt: now },
    recipient,
  );
  const id = newLocalId();
  const parentId = folderId ?? null;
  await cmd.store_encrypt_insert_upload({ id, parentId, headersBlob, createdAt: now, path, recipients: [recipient] }, invoke);
  await enqueue(invoke, UPLOAD_KIND, { id, parentId, headersBlob, sizeBytes });
  return id;
}

export const SAVE_NOT_QUEUED_TEXT = 'This file is not on this device, so your changes could not be saved. They are still open here.';

/**
 * New encrypted content for a file: stored at once, and one replacement queued. An earlier unsent
 * replacement of the same file from these windows is folded into it and keeps the version it was
 * based on; one the drive queued is kept as a conflicted copy first (keepOtherWritersSave).
 */
export async function replaceFileContent(invoke, id, contentB64, sizeBytes, expectedVersion = 0) {
  await keepOtherWritersSave(invoke, id);
  await cmd.store_replace_file_content({ id, contentB64, sizeBytes }, invoke);
  await queueStoredReplacement(invoke, id, sizeBytes, expectedVersion);
}

/**
 * As replaceFileContent, for the plaintext (Base64 of `sizeBytes` bytes): the back end encrypts it
 * to `recipient` and stores it in the same call, so that the ciphertext does not come back to the
 * page only to be sent out again.
 */
export async function encryptReplaceFileContent(invoke, id, plaintextB64, sizeBytes, recipient, expectedVersion = 0) {
  await keepOtherWritersSave(invoke, id);
  await cmd.store_encrypt_replace_file_content({ id, plaintextB64, recipients: [recipient] }, invoke);
  await queueStoredReplacement(invoke, id, sizeBytes, expectedVersion);
}

/** Who queued a content replacement (its payload's `savedBy`): the application's windows or the drive. */
export const APP_WRITER = 'app';
export const DRIVE_WRITER = 'drive';

/** The writer a queued replacement names; null for a row queued before rows named theirs. */
export const writerOf = (payload) => (payload?.savedBy === APP_WRITER || payload?.savedBy === DRIVE_WRITER ? payload.savedBy : null);

const queuedReplacements = (rows, id) =>
  rows.flatMap((row) => {
    if (row.kind !== REPLACE_KIND) return [];
    try {
      const p = JSON.parse(row.payloadJson);
      return p?.id === id ? [{ row, p }] : [];
    } catch {
      return [];
    }
  });

// ---- conflict copies ----

/** A conflict copy's name when its file has none to give. */
export const FALLBACK_NAME = 'vault.kdbx';

const two = (n) => String(n).padStart(2, '0');

/** The name of a conflict copy: base_conflicted_HHMM_DDMMYYYY.ext in local time. */
export function conflictName(name, now = new Date()) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  const [base, ext] = dot > 0 ? [text.slice(0, dot), text.slice(dot)] : [text, ''];
  const stamp = `${two(now.getHours())}${two(now.getMinutes())}_${two(now.getDate())}${two(now.getMonth() + 1)}${now.getFullYear()}`;
  return `${base}_conflicted_${stamp}${ext}`;
}

/**
 * Keeps the user's bytes of a file as a new file and queues its upload; the caller sends it.
 * Answers the new name. `contentB64` is the ciphertext to keep (null: the stored one); `o` holds
 * the `invoke`, and may hold the user's own key (`ownKey`), the clock (`now`) and the drive's
 * home folder (`homeFolder`), where a copy under its own name goes when its folder is gone.
 * `toOwnFiles` puts the copy among the user's own files, encrypted to the user's own key.
 */
export async function conflictCopy(o, fileId, contentB64, sizeBytes, keepName = false, toOwnFiles = false) {
  const invoke = o.invoke;
  const own = requireOwnKey(o.ownKey);
  const entry =
    (await listFileEntries(invoke, false)).find((e) => e.id === fileId) ??
    (await listFileEntries(invoke, true)).find((e) => e.id === fileId);
  const name = entry?.filename ?? FALLBACK_NAME;
  const newName = keepName ? name : conflictName(name, new Date(o.now ? o.now() : Date.now()));
  let target = entry?.parentId ?? null;
  const toOwn = toOwnFiles || target === SHARED_FILES;
  if (toOwn) target = null;
  if (keepName && target != null) {
    const folders = (await cmd.store_list_file_folders({}, invoke)) ?? [];
    if (!folders.some((f) => f.id === target)) target = (await o.homeFolder?.()) ?? null;
  }
  const key = target == null ? own : await keyForFolder(invoke, target, own);
  const headersBlob = await encryptFileHeader(
    invoke,
    { filename: newName, contentType: entry?.contentType ?? OCTET_STREAM, sizeBytes, uploadedAt: nowIso() },
    key,
  );
  const id = newLocalId();
  const base = { id, parentId: target, headersBlob, sizeBytes, createdAt: nowIso() };
  if (toOwn) {
    // Encrypted again to the user's own key: this one passes through the page.
    const stored = contentB64 ?? (await cmd.store_file_content_b64({ id: fileId }, invoke));
    const plain = await cmd.crypto_decrypt_binary_b64({ ciphertextB64: stored }, invoke);
    const again = await cmd.crypto_encrypt_binary_b64({ plaintextB64: plain, recipients: [own] }, invoke);
    await cmd.store_insert_local_file({ ...base, contentB64: again }, invoke);
  } else if (contentB64 != null) {
    await cmd.store_insert_local_file({ ...base, contentB64 }, invoke);
  } else {
    // The stored ciphertext as it is, copied by the back end; an empty copy never stays behind.
    await cmd.store_insert_local_file({ ...base, contentB64: '' }, invoke);
    try {
      await cmd.store_copy_file_content({ fromId: fileId, toId: id }, invoke);
    } catch (e) {
      await cmd.store_delete_file({ id, reason: 'user_action' }, invoke).catch(() => {});
      throw e;
    }
  }
  await enqueue(invoke, UPLOAD_KIND, { id, parentId: target, headersBlob, sizeBytes });
  return newName;
}

/**
 * Before a save from these windows replaces the stored content: an unsent save of the same file
 * by another writer (the drive, or a row that names none) is not folded into this one, which
 * would drop its bytes. They are kept as a conflict copy beside the file (queued as a new file)
 * and its row goes; this save keeps its own base version, since it was made on other bytes. A
 * copy that cannot be made fails the save before anything changed.
 */
async function keepOtherWritersSave(invoke, id) {
  const others = queuedReplacements((await cmd.store_list_outbox({}, invoke)) ?? [], id).filter(({ p }) => writerOf(p) !== APP_WRITER);
  if (others.length === 0) return;
  const size = Number(others[others.length - 1].p.sizeBytes) || 0;
  await conflictCopy({ invoke }, id, null, size);
  for (const { row } of others) await cmd.outbox_remove({ id: row.id }, invoke);
}

/** Queues the replacement of content just stored (see replaceFileContent). */
async function queueStoredReplacement(invoke, id, sizeBytes, expectedVersion) {
  // The store takes content for a file it does not hold without a word: such a save would be
  // queued for nothing and dropped by the runner, so it is refused here and the caller keeps it.
  // The queue is read beside that question.
  const listing = cmd.store_list_outbox({}, invoke);
  listing.catch(() => {});
  if ((await cmd.store_file_has_content({ id }, invoke)) !== true) throw new Error(SAVE_NOT_QUEUED_TEXT);
  // Only this writer's own earlier saves are folded into this one.
  const older = queuedReplacements((await listing) ?? [], id).filter(({ p }) => writerOf(p) === APP_WRITER);
  const first = older.length > 0 && typeof older[0].p.expectedVersion === 'number' ? older[0].p.expectedVersion : null;
  const expected = first ?? (Number(expectedVersion) || 0);
  await enqueue(invoke, REPLACE_KIND, { id, sizeBytes, expectedVersion: expected, savedBy: APP_WRITER });
  for (const { row } of older) await cmd.outbox_remove({ id: row.id }, invoke);
}

export async function trashFile(invoke, id) {
  await cmd.store_file_set_deleted({ id, deletedAt: nowIso() }, invoke);
  await enqueue(invoke, 'file_trash', { id });
  pushSoon(invoke);
}

/** Restores a trashed file; one the service purged meanwhile goes up again as a new file. */
export async function restoreFile(invoke, id, purged) {
  if (!purged) {
    await cmd.store_file_set_deleted({ id, deletedAt: null }, invoke);
    await enqueue(invoke, 'file_restore', { id });
  } else {
    const copy = await cmd.store_clone_purged_file_for_reupload({ id, newId: newLocalId() }, invoke);
    await enqueue(invoke, UPLOAD_KIND, {
      id: copy.id,
      parentId: copy.parentId ?? null,
      headersBlob: copy.headersBlob,
      sizeBytes: copy.sizeBytes,
    });
  }
  pushSoon(invoke);
}

export async function deleteFileForever(invoke, id) {
  await cmd.store_delete_file({ id, reason: 'user_action' }, invoke);
  await enqueue(invoke, 'file_delete', { id });
  pushSoon(invoke);
}

/** Moves a file within its share domain; a move across a share's edge raises CrossShareMoveError. */
export async function moveFile(invoke, id, parentId, currentParentId) {
  const map = await readSharesMap(invoke);
  if (map.files[id] && parentId != null && map.folders[parentId]) throw new Error(SHARED_FILE_MOVE_TEXT);
  if (currentParentId !== undefined && !sameShareDomainLocal(map, currentParentId ?? null, parentId ?? null)) {
    throw new CrossShareMoveError();
  }
  await cmd.store_file_set_parent({ id, parentId: parentId ?? null }, invoke);
  await enqueue(invoke, 'file_move', { id, parentId: parentId ?? null });
  pushSoon(invoke);
}

export async function renameFile(invoke, id, newName, headersBlob) {
  const own = requireOwnKey();
  const header = await decryptHeader(invoke, headersBlob);
  header.filename = newName;
  const key = await keyForFile(invoke, id, undefined, own);
  const blob = await encryptFileHeader(invoke, header, key);
  await cmd.store_file_set_headers({ id, headersBlob: blob }, invoke);
  await enqueue(invoke, 'file_rename', { id, headersBlob: blob });
  pushSoon(invoke);
}

// ---- moves across shares ----

/** A file of the service copied, header unchanged and content re-encrypted to `key`; answers the new id. */
export async function copyFileReencrypted(invoke, fileId, targetFolderId, key, csrf) {
  const served = await api.getFile(fileId);
  const [header, plainB64] = await Promise.all([
    decryptHeader(invoke, served.headersBlob),
    cmd.crypto_decrypt_binary_b64({ ciphertextB64: served.ciphertextBlob }, invoke),
  ]);
  const [headersBlob, cipherB64] = await Promise.all([
    encryptFileHeader(invoke, header, key),
    cmd.crypto_encrypt_binary_b64({ plaintextB64: plainB64, recipients: [key] }, invoke),
  ]);
  const sizeBytes = Number(header?.sizeBytes) || 0;
  const made = await api.uploadCopy(
    { headersBlob, ciphertext: base64ToBytes(cipherB64), sizeBytes, parentId: targetFolderId ?? null },
    csrf,
  );
  return made?.id;
}

/** Moves a file on the service; across a share's edge by copy and delete. Answers "moved" or "copied". */
export async function moveFileAcrossShares(invoke, id, fromParent, toParent, csrf) {
  const own = requireOwnKey();
  const context = await folderKeyContext(invoke, own);
  let outcome = null;
  if (sameShareDomain(context, fromParent ?? null, toParent ?? null)) {
    try {
      await api.moveFileRemote(id, toParent ?? null, csrf);
      outcome = 'moved';
    } catch (e) {
      if (!api.isKeyBoundary(e)) throw e;
    }
  }
  if (outcome === null) {
    const key = keyOfShare(context, shareOfFolder(context, toParent ?? null));
    await copyFileReencrypted(invoke, id, toParent ?? null, key, csrf);
    await api.trashFileRemote(id, csrf);
    await api.deleteFilePermanent(id, csrf);
    outcome = 'copied';
  }
  await cmd.store_delete_file({ id, reason: 'user_action' }, invoke);
  return outcome;
}

/** The folder and every folder below it, breadth first, children in row order. */
export function subtreeOf(rows, folderId) {
  const out = [folderId];
  for (let i = 0; i < out.length; i++) {
    for (const r of rows) if (r.parentId === out[i]) out.push(r.id);
  }
  return out;
}

/**
 * Moves a folder on the service; across a share's edge by copying its tree re-encrypted to the
 * target's key, then deleting the source. Refused before anything is copied for the top folder
 * of someone else's share, the notes folder, and a tree that holds a share of its own.
 * @param {(p: { done: number, total: number }) => void} [onProgress] counted in files
 */
export async function moveFolderAcrossShares(invoke, context, folderId, targetParentId, csrf, onProgress = () => {}) {
  const row = context.rows.find((r) => r.id === folderId);
  if (row?.sharedWithMe === true && row?.sharedRoot === true) throw new CrossDomainError('share_root');
  const parentOf = row?.parentId ?? null;
  if (sameShareDomain(context, parentOf, targetParentId ?? null)) {
    try {
      await api.moveFolderRemote(folderId, targetParentId ?? null, csrf);
      return 'moved';
    } catch (e) {
      if (!api.isKeyBoundary(e)) throw e;
    }
  }
  const ids = subtreeOf(context.rows, folderId);
  const byId = new Map(context.rows.map((r) => [r.id, r]));
  const headers = new Map();
  for (const id of ids) {
    const h = await decryptHeader(invoke, byId.get(id)?.headersBlob);
    if (h?.kind === NOTES_ROOT) throw new CrossDomainError('notes_not_shared');
    headers.set(id, h);
  }
  for (const id of ids) {
    const r = byId.get(id);
    const parentShare = r?.parentId != null ? (byId.get(r.parentId)?.shareId ?? null) : null;
    if (r?.shareId != null && r.shareId !== parentShare) throw new CrossDomainError('contains_share');
  }
  const filesOf = new Map();
  let total = 0;
  for (const id of ids) {
    const files = await api.listAllFilesOfFolder(id);
    const share = byId.get(id)?.shareId ?? null;
    if (files.some((f) => f?.shareId != null && f.shareId !== share)) throw new CrossDomainError('contains_share');
    filesOf.set(id, files);
    total += files.length;
  }
  let done = 0;
  onProgress({ done, total });
  const key = keyOfShare(context, shareOfFolder(context, targetParentId ?? null));
  const newIds = new Map();
  for (const id of ids) {
    const parent = id === folderId ? (targetParentId ?? null) : (newIds.get(byId.get(id)?.parentId) ?? null);
    const blob = await encryptFolderHeader(invoke, headers.get(id), key);
    const made = await api.createFolderRemote(parent, blob, csrf);
    newIds.set(id, made?.id);
    for (const f of filesOf.get(id)) {
      await copyFileReencrypted(invoke, f.id, made?.id ?? null, key, csrf);
      onProgress({ done: ++done, total });
    }
  }
  await api.trashFolderRemote(folderId, csrf);
  await api.deleteFolderPermanent(folderId, csrf);
  return 'copied';
}

/** Forgets this window's memory of the last share refresh (tests only). */
export function resetModelState() {
  lastRefreshAttempt = '';
}
