// The composer's decisions apart from its screen: recipients and their suggestions, the
// attachment cap, signatures, the From choice, the encryption verdict, drafts' change tracking,
// the message to send or save, the new-recipients offer, and queueing a message in the outbox.

import * as cmd from '../app/commands.js';
import { sanitizeComposedHtml, htmlToPlainText, plainToHtml } from '../app/richtext.js';
import { PLACEHOLDER_ID } from './model.js';

export const ATTACHMENT_CAP = 12 * 1024 * 1024;
export const MAX_SUGGESTIONS = 6;
export const VERDICT_DELAY_MS = 400;
export const AUTOSAVE_MS = 60_000;

export const COMPOSE_TEXTS = Object.freeze({
  encrypted: 'Encrypted end-to-end.',
  standard: 'Standard email.',
  offline: 'Offline: recipients can’t be checked.',
  checking: 'Checking recipients…',
  ambiguous: 'Ambiguous recipient: {emails} is on more than one contact, so the right key can’t be chosen. Remove the duplicate in Contacts to send.',
  viaSmtp: 'Sent via this account\'s SMTP server.',
  externalBcc: 'An external account sends to To and Cc only, so Bcc can’t be used with it. Move those addresses, or send from your Quillmere mailbox.',
  addKey: 'Standard email. Add the recipient as a keyed contact to encrypt.',
  closeTitle: 'Close this message?',
  closeService: 'It hasn’t been sent. Save it as a draft, or discard it?',
  closeExternal: 'It hasn’t been sent, and messages from an external account can’t be saved as drafts. Closing will discard it.',
  hint: 'Quillmere recipients encrypted · external sent as standard email',
  newMessage: 'New message',
  editDraft: 'Edit draft',
});

const SEPARATORS = /[,;\s]+/;

/**
 * The recipients of a field with the names written before them: pieces are separated by commas,
 * semicolons and white space, except that "Name <address>" (between separators that are commas
 * or semicolons) is one recipient with that name.
 * @returns {{ name: string, address: string }[]}
 */
export function recipientEntries(text) {
  const out = [];
  for (const segment of String(text ?? '').split(/[,;]+/)) {
    const m = /^\s*(.*?)\s*<([^<>]*)>\s*$/.exec(segment);
    if (m) {
      if (m[2].trim() !== '') out.push({ name: m[1].replace(/^"(.*)"$/, '$1').trim(), address: m[2].trim() });
      continue;
    }
    for (const piece of segment.split(/\s+/)) if (piece !== '') out.push({ name: '', address: piece });
  }
  return out;
}

/** The addresses of a field. */
export function splitRecipients(text) {
  return recipientEntries(text).map((e) => e.address);
}

/** The suggestions for the piece being typed at the end of a field (at most six). */
export function suggestionsFor(field, contactList) {
  const text = String(field ?? '');
  const piece = text.split(SEPARATORS).at(-1) ?? '';
  if (piece.length < 1) return [];
  const needle = piece.toLowerCase();
  const earlier = new Set(splitRecipients(text.slice(0, text.length - piece.length)).map((a) => a.toLowerCase()));
  const out = [];
  for (const c of contactList ?? []) {
    for (const raw of c.emails ?? []) {
      const address = String(raw ?? '').trim();
      if (address === '' || earlier.has(address.toLowerCase())) continue;
      const label = c.name ? `${c.name} <${address}>` : address;
      if (!address.toLowerCase().includes(needle) && !label.toLowerCase().includes(needle)) continue;
      if (out.some((s) => s.address.toLowerCase() === address.toLowerCase())) continue;
      out.push({ address, label });
      if (out.length === MAX_SUGGESTIONS) return out;
    }
  }
  return out;
}

/** The field with its last piece replaced by the address taken. */
export function takeSuggestion(field, address) {
  const text = String(field ?? '');
  const piece = text.split(SEPARATORS).at(-1) ?? '';
  let rest = text.slice(0, text.length - piece.length);
  if (rest !== '' && !/[,;\s]$/.test(rest)) rest += ', ';
  return `${rest}${address}, `;
}

/** Addresses that belong to more than one contact (as written in the message). */
export function ambiguousAddresses(addresses, contactList) {
  const owners = new Map();
  for (const c of contactList ?? []) {
    for (const e of new Set((c.emails ?? []).map((x) => String(x).trim().toLowerCase()).filter(Boolean))) {
      owners.set(e, (owners.get(e) ?? 0) + 1);
    }
  }
  const seen = new Set();
  return addresses.filter((a) => {
    const k = a.toLowerCase();
    if (seen.has(k) || (owners.get(k) ?? 0) < 2) return false;
    seen.add(k);
    return true;
  });
}

export const ambiguousText = (list) => COMPOSE_TEXTS.ambiguous.replace('{emails}', list.join(', '));

/** Sizes as the attachment counter writes them ("{n} B", "{n.n} KB", "{n.nn} MB"). */
export function sizeText(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(2)} MB`;
}

export function attachmentBytes(list) {
  return (list ?? []).reduce((sum, a) => sum + (a.bytes?.length ?? a.sizeBytes ?? 0), 0);
}

export function counterText(used, cap = ATTACHMENT_CAP) {
  return `${sizeText(used)} / ${sizeText(cap)}${used > cap ? ' (too large)' : ''}`;
}

// ---- signatures ----

export const signatureBlock = (signature) => `\n\n-- \n${signature}`;

/**
 * The body with the trailing block of the old signature replaced by the new one's; null when
 * the body no longer ends with the old block. Without an old signature the new block is appended.
 */
export function swapSignature(body, oldSignature, newSignature, { html = false } = {}) {
  const form = (s) => (html ? plainToHtml(signatureBlock(s)) : signatureBlock(s));
  const next = newSignature ? form(newSignature) : '';
  if (!oldSignature) return body + next;
  const old = form(oldSignature);
  if (!body.endsWith(old)) return null;
  return body.slice(0, body.length - old.length) + next;
}

// ---- From ----

/** The own mailboxes a message can go from. */
export function ownMailboxes(accounts) {
  return (accounts ?? []).filter((a) => a.kind === 'quillmere' && a.id !== PLACEHOLDER_ID && !a.locked && a.listed);
}

/** Reads a From choice ("mbx:{id}", "mbx:" or "acct:{id}"). */
export function parseFrom(value, mailboxes = [], primaryEmail = '') {
  const v = String(value ?? 'mbx:');
  if (v.startsWith('acct:')) return { accountId: v.slice(5), mailboxId: null, address: '' };
  const id = v.slice(4);
  const mailboxId = id === '' ? null : id;
  const box = mailboxes.find((m) => m.id === mailboxId);
  return { accountId: '', mailboxId, address: box?.address || primaryEmail || '' };
}

export function fromOptions(mailboxes, externalAccounts, primaryEmail) {
  const options = [];
  if (mailboxes.length === 0) options.push({ value: 'mbx:', label: primaryEmail ? `Quillmere · ${primaryEmail}` : 'Quillmere' });
  for (const m of mailboxes) options.push({ value: `mbx:${m.id}`, label: `Quillmere · ${m.address}` });
  for (const a of externalAccounts ?? []) options.push({ value: `acct:${a.id}`, label: `${a.label} · ${a.email}` });
  return options;
}

// ---- encryption verdict ----

/**
 * The chip once the recipients are classified. `lookup` is the look-up's answer, or null when it
 * failed.
 */
export function encryptionVerdict({ external, addresses, lookup, encrypt, keyFor, online = true }) {
  if (external) return { state: 'standard', label: COMPOSE_TEXTS.standard };
  if (addresses.length === 0) return { state: 'none', label: '' };
  if (!lookup) return { state: 'unknown', label: online ? COMPOSE_TEXTS.checking : COMPOSE_TEXTS.offline };
  const outside = lookup.external ?? [];
  if (outside.length === 0) return { state: 'encrypted', label: COMPOSE_TEXTS.encrypted };
  if (encrypt && outside.every((a) => keyFor(String(a).toLowerCase()))) return { state: 'encrypted', label: COMPOSE_TEXTS.encrypted };
  return { state: 'standard', label: COMPOSE_TEXTS.standard };
}

// ---- the message ----

/** The message to send or save from the composer's fields. */
export function outgoingMessage(s) {
  const message = {
    to: splitRecipients(s.to),
    cc: splitRecipients(s.cc),
    bcc: splitRecipients(s.bcc),
    subject: String(s.subject ?? '').trim(),
    body: s.body ?? '',
    bodyHtml: '',
    attachments: s.attachments ?? [],
  };
  if (s.rich) {
    const html = sanitizeComposedHtml(s.bodyHtml ?? '');
    const plain = htmlToPlainText(html);
    if (plain.trim() !== '') Object.assign(message, { bodyHtml: html, body: plain });
  }
  if (s.origin && s.serviceMailbox) message.origin = s.origin;
  if (s.thread) message.thread = s.thread;
  return message;
}

/** The JSON of an outbox row of kind "compose". */
export function composePayload(message, encrypt, accountId, sign, mailboxId, sender, toBase64) {
  const payload = {
    fromId: accountId || '',
    to: message.to,
    cc: message.cc,
    bcc: message.bcc,
    subject: message.subject,
    body: message.body,
    bodyHtml: message.bodyHtml || '',
    attachments: message.attachments.map((a) => ({ filename: a.filename, contentType: a.contentType, bytesBase64: toBase64(a.bytes) })),
    encrypt: !!encrypt,
    sign: !!sign,
  };
  if (message.origin) payload.origin = message.origin;
  if (message.thread) payload.thread = message.thread;
  payload.fromMailboxId = mailboxId ?? null;
  if (sender) payload.fromEmail = sender;
  return payload;
}

/**
 * Queues the message and runs the compose drain at once. A refusal of this very message fails
 * with its text; a message that stays queued (offline) counts as sent.
 * @param {any} payload
 * @param {{ commands?: any, drain?: () => Promise<any> }} [options]
 */
export async function queueCompose(payload, { commands = cmd, drain } = {}) {
  const opId = await commands.outbox_enqueue({ kind: 'compose', payloadJson: JSON.stringify(payload) });
  const run = drain ?? (async () => (await import('../sync/driver.svelte.js')).drains.drainCompose());
  const { permanentFailures = [] } = (await run()) ?? {};
  const refused = permanentFailures.find((f) => f.opId === opId);
  if (refused) throw new Error(refused.message);
  return opId;
}

// ---- drafts ----

export function composerSnapshot(s) {
  return JSON.stringify([s.to, s.cc, s.bcc, s.subject, s.body, s.bodyHtml, !!s.rich, (s.attachments ?? []).map((a) => `${a.filename}:${a.bytes?.length ?? a.sizeBytes ?? 0}`)]);
}

export function hasContent(s) {
  return (
    splitRecipients(s.to).length + splitRecipients(s.cc).length + splitRecipients(s.bcc).length > 0 ||
    [s.subject, s.body, s.bodyHtml].some((v) => String(v ?? '').trim() !== '') ||
    (s.attachments ?? []).length > 0
  );
}

/** Changed from what the composer opened with (before a signature was inserted). */
export function isChanged(s, initial) {
  return (
    ['to', 'cc', 'bcc', 'subject', 'body', 'bodyHtml'].some((k) => (s[k] ?? '') !== (initial[k] ?? '')) ||
    (s.attachments ?? []).length !== initial.attachmentCount
  );
}

// ---- the new-recipients offer ----

/** "ann.lee_smith" → "Ann Lee Smith". */
export function nameFromAddress(address) {
  const local = String(address ?? '').split('@')[0];
  return local
    .split(/[._-]/)
    .filter(Boolean)
    .map((p) => p[0].toUpperCase() + p.slice(1))
    .join(' ');
}

/** The To recipients that are in no contact yet, with a name to save them under. */
export function newRecipientsOffer(toField, contactList) {
  const known = new Set((contactList ?? []).flatMap((c) => (c.emails ?? []).map((e) => String(e).trim().toLowerCase())));
  const out = [];
  for (const entry of recipientEntries(toField)) {
    const address = entry.address.toLowerCase();
    const name = entry.name;
    if (address === '' || known.has(address) || out.some((o) => o.address === address)) continue;
    out.push({ address, name: name || nameFromAddress(address) });
  }
  return out;
}

/** Rich mode's HTML for a plain body (escaped, line breaks as <br>). */
export { plainToHtml };
