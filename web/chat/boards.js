// Chat boards: the service's boards and messages brought into the local store, messages encrypted
// to the board's share key and sent through the outbox, read marks, and the board actions of the
// chat window. The chat window reads only the store; everything here writes it.
//
// Member keys: a member's key, once stored with the board, is the one used from then on (for
// wrapping the board's key and for checking the member's signatures). A key the service later
// hands out for the same name is not taken in its place, so a swapped key shows as a failed
// signature rather than being trusted. Keys looked up from the service are checked against the
// key first seen for that name on this device (shared with the folder and file shares).

import * as cmd from '../app/commands.js';
import {
  apiFetch,
  BoardsApiError,
  SharesApiError,
  csrfHeader,
  ensureCsrfBundle,
  idempotencyHeader,
  JSON_HEADERS,
} from '../app/api.js';
import { checkedMemberKey, memberPublicKey, MemberKeyChangedError } from '../shares/member-keys.js';
import { currentProfile, hasPermission } from '../app/profile.svelte.js';
import { windowServices } from '../app/startup.js';
import { broadcast, EVENTS } from '../app/events.js';
import { base64ToBytes } from '../app/base64.js';
import { decryptAttachment } from '../app/crypto.js';
import { contacts } from '../contacts/contacts.svelte.js';
import { installSyncHooks } from '../sync/hooks.js';
import { logLine } from '../app/services.js';

export const MAX_PAGES = 20;
export const PROFILE_MISSING_TEXT = 'Your account details are still loading.';
// A member's key the service now hands out differs from the one this device knows: the message is
// not encrypted for it.
export const MEMBER_KEY_CHANGED_TEXT = 'Their key could not be confirmed. Please try again.';

export class BoardComposeError extends Error {
  /** @param {'empty_message' | 'keyring_locked' | 'no_recipients' | 'no_share'} code */
  constructor(code) {
    super(code);
    this.name = 'BoardComposeError';
    this.code = code;
  }
}

const ignore = (p) => Promise.resolve(p).catch(() => {});
const uuid = () => globalThis.crypto.randomUUID();
const text = (e) => (e instanceof Error ? e.message : String(e));

function me() {
  const p = currentProfile();
  return p && p.username ? p : null;
}

// ---- requests ----

async function tokenHeader(scope) {
  return csrfHeader(scope, await ensureCsrfBundle()) ?? {};
}

/**
 * @param {string} path
 * @param {{ method?: string, body?: any, opId?: string, scope?: string, Err?: any }} [options]
 * @returns {Promise<any>}
 */
async function send(path, { method = 'GET', body = undefined, opId = undefined, scope = 'boardMutate', Err = BoardsApiError } = {}) {
  const headers = method === 'GET' ? {} : { ...(await tokenHeader(scope)), ...idempotencyHeader(opId) };
  /** @type {any} */
  let payload = body;
  if (body !== undefined && !(body instanceof FormData)) {
    Object.assign(headers, JSON_HEADERS);
    payload = JSON.stringify(body);
  }
  let r;
  try {
    r = await apiFetch(path, { method, headers, body: payload });
  } catch (e) {
    throw Err === SharesApiError
      ? new SharesApiError(0, '', { code: 'network_error' })
      : new BoardsApiError(0, text(e));
  }
  const answer = r.status === 204 ? '' : await r.text();
  let json = null;
  try {
    json = answer ? JSON.parse(answer) : null;
  } catch {
    json = null;
  }
  if (r.status < 200 || r.status > 299) {
    const code = typeof json?.error === 'string' && json.error ? json.error : null;
    /** @type {any} */
    const e =
      Err === SharesApiError
        ? new SharesApiError(r.status, '', { code: code ?? `http_${r.status}` })
        : new BoardsApiError(r.status, answer || '');
    e.code = e.code ?? code;
    if (typeof json?.username === 'string') e.username = json.username;
    throw e;
  }
  return json;
}

const boardPath = (id, rest = '') => `/api/boards/${encodeURIComponent(id)}${rest}`;
const sharePath = (id, rest = '') => `/api/shares/${encodeURIComponent(id)}${rest}`;

export async function listServiceBoards() {
  const a = await send('/api/boards');
  return Array.isArray(a?.boards) ? a.boards : [];
}

/** The board token, or null while no profile is loaded. */
export async function boardToken() {
  if (!me()) return null;
  return (await tokenHeader('boardMutate'))['X-CSRF-Token'] ?? '';
}

// ---- local rows ----

/** Members and extras of a local board row. */
export function readMembersJson(row) {
  let value = null;
  try {
    value = JSON.parse(row?.membersJson ?? '');
  } catch {
    value = null;
  }
  const members = Array.isArray(value?.members) ? value.members : [];
  const extras = value?.__extras && typeof value.__extras === 'object' ? value.__extras : { createdByMe: true };
  return { members, extras };
}

/** The label, else the other members' names, else "No members". */
export function boardDisplayName(row, self = currentProfile()?.username) {
  if (row?.label) return row.label;
  const names = readMembersJson(row).members.map((m) => m.username).filter((u) => u && u !== self);
  return names.length ? names.join(', ') : 'No members';
}

function localRow(board, label, members) {
  return {
    id: String(board.id),
    label: label ?? null,
    state: board.state === 'left' ? 'left' : 'active',
    createdAt: String(board.createdAt ?? ''),
    lastMessageAt: board.lastMessageAt ? String(board.lastMessageAt) : null,
    unread: Number(board.unread) || 0,
    membersJson: JSON.stringify({
      members,
      __extras: { createdByMe: board.createdByMe === true, share: board.share ?? null, historyVisible: board.historyVisible !== false },
    }),
  };
}

async function localBoards() {
  const rows = await cmd.store_list_boards();
  return Array.isArray(rows) ? rows : [];
}

// ---- share keys ----

/** @returns {Promise<any[]>} */
async function heldShareKeys() {
  const list = await cmd.share_fingerprints();
  return Array.isArray(list) ? list : [];
}

/** @returns {Promise<any>} */
const generateShareKey = (shareId, version) => cmd.share_generate_key({ shareId, version });

async function refreshShareKeys() {
  return windowServices.shareKeys.refresh();
}

let lastRefreshReason = null;

/** Refreshes the share keys when the boards use share versions this device does not hold. */
async function refreshForBoards(boards) {
  let held = [];
  try {
    held = await heldShareKeys();
  } catch {
    held = [];
  }
  const have = new Set(held.map((f) => `${f.shareId}:${f.version}`));
  const missing = boards
    .map((b) => b.share)
    .filter((s) => s && s.id)
    .map((s) => `${s.id}:${s.version}`)
    .filter((k) => !have.has(k))
    .sort();
  if (missing.length === 0) return;
  const reason = missing.join(',');
  if (reason === lastRefreshReason) return;
  lastRefreshReason = reason;
  await ignore(refreshShareKeys());
}

/** A member's key: the one stored with the board first, else the service's. */
async function memberKey(username, members = []) {
  const stored = members.find((m) => m.username === username)?.publicKeyArmored;
  if (stored) return stored;
  return memberPublicKey(username);
}

async function wrapFor(shareId, version, member, key, signer) {
  const [wrapped, info] = await Promise.all([
    cmd.share_wrap({ shareId, version, kind: 'chat', member, memberPublicKeyArmored: key, signer }),
    cmd.crypto_parse_public_key({ armored: key }),
  ]);
  return { member, version, memberFingerprint: info.fingerprint, wrapped };
}

/** The share's public key as the service publishes it, checked against the key held here. */
async function checkedShareKey(share) {
  const armored = share?.publicKeyArmored ?? share?.publicKey;
  if (!armored) throw new BoardComposeError('no_share');
  const held = (await heldShareKeys()).find(
    (f) => f.shareId === share.id && Number(f.version) === Number(share.version),
  );
  if (!held) throw new BoardComposeError('no_share');
  const info = await cmd.crypto_parse_public_key({ armored });
  if (String(info.fingerprint).toLowerCase() !== String(held.fingerprint).toLowerCase()) {
    throw new BoardComposeError('no_share');
  }
  return armored;
}

/** Replaces the board's key; members' keys kept with the board go first, others are checked. */
async function rotateShare(shareId, self, kept = []) {
  const s = await send(sharePath(shareId), { Err: SharesApiError });
  const version = Number(s.version) + 1;
  const keyOf = (m) => {
    if (m.username === self.username) return self.publicKeyArmored;
    return kept.find((k) => k.username === m.username)?.publicKeyArmored || checkedMemberKey(m.username, m.publicKeyArmored);
  };
  const keys = await Promise.all((s.members ?? []).map(keyOf));
  const gen = await generateShareKey(shareId, version);
  const wraps = await Promise.all((s.members ?? []).map((m, i) => wrapFor(shareId, version, m.username, keys[i], self.username)));
  try {
    await send(sharePath(shareId, '/rotate'), {
      method: 'POST',
      scope: 'sharesMutate',
      Err: SharesApiError,
      body: { version, publicKey: gen.publicKeyArmored, wraps },
    });
  } catch (e) {
    if (e?.status !== 409) throw e;
  }
  await ignore(refreshShareKeys());
}

/** The board's share, made when the board has none and replaced when a member left. */
async function ensureShare(board, members, self) {
  let share = board.share ?? null;
  if (!share) {
    const others = members.filter((m) => m.state === 'active' && m.username !== self.username).map((m) => m.username);
    if (others.length === 0) throw new BoardComposeError('no_recipients');
    const id = uuid();
    const people = [...new Set([self.username, ...others])];
    const keys = await Promise.all(people.map((name) => (name === self.username ? self.publicKeyArmored : memberKey(name, members))));
    const gen = await generateShareKey(id, 1);
    const wraps = await Promise.all(people.map((name, i) => wrapFor(id, 1, name, keys[i], self.username)));
    try {
      const a = await send(boardPath(board.id, '/share'), {
        method: 'POST',
        scope: 'sharesMutate',
        Err: SharesApiError,
        body: { id, publicKey: gen.publicKeyArmored, wraps },
      });
      share = { ...(a?.share ?? { id, version: 1 }), publicKeyArmored: gen.publicKeyArmored };
    } catch (e) {
      if (e?.status !== 409 || e?.code !== 'share_exists') throw e;
      share = (await listServiceBoards()).find((b) => b.id === board.id)?.share ?? null;
      if (!share) throw e;
    }
    await ignore(refreshShareKeys());
    return share;
  }
  if (share.rotationPending) {
    await rotateShare(share.id, self, members);
    share = (await listServiceBoards()).find((b) => b.id === board.id)?.share ?? null;
    if (!share) throw new BoardComposeError('no_share');
  }
  return share;
}

// ---- sending ----

async function encryptMessage(share, self, { body, attachments = [], forwardedFrom = null }) {
  if (String(body ?? '').trim() === '' && attachments.length === 0) throw new BoardComposeError('empty_message');
  if ((await cmd.crypto_is_unlocked()) !== true) throw new BoardComposeError('keyring_locked');
  const key = await checkedShareKey(share);
  const sealed = [];
  for (const a of attachments) {
    const cipher = await cmd.crypto_encrypt_binary_b64({ plaintextB64: a.bytesBase64, recipients: [key] });
    sealed.push({ id: uuid(), blobKey: uuid(), cipher, filename: a.filename, contentType: a.contentType, sizeBytes: base64ToBytes(a.bytesBase64).length });
  }
  const headers = { sender: self.username, date: new Date().toISOString() };
  if (sealed.length) headers.attachments = sealed.map(({ id, filename, contentType, sizeBytes }) => ({ id, filename, contentType, sizeBytes }));
  if (forwardedFrom) headers.forwardedFrom = forwardedFrom;
  const seal = (plaintext) => cmd.crypto_encrypt({ plaintext, isBinary: false, recipients: [key], sign: true, wildcard: false });
  const [headersBlob, bodyBlob] = await Promise.all([seal(JSON.stringify(headers)), seal(String(body ?? ''))]);
  // The service lists an attachment with the size sent here: the file's own size, as in mail.
  const message = { headersBlob, bodyBlob, attachments: sealed.map(({ id, sizeBytes, blobKey }) => ({ id, sizeBytes, blobKey })) };
  return { keyVersion: Number(share.version), message, blobs: sealed };
}

async function postMessage(boardId, sealed, opId) {
  const payload = { keyVersion: sealed.keyVersion, message: sealed.message };
  /** @type {any} */
  let body = payload;
  if (sealed.blobs.length) {
    body = new FormData();
    body.append('payload', JSON.stringify(payload));
    for (const b of sealed.blobs) {
      body.append(`blobs[${b.blobKey}]`, new Blob([base64ToBytes(b.cipher)], { type: 'application/octet-stream' }), `${b.blobKey}.pgp`);
    }
  }
  const a = await send(boardPath(boardId, '/messages'), { method: 'POST', body, opId });
  return { boardId, id: a?.id ?? '', createdAt: a?.createdAt ?? '' };
}

async function boardForSend(boardId) {
  const row = (await localBoards()).find((b) => b.id === boardId);
  if (row) {
    const { members, extras } = readMembersJson(row);
    return { board: { id: row.id, share: extras.share ?? null, historyVisible: extras.historyVisible !== false }, members };
  }
  return serviceBoardForSend(boardId);
}

async function serviceBoardForSend(boardId) {
  const b = (await listServiceBoards()).find((x) => x.id === boardId);
  if (!b) throw Object.assign(new BoardsApiError(404, '{"error":"not_found"}'), { code: 'not_found' });
  const local = (await localBoards()).find((x) => x.id === boardId);
  const stored = local ? readMembersJson(local).members : [];
  const members = (b.members ?? []).map((m) => ({ ...m, publicKeyArmored: stored.find((s) => s.username === m.username)?.publicKeyArmored ?? null }));
  return { board: b, members };
}

/** Delivers a queued `board_send` row; a failure is also logged. */
export async function deliverBoardSend(payload, opId) {
  try {
    return await deliverOnce(payload, opId);
  } catch (e) {
    logLine(`chat: message not sent (${e?.status ?? 0}: ${e?.code ?? text(e)})`);
    throw e;
  }
}

async function deliverOnce(payload, opId) {
  const self = me();
  if (!self) throw new BoardComposeError('keyring_locked');
  let { board, members } = await boardForSend(payload.boardId);
  const attempt = async () => {
    const share = await ensureShare(board, members, self);
    return postMessage(board.id, await encryptMessage(share, self, payload), opId);
  };
  try {
    return await attempt();
  } catch (e) {
    if (e?.code !== 'version_mismatch') throw e;
    await ignore(refreshShareKeys());
    ({ board, members } = await serviceBoardForSend(payload.boardId));
    return attempt();
  }
}

export async function deliverBoardRead(payload) {
  await send(boardPath(payload.boardId, '/read'), { method: 'POST' });
}

/** The user's text of a send the service refused for good, or null to keep it queued. */
export function boardErrorText(e) {
  if (e instanceof MemberKeyChangedError) return MEMBER_KEY_CHANGED_TEXT;
  const status = Number(e?.status) || 0;
  const code = e?.code ?? null;
  if (e instanceof SharesApiError && (status === 403 || status === 404)) return 'You are no longer in this chat.';
  if (status === 409 && !['version_mismatch', 'wraps_incomplete', 'share_exists'].includes(code)) {
    return e?.username
      ? `${e.username} has no storage space left, so this chat can’t receive messages right now.`
      : 'A member can’t receive messages right now.';
  }
  if (status === 403) {
    if (code === 'over_quota') return 'Your account is read-only: you’ve used your storage quota.';
    if (code === 'frozen') return 'Your account can’t send messages right now.';
    if (code === 'not_active') return 'You are no longer an active member of this chat.';
    return 'The message was rejected.';
  }
  if (status === 413) return 'The attachments are over the 12 MB limit for one message.';
  if (status === 400) return 'The member list changed. Refresh the chat and try again.';
  if (status === 404) return 'This chat no longer exists.';
  return null;
}

async function boardDrain() {
  return (await import('../sync/driver.svelte.js')).drains.drainBoards();
}

/** After a delivered send: the new message fetched, decoded and stored. */
export async function storeBoardMessage(sent) {
  if (!sent?.id) return;
  const ids = new Set((await cmd.store_board_message_ids({ boardId: sent.boardId })) ?? []);
  if (ids.has(sent.id)) return;
  const page = await send(boardPath(sent.boardId, '/messages'));
  const m = (page?.messages ?? []).find((x) => x.id === sent.id);
  if (!m) return;
  const row = (await localBoards()).find((b) => b.id === sent.boardId);
  const cache = keyCacheOf(row ? [row] : []);
  const decoded = await decodeMessage(m, sent.boardId, me(), cache);
  if (decoded) await cmd.store_upsert_board_message({ message: decoded });
  broadcast(EVENTS.boardsSynced);
}

/** Queues a message and delivers it at once; a refusal for good fails with its text. */
export async function sendBoardMessage(boardId, body, attachments = [], forwardedFrom = null) {
  const opId = await cmd.outbox_enqueue({
    kind: 'board_send',
    payloadJson: JSON.stringify({ boardId, body, attachments, forwardedFrom: forwardedFrom || null }),
  });
  const r = await boardDrain();
  const failed = (r?.permanentFailures ?? []).find((f) => f.opId === opId);
  if (failed) throw new Error(failed.message);
  return opId;
}

export async function markBoardRead(boardId) {
  await cmd.store_mark_board_read({ boardId });
  await cmd.outbox_enqueue({ kind: 'board_mark_read', payloadJson: JSON.stringify({ boardId }) });
  await ignore(boardDrain());
}

// ---- pulling ----

function keyCacheOf(rows) {
  const cache = new Map();
  for (const row of rows) {
    for (const m of readMembersJson(row).members) {
      if (m?.username && m.publicKeyArmored && !cache.has(m.username)) cache.set(m.username, m.publicKeyArmored);
    }
  }
  return cache;
}

async function decryptVerified(armored, signers) {
  const r = await cmd.crypto_decrypt_text_verified({ armored, signers });
  return { text: r?.text ?? '', sig: r?.sig ?? 'none' };
}

/** A service message as a local row, or null when it cannot be read yet. */
export async function decodeMessage(m, boardId, self, keyCache) {
  const from = m.senderUsername ?? null;
  const key = from == null ? null : from === self?.username ? self.publicKeyArmored : keyCache.get(from) ?? null;
  const signers = key ? [key] : [];
  let headers = null;
  let headSig = 'none';
  let body = '';
  let bodySig = 'none';
  let ok = true;
  try {
    const h = await decryptVerified(m.headersBlob, signers);
    headers = JSON.parse(h.text);
    headSig = h.sig;
    const b = await decryptVerified(m.bodyBlob, signers);
    body = b.text;
    bodySig = b.sig;
  } catch {
    ok = false;
  }
  if (!ok && m.keyVersion != null) return null;
  const named = headers?.sender ?? null;
  const sender = from ?? named ?? '?';
  const listed = Array.isArray(headers?.attachments) ? headers.attachments : [];
  const attachments = (m.attachments ?? []).map((a) => {
    const h = listed.find((x) => x.id === a.id) ?? {};
    return { id: a.id, filename: h.filename || 'attachment', contentType: h.contentType || 'application/octet-stream', sizeBytes: Number(a.sizeBytes) || 0 };
  });
  let sigStatus = 'none';
  if (from != null && ok) {
    if ((named != null && named !== from) || headSig === 'failed' || bodySig === 'failed') sigStatus = 'failed';
    else if (headSig === 'good' && bodySig === 'good') sigStatus = 'good';
  }
  return {
    id: String(m.id),
    boardId,
    sender: ok ? sender : headers ? sender : from ?? '?',
    mine: sender === self?.username,
    date: String(headers?.date ?? m.createdAt ?? ''),
    createdAt: String(m.createdAt ?? ''),
    isRead: m.isRead === true,
    body: ok ? body : '',
    forwardedFrom: headers?.forwardedFrom || null,
    attachmentsJson: JSON.stringify(attachments),
    readByJson: m.readBy == null ? null : JSON.stringify(m.readBy),
    sigStatus,
  };
}

async function labelOf(board, previous) {
  if (board.labelBlob == null) return null;
  try {
    return await cmd.crypto_decrypt_text({ armored: board.labelBlob });
  } catch {
    return previous ?? null;
  }
}

async function pullMessages(boardId, self, cache) {
  const ids = new Set((await cmd.store_board_message_ids({ boardId })) ?? []);
  for (let page = 1; page <= MAX_PAGES; page++) {
    const a = await send(boardPath(boardId, page > 1 ? `/messages?page=${page}` : '/messages'));
    const list = Array.isArray(a?.messages) ? a.messages : [];
    if (list.length === 0) break;
    let sawStored = false;
    for (const m of list) {
      if (ids.has(m.id)) {
        sawStored = true;
        await cmd.store_set_board_message_status({ id: m.id, isRead: m.isRead === true, readByJson: m.readBy == null ? null : JSON.stringify(m.readBy) });
        continue;
      }
      const row = await decodeMessage(m, boardId, self, cache);
      if (row) await cmd.store_upsert_board_message({ message: row });
    }
    if (sawStored || page * (Number(a.pageSize) || list.length) >= (Number(a.total) || 0)) break;
  }
}

async function pullOnce(contactRows) {
  const self = me();
  if (!self || !hasPermission('boards', self)) return;
  await ignore(boardDrain());
  const boards = await listServiceBoards();
  await refreshForBoards(boards);
  let inContacts = null;
  try {
    inContacts = new Set((await contacts.serviceContacts(self.username, contactRows ?? null)).map((c) => c.username));
  } catch {
    inContacts = null;
  }
  const rows = await localBoards();
  const cache = keyCacheOf(rows);
  for (const b of boards) {
    const local = rows.find((r) => r.id === b.id);
    const localMembers = local ? readMembersJson(local).members : [];
    const label = await labelOf(b, local?.label);
    const members = [];
    for (const m of b.members ?? []) {
      const was = localMembers.find((x) => x.username === m.username);
      let key = cache.get(m.username) ?? was?.publicKeyArmored ?? null;
      if (!key && m.state === 'active') {
        key = m.username === self.username ? self.publicKeyArmored : await memberPublicKey(m.username).catch(() => null);
        if (key) cache.set(m.username, key);
      }
      members.push({ ...m, publicKeyArmored: key, inContacts: inContacts ? inContacts.has(m.username) : was?.inContacts ?? null });
    }
    await cmd.store_upsert_board({ board: localRow(b, label, members) });
    await pullMessages(b.id, self, cache);
  }
  await cmd.store_prune_boards({ keepIds: boards.map((b) => b.id) });
  broadcast(EVENTS.boardsSynced);
}

let pullRun = null;
let pullFollowUp = null;

/** The board pull: one at a time; calls during a run share one follow-up run. */
export function pullBoards(contactRows) {
  if (!pullRun) {
    pullRun = pullOnce(contactRows).finally(() => {
      pullRun = null;
    });
    return pullRun;
  }
  if (!pullFollowUp) {
    pullFollowUp = pullRun
      .catch(() => {})
      .then(() => {
        pullFollowUp = null;
        return pullBoards(contactRows);
      });
  }
  return pullFollowUp;
}

// ---- board actions ----

async function sealTo(key, value) {
  return cmd.crypto_encrypt({ plaintext: value, isBinary: false, recipients: [key], sign: false, wildcard: false });
}

/** Starts a board with the chosen service contacts ({username, publicKeyArmored}). */
export async function createBoard(people, name) {
  const self = me();
  if (!self) throw new Error(PROFILE_MISSING_TEXT);
  const trimmed = String(name ?? '').trim();
  const members = [];
  for (const p of people) {
    const entry = { username: p.username };
    if (trimmed) entry.labelBlob = await sealTo(p.publicKeyArmored || (await memberPublicKey(p.username)), trimmed);
    members.push(entry);
  }
  const body = { members };
  if (trimmed) body.labelBlob = await sealTo(self.publicKeyArmored, trimmed);
  const a = await send('/api/boards', { method: 'POST', body });
  return a?.id;
}

export async function renameBoard(boardId, name) {
  const self = me();
  if (!self) throw new Error(PROFILE_MISSING_TEXT);
  const trimmed = String(name ?? '').trim();
  await send(boardPath(boardId, '/label'), { method: 'PATCH', body: { labelBlob: trimmed ? await sealTo(self.publicKeyArmored, trimmed) : null } });
}

/** Adds a service contact ({username, publicKeyArmored}) with wraps for the versions they may read. */
export async function addBoardMember(boardId, contact, name) {
  const self = me();
  if (!self) throw new Error(PROFILE_MISSING_TEXT);
  const trimmed = String(name ?? '').trim();
  const key = contact.publicKeyArmored || (await memberPublicKey(contact.username));
  const body = { username: contact.username };
  if (trimmed) body.labelBlob = await sealTo(key, trimmed);
  let board = (await listServiceBoards()).find((b) => b.id === boardId);
  if (board?.share) {
    if (board.historyVisible === false || board.share.rotationPending) {
      const row = (await localBoards()).find((r) => r.id === boardId);
      await rotateShare(board.share.id, self, row ? readMembersJson(row).members : []);
      board = (await listServiceBoards()).find((b) => b.id === boardId) ?? board;
    }
    const share = board.share;
    const held = (await heldShareKeys()).filter((f) => f.shareId === share.id).map((f) => Number(f.version));
    const current = Number(share.version);
    const first = board.historyVisible === false ? current : held.length ? Math.min(...held) : 1;
    const wraps = [];
    for (let v = first; v <= current; v++) {
      const w = await wrapFor(share.id, v, contact.username, key, self.username);
      wraps.push({ version: w.version, memberFingerprint: w.memberFingerprint, wrapped: w.wrapped });
    }
    body.wraps = wraps;
  }
  await send(boardPath(boardId, '/members'), { method: 'POST', body });
  if (trimmed) await renameBoard(boardId, trimmed);
}

export async function setBoardHistoryVisible(boardId, historyVisible) {
  await send(boardPath(boardId, '/settings'), { method: 'PATCH', body: { historyVisible } });
  const row = (await localBoards()).find((b) => b.id === boardId);
  if (row) {
    const v = readMembersJson(row);
    await cmd.store_upsert_board({
      board: { ...row, membersJson: JSON.stringify({ members: v.members, __extras: { ...v.extras, historyVisible } }) },
    });
  }
  broadcast(EVENTS.boardsSynced);
}

async function hadShare(boardId) {
  const row = (await localBoards()).find((b) => b.id === boardId);
  return !!(row && readMembersJson(row).extras.share);
}

export async function leaveBoard(boardId, { local = true } = {}) {
  const shared = await hadShare(boardId);
  await send(boardPath(boardId, '/leave'), { method: 'POST' });
  if (!local) return;
  await cmd.store_delete_board({ id: boardId });
  if (shared) await ignore(refreshShareKeys());
}

export async function deleteBoard(boardId) {
  const shared = await hadShare(boardId);
  await send(boardPath(boardId), { method: 'DELETE' });
  await cmd.store_delete_board({ id: boardId });
  if (shared) await ignore(refreshShareKeys());
}

export async function blockUser(username) {
  await send('/api/boards/blocks', { method: 'POST', body: { username } });
}

/** An attachment fetched and decrypted: {filename, contentType, bytes}. */
export async function fetchBoardAttachment(entry) {
  const a = await send(`/api/boards/attachments/${encodeURIComponent(entry.id)}`);
  return decryptAttachment(a, { filename: entry.filename, contentType: entry.contentType });
}

installSyncHooks({ boardToken, deliverBoardRead, deliverBoardSend, storeBoardMessage, boardErrorText, pullBoards });
