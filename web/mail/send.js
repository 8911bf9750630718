// How a composed message leaves the device. From a service mailbox the interface prepares every
// copy itself: one per internal recipient, encrypted to that recipient's keys alone, one for the
// sender's own mailbox, the attachments encrypted once as blobs that the copies reference (a
// recipient only in Bcc gets a set of its own, so nobody else can tell it received the message),
// and the copy for outside addresses; all of it goes to the service in one request. From an
// external account the back end sends it over SMTP. Both run from the compose drain of the sync
// pass; this module also holds the draft requests and the texts of refused sends.

import * as cmd from '../app/commands.js';
import {
  apiFetch,
  ensureCsrfBundle,
  csrfHeader,
  idempotencyHeader,
  JSON_HEADERS,
  MailboxApiError,
  lookupPublicKey,
} from '../app/api.js';
import { currentProfile } from '../app/profile.svelte.js';
import { windowServices } from '../app/startup.js';
import { bytesToBase64, base64ToBytes } from '../app/base64.js';
import { contacts } from '../contacts/contacts.svelte.js';
import { lookupRecipientKeys, recipientEncryptionKeys } from '../app/recipients.js';
import { escapeHtml } from '../app/richtext.js';
import { installSyncHooks } from '../sync/hooks.js';

const CRLF = '\r\n';

/** A message that cannot be built; its message is the code. */
export class ComposeError extends Error {
  constructor(code) {
    super(code);
    this.name = 'ComposeError';
    this.code = code;
  }
}

const uuid = () => globalThis.crypto.randomUUID();

/** Trimmed, non-empty, without repeats, in first-seen order. */
function distinct(list) {
  const seen = new Set();
  const out = [];
  for (const v of list ?? []) {
    const t = String(v ?? '').trim();
    if (t === '' || seen.has(t)) continue;
    seen.add(t);
    out.push(t);
  }
  return out;
}

/** The domain of a sender address (after its first "@"; the whole address without one). */
export function senderDomain(address) {
  const at = address.indexOf('@');
  return at < 0 ? address : address.slice(at + 1);
}

/** A thread to send with, or null: only with a non-blank `inReplyTo`. */
export function validThread(thread) {
  if (!thread || typeof thread.inReplyTo !== 'string' || thread.inReplyTo.trim() === '') return null;
  const refs = Array.isArray(thread.references) ? thread.references : [];
  return { inReplyTo: thread.inReplyTo, references: refs.filter((r) => typeof r === 'string' && r.trim() !== '') };
}

const person = (email) => ({ name: null, email });

/** The header record of an outgoing copy or draft. */
export function buildHeaderRecord(message, sender, displayName, { attachments = [], source = null, bcc = [], draft = false, now = new Date() } = {}) {
  const thread = validThread(message.thread);
  const name = String(displayName ?? '').trim();
  /** @type {Record<string, unknown>} */
  const record = {
    from: [{ name: name === '' ? null : name, email: sender }],
    to: (message.to ?? []).map(person),
    cc: (message.cc ?? []).map(person),
  };
  if (draft) record.bcc = (message.bcc ?? []).map(person);
  Object.assign(record, {
    subject: message.subject ?? '',
    date: now.toISOString(),
    messageId: `${uuid()}@${senderDomain(sender)}`,
    inReplyTo: thread?.inReplyTo ?? null,
    references: thread?.references ?? [],
  });
  if (!draft && bcc.length) record.bcc = bcc.map(person);
  if (draft && message.bodyHtml) record.bodyHtml = message.bodyHtml;
  if (draft && message.origin) record.origin = message.origin;
  if (attachments.length) record.attachments = attachments;
  if (source) record.source = source;
  return record;
}

// Header values never carry a line break into the raw text (it would start a header of its
// own in every recipient's copy), and the display name stays one quoted string.
const headerValue = (v) => String(v ?? '').replace(/[\r\n]+/g, ' ');
const quotedName = (v) => headerValue(v).replace(/["\\]/g, '\\$&');
const bareId = (id) => String(id).trim().replace(/^</, '').replace(/>$/, '');

/** The RFC 822 text of a copy (no Bcc, no attachments, no transfer encoding). */
export function buildRawMessage(message, sender, displayName, { now = new Date() } = {}) {
  const name = String(displayName ?? '').trim();
  const lines = [name ? `From: "${quotedName(name)}" <${headerValue(sender)}>` : `From: ${headerValue(sender)}`];
  lines.push(`To: ${(message.to ?? []).map(headerValue).join(', ')}`);
  if (message.cc?.length) lines.push(`Cc: ${message.cc.map(headerValue).join(', ')}`);
  lines.push(`Subject: ${headerValue(message.subject)}`);
  lines.push(`Date: ${now.toUTCString()}`);
  lines.push(`Message-ID: <${uuid()}@${headerValue(senderDomain(sender))}>`);
  const thread = validThread(message.thread);
  if (thread) {
    lines.push(`In-Reply-To: <${headerValue(bareId(thread.inReplyTo))}>`);
    if (thread.references.length) {
      lines.push(`References: ${thread.references.map((r) => `<${headerValue(bareId(r))}>`).join(' ')}`);
    }
  }
  if (message.bodyHtml) {
    const b = `quillmere-${uuid()}`;
    lines.push(`Content-Type: multipart/alternative; boundary="${b}"`, '', `--${b}`);
    lines.push('Content-Type: text/plain; charset=utf-8', '', message.body ?? '', `--${b}`);
    lines.push('Content-Type: text/html; charset=utf-8', '', message.bodyHtml, `--${b}--`);
  } else {
    lines.push('Content-Type: text/plain; charset=utf-8', '', message.body ?? '');
  }
  return lines.join(CRLF);
}

/** Standard Base64 in lines of at most 76 characters. */
export function wrapBase64(b64) {
  const lines = [];
  for (let i = 0; i < b64.length; i += 76) lines.push(b64.slice(i, i + 76));
  return lines.join(CRLF);
}

const utf8 = (text) => new TextEncoder().encode(String(text ?? ''));
const mimeName = (name) => String(name ?? '').replace(/["\\\r\n]/g, '_');
const boundaryTail = () => `${Math.random().toString(36).slice(2)}${Date.now().toString(36)}`;

function textPart(type, text) {
  return [`Content-Type: ${type}; charset=utf-8`, 'Content-Transfer-Encoding: base64', '', wrapBase64(bytesToBase64(utf8(text)))].join(CRLF);
}

function filePart(type, name, bytes) {
  const n = mimeName(name);
  return [
    `Content-Type: ${type}; name="${n}"`,
    'Content-Transfer-Encoding: base64',
    `Content-Disposition: attachment; filename="${n}"`,
    '',
    wrapBase64(bytesToBase64(bytes)),
  ].join(CRLF);
}

/** The MIME entity of an outside copy: the text, the attachments and the sender's public key. */
export function buildMimeEntity(message, publicKey) {
  const boundary = `qmr-${boundaryTail()}`;
  const parts = [];
  if (message.bodyHtml) {
    const alt = `alt-${boundaryTail()}`;
    parts.push(
      [
        `Content-Type: multipart/alternative; boundary="${alt}"`,
        '',
        `--${alt}`,
        textPart('text/plain', message.body),
        `--${alt}`,
        textPart('text/html', message.bodyHtml),
        `--${alt}--`,
      ].join(CRLF),
    );
  } else {
    parts.push(textPart('text/plain', message.body));
  }
  for (const a of message.attachments ?? []) parts.push(filePart(a.contentType || 'application/octet-stream', a.filename, a.bytes));
  parts.push(filePart('application/pgp-keys', 'publickey.asc', utf8(publicKey)));
  let out = `Content-Type: multipart/mixed; boundary="${boundary}"${CRLF}${CRLF}`;
  for (const p of parts) out += `--${boundary}${CRLF}${p}${CRLF}`;
  return `${out}--${boundary}--${CRLF}`;
}

/**
 * Each attachment encrypted once to the keys; the blobs go into `blobs` under new keys.
 * @returns {Promise<{ blobKey: string, filename: string, contentType: string, sizeBytes: number }[]>}
 */
async function attachmentSet(attachments, keys, crypto, blobs) {
  return Promise.all(
    attachments.map(async (a) => {
      const bytes = await crypto.encryptToKeysBinary(a.bytes, keys);
      const blobKey = uuid();
      blobs[blobKey] = bytes;
      return { blobKey, filename: a.filename, contentType: a.contentType, sizeBytes: a.bytes.length };
    }),
  );
}

/** One copy: header record, body and raw text, each encrypted and signed to the keys. */
export async function buildEncryptedParts(message, sender, keys, set, displayName, source, bcc, crypto) {
  const meta = set.map((a) => ({ id: uuid(), filename: a.filename, contentType: a.contentType, sizeBytes: a.sizeBytes }));
  const header = buildHeaderRecord(message, sender, displayName, { attachments: meta, source, bcc });
  const raw = buildRawMessage(message, sender, displayName);
  const [headersBlob, bodyBlob, rawBlob] = await Promise.all(
    [JSON.stringify(header), message.body ?? '', raw].map((text) => crypto.encryptToKeys(text, keys, { sign: true })),
  );
  return {
    headersBlob,
    bodyBlob,
    rawBlob,
    attachments: meta.map((m, i) => ({ id: m.id, sizeBytes: m.sizeBytes, blobKey: set[i].blobKey })),
  };
}

/**
 * The send request and its blobs. `message` holds the address lists, subject, bodies and the
 * attachments' bytes; `lookup` is the classification of all addresses; `bccOnly` the user names
 * that are internal only among the Bcc addresses.
 * @param {any} input
 */
export async function buildSendRequest(
  { message, lookup, sender, ownKey, displayName, fromMailboxId = null, outsideKeys = null, sign = false, bccOnly = [], extraSelfKeys = [] },
  crypto = windowServices.crypto,
) {
  if (String(sender ?? '').trim() === '') throw new ComposeError('no_primary_email');
  const internal = lookup?.internal ?? [];
  const external = lookup?.external ?? [];
  if (internal.length === 0 && external.length === 0) throw new ComposeError('no_recipients');
  if (!crypto?.isUnlocked()) throw new ComposeError('keyring_locked');
  const hasOutside = external.length > 0;
  const selfSource = hasOutside ? 'external' : 'quillmere';
  const isBccOnly = (r) => bccOnly.includes(r.username);
  const attachments = message.attachments ?? [];
  const blobs = {};

  const sharedKeys = distinct([...internal.filter((r) => !isBccOnly(r)).flatMap(recipientEncryptionKeys), ownKey, ...extraSelfKeys]);
  const shared = await attachmentSet(attachments, sharedKeys, crypto, blobs);
  const ownSets = new Map();
  for (const username of bccOnly) {
    const r = internal.find((x) => x.username === username);
    if (!r || ownSets.has(username)) continue;
    ownSets.set(username, await attachmentSet(attachments, distinct([...recipientEncryptionKeys(r), ownKey]), crypto, blobs));
  }

  const internalDeliveries = await Promise.all(
    internal.map(async (r) => {
      const set = isBccOnly(r) ? ownSets.get(r.username) : shared;
      const parts = await buildEncryptedParts(message, sender, distinct(recipientEncryptionKeys(r)), set, displayName, 'quillmere', [], crypto);
      return { username: r.username, ...(r.addressId ? { addressId: r.addressId } : {}), ...parts };
    }),
  );
  const selfCopy = await buildEncryptedParts(message, sender, distinct([ownKey, ...extraSelfKeys]), shared, displayName, selfSource, message.bcc ?? [], crypto);

  let externalPlaintext = null;
  let externalEncrypted = null;
  let externalSigned = null;
  if (hasOutside) {
    if (outsideKeys && outsideKeys.length) {
      const entity = buildMimeEntity(message, ownKey);
      const ciphertext = await crypto.encryptToKeys(utf8(entity), distinct(outsideKeys), { sign, wildcard: true });
      externalEncrypted = { subject: message.subject, ciphertext };
    } else if (sign) {
      const signedContent = buildMimeEntity(message, ownKey);
      externalSigned = { subject: message.subject, signedContent, signature: await crypto.signDetachedText(signedContent) };
    } else {
      externalPlaintext = {
        subject: message.subject,
        body: message.body,
        attachments: attachments.map((a) => ({ filename: a.filename, contentType: a.contentType, contentBase64: bytesToBase64(a.bytes) })),
        ...(message.bodyHtml ? { bodyHtml: message.bodyHtml } : {}),
      };
    }
  }

  /** @type {Record<string, unknown>} */
  const request = {
    to: message.to,
    cc: message.cc,
    bcc: message.bcc,
    internalDeliveries,
    externalPlaintext,
    externalEncrypted,
    externalSigned,
    selfCopy,
    fromMailboxId,
  };
  if (message.origin) request.origin = message.origin;
  const thread = validThread(message.thread);
  if (thread) request.thread = thread;
  return { request, blobs };
}

async function failureOf(response) {
  let text = '';
  try {
    text = await response.text();
  } catch {
    text = '';
  }
  return new MailboxApiError(response.status, text);
}

async function mailboxCall(path, init, fetcher = apiFetch) {
  let response;
  try {
    response = await fetcher(path, init);
  } catch {
    throw new MailboxApiError(0, 'network error');
  }
  if (!response.ok) throw await failureOf(response);
  return response;
}

/** POST "/api/mailbox/send": JSON, or a form with the JSON and one file part per blob. */
export async function sendMailRequest(request, blobs, token, opId, fetcher = apiFetch) {
  const headers = { 'X-CSRF-Token': token, ...idempotencyHeader(opId) };
  const keys = Object.keys(blobs ?? {});
  let body;
  if (keys.length === 0) {
    body = JSON.stringify(request);
    Object.assign(headers, JSON_HEADERS);
  } else {
    body = new FormData();
    body.append('payload', JSON.stringify(request));
    for (const key of keys) {
      body.append(`blobs[${key}]`, new File([blobs[key]], `${key}.pgp`, { type: 'application/octet-stream' }));
    }
  }
  await mailboxCall('/api/mailbox/send', { method: 'POST', headers, body }, fetcher);
}

/** GET "/api/mailboxes/overview": the mailboxes as the mail screens read them. */
export async function mailboxOverview(fetcher = apiFetch) {
  const r = await mailboxCall('/api/mailboxes/overview', {}, fetcher);
  const body = await r.json();
  return Array.isArray(body?.mailboxes) ? body.mailboxes : [];
}

/** The on-behalf sentence for a shared mailbox held by someone else, or "". */
export function onBehalfText(mailbox, profile) {
  if (!mailbox || mailbox.grantKind !== 'shared' || !mailbox.holder || mailbox.holder === profile?.username) return '';
  const a = String(profile?.displayName ?? '').trim() || profile?.primaryEmail || '';
  const b = String(mailbox.senderName ?? '').trim() || mailbox.email || '';
  return `Sent by ${a} on behalf of ${b}`;
}

/** The keys a shared sending mailbox adds to the sender's own copy. */
export async function extraSelfKeysFor(mailbox, me, lookup = lookupPublicKey) {
  if (!mailbox) return [];
  if (mailbox.share?.publicKeyArmored) return [mailbox.share.publicKeyArmored];
  const users = distinct((mailbox.sharedWith ?? []).filter((u) => u !== me));
  const keys = [];
  for (const u of users) keys.push(await lookup(u));
  return distinct(keys);
}

const payloadMessage = (p) => ({
  to: p.to ?? [],
  cc: p.cc ?? [],
  bcc: p.bcc ?? [],
  subject: p.subject ?? '',
  body: p.body ?? '',
  bodyHtml: p.bodyHtml ?? '',
  attachments: (p.attachments ?? []).map((a) => ({
    filename: a.filename,
    contentType: a.contentType,
    bytes: base64ToBytes(a.bytesBase64 ?? ''),
  })),
  origin: p.origin ?? null,
  thread: p.thread ?? null,
});

/**
 * Delivers a queued message from a service mailbox.
 * @param {any} payload the outbox row's payload
 * @param {string} opId the row's operation id, sent as the idempotency key
 */
export async function deliverComposed(payload, opId, deps = {}) {
  const fetcher = deps.fetch ?? apiFetch;
  const crypto = deps.crypto ?? windowServices.crypto;
  const keyForEmail = deps.keyForEmail ?? ((e) => contacts.keyForEmail(e));
  const bundle = await (deps.csrf ?? ensureCsrfBundle)();
  const token = csrfHeader('mailboxMutate', bundle ?? undefined)?.['X-CSRF-Token'];
  if (!token) throw new Error('csrf not loaded');
  const profile = deps.profile ?? currentProfile();
  if (!profile || !profile.primaryEmail) throw new Error('identity not loaded');
  const sender = payload.fromEmail || profile.primaryEmail;
  const message = payloadMessage(payload);

  const lookup = (list) => lookupRecipientKeys(list, fetcher);
  const all = await lookup([...message.to, ...message.cc, ...message.bcc]);
  const [inBcc, inToCc] = await Promise.all([lookup(message.bcc), lookup([...message.to, ...message.cc])]);
  const visible = new Set(inToCc.internal.map((r) => r.username));
  const bccOnly = distinct(inBcc.internal.map((r) => r.username).filter((u) => !visible.has(u)));

  let outsideKeys = null;
  if (payload.encrypt && all.external.length) {
    outsideKeys = all.external.map((e) => keyForEmail(String(e).toLowerCase())).filter(Boolean);
  }

  let mailbox = null;
  if (payload.fromMailboxId) {
    const list = await mailboxOverview(fetcher);
    mailbox = list.find((m) => m.id === payload.fromMailboxId && !m.locked) ?? null;
  }
  const extraSelfKeys = await extraSelfKeysFor(mailbox, profile.username, deps.publicKey ?? lookupPublicKey);
  const behalf = onBehalfText(mailbox, profile);
  if (behalf) {
    message.body = `${behalf}\n\n${message.body}`;
    if (message.bodyHtml) message.bodyHtml = `<p>${escapeHtml(behalf, { quotes: true })}</p>${message.bodyHtml}`;
  }

  const { request, blobs } = await buildSendRequest(
    {
      message,
      lookup: all,
      sender,
      ownKey: profile.publicKeyArmored,
      displayName: profile.displayName,
      fromMailboxId: payload.fromMailboxId ?? null,
      outsideKeys,
      sign: payload.sign === true,
      bccOnly,
      extraSelfKeys,
    },
    crypto,
  );
  if (behalf) request.onBehalf = true;
  await sendMailRequest(request, blobs, token, opId, fetcher);
}

/** Delivers a queued message from an external account through its SMTP server. */
export async function deliverExternal(payload, { commands = cmd, keyForEmail = (e) => contacts.keyForEmail(e) } = {}) {
  const to = payload.to ?? [];
  const cc = payload.cc ?? [];
  const encryptTo = payload.encrypt ? [...to, ...cc].map((e) => keyForEmail(String(e).toLowerCase())).filter(Boolean) : [];
  await commands.smtp_send({
    accountId: payload.fromId,
    to,
    cc,
    subject: payload.subject ?? '',
    body: payload.body ?? '',
    encryptTo,
    bodyHtml: payload.bodyHtml ?? '',
    attachments: (payload.attachments ?? []).map((a) => ({
      filename: a.filename,
      contentType: a.contentType,
      bytesBase64: a.bytesBase64,
    })),
  });
}

export const SEND_TEXTS = Object.freeze({
  mailboxFull: '{address} can’t receive mail right now: their mailbox is full.',
  someMailboxFull: 'A recipient can’t receive mail right now: their mailbox is full.',
  overQuota: 'Your account is read-only because its storage quota is used up, so nothing can be sent until you free some space.',
  frozen: 'Your account is frozen and can’t send mail.',
  rejected: 'The message was rejected.',
  rejectedBecause: 'The message was rejected: {error}.',
  tooLarge: 'The message is too large to send (attachments over the limit).',
  refusedByServer: 'The mail server refused the message: {reason}',
});

function answerField(message, field) {
  try {
    const v = JSON.parse(message)?.[field];
    return typeof v === 'string' && v !== '' ? v : null;
  } catch {
    return null;
  }
}

/** The user's text of a send the service (or an outside mail server) refused for good, or null. */
export function sendErrorText(error) {
  if (!(error instanceof MailboxApiError)) {
    // An outside server's permanent refusal is as final as the service's: reported, not retried.
    const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
    const at = text.indexOf('permanent:');
    if (at < 0) return null;
    return SEND_TEXTS.refusedByServer.replace('{reason}', text.slice(at + 'permanent:'.length).trim());
  }
  const status = error.status;
  const message = error.message;
  if (status === 409) {
    const address = answerField(message, 'address');
    return address ? SEND_TEXTS.mailboxFull.replace('{address}', address) : SEND_TEXTS.someMailboxFull;
  }
  if (status === 403) {
    const code = answerField(message, 'error');
    if (code === 'over_quota') return SEND_TEXTS.overQuota;
    if (code === 'frozen') return SEND_TEXTS.frozen;
    return SEND_TEXTS.rejected;
  }
  if (status === 413) return SEND_TEXTS.tooLarge;
  if (status === 400) {
    const code = answerField(message, 'error');
    return code ? SEND_TEXTS.rejectedBecause.replace('{error}', code) : SEND_TEXTS.rejected;
  }
  return null;
}

// ---- drafts ----

/** An attachment encrypted for the draft store (to the user's own key). */
export async function encryptForDraft(attachment, ownKey, crypto = windowServices.crypto) {
  if (!crypto?.isUnlocked()) throw new ComposeError('keyring_locked');
  const inner = JSON.stringify({
    filename: attachment.filename,
    contentType: attachment.contentType,
    contentBase64: bytesToBase64(attachment.bytes),
  });
  const ciphertextBlob = await crypto.encryptToKeys(inner, [ownKey], { sign: true });
  return { ...attachment, id: uuid(), sizeBytes: attachment.bytes.length, ciphertextBlob, stored: false };
}

/** The draft record: header record, body and raw text to the user's own key alone. */
export async function buildDraftPayload(message, sender, ownKey, displayName, encrypted, crypto = windowServices.crypto) {
  if (!crypto?.isUnlocked()) throw new ComposeError('keyring_locked');
  const meta = encrypted.map((a) => ({ id: a.id, filename: a.filename, contentType: a.contentType, sizeBytes: a.sizeBytes }));
  const header = buildHeaderRecord(message, sender, displayName, { attachments: meta, draft: true });
  const raw = buildRawMessage(message, sender, displayName);
  const [headersBlob, bodyBlob, rawBlob] = await Promise.all(
    [JSON.stringify(header), message.body ?? '', raw].map((t) => crypto.encryptToKeys(t, [ownKey], { sign: true })),
  );
  return {
    headersBlob,
    bodyBlob,
    rawBlob,
    attachments: encrypted.filter((a) => !a.stored).map((a) => ({ id: a.id, sizeBytes: a.sizeBytes, ciphertextBlob: a.ciphertextBlob })),
  };
}

/** POST "/api/mailbox/draft"; answers the draft's id. */
export async function saveDraft({ draft, mailboxId = null, replaceId = null, keepAttachmentIds = [] }, token, fetcher = apiFetch) {
  const r = await mailboxCall(
    '/api/mailbox/draft',
    {
      method: 'POST',
      headers: { ...JSON_HEADERS, 'X-CSRF-Token': token },
      body: JSON.stringify({ draft, mailboxId, replaceId, keepAttachmentIds }),
    },
    fetcher,
  );
  const body = await r.json();
  return String(body?.id ?? '');
}

/** DELETE "/api/mailbox/draft/{id}". */
export async function deleteDraft(id, token, fetcher = apiFetch) {
  await mailboxCall(`/api/mailbox/draft/${encodeURIComponent(id)}`, { method: 'DELETE', headers: { 'X-CSRF-Token': token } }, fetcher);
}

/** The decrypted signature of a mailbox (the primary one without an id), or "". */
export async function mailboxSignature(mailboxId, { fetch: fetcher = apiFetch, crypto = windowServices.crypto } = {}) {
  try {
    const list = await mailboxOverview(fetcher);
    const m = mailboxId ? list.find((x) => x.id === mailboxId) : list.find((x) => x.isPrimary);
    if (!m || m.locked || !m.signatureBlob) return '';
    return String(await crypto.decryptText(m.signatureBlob)).trim();
  } catch {
    return '';
  }
}

// The sync pass's compose drain delivers through these.
installSyncHooks({
  deliverComposed: (payload, opId) => deliverComposed(payload, opId),
  deliverExternal: (payload) => deliverExternal(payload),
  sendErrorText,
});
