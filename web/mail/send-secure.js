// Passphrase-protected messages to any address: the message and its attachments are encrypted
// here with a passphrase the user passes on through another channel; the service gets only the
// ciphertext and a verifier derived from the passphrase, and sends the recipient a link.

import { apiFetch, ensureCsrfBundle, csrfHeader, JSON_HEADERS, ExternalMessageApiError } from '../app/api.js';
import { bytesToBase64 } from '../app/base64.js';

export const SECURE_LIMIT_BYTES = 2 * 1024 * 1024;
export const MAX_SECURE_ATTACHMENTS = 10;
export const MIN_PASSPHRASE = 8;
export const EXPIRY_DAYS = Object.freeze([1, 3, 7, 14, 30]);
export const DEFAULT_EXPIRY_DAYS = 7;

/** The verifier's salt, the same for every message; the service derives with the same label. */
export const VERIFIER_SALT = 'quillmere/external-message/verifier/v1';
export const VERIFIER_PARAMS = Object.freeze({ parallelism: 1, iterations: 3, memorySize: 19456, hashLength: 32 });

export const SECURE_TEXTS = Object.freeze({
  badRecipient: 'Enter a valid recipient email address.',
  empty: 'Add a message or at least one attachment.',
  shortPassphrase: 'Use a passphrase of at least 8 characters.',
  mismatch: "The passphrases don't match.",
  tooLarge: 'The message and attachments exceed the 2 MB limit.',
  noToken: 'Could not verify the request. Reconnect and try again.',
  sendFailed: 'Could not send the message. Please try again.',
});

const REFUSALS = Object.freeze({
  too_large: 'The message is too large to send.',
  rate_limited: "You've reached your sending limit for now. Try again later.",
  recipient_busy: 'Too many messages to this address right now. Try again later.',
  invalid_recipient: 'The recipient email address was rejected.',
});

const utf8 = (text) => new TextEncoder().encode(String(text ?? ''));

/** The UTF-8 size of the text plus the attachments' sizes. */
export function secureTotalBytes(text, attachments) {
  return utf8(text).length + (attachments ?? []).reduce((n, a) => n + a.bytes.length, 0);
}

/** "{MiB with two decimals} MB of 2 MB". */
export const secureSizeText = (bytes) => `${(bytes / (1024 * 1024)).toFixed(2)} MB of 2 MB`;

/** A part without "@" or white space, one "@", and a domain with a dot that has text on both sides. */
export function validRecipient(address) {
  const m = /^[^@\s]+@([^@\s]+)$/.exec(String(address ?? '').trim());
  if (!m) return false;
  const domain = m[1];
  for (let i = 1; i < domain.length - 1; i++) if (domain[i] === '.') return true;
  return false;
}

/** The first failed check of the form, or null. */
export function secureFormError({ recipient, text, attachments, passphrase, confirmation }) {
  if (!validRecipient(recipient)) return SECURE_TEXTS.badRecipient;
  if (String(text ?? '').trim() === '' && (attachments ?? []).length === 0) return SECURE_TEXTS.empty;
  if (String(passphrase ?? '').length < MIN_PASSPHRASE) return SECURE_TEXTS.shortPassphrase;
  if (confirmation !== passphrase) return SECURE_TEXTS.mismatch;
  if (secureTotalBytes(text, attachments) > SECURE_LIMIT_BYTES) return SECURE_TEXTS.tooLarge;
  return null;
}

/** Attachments added to the list, cut to its first ten. */
export const addSecureAttachments = (list, added) => [...list, ...added].slice(0, MAX_SECURE_ATTACHMENTS);

/** The payload's JSON as binary literal data, encrypted with the passphrase alone (armored). */
export async function encryptWithPassphrase(passphrase, payload) {
  const openpgp = await import('openpgp');
  const message = await openpgp.createMessage({ binary: utf8(JSON.stringify(payload)), format: 'binary' });
  return openpgp.encrypt({
    message,
    passwords: [passphrase],
    format: 'armored',
    config: { aeadProtect: true, s2kType: openpgp.enums.s2k.argon2 },
  });
}

/** Argon2id of the passphrase with the fixed salt, in Base64. */
export async function passphraseVerifier(passphrase) {
  // Loaded on first use: the Argon2 module is not needed before a secure message is sent.
  const { argon2id } = await import('hash-wasm');
  const hash = await argon2id({ password: utf8(passphrase), salt: utf8(VERIFIER_SALT), ...VERIFIER_PARAMS, outputType: 'binary' });
  return bytesToBase64(hash);
}

export function securePayload(text, attachments) {
  return {
    body: text,
    attachments: (attachments ?? []).map((a) => ({ name: a.name, mime: a.mime, data: bytesToBase64(a.bytes) })),
  };
}

/** POST "/api/external-messages"; answers {expiresAt}. */
export async function postExternalMessage(body, token, fetcher = apiFetch) {
  let r;
  try {
    r = await fetcher('/api/external-messages', {
      method: 'POST',
      headers: { ...JSON_HEADERS, 'X-CSRF-Token': token },
      body: JSON.stringify(body),
    });
  } catch {
    throw new ExternalMessageApiError(0, '', { code: 'network_error' });
  }
  if (!r.ok) {
    let code = `http_${r.status}`;
    try {
      const e = (await r.json())?.error;
      if (typeof e === 'string' && e !== '') code = e;
    } catch {
      // The status names it.
    }
    throw new ExternalMessageApiError(r.status, '', { code });
  }
  return r.json();
}

/** The user's text of a failed send. */
export function secureSendErrorText(error) {
  if (error instanceof ExternalMessageApiError) return REFUSALS[error.code] ?? SECURE_TEXTS.sendFailed;
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return message || SECURE_TEXTS.sendFailed;
}

/**
 * Checks the form, encrypts and sends. Answers {expiresAt}; fails with the text to show.
 * @param {{ recipient: string, text: string, attachments: { name: string, mime: string, bytes: Uint8Array }[],
 *   passphrase: string, confirmation: string, hint: string, ttlDays: number }} form
 */
export async function sendSecureMessage(form, { fetch: fetcher = apiFetch, csrf = ensureCsrfBundle } = {}) {
  const invalid = secureFormError(form);
  if (invalid) throw new Error(invalid);
  const ciphertext = await encryptWithPassphrase(form.passphrase, securePayload(form.text, form.attachments));
  const verifier = await passphraseVerifier(form.passphrase);
  const token = csrfHeader('externalMessageMutate', (await csrf()) ?? undefined)?.['X-CSRF-Token'];
  if (!token) throw new Error(SECURE_TEXTS.noToken);
  const hint = String(form.hint ?? '').trim();
  try {
    return await postExternalMessage(
      { recipientEmail: form.recipient.trim(), ciphertext, verifier, hint: hint === '' ? null : hint, ttlDays: form.ttlDays },
      token,
      fetcher,
    );
  } catch (e) {
    throw new Error(secureSendErrorText(e));
  }
}
