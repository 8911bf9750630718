// The external mail accounts page's rules: the form's defaults and automatic values, the record
// it saves, the status texts, and the certificate check.

export const EMPTY_FIELDS_TEXT = 'Fill in the name, email, incoming server and username.';
export const PASSWORD_AGAIN_TEXT =
  'Enter the password again: a stored password is not kept for another server or username, nor for a connection without TLS.';
export const KEEP_PASSWORD_PLACEHOLDER = 'leave blank to keep current';
export const ENTER_AGAIN_PLACEHOLDER = 'enter it again';

/** @typedef {'tls' | 'starttls' | 'none'} Security */

export function newForm() {
  return {
    label: '',
    email: '',
    protocol: 'imap',
    inSecurity: 'tls',
    inHost: '',
    inPort: 993,
    inUsername: '',
    inPassword: '',
    smtpHost: '',
    smtpPort: 587,
    smtpSecurity: 'starttls',
    sameCredentials: true,
    smtpUsername: '',
    smtpPassword: '',
    privateKey: '',
    keyPassphrase: '',
  };
}

/** The form for editing a stored account: its values, with every secret field empty. */
export function editForm(a) {
  return {
    ...newForm(),
    label: a.label ?? '',
    email: a.email ?? '',
    protocol: String(a.protocol ?? '').toLowerCase() === 'pop3' ? 'pop3' : 'imap',
    inSecurity: a.inSecurity ?? 'tls',
    inHost: a.inHost ?? '',
    inPort: a.inPort,
    inUsername: a.inUsername ?? '',
    smtpHost: a.smtpHost ?? '',
    smtpPort: a.smtpPort,
    smtpSecurity: a.smtpSecurity ?? 'starttls',
    sameCredentials: (a.smtpUsername ?? '') === (a.inUsername ?? ''),
    smtpUsername: a.smtpUsername ?? '',
    // Where the stored passwords go today, to tell whether an edit keeps them.
    stored: {
      incoming: { host: a.inHost ?? '', username: a.inUsername ?? '', security: a.inSecurity ?? '' },
      smtp: { host: a.smtpHost ?? '', username: a.smtpUsername ?? '', security: a.smtpSecurity ?? '' },
    },
  };
}

/**
 * Whether the back end keeps a stored password when the account is saved with an empty one: it
 * still goes to the same host (letter case aside) as the same user, and not newly without TLS.
 * @param {{ host: string, username: string, security: string }} before
 * @param {{ host: string, username: string, security: string }} after
 */
export function keepsPassword(before, after) {
  return (
    before.host.toLowerCase() === after.host.toLowerCase() &&
    before.username === after.username &&
    (after.security !== 'none' || before.security === 'none')
  );
}

/** Which password fields of an edit must be filled in because the stored password goes. */
export function passwordsNeeded(form) {
  if (!form.stored) return { incoming: false, smtp: false };
  const r = recordOf(form);
  const incoming = !keepsPassword(form.stored.incoming, { host: r.inHost, username: r.inUsername, security: r.inSecurity });
  const smtp = !keepsPassword(form.stored.smtp, { host: r.smtpHost, username: r.smtpUsername, security: r.smtpSecurity });
  // With the same credentials the SMTP password is the incoming field's.
  return form.sameCredentials ? { incoming: incoming || smtp, smtp: false } : { incoming, smtp };
}

export function incomingPort(protocol, security) {
  if (protocol === 'pop3') return security === 'tls' ? 995 : 110;
  return security === 'tls' ? 993 : 143;
}

export function smtpPort(security) {
  return security === 'tls' ? 465 : security === 'starttls' ? 587 : 25;
}

/** The server names an address suggests, filling only the empty ones. */
export function fillServers(form) {
  const at = form.email.indexOf('@');
  const domain = at < 0 ? '' : form.email.slice(at + 1).trim();
  if (domain === '') return form;
  return {
    ...form,
    inHost: form.inHost === '' ? `${form.protocol === 'pop3' ? 'pop' : 'imap'}.${domain}` : form.inHost,
    smtpHost: form.smtpHost === '' ? `smtp.${domain}` : form.smtpHost,
  };
}

function recordOf(form) {
  const inHost = form.inHost.trim();
  const inUsername = form.inUsername.trim();
  return {
    label: form.label.trim(),
    email: form.email.trim(),
    protocol: form.protocol,
    inHost,
    inPort: Number(form.inPort),
    inSecurity: form.inSecurity,
    inUsername,
    inPassword: form.inPassword,
    smtpHost: form.smtpHost.trim() || inHost,
    smtpPort: Number(form.smtpPort),
    smtpSecurity: form.smtpSecurity,
    smtpUsername: form.sameCredentials ? inUsername : form.smtpUsername.trim(),
    smtpPassword: form.sameCredentials ? form.inPassword : form.smtpPassword,
  };
}

/** The account record the form saves, or an error text. */
export function accountRecord(form) {
  const account = recordOf(form);
  if (account.label === '' || account.email === '' || account.inHost === '' || account.inUsername === '')
    return { error: EMPTY_FIELDS_TEXT };
  const needed = passwordsNeeded(form);
  if ((needed.incoming && account.inPassword === '') || (needed.smtp && account.smtpPassword === ''))
    return { error: PASSWORD_AGAIN_TEXT };
  return { account };
}

/** @typedef {{ kind: string, count?: number, text?: string }} Status one of testing, fetching, connected, fetched (with a count) or error (with a text) */

/** @param {Status | null | undefined} s */
export function statusText(s) {
  if (!s) return '';
  if (s.kind === 'testing') return 'Testing…';
  if (s.kind === 'fetching') return 'Fetching…';
  if (s.kind === 'connected') return 'Connected';
  if (s.kind === 'fetched') return `${s.count} ${s.count === 1 ? 'message' : 'messages'} fetched`;
  return s.text ?? '';
}

const CERT_WORDS = ['handshake', 'certificate', 'unknownissuer', 'notvalidforname'];

/** Whether a status is a failure that the server's own certificate may explain. */
export function looksLikeCertificate(s) {
  if (s?.kind !== 'error') return false;
  const lower = String(s.text ?? '').toLowerCase();
  return CERT_WORDS.some((w) => lower.includes(w));
}

/** SHA-256 of the DER bytes as upper-case hexadecimal pairs joined with ":". */
export async function certificateFingerprint(der, subtle = globalThis.crypto.subtle) {
  const digest = new Uint8Array(await subtle.digest('SHA-256', Uint8Array.from(der)));
  return [...digest].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join(':');
}

/** The native confirmation's text for removing an account. */
export function removeText(label) {
  return `Remove "${label}" from this device?\n\nThe account itself is untouched. You can add it again.`;
}
