// Conventions of the service's API: the request function, the session and revoked-device
// handlers, the anti-forgery bundle, idempotency keys, the API error records, the error-to-text
// conversion and the public-key cache.

import { onSignedOut } from './session-events.js';

let origin = '';
let fetchImpl = null;
let sessionExpiredHandler = null;
let deviceRevokedHandler = null;
let csrfBundle = null;
const publicKeys = new Map();

/** Sets the service's web-app origin (one trailing "/" removed). */
export function setBaseOrigin(value) {
  origin = String(value).replace(/\/$/, '');
  return origin;
}

export function baseOrigin() {
  return origin;
}

/** Installs the fetch implementation (the request shim) used by the request function. */
export function setApiFetch(f) {
  fetchImpl = f;
}

export function installSessionExpiredHandler(fn) {
  sessionExpiredHandler = fn;
}

export function installDeviceRevokedHandler(fn) {
  deviceRevokedHandler = fn;
}

async function revokedDevice(response) {
  try {
    const body = await response.clone().json();
    return body?.error === 'device_revoked';
  } catch {
    return false;
  }
}

/**
 * Sends a request to the service path (under "/api/") through the shim. Answers the response
 * whatever its status; rejects only when the command itself failed.
 */
export async function apiFetch(path, init = {}, { notify401 = true } = {}) {
  if (!fetchImpl) throw 'request function not ready';
  const response = await fetchImpl(origin + path, { ...init, credentials: 'include' });
  if (response.status === 401 && notify401) {
    if (deviceRevokedHandler && (await revokedDevice(response))) deviceRevokedHandler();
    else if (sessionExpiredHandler) sessionExpiredHandler();
  }
  return response;
}

// Anti-forgery tokens, one per scope.
export const CSRF_SCOPES = [
  'authenticate',
  'accountMutate',
  'settingsMutate',
  'blocklistMutate',
  'boardMutate',
  'contactsMutate',
  'devicesMutate',
  'domainsMutate',
  'externalMessageMutate',
  'filesMutate',
  'mailboxMutate',
  'mailboxesMutate',
  'sharesMutate',
];

/** Loads the bundle; a failed command or a non-2xx answer leaves the current one in place. */
export async function loadCsrfBundle() {
  try {
    const r = await apiFetch('/api/auth/csrf-token');
    if (r.ok) csrfBundle = await r.json();
  } catch {
    // Keep what we had.
  }
  return csrfBundle;
}

export function currentCsrfBundle() {
  return csrfBundle;
}

export async function ensureCsrfBundle() {
  if (csrfBundle == null) await loadCsrfBundle();
  return csrfBundle;
}

/** The token header of a scope, or null when the bundle has no token for it. */
export function csrfHeader(scope, bundle = csrfBundle) {
  const token = bundle?.[scope];
  return typeof token === 'string' && token !== '' ? { 'X-CSRF-Token': token } : null;
}

export const JSON_HEADERS = Object.freeze({ 'Content-Type': 'application/json' });

/** The idempotency header of a delivered outbox operation (none for an empty id). */
export function idempotencyHeader(opId) {
  return opId ? { 'Idempotency-Key': String(opId) } : {};
}

// API error records.
// `code`: "none" (status only), "field" (a code kept beside the status) or "message" (the code
// is also part of the default message).
function defineFamily(name, words, { code: codeUse = 'none', extra = [] } = {}) {
  const Family = class extends Error {
    constructor(status, message, fields = {}) {
      const code = fields.code ?? null;
      const detail = codeUse === 'message' ? `${status}: ${code}` : `${status}`;
      super(message || `${words} API error (${detail})`);
      this.name = name;
      this.status = status;
      if (codeUse !== 'none') this.code = code;
      for (const f of extra) this[f] = fields[f] ?? null;
    }
  };
  Object.defineProperty(Family, 'name', { value: name });
  return Family;
}

export const MailboxApiError = defineFamily('MailboxApiError', 'Mailbox');
export const FilesApiError = defineFamily('FilesApiError', 'Files', { code: 'field' });
export const BlocklistApiError = defineFamily('BlocklistApiError', 'Blocklist');
export const ContactsApiError = defineFamily('ContactsApiError', 'Contacts');
export const BoardsApiError = defineFamily('BoardsApiError', 'Boards');
export const SettingsApiError = defineFamily('SettingsApiError', 'Settings');
export const SharesApiError = defineFamily('SharesApiError', 'Shares', { code: 'message' });
export const ExternalMessageApiError = defineFamily('ExternalMessageApiError', 'External message', {
  code: 'message',
});
export const DomainsApiError = defineFamily('DomainsApiError', 'Domains', {
  code: 'message',
  extra: ['removableFrom'],
});
export const PublicKeyLookupError = defineFamily('PublicKeyLookupError', 'Public key lookup');

export class FileVersionConflictError extends Error {
  constructor(currentVersion, message) {
    super(message || 'This file was changed somewhere else.');
    this.name = 'FileVersionConflictError';
    this.currentVersion = currentVersion;
  }
}

export class AccountApiError extends Error {
  constructor(status, code, message) {
    const c = code || 'unknown_error';
    super(message || `Account API error ${status}: ${c}`);
    this.name = 'AccountApiError';
    this.status = status;
    this.code = c;
  }
}

/**
 * The message to use when a family wraps a failed command: the error object's message when there
 * is one, otherwise "network error" (commands reject with plain texts, so usually the latter).
 */
export function commandFailureMessage(reason) {
  return reason instanceof Error && reason.message ? reason.message : 'network error';
}

// Error to text.
export const ERROR_CODE_TEXTS = Object.freeze({
  invalid_payload: 'The server couldn’t take that. Please try again; if it keeps failing, tell us.',
  file_too_large: 'That file is too big for Quillmere.',
  over_quota: 'Your Quillmere storage is full.',
  quota_exceeded: 'Your Quillmere storage is full.',
  insufficient_storage: 'Your Quillmere storage is full.',
  read_only: 'That folder is view only.',
  csrf_failed: 'Your session needs refreshing. Please try again.',
  unauthorized: 'You’re signed out. Sign in again and try once more.',
  not_found: 'That isn’t in Quillmere any more.',
  invalid_parent: 'That folder isn’t there any more.',
  key_boundary: 'That move crosses a shared folder’s edge. Please try again.',
  depth_exceeded: 'That would nest the folder too deeply. Pick a place higher up.',
  cycle_detected: 'A folder can’t go inside itself.',
  version_conflict: 'Someone changed this file meanwhile. Open it again to see their version.',
  duplicate_upload: 'That file is already there.',
  in_trash: 'That is in the Trash. Restore it first.',
});

/** Any thrown value to the text shown to the user. */
export function errorText(error) {
  const message = error instanceof Error ? error.message : String(error);
  const trimmed = message.trim();
  if (!trimmed.startsWith('{')) return message;
  let code;
  try {
    code = JSON.parse(trimmed)?.error;
  } catch {
    return message;
  }
  if (typeof code !== 'string' || code === '') return message;
  if (Object.hasOwn(ERROR_CODE_TEXTS, code)) return ERROR_CODE_TEXTS[code];
  return `Quillmere couldn’t do that (${code}). Please try again.`;
}

// Users' public keys, cached per window by the user name as the caller wrote it.
export async function lookupPublicKey(username) {
  if (publicKeys.has(username)) return publicKeys.get(username);
  const r = await apiFetch(`/api/keys/${encodeURIComponent(username)}/public`);
  if (!r.ok) {
    throw new PublicKeyLookupError(r.status, `public key lookup failed (${r.status}) for ${username}`);
  }
  let armored = null;
  try {
    armored = (await r.json())?.publicKeyArmored;
  } catch {
    armored = null;
  }
  if (typeof armored !== 'string' || armored === '') {
    throw new PublicKeyLookupError(404, `no public key for ${username}`);
  }
  publicKeys.set(username, armored);
  return armored;
}

// A session's anti-forgery tokens go with it: the next user's ready step fetches their own.
onSignedOut(() => {
  csrfBundle = null;
});

/** Clears this module's per-window state (tests only). */
export function resetApiState() {
  origin = '';
  fetchImpl = null;
  sessionExpiredHandler = null;
  deviceRevokedHandler = null;
  csrfBundle = null;
  publicKeys.clear();
}
