// What Reply, Reply all, Forward and editing a draft put into the composer: recipients, subject
// prefixes, the quoted text and HTML, the threading references, the forwarded attachments and
// the draft's own fields.

import * as cmd from '../app/commands.js';
import { apiFetch, MailboxApiError } from '../app/api.js';
import { base64ToBytes } from '../app/base64.js';
import { sanitizeMailHtml } from '../app/sanitize.js';
import { parseMessageSource, isExternalId } from './reader.js';
import { decryptAttachment } from '../app/crypto.js';
import { escapeHtml, sanitizeComposedHtml } from '../app/richtext.js';

export const MAX_REFERENCES = 20;
export const FORWARD_HEADING = '---- Forwarded message ----';

/** The subject with the prefix, unless it already begins with it (any case). */
export function subjectWithPrefix(subject, prefix) {
  const s = String(subject ?? '').trim();
  return s.toLowerCase().startsWith(prefix.toLowerCase()) ? s : `${prefix} ${s}`;
}

const addressOf = (p) => String(p?.email ?? '').trim();
function personText(p) {
  const name = String(p?.name ?? '').trim();
  const email = addressOf(p);
  return name ? `${name} <${email}>` : email;
}
const peopleText = (list) => (Array.isArray(list) ? list.map(personText).filter(Boolean).join(', ') : '');

/** "On {date}, {sender} wrote:" (without a date "{sender} wrote:"); "" without a sender. */
export function quoteAttribution(headers) {
  const first = headers?.from?.[0];
  if (!first || !addressOf(first)) return '';
  const sender = personText(first);
  return headers.date ? `On ${headers.date}, ${sender} wrote:` : `${sender} wrote:`;
}

function quotedBody(headers, body) {
  const attribution = quoteAttribution(headers);
  const quoted = String(body ?? '')
    .split(/\r?\n/)
    .map((l) => `> ${l}`)
    .join('\n');
  return `\n\n${attribution ? `${attribution}\n` : ''}${quoted}`;
}

function quotedHtml(headers, html) {
  if (!html) return '';
  const attribution = quoteAttribution(headers);
  return `<p><br></p><p><br></p>${attribution ? `<p>${escapeHtml(attribution)}</p>` : ''}<blockquote>${html}</blockquote>`;
}

export function replyPrefill(headers, body, html = null) {
  return {
    to: addressOf(headers?.from?.[0]),
    cc: '',
    bcc: '',
    subject: subjectWithPrefix(headers?.subject, 'Re:'),
    body: quotedBody(headers, body),
    bodyHtml: quotedHtml(headers, html),
  };
}

/** Reply all: the sender (or, when that is the user, the first other recipient) and the rest in Cc. */
export function replyAllPrefill(headers, body, html, ownAddresses) {
  const own = new Set([...(ownAddresses ?? [])].map((a) => String(a ?? '').trim().toLowerCase()).filter(Boolean));
  const isOwn = (a) => own.has(a.trim().toLowerCase());
  const others = [...(headers?.to ?? []), ...(headers?.cc ?? [])].map(addressOf).filter((a) => a !== '');
  let to = addressOf(headers?.from?.[0]);
  if (to === '' || isOwn(to)) to = others.find((a) => !isOwn(a)) ?? '';
  const seen = new Set([to.toLowerCase()]);
  const cc = [];
  for (const a of others) {
    const k = a.toLowerCase();
    if (isOwn(a) || seen.has(k)) continue;
    seen.add(k);
    cc.push(a);
  }
  return { ...replyPrefill(headers, body, html), to, cc: cc.join(', ') };
}

function forwardLines(headers) {
  const lines = [`From: ${peopleText(headers?.from)}`, `To: ${peopleText(headers?.to)}`];
  const cc = peopleText(headers?.cc);
  if (cc) lines.push(`Cc: ${cc}`);
  if (headers?.date) lines.push(`Date: ${headers.date}`);
  lines.push(`Subject: ${headers?.subject ?? ''}`);
  return lines;
}

export function forwardPrefill(headers, body, html = null) {
  const lines = forwardLines(headers);
  return {
    to: '',
    cc: '',
    bcc: '',
    subject: subjectWithPrefix(headers?.subject, 'Fwd:'),
    body: [FORWARD_HEADING, ...lines, '', String(body ?? '')].join('\n'),
    bodyHtml: html ? `<p>${FORWARD_HEADING}<br>${lines.map((l) => escapeHtml(l)).join('<br>')}</p><div>${html}</div>` : '',
  };
}

/** The references of a reply: at most 20, the first one and the last 19. */
export function threadForReply(headers) {
  const id = headers?.messageId;
  if (typeof id !== 'string' || id.trim() === '') return null;
  const seen = new Set();
  let refs = [...(Array.isArray(headers.references) ? headers.references : []), id].filter((r) => {
    if (typeof r !== 'string' || r.trim() === '' || seen.has(r)) return false;
    seen.add(r);
    return true;
  });
  if (refs.length > MAX_REFERENCES) refs = [refs[0], ...refs.slice(-(MAX_REFERENCES - 1))];
  return { inReplyTo: id, references: refs };
}

/**
 * The message's HTML as it may be quoted: the mail sanitiser's, then the composed-HTML sanitiser's,
 * with inline images when asked. The quote is edited inside the window's own page: a remote image
 * there would tell the sender the mail was opened, and the message's style sheets, classes, ids
 * and layout styles would reach the application's page (a fixed block over the whole window).
 */
export function quotableHtml(html, cidImages = {}, { withImages = false } = {}) {
  if (!html) return null;
  const { html: clean } = sanitizeMailHtml(html, { allowRemote: false, proxy: null, cidImages: withImages ? cidImages : {} });
  const out = sanitizeComposedHtml(clean, { inlineImages: withImages });
  return out.trim() === '' ? null : out;
}

/**
 * The HTML source to quote: stored for outside mail, downloaded (online only) for service mail.
 * @param {string} id
 * @param {{ online?: boolean, commands?: any, fetch?: typeof apiFetch }} [options]
 */
export async function messageHtml(id, { online, commands = cmd, fetch = apiFetch } = {}) {
  try {
    if (isExternalId(id)) {
      const html = await commands.store_get_html({ id });
      return typeof html === 'string' && html.trim() !== '' ? { html, cidImages: {} } : null;
    }
    if (!online) return null;
    const r = await fetch(`/api/mailbox/messages/${encodeURIComponent(id)}/raw`);
    if (!r.ok) return null;
    const armored = (await r.json())?.rawBlob;
    if (typeof armored !== 'string' || armored === '') return null;
    const parsed = await parseMessageSource(String(await commands.crypto_decrypt_text({ armored })));
    return parsed.html ? { html: parsed.html, cidImages: parsed.cidImages } : null;
  } catch {
    return null;
  }
}

const sameBytes = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

function dataUrlBytes(url) {
  const at = url.indexOf('base64,');
  return at < 0 ? null : base64ToBytes(url.slice(at + 7));
}

/**
 * The attachments a forward carries, less those that are inline images of the quote. Any
 * failure gives none at all.
 */
export async function forwardAttachments(id, headers, cidImages = {}, { commands = cmd, fetch = apiFetch } = {}) {
  try {
    const out = [];
    if (isExternalId(id)) {
      for (const a of (await commands.store_list_attachments({ messageId: id })) ?? []) {
        out.push({
          filename: a.filename,
          contentType: a.mime || 'application/octet-stream',
          bytes: base64ToBytes(await commands.store_attachment_b64({ id: a.id })),
        });
      }
    } else {
      for (const entry of headers?.attachments ?? []) {
        const r = await fetch(`/api/mailbox/attachments/${encodeURIComponent(entry.id)}`);
        if (!r.ok) throw new MailboxApiError(r.status);
        const a = await decryptAttachment(await r.json(), { filename: entry.filename, contentType: entry.contentType });
        out.push({ filename: a.filename, contentType: a.contentType || 'application/octet-stream', bytes: a.bytes });
      }
    }
    const inline = Object.values(cidImages).map(dataUrlBytes).filter(Boolean);
    return out.filter((a) => !inline.some((b) => sameBytes(a.bytes, b)));
  } catch {
    return [];
  }
}

/**
 * What the composer opens with for a draft of the Drafts folder.
 * @returns {Promise<{ prefill: any, attachments: any[], origin: any, thread: any, fromMailboxId: string | null, draftId: string }>}
 */
export async function draftForEditing(id, { commands = cmd, fetch = apiFetch } = {}) {
  const get = async (path) => {
    const r = await fetch(path);
    if (!r.ok) throw new MailboxApiError(r.status);
    return r.json();
  };
  const answer = await get(`/api/mailbox/messages/${encodeURIComponent(id)}`);
  const [headersText, body] = await Promise.all([
    commands.crypto_decrypt_text({ armored: answer.headersBlob }),
    commands.crypto_decrypt_text({ armored: answer.bodyBlob }),
  ]);
  const headers = JSON.parse(String(headersText));
  const list = (l) => (Array.isArray(l) ? l.map(addressOf).filter(Boolean).join(', ') : '');
  const prefill = {
    to: list(headers.to),
    cc: list(headers.cc),
    bcc: list(headers.bcc),
    subject: String(headers.subject ?? ''),
    body: String(body ?? ''),
    bodyHtml: typeof headers.bodyHtml === 'string' ? headers.bodyHtml : '',
  };
  const attachments = [];
  for (const entry of answer.attachments ?? []) {
    const got = await get(`/api/mailbox/attachments/${encodeURIComponent(entry.id)}`);
    const a = await decryptAttachment(got);
    const item = {
      filename: a.filename || 'attachment.bin',
      contentType: a.contentType || 'application/octet-stream',
      bytes: a.bytes,
    };
    if (got?.format !== 'binary' && typeof got?.ciphertextBlob === 'string' && got.ciphertextBlob !== '') {
      Object.assign(item, { id: entry.id, sizeBytes: entry.sizeBytes ?? a.bytes.length, ciphertextBlob: got.ciphertextBlob, stored: true });
    }
    attachments.push(item);
  }
  const inReplyTo = headers.inReplyTo;
  const thread =
    typeof inReplyTo === 'string' && inReplyTo.trim() !== ''
      ? { inReplyTo, references: (headers.references ?? []).filter((r) => typeof r === 'string' && r.trim() !== '') }
      : null;
  return {
    prefill,
    attachments,
    origin: headers.origin ?? null,
    thread,
    fromMailboxId: typeof answer.mailbox === 'string' && answer.mailbox !== '' ? answer.mailbox : null,
    draftId: id,
  };
}
