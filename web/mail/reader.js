// The message reader's work apart from its screen: loading a message's body, verdict and
// attachments into the store, reading mail sources, the image proxy, the printable page and the
// small decisions the reader pane shows (badges, labels, sizes).
//
// Service mail is stored by the sync with decrypted headers; its body and attachments stay
// encrypted at the service until they are downloaded and decrypted here with the back end's key
// commands. External mail is fetched, decrypted and verified by the back end.

import { SESSION_NOT_READY } from '../app/texts.js';
import * as cmd from '../app/commands.js';
import { decryptAttachment } from '../app/crypto.js';
import { apiFetch, baseOrigin, ensureCsrfBundle, JSON_HEADERS, MailboxApiError } from '../app/api.js';
import { profile } from '../app/profile.svelte.js';
import { blocklist } from '../app/blocklist.js';
import { bytesToBase64, base64ToBytes } from '../app/base64.js';
import { connection } from '../app/online.svelte.js';
import { proxyImageUrl, messageFramePolicy } from '../app/sanitize.js';
import { installSyncHooks } from '../sync/hooks.js';
import { contacts } from '../contacts/contacts.svelte.js';
import { checkPublicKey, emptyRecord, normalisedEmails, readRecord } from '../contacts/record.js';
import { previewKind, viewerKind, tooBigToPreview } from '../files/preview/kinds.js';

export const BODY_TEXTS = Object.freeze({
  externalOnline: '(This message could not be downloaded from the server. Try again.)',
  externalOffline: "(You're offline and this message isn't downloaded yet. Reconnect to read it.)",
  serviceOnline: '(This message could not be loaded. Check your connection and try again.)',
  serviceOffline: "(You're offline and this message hasn't been downloaded yet. Reconnect to read it.)",
});

export const NOTHING_OPEN_TEXT = 'Select a message to read it';
export const INVALID_SIGNATURE_TITLE = "A signature was present but did not verify against this sender's key";
export const DOWNLOAD_FAILED_TEXT = 'Could not download the message. Check your connection and try again.';

export const isExternalId = (id) => typeof id === 'string' && id.startsWith('ext:');

/**
 * A service body is decrypted within this many MiB, its source (with the attachments) within the
 * second: a body that unpacks to more is refused by the back end (a decompression bomb) rather
 * than held and shown.
 */
export const BODY_LIMIT_MIB = 16;
export const SOURCE_LIMIT_MIB = 64;
/** Sealed headers are small: far below this. */
export const HEADERS_LIMIT_MIB = 1;

/** Whether a failure text is the back end's refusal of an oversized decryption. */
export const isRefusedOutput = (e) =>
  typeof e === 'string' && /^decrypted output exceeds \d+ MiB and was refused/.test(e);

/**
 * Message id → the refusal its body got, so that a second open shows it without downloading and
 * decrypting again; kept for this window's life, never stored as the body.
 */
const refusedBodies = new Map();
/** Ids whose source was refused: the formatted view is not tried again. */
const refusedSources = new Set();
const messagePath = (id) => `/api/mailbox/messages/${encodeURIComponent(id)}`;

async function getJson(path) {
  const r = await apiFetch(path);
  if (!r.ok) throw new MailboxApiError(r.status);
  return r.json();
}

// ---- sender keys ----

/** Lower-cased address → the signing keys the service gave for it ([] when none). */
const senderKeyCache = new Map();

export function forgetSenderKeys() {
  senderKeyCache.clear();
}

async function lookupSignerKeys(address) {
  const r = await apiFetch('/api/keys/lookup', {
    method: 'POST',
    headers: JSON_HEADERS,
    body: JSON.stringify({ emails: [address] }),
  });
  if (!r.ok) throw new MailboxApiError(r.status);
  const answer = await r.json();
  const entry = Array.isArray(answer?.internal) ? answer.internal[0] : null;
  if (!entry) return [];
  const list = (v) => (Array.isArray(v) ? v.filter((k) => typeof k === 'string' && k !== '') : []);
  if (list(entry.signerKeys).length) return list(entry.signerKeys);
  if (list(entry.memberKeys).length) return list(entry.memberKeys);
  return typeof entry.publicKeyArmored === 'string' && entry.publicKeyArmored ? [entry.publicKeyArmored] : [];
}

/**
 * The keys the sender of a service message signs with, from its decrypted headers: none unless
 * the mail came from a user of the service with an address. `fresh` asks the service again.
 */
export async function signingKeysFor(headers, { fresh = false } = {}) {
  try {
    const address = String(headers?.from?.[0]?.email ?? '').trim().toLowerCase();
    if (headers?.source !== 'quillmere' || address === '') return { keys: [], cached: false };
    if (!fresh && senderKeyCache.has(address)) return { keys: senderKeyCache.get(address), cached: true };
    const keys = await lookupSignerKeys(address);
    senderKeyCache.set(address, keys);
    return { keys, cached: false };
  } catch {
    return { keys: [], cached: false };
  }
}

/** The same from the headers as the service sends them (armored); a failure gives none. */
export async function senderSigningKeys(headersBlob, options = {}) {
  try {
    const headers = await cmd.crypto_decrypt_text({ armored: headersBlob, limitMib: HEADERS_LIMIT_MIB });
    return await signingKeysFor(JSON.parse(headers), options);
  } catch {
    return { keys: [], cached: false };
  }
}

const sigOf = (answer) => (answer?.sig === 'good' ? 'valid' : answer?.sig === 'failed' ? 'invalid' : 'unsigned');

/** The verdict of a headers and a body check: "failed" beats "good", both must be good. */
export function combinedVerdict(headersSig, bodySig) {
  if (headersSig === 'invalid' || bodySig === 'invalid') return 'failed';
  if (headersSig === 'valid' && bodySig === 'valid') return 'good';
  return 'none';
}

async function verifyWith(message, keys) {
  const [h, b] = await Promise.all([
    cmd.crypto_decrypt_text_verified({ armored: message.headersBlob, signers: keys, limitMib: HEADERS_LIMIT_MIB }),
    cmd.crypto_decrypt_text_verified({ armored: message.bodyBlob, signers: keys, limitMib: BODY_LIMIT_MIB }),
  ]);
  return { text: String(b?.text ?? ''), sigStatus: combinedVerdict(sigOf(h), sigOf(b)) };
}

/** Downloads, decrypts and verifies a service message's body and keeps it in the store. */
export async function downloadMessageBody(id) {
  const message = await getJson(messagePath(id));
  const signers = await senderSigningKeys(message.headersBlob);
  let result;
  if (signers.keys.length) {
    result = await verifyWith(message, signers.keys);
    // A sender who changed keys since we asked would fail against the old ones: ask once more.
    if (result.sigStatus === 'failed' && signers.cached) {
      const again = await senderSigningKeys(message.headersBlob, { fresh: true });
      if (again.keys.length) result = await verifyWith(message, again.keys);
    }
  } else {
    const text = await cmd.crypto_decrypt_text({ armored: message.bodyBlob, limitMib: BODY_LIMIT_MIB });
    result = { text: String(text), sigStatus: 'none' };
  }
  await cmd.store_set_body({ id, body: result.text });
  if (result.sigStatus !== 'none') {
    await cmd.store_set_message_sig({ id, sigStatus: result.sigStatus }).catch(() => {});
  }
  return result;
}

/**
 * The body of a message: the stored one, else downloaded (external mail by the back end). Never
 * fails: a body that cannot be had is one of the four sentences, which are not stored.
 * Answers { text, sigStatus } (sigStatus only for a service body downloaded now).
 */
export async function loadMessageBody(id, { online = () => connection.online } = {}) {
  try {
    const stored = await cmd.store_get_body({ id });
    if (typeof stored === 'string' && stored !== '') return { text: stored, sigStatus: null };
  } catch {
    // Fall through to the download.
  }
  if (isExternalId(id)) {
    try {
      return { text: String((await cmd.imap_fetch_body({ id })) ?? ''), sigStatus: null };
    } catch {
      return { text: online() ? BODY_TEXTS.externalOnline : BODY_TEXTS.externalOffline, sigStatus: null, failed: true };
    }
  }
  if (refusedBodies.has(id)) return { text: refusedBodies.get(id), sigStatus: null, failed: true };
  try {
    return await downloadMessageBody(id);
  } catch (e) {
    if (isRefusedOutput(e)) {
      const text = e;
      refusedBodies.set(id, text);
      return { text, sigStatus: null, failed: true };
    }
    return { text: online() ? BODY_TEXTS.serviceOnline : BODY_TEXTS.serviceOffline, sigStatus: null, failed: true };
  }
}

const bodyLoads = new Map();

/** loadMessageBody, with one load per message at a time (the reader and the list share it). */
export function loadBodyOnce(id, options) {
  if (!bodyLoads.has(id)) {
    bodyLoads.set(id, loadMessageBody(id, options).finally(() => bodyLoads.delete(id)));
  }
  return bodyLoads.get(id);
}

/**
 * The HTML part of a service message: the source is downloaded on every open, decrypted and
 * parsed. With signers, the source is checked against them too, so the reader knows whether the
 * formatted view shows signed text. Answers null when there is no HTML.
 */
export async function loadServiceHtml(id, signers = []) {
  if (refusedBodies.has(id) || refusedSources.has(id)) return null;
  const answer = await getJson(`${messagePath(id)}/raw`);
  const armored = answer?.rawBlob;
  if (typeof armored !== 'string' || armored === '') return null;
  let source;
  let sigStatus = 'none';
  const limitMib = SOURCE_LIMIT_MIB;
  try {
    if (signers.length) {
      const r = await cmd.crypto_decrypt_text_verified({ armored, signers, limitMib });
      source = String(r?.text ?? '');
      sigStatus = r?.sig === 'good' ? 'good' : r?.sig === 'failed' ? 'failed' : 'none';
    } else {
      source = String(await cmd.crypto_decrypt_text({ armored, limitMib }));
    }
  } catch (e) {
    if (isRefusedOutput(e)) refusedSources.add(id);
    throw e;
  }
  const parsed = await parseMessageSource(source);
  if (!parsed.html) return null;
  return { html: parsed.html, cidImages: parsed.cidImages, sigStatus };
}

// ---- attachments of service messages ----

async function downloadAttachment(entry) {
  const answer = await getJson(`/api/mailbox/attachments/${encodeURIComponent(entry.id)}`);
  return decryptAttachment(answer, { filename: entry.filename, contentType: entry.contentType });
}

/** Downloads every attachment of the headers and stores them in one call; answers how many. */
export async function fetchMessageAttachments(messageId, headers) {
  const list = Array.isArray(headers?.attachments) ? headers.attachments : [];
  if (list.length === 0) {
    await cmd.store_put_attachments({ messageId, attachments: [] });
    return 0;
  }
  const stored = [];
  for (const entry of list) {
    const a = await downloadAttachment(entry);
    stored.push({ filename: a.filename, mime: a.contentType, bytesB64: bytesToBase64(a.bytes) });
  }
  await cmd.store_put_attachments({ messageId, attachments: stored });
  return stored.length;
}

/** Stores a message's attachments unless the store has them; silent on failure. */
export async function ensureMessageAttachments(messageId) {
  try {
    const rows = await cmd.store_list_attachments({ messageId }).catch(() => []);
    if (Array.isArray(rows) && rows.length > 0) return;
    const text = await cmd.store_get_headers({ id: messageId });
    if (text == null) return;
    await fetchMessageAttachments(messageId, JSON.parse(text));
  } catch {
    // The attachment is downloaded when opened.
  }
}

/** The bytes of one attachment entry of the reader's list. */
export async function readAttachmentBytes(entry, messageId, index) {
  if (isExternalId(messageId)) return base64ToBytes(await cmd.store_attachment_b64({ id: entry.id }));
  try {
    return base64ToBytes(await cmd.store_attachment_b64({ id: `${messageId}#${index}` }));
  } catch {
    return (await downloadAttachment(entry)).bytes;
  }
}

/**
 * What a click on an attachment does: "open" it in the file preview when its kind has a viewer
 * and its size is within that kind's cap, else "save" it. `size` is the listed size before the
 * bytes are read, and their length once they are.
 */
/** A sender's attachment name as shown: its last part after any slash or backslash. */
export function shownFileName(name) {
  const parts = String(name ?? '').split(/[\\/]/).filter((p) => p !== '' && p !== '.' && p !== '..');
  return parts.pop() ?? '';
}

export function attachmentAction({ filename = '', contentType = '', size = 0 } = {}) {
  const kind = viewerKind(previewKind(contentType, filename));
  return kind === 'unsupported' || tooBigToPreview(kind, size) ? 'save' : 'open';
}

/** The line shown when an attachment could not be saved or opened ("save" or "open"). */
export function attachmentFailureText(action, filename, external) {
  const text = `Could not ${action} "${filename}".`;
  return external ? text : `${text} Check your connection and try again.`;
}

// The sync pass's background prefetch loads bodies and attachments the same way.
installSyncHooks({
  loadMessageBody: (id) => loadBodyOnce(id),
  fetchMessageAttachments: async (id) => {
    const text = await cmd.store_get_headers({ id });
    return text == null ? 0 : fetchMessageAttachments(id, JSON.parse(text));
  },
});

// ---- mail sources ----

let postalMime = null;

function addressText(a) {
  const name = String(a?.name ?? '').trim();
  const address = String(a?.address ?? '').trim();
  if (name && address) return `${name} <${address}>`;
  return name || address;
}

function addressList(list) {
  const out = [];
  for (const a of list ?? []) {
    if (Array.isArray(a?.group)) out.push(...a.group.map(addressText));
    else out.push(addressText(a));
  }
  return out.filter(Boolean).join(', ');
}

/** Reads an RFC 822 text into { html, text, cidImages, subject, fromLabel, toLabel, date }. */
export async function parseMessageSource(text) {
  if (!postalMime) postalMime = (await import('postal-mime')).default;
  const email = await postalMime.parse(String(text ?? ''), { attachmentEncoding: 'arraybuffer' });
  const cidImages = {};
  for (const a of email.attachments ?? []) {
    const id = String(a.contentId ?? '').trim().replace(/^<|>$/g, '').trim().toLowerCase();
    const type = String(a.mimeType ?? '').toLowerCase();
    if (id === '' || !type.startsWith('image/') || !(a.content instanceof ArrayBuffer)) continue;
    cidImages[id] = `data:${type};base64,${bytesToBase64(new Uint8Array(a.content))}`;
  }
  const html = typeof email.html === 'string' && email.html.trim() !== '' ? email.html : null;
  return {
    html,
    text: typeof email.text === 'string' ? email.text : '',
    cidImages,
    subject: email.subject ?? '',
    fromLabel: addressList(email.from ? [email.from] : []),
    toLabel: addressList(email.to),
    date: email.date ?? '',
  };
}

// ---- the image proxy ----

let proxyRecord = null; // { endpoint, token, expiresMs }
let proxyRequest = null;

export function forgetImageProxy() {
  proxyRecord = null;
  proxyRequest = null;
}

/** The proxy's address: the service's origin (or this page's) with "/api/image-proxy". */
export function imageProxyEndpoint() {
  const origin = baseOrigin() || globalThis.location?.origin || '';
  return `${origin}/api/image-proxy`;
}

/**
 * The image proxy's record { endpoint, token }, or null. A record that is good for more than 300
 * seconds is reused; concurrent callers share one token request.
 */
export async function getImageProxy({ now = Date.now } = {}) {
  if (proxyRecord && proxyRecord.expiresMs - now() > 300_000) {
    return { endpoint: proxyRecord.endpoint, token: proxyRecord.token };
  }
  if (!proxyRequest) {
    proxyRequest = (async () => {
      try {
        const r = await apiFetch('/api/image-proxy/token');
        if (r.status < 200 || r.status > 299) return null;
        const body = await r.json();
        if (typeof body?.token !== 'string' || typeof body?.expiresAt !== 'number') return null;
        proxyRecord = { endpoint: imageProxyEndpoint(), token: body.token, expiresMs: body.expiresAt * 1000 };
        return { endpoint: proxyRecord.endpoint, token: proxyRecord.token };
      } catch {
        return null;
      } finally {
        proxyRequest = null;
      }
    })();
  }
  return proxyRequest;
}

const MAX_PROXIED_IMAGES = 100;
const CSS_PROXY_URL = /url\("([^"]*)"\)/g;

/**
 * The interface has no network of its own, so the frame cannot load the proxy's addresses: each
 * one in the sanitised HTML is fetched through the back end and put in as a data: URI. An image
 * that cannot be had (or is not an image) is left out.
 */
export async function inlineProxiedImages(html, proxy, { fetchImage = fetchProxiedImage } = {}) {
  const prefix = `${proxy.endpoint}?`;
  const template = document.createElement('template');
  template.innerHTML = html;
  const wanted = new Map();
  const want = (url) => {
    if (!url.startsWith(prefix)) return;
    if (!wanted.has(url) && wanted.size < MAX_PROXIED_IMAGES) wanted.set(url, null);
  };
  const all = [...template.content.querySelectorAll('*')];
  for (const el of all) {
    for (const attr of ['src', 'poster', 'background']) {
      const v = el.getAttribute(attr);
      if (v) want(v);
    }
    const srcset = el.getAttribute('srcset');
    if (srcset) for (const c of srcset.split(',')) want(c.trim().split(/\s+/)[0] ?? '');
    const style = el.tagName === 'STYLE' ? el.textContent : el.getAttribute('style');
    if (style) for (const m of style.matchAll(CSS_PROXY_URL)) want(m[1]);
  }
  await Promise.all(
    [...wanted.keys()].map(async (url) => {
      wanted.set(url, await fetchImage(url).catch(() => null));
    }),
  );
  const swap = (url) => (url.startsWith(prefix) ? (wanted.get(url) ?? null) : url);
  for (const el of all) {
    for (const attr of ['src', 'poster', 'background']) {
      const v = el.getAttribute(attr);
      if (!v) continue;
      const to = swap(v);
      if (to == null) el.removeAttribute(attr);
      else if (to !== v) el.setAttribute(attr, to);
    }
    const srcset = el.getAttribute('srcset');
    if (srcset) {
      const kept = srcset
        .split(',')
        .map((c) => {
          const [u, ...rest] = c.trim().split(/\s+/);
          const to = swap(u ?? '');
          return to == null ? null : [to, ...rest].join(' ');
        })
        .filter(Boolean);
      if (kept.length) el.setAttribute('srcset', kept.join(', '));
      else el.removeAttribute('srcset');
    }
    const rewrite = (css) => css.replace(CSS_PROXY_URL, (whole, u) => {
      const to = swap(u);
      return to == null ? 'url()' : `url("${to}")`;
    });
    if (el.tagName === 'STYLE') el.textContent = rewrite(el.textContent ?? '');
    else if (el.hasAttribute('style')) el.setAttribute('style', rewrite(el.getAttribute('style') ?? ''));
  }
  return template.innerHTML;
}

const MAX_IMAGE_BYTES = 8 << 20;

/** The image format of some bytes by their first ones, or null when they are no image. */
export function sniffImageType(bytes) {
  const b = bytes;
  const at = (i, ...xs) => xs.every((x, k) => b[i + k] === x);
  const ascii = (i, text) => at(i, ...[...text].map((c) => c.charCodeAt(0)));
  if (at(0, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return 'image/png';
  if (at(0, 0xff, 0xd8, 0xff)) return 'image/jpeg';
  if (ascii(0, 'GIF87a') || ascii(0, 'GIF89a')) return 'image/gif';
  if (ascii(0, 'RIFF') && ascii(8, 'WEBP')) return 'image/webp';
  if (ascii(4, 'ftypavif') || ascii(4, 'ftypavis')) return 'image/avif';
  if (ascii(0, 'BM')) return 'image/bmp';
  if (at(0, 0x00, 0x00, 0x01, 0x00)) return 'image/x-icon';
  const head = new TextDecoder('utf-8', { fatal: false }).decode(b.subarray(0, 512)).replace(/^\uFEFF/, '').trimStart();
  if (/^<svg[\s>]/i.test(head) || (/^<\?xml/i.test(head) && /<svg[\s>]/i.test(head))) return 'image/svg+xml';
  return null;
}

/**
 * One proxied image, as a data: URI, or null. The back end fetches the proxy's answer with the
 * session and hands over its bytes as they came (a text answer would break every binary format).
 */
export async function fetchProxiedImage(url) {
  const answer = await cmd.http_get_bytes({ url });
  const bytes = answer instanceof Uint8Array ? answer : Uint8Array.from(answer ?? []);
  if (bytes.length === 0 || bytes.length > MAX_IMAGE_BYTES) return null;
  const type = sniffImageType(bytes);
  return type === null ? null : `data:${type};base64,${bytesToBase64(bytes)}`;
}

export { proxyImageUrl };

// ---- what the pane shows ----

export const FLAG_CHOICES = Object.freeze([
  { name: 'red', colour: '#c5202e' },
  { name: 'orange', colour: '#ea7317' },
  { name: 'yellow', colour: '#e2b203' },
  { name: 'green', colour: '#15803d' },
  { name: 'blue', colour: '#2563eb' },
]);

/**
 * The verdict badges of the open message. `shownSigStatus` is the verdict of what the pane
 * shows: a formatted view from a source that was not itself verified good gets no "Signed".
 */
export function badgesFor(row, { source = null, external = false, shownSigned = true } = {}) {
  const out = [];
  const plainSource = ['quillmere', 'smtp', 'contact-form', 'external'].includes(source);
  if (!plainSource && !external && row?.encrypted) out.push({ kind: 'encrypted', label: 'Encrypted', icon: 'lock' });
  if (row?.signedOk && shownSigned) out.push({ kind: 'signed', label: 'Signed', icon: 'check' });
  else if (row?.sigStatus === 'failed')
    out.push({ kind: 'invalid', label: 'Signature invalid', icon: 'warning', title: INVALID_SIGNATURE_TITLE });
  return out;
}

/** "Name <address>" when a name is set, else the address. */
export function personLabel(p) {
  const name = String(p?.name ?? '').trim();
  const email = String(p?.email ?? '').trim();
  return name ? `${name} <${email}>` : email;
}

export const peopleLabel = (list) => (Array.isArray(list) ? list.map(personLabel).filter(Boolean).join(', ') : '');

/**
 * Who sent the message: the first sender of its own headers when they name one, else the row's.
 * The row's `from` is what the list shows, which for sent mail is the first recipient.
 */
export function messageSender(row, headers) {
  const first = Array.isArray(headers?.from) ? headers.from[0] : null;
  const email = String(first?.email ?? '').trim();
  if (email !== '') return { name: String(first?.name ?? '').trim(), email };
  return { name: String(row?.from?.name ?? ''), email: String(row?.from?.email ?? '') };
}

/** The avatar's two letters: the sender's name, else the address; "?" when there is neither. */
export function avatarText(from) {
  const who = String(from?.name ?? '').trim() || String(from?.email ?? '').trim();
  return who ? who.slice(0, 2).toUpperCase() : '?';
}

/** "{n} B", "{n} KB" (whole kilobytes) below 1 MiB, else "{n.n} MB". */
export function sizeLabel(n) {
  const bytes = Math.max(0, Number(n) || 0);
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.floor(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function arrivalText(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString();
}

export function contactFormText(verified) {
  return verified
    ? 'Sent via your contact form. The sender confirmed their email.'
    : 'Sent via your contact form. The sender’s email is unverified.';
}

// ---- a key the sender attached ----

export const KEY_TEXTS = Object.freeze({
  offer: 'Save sender’s key to a contact',
  saving: 'Saving…',
  saved: 'Saved to contacts.',
  notAKey: 'That attachment isn’t a valid public key.',
  failed: 'Could not save the key. Please try again.',
});

/** The first attachment that is a key by its type or file name, or null. */
export function keyAttachment(list) {
  return (
    (list ?? []).find(
      (a) => String(a?.contentType ?? '').toLowerCase() === 'application/pgp-keys' || /\.(asc|pgp|gpg|key)$/i.test(String(a?.filename ?? '')),
    ) ?? null
  );
}

/**
 * Puts the attached key on the contact with the sender's address, or on a new contact named by
 * the sender. Answers the line the reader shows.
 */
const parseKey = /** @type {(armored: string) => Promise<any>} */ ((armored) => cmd.crypto_parse_public_key({ armored }));

export async function saveSenderKey(bytes, sender, { store = contacts, parse = parseKey } = {}) {
  const armored = new TextDecoder().decode(bytes).trim();
  try {
    await checkPublicKey(parse, armored);
  } catch {
    return KEY_TEXTS.notAKey;
  }
  try {
    if (!store.loaded) await store.load();
    const address = String(sender?.email ?? '').trim().toLowerCase();
    const known = store.list.find((c) => normalisedEmails(c).includes(address));
    if (known) await store.update(known.id, { ...readRecord(known), publicKeyArmored: armored });
    else await store.add({ ...emptyRecord(), name: String(sender?.name ?? '').trim() || sender.email, emails: [sender.email], publicKeyArmored: armored });
    return KEY_TEXTS.saved;
  } catch {
    return KEY_TEXTS.failed;
  }
}

// ---- blocking the sender ----

export const BLOCK_TEXTS = Object.freeze({
  nothing: 'Choose what to block.',
  notReady: SESSION_NOT_READY,
  done: 'Blocked. Future mail goes to your Blocked folder.',
  failed: 'Could not update your blocklist. Please try again.',
});

/** The part after the last "@" of an address, or "" when there is none. */
export function domainOf(address) {
  const a = String(address ?? '').trim();
  const at = a.lastIndexOf('@');
  return at > 0 && at < a.length - 1 ? a.slice(at + 1) : '';
}

/**
 * Adds the ticked entries to the blocklist. Answers { text, done }: done closes the panel.
 * @param {string} address
 * @param {{ address: boolean, domain: boolean }} ticked
 */
export async function blockSender(address, ticked, {
  list = blocklist,
  ownKey = () => profile.current?.publicKeyArmored,
  token = async () => (await ensureCsrfBundle())?.blocklistMutate,
} = {}) {
  const entries = [];
  if (ticked.address) entries.push({ value: address, type: 'address' });
  if (ticked.domain && domainOf(address)) entries.push({ value: domainOf(address), type: 'domain' });
  if (entries.length === 0) return { text: BLOCK_TEXTS.nothing, done: false };
  const key = ownKey();
  const t = await token().catch(() => null);
  if (typeof key !== 'string' || key === '' || typeof t !== 'string' || t === '') return { text: BLOCK_TEXTS.notReady, done: false };
  try {
    await list.addToBlocklist(entries, key, t);
    return { text: BLOCK_TEXTS.done, done: true };
  } catch {
    return { text: BLOCK_TEXTS.failed, done: false };
  }
}

// ---- printing ----

const escapeText = (s) => String(s ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/**
 * A page for one of the message frames (the reader's, the print view's), served by the back end
 * with the frame's own policy as its header: a page written into the frame (srcdoc) stays under
 * the application page's policy, which admits no remote address, so images the user allowed
 * would never load. Answers { url }, or { doc } (the page as written, shown without remote
 * images) should the back end refuse.
 * @param {string} doc
 * @param {boolean} remoteAllowed
 * @returns {Promise<{ url?: string, doc?: string }>}
 */
export async function servedFramePage(doc, remoteAllowed) {
  try {
    const url = await cmd.message_frame_page({ html: doc, policy: messageFramePolicy(remoteAllowed) });
    return typeof url === 'string' ? { url } : { doc };
  } catch {
    return { doc };
  }
}

/** The page the print view shows and prints. */
export function printableMessagePage(meta, content, remoteAllowed) {
  const csp = messageFramePolicy(remoteAllowed);
  const body =
    content?.html != null
      ? content.html
      : `<pre style="font-family:ui-monospace,monospace;font-size:13px;white-space:pre-wrap">${escapeText(content?.text)}</pre>`;
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${csp}">` +
    `<title>${escapeText(meta?.subject)}</title>` +
    '<style>@page{margin:18mm}html,body{background:#fff}body{color:#111;font-size:14px;font-family:system-ui,sans-serif;margin:0}' +
    '.head{border-bottom:1px solid #ddd;margin-bottom:12px;padding-bottom:8px}.head h1{font-size:20px;margin:0 0 8px}.head div{margin:2px 0}</style>' +
    '</head><body><div class="head">' +
    `<h1>${escapeText(meta?.subject)}</h1>` +
    `<div><b>From</b> ${escapeText(meta?.fromLabel)}</div>` +
    `<div><b>To</b> ${escapeText(meta?.toLabel)}</div>` +
    `<div><b>Date</b> ${escapeText(meta?.date)}</div>` +
    `</div>${body}</body></html>`
  );
}
