// What the settings overlay and its account, security and device blocks compute without the
// page: the rail's sections, the size texts, the sign-in rows, the failure texts of the account
// requests, the protocols named before removing an account (the two-factor set-up's QR code is
// in qr.js, which loads with the settings overlay).

import { hasPermission } from '../app/profile.svelte.js';

/** Rail order. `when` decides whether a section is listed. */
export const SECTIONS = [
  { key: 'account', label: 'Account', icon: 'contacts' },
  { key: 'mailboxes', label: 'Mailboxes', icon: 'inbox' },
  { key: 'domains', label: 'Domains', icon: 'link' },
  { key: 'contact-form', label: 'Contact form', icon: 'chat' },
  { key: 'blocked-senders', label: 'Blocked senders', icon: 'junk', when: (p) => hasPermission('blocked_senders', p) },
  { key: 'mail-behavior', label: 'Mail behavior', icon: 'settings' },
  { key: 'mail-accounts', label: 'Mail accounts', icon: 'envelope', when: (p) => hasPermission('external_accounts', p) },
  { key: 'security', label: 'Security', icon: 'lock' },
  { key: 'drive', label: 'Drive', icon: 'drive', when: (p, drive) => drive && hasPermission('drive', p) },
  { key: 'drive-activity', label: 'Drive activity', icon: 'history', when: (p, drive) => drive && hasPermission('drive', p) },
  { key: 'appearance', label: 'Appearance', icon: 'settings' },
  { key: 'about', label: 'About', icon: 'file-text' },
];

/** The sections listed for this profile and drive support. */
export function railSections(profile, driveSupported) {
  return SECTIONS.filter((s) => !s.when || s.when(profile, driveSupported === true));
}

/** The line of the error boundary for a failure. */
export function boundaryText(error) {
  const what = error instanceof Error ? `${error.name}: ${error.message}` : String(error);
  return `This section failed to load: ${what}`;
}

/** Account facts: B, KB without decimals, MB with one, GB with two. */
export function accountSize(n) {
  const v = Number(n) || 0;
  if (v < 1024) return `${v} B`;
  if (v < 1024 ** 2) return `${Math.round(v / 1024)} KB`;
  if (v < 1024 ** 3) return `${(v / 1024 ** 2).toFixed(1)} MB`;
  return `${(v / 1024 ** 3).toFixed(2)} GB`;
}

/** This device's usage: one decimal below 10, whole numbers from 10, up to TB. */
export function deviceSize(n) {
  let v = Number(n) || 0;
  if (v < 1024) return `${v} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let i = -1;
  while ((i < 0 || v >= 1024) && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

/** The storage bar's share in per cent: rounded, at most 100, 0 for a zero limit. */
export function storageShare(used, limit) {
  const l = Number(limit) || 0;
  if (l <= 0) return 0;
  return Math.min(100, Math.round(((Number(used) || 0) / l) * 100));
}

export function sendLimitsText(limits) {
  const daily = limits?.daily == null ? ', unlimited per day' : `, ${limits.daily} per day`;
  return `${limits?.hourly ?? 0} per hour${daily}`;
}

const CLIENTS = { ios: 'iPhone app', android: 'Android app', desktop: 'desktop app' };

/** The method part of a recent sign-in row. */
export function signInMethod(row) {
  const method = row?.method === 'totp' ? 'authenticator code' : 'email code';
  const client = CLIENTS[row?.client];
  return client ? `${method} · ${client}` : method;
}

/** External e-mail failures. */
const EMAIL_CODES = {
  invalid_email: 'That does not look like a valid email address.',
  external_email_not_allowed: 'A Quillmere address is not accepted as an external email. Use a different provider.',
  external_email_disposable: 'Temporary or disposable email addresses are not accepted. Please use a permanent address.',
  same_as_current: 'That is already your current email address.',
  email_taken: 'That email address is already used by another account.',
  invalid_or_expired_code: 'That code is incorrect or has expired.',
};

export const UNREACHABLE = 'Could not reach the server.';

export function externalEmailError(e) {
  if (e?.name !== 'AccountApiError') return UNREACHABLE;
  return EMAIL_CODES[e.code] ?? `Could not change email (${e.code}).`;
}

/** Two-factor failures. */
export function twoFactorError(e) {
  if (e?.name !== 'AccountApiError') return UNREACHABLE;
  if (e.code === 'invalid_code') return 'That code was not accepted. Try the next one your app shows.';
  if (e.code === 'rate_limited') return 'Too many attempts. Wait a while, then try again.';
  return `Something went wrong (${e.code}).`;
}

/** The external mail protocols in upper case, POP3 as POP, each once, in the order met. */
export function localMailProtocols(accounts) {
  const out = [];
  for (const a of Array.isArray(accounts) ? accounts : []) {
    let p = String(a?.protocol ?? '').toUpperCase();
    if (p === '') continue;
    if (p === 'POP3') p = 'POP';
    if (!out.includes(p)) out.push(p);
  }
  return out;
}

/** The typed confirmation's word. */
export const confirmedByTyping = (text) => String(text ?? '').trim().toUpperCase() === 'YES';

/** The keypair backup's file name: the user name filtered as for the key files. */
export function keypairBackupName(username) {
  const name = String(username ?? '').replace(/[^A-Za-z0-9._-]/g, '') || 'account';
  return `quillmere-keypair-${name}.asc`;
}
