// Shares of folders, single files and mailboxes: the share's own key made and wrapped for every
// member, members added and removed, the key replaced, and a folder tree or a file encrypted
// again to the share's key (or back to the own key when sharing stops). The back end makes,
// wraps and opens the keys; this module decides what is wrapped for whom.
//
// `csrf` is the anti-forgery bundle: share requests carry its `sharesMutate` token, files
// requests its `filesMutate` token.

import { invoke } from '../app/bridge.js';
import * as cmd from '../app/commands.js';
import { apiFetch, FileVersionConflictError, FilesApiError, JSON_HEADERS, SharesApiError } from '../app/api.js';
import { checkedMemberKey, memberPublicKey } from './member-keys.js';
import { base64ToBytes } from '../app/base64.js';
import * as files from '../app/files-api.js';
import { decryptHeader, dropUncheckedShares, encryptFileHeader, encryptFolderHeader, subtreeOf } from '../app/files-model.js';

export const FOLDER_NOT_SHARED_TEXT = 'This folder is not shared.';
export const FILE_NOT_SHARED_TEXT = 'This file is not shared.';

const ignore = (p) => Promise.resolve(p).catch(() => {});
const enc = encodeURIComponent;
const sharesToken = (csrf) => String(csrf?.sharesMutate ?? '');
const filesTokenOf = (csrf) => String(csrf?.filesMutate ?? '');

/**
 * A share request; a non-2xx answer or a failed command raises SharesApiError.
 * @param {string} path
 * @param {{ method?: string, body?: any, csrf?: any }} [options]
 * @returns {Promise<any>}
 */
async function request(path, { method = 'GET', body = undefined, csrf = null } = {}) {
  const headers = {};
  if (method !== 'GET') headers['X-CSRF-Token'] = sharesToken(csrf);
  if (body !== undefined) Object.assign(headers, JSON_HEADERS);
  let r;
  try {
    r = await apiFetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch {
    throw new SharesApiError(0, '', { code: 'network_error' });
  }
  const text = r.status === 204 ? '' : await r.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    json = null;
  }
  if (!r.ok) {
    const code = typeof json?.error === 'string' && json.error ? json.error : `http_${r.status}`;
    throw new SharesApiError(r.status, '', { code });
  }
  return json;
}

export const getShare = (id) => request(`/api/shares/${enc(id)}`);
export const setListed = (id, listed, csrf) => request(`/api/shares/${enc(id)}/members/me`, { method: 'PATCH', body: { listed }, csrf });

/** "ABCD 1234 …": upper case, in groups of four. */
export function formatFingerprint(fpr) {
  return String(fpr ?? '')
    .toUpperCase()
    .replace(/\s+/g, '')
    .replace(/(.{4})(?=.)/g, '$1 ');
}

/** The share key wrapped for one member, with the member key's fingerprint. */
export async function wrapFor(shareId, version, kind, member, memberKey, signer) {
  const [wrapped, info] = await Promise.all([
    cmd.share_wrap({ shareId, version, kind, member, memberPublicKeyArmored: memberKey, signer }),
    cmd.crypto_parse_public_key({ armored: memberKey }),
  ]);
  return { member, version, memberFingerprint: info.fingerprint, wrapped };
}

/** A new share key of version 1 wrapped for the sharer and the invited users. */
export async function createShareKey(kind, usernames, self) {
  const id = globalThis.crypto.randomUUID();
  const people = [...new Set([self.username, ...usernames])];
  const keys = await Promise.all(people.map((name) => (name === self.username ? self.publicKeyArmored : memberPublicKey(name))));
  const made = /** @type {any} */ (await cmd.share_generate_key({ shareId: id, version: 1 }));
  const wraps = await Promise.all(people.map((name, i) => wrapFor(id, 1, kind, name, keys[i], self.username)));
  return { id, publicKey: made.publicKeyArmored, wraps };
}

/** Adds a member with a wrap of every version from `firstVersion` to the share's current one. */
export async function addMember(share, username, role, self, csrf, firstVersion = 1) {
  const key = await memberPublicKey(username);
  const current = Number(share.version);
  const kind = share.kind ?? 'folder';
  const wraps = [];
  for (let v = firstVersion; v <= current; v++) {
    const w = await wrapFor(share.id, v, kind, username, key, self.username);
    wraps.push({ version: w.version, memberFingerprint: w.memberFingerprint, wrapped: w.wrapped });
  }
  return request(`/api/shares/${enc(share.id)}/members`, { method: 'POST', body: { username, role, wraps }, csrf });
}

/** Replaces the share's key with a new version wrapped for every current member. */
export async function replaceKey(shareId, self, csrf) {
  const s = await getShare(shareId);
  const version = Number(s.version) + 1;
  // Every member's key is checked against its pin before anything is generated or wrapped.
  const keys = await Promise.all(
    (s.members ?? []).map((m) => (m.username === self.username ? self.publicKeyArmored : checkedMemberKey(m.username, m.publicKeyArmored))),
  );
  const made = /** @type {any} */ (await cmd.share_generate_key({ shareId, version }));
  const wraps = await Promise.all(
    (s.members ?? []).map((m, i) => wrapFor(shareId, version, s.kind ?? 'folder', m.username, keys[i], self.username)),
  );
  const answer = await request(`/api/shares/${enc(shareId)}/rotate`, {
    method: 'POST',
    body: { version, publicKey: made.publicKeyArmored, wraps },
    csrf,
  });
  await cmd.share_refresh();
  return answer;
}

/**
 * Removes a member. With `onEmptied` (the files dialog) a share left with owners only is
 * stopped through it; otherwise the key is replaced so nothing new reaches the member.
 */
export async function removeMember(shareId, username, self, csrf, onEmptied = null) {
  await request(`/api/shares/${enc(shareId)}/members/${enc(username)}`, { method: 'DELETE', csrf });
  if (onEmptied) {
    const s = await getShare(shareId);
    if ((s.members ?? []).every((m) => m.role === 'owner')) {
      await onEmptied();
      return;
    }
  }
  return replaceKey(shareId, self, csrf);
}

export const removeMemberAndReplaceKey = (shareId, username, self, csrf) => removeMember(shareId, username, self, csrf);

// ---- encrypting again ----

async function reencryptOnce(fileId, key, csrf) {
  const served = await files.getFile(fileId);
  const [header, plainB64] = await Promise.all([
    decryptHeader(invoke, served.headersBlob),
    cmd.crypto_decrypt_binary_b64({ ciphertextB64: served.ciphertextBlob }),
  ]);
  const [headersBlob, cipherB64] = await Promise.all([
    encryptFileHeader(invoke, header, key),
    cmd.crypto_encrypt_binary_b64({ plaintextB64: plainB64, recipients: [key] }),
  ]);
  await files.replaceBlobRemote(
    fileId,
    { ciphertext: base64ToBytes(cipherB64), sizeBytes: base64ToBytes(plainB64).length, expectedVersion: served.version ?? null, headersBlob },
    filesTokenOf(csrf),
  );
}

/** One file encrypted again to `key`; a file changed meanwhile is fetched and done once more. */
export async function reencryptFile(fileId, key, csrf) {
  try {
    await reencryptOnce(fileId, key, csrf);
  } catch (e) {
    if (!(e instanceof FileVersionConflictError)) throw e;
    await reencryptOnce(fileId, key, csrf);
  }
}

/** A folder, its folders and all their files encrypted again to `key`, files one by one. */
export async function reencryptTree(rows, folderId, key, csrf, onProgress = (_p) => {}) {
  const tree = subtreeOf(rows, folderId);
  for (const id of tree) {
    const row = rows.find((r) => r.id === id);
    if (!row) continue;
    const header = await decryptHeader(invoke, row.headersBlob);
    await files.renameFolderRemote(id, await encryptFolderHeader(invoke, header, key), filesTokenOf(csrf));
  }
  const all = [];
  for (const id of tree) all.push(...(await files.listAllFilesOfFolder(id)));
  let done = 0;
  onProgress({ done, total: all.length });
  for (const f of all) {
    await reencryptFile(f.id, key, csrf);
    onProgress({ done: ++done, total: all.length });
  }
}

// ---- sharing and stopping ----

const refresh = () => ignore(cmd.share_refresh());

/** @param {{ username: string, role: string }[]} members */
export async function shareFolder(folderId, members, self, csrf, onProgress) {
  const made = await createShareKey('folder', members.map((m) => m.username), self);
  const share = await files.shareFolderRemote(folderId, { ...made, members }, filesTokenOf(csrf));
  await refresh();
  const listing = await files.listFolders();
  await reencryptTree(listing.rows, folderId, made.publicKey, csrf, onProgress);
  return share;
}

export async function shareFile(fileId, members, self, csrf) {
  const made = await createShareKey('file', members.map((m) => m.username), self);
  const share = await files.shareFileRemote(fileId, { ...made, members }, filesTokenOf(csrf));
  await refresh();
  await reencryptFile(fileId, made.publicKey, csrf);
  return share;
}

export async function stopSharingFolder(folderId, self, csrf, onProgress) {
  const listing = await files.listFolders();
  await dropUncheckedShares(invoke, listing.shares);
  await reencryptTree(listing.rows, folderId, self.publicKeyArmored, csrf, onProgress);
  await files.unshareFolderRemote(folderId, filesTokenOf(csrf));
  await refresh();
}

export async function stopSharingFile(fileId, self, csrf) {
  await reencryptFile(fileId, self.publicKeyArmored, csrf);
  await files.unshareFileRemote(fileId, filesTokenOf(csrf));
  await refresh();
}

export async function finishFolder(folderId, csrf, onProgress) {
  const listing = await files.listFolders();
  const shares = await dropUncheckedShares(invoke, listing.shares);
  const shareId = listing.rows.find((r) => r.id === folderId)?.shareId;
  const d = shareId ? shares[shareId] : null;
  if (!d) throw new Error(FOLDER_NOT_SHARED_TEXT);
  await reencryptTree(listing.rows, folderId, d.publicKeyArmored, csrf, onProgress);
}

export async function finishFile(fileId, shareId, csrf) {
  const listing = await files.listFolders();
  const shares = await dropUncheckedShares(invoke, listing.shares);
  const d = shareId ? shares[shareId] : null;
  if (!d) throw new Error(FILE_NOT_SHARED_TEXT);
  await reencryptFile(fileId, d.publicKeyArmored, csrf);
}

// ---- an interrupted share ----

// OpenPGP.js is large and only needed here, to read key ids: it loads when a share first asks.
const loadOpenpgp = () => import('openpgp');

async function keyIdsOf(armoredKey) {
  const openpgp = await loadOpenpgp();
  const key = await openpgp.readKey({ armoredKey });
  return new Set(key.getKeyIDs().map((k) => k.toHex()));
}

async function encryptedTo(armored, ids) {
  try {
    const openpgp = await loadOpenpgp();
    const message = await openpgp.readMessage({ armoredMessage: armored });
    return message.getEncryptionKeyIDs().some((k) => ids.has(k.toHex()));
  } catch {
    return false;
  }
}

/**
 * Whether something of a shared folder or file ({kind, id, parentId}) is still encrypted to the
 * own key, read from the headers' key ids without decrypting them.
 */
export async function stillOnOwnKey(target, ownKey) {
  const ids = await keyIdsOf(ownKey);
  if (target.kind === 'file') {
    const rows = await files.listAllFilesOfFolder(target.parentId ?? null);
    const row = rows.find((r) => r.id === target.id);
    return !!row && (await encryptedTo(row.headersBlob, ids));
  }
  const listing = await files.listFolders();
  const tree = subtreeOf(listing.rows, target.id);
  for (const id of tree) {
    const row = listing.rows.find((r) => r.id === id);
    if (row && (await encryptedTo(row.headersBlob, ids))) return true;
  }
  for (const id of tree) {
    for (const f of await files.listAllFilesOfFolder(id)) if (await encryptedTo(f.headersBlob, ids)) return true;
  }
  return false;
}

// ---- texts ----

const DIALOG_TEXTS = {
  holds_shared_file: 'This folder holds a file that’s shared on its own. Stop sharing that file (remove its members), or move it out, first.',
  holds_shared_folder: 'This folder holds shared folders. Stop sharing those first (remove their members), or move them out.',
  not_allowed: 'Sharing needs a verified account. Verify yours first.',
  member_unavailable: 'One of these people can’t join: the account may not exist or may not allow it.',
  wraps_incomplete: 'One of these people can’t join: the account may not exist or may not allow it.',
  fingerprint_mismatch: 'A key for this share didn’t match the one on the server. Sign out and back in, then try again.',
  key_incompatible: 'A key for this share didn’t match the one on the server. Sign out and back in, then try again.',
};

/** The share dialog's text of a failed share (of a "folder" or a "file"). */
export function shareErrorText(e, kind = 'folder') {
  const code = e?.code ?? null;
  if (code === 'already_shared') return `This ${kind} is inside a shared folder already.`;
  if (code && Object.hasOwn(DIALOG_TEXTS, code)) return DIALOG_TEXTS[code];
  if (e instanceof FilesApiError && e.status === 0) return 'Sharing needs a connection.';
  return 'That could not be shared. Please try again.';
}

const PANEL_TEXTS = {
  member_unavailable: 'That account can’t join: it may not exist, may not be on a plan that allows it, or may already hold a mailbox from a domain owner.',
  already_member: 'They are already a member.',
  fingerprint_mismatch: 'Their key could not be confirmed. Please try again.',
  version_mismatch: 'The key changed meanwhile. Please try again.',
};

/** The text of a failed stop. */
export function stopErrorText(e) {
  return e instanceof FilesApiError && e.status === 0
    ? 'Stopping a share needs a connection.'
    : 'That could not be finished. Please try again.';
}

/** The members panel's text of a failed change. */
export function memberErrorText(e) {
  const code = e?.code ?? null;
  return code && Object.hasOwn(PANEL_TEXTS, code) ? PANEL_TEXTS[code] : 'Something went wrong. Please try again.';
}

/** The invite list with one more person: trimmed, lower-cased, no empties and no repeats. */
export function withInvitee(list, name, role) {
  const username = String(name ?? '').trim().toLowerCase();
  if (username === '' || list.some((p) => p.username === username)) return list;
  return [...list, { username, role }];
}
