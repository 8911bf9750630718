// The service requests of the mail settings pages, each failing with its family's error: the
// settings requests with SettingsApiError (status), the mailbox and alias requests with
// MailboxApiError (the answer's text as message, its JSON `error` as code), the domain requests
// with DomainsApiError ("Domains API error ({status}: {code})").

import { SESSION_NOT_READY } from '../app/texts.js';
import {
  apiFetch,
  csrfHeader,
  DomainsApiError,
  errorText,
  JSON_HEADERS,
  MailboxApiError,
  SettingsApiError,
} from '../app/api.js';

export { SESSION_NOT_READY };

/** The token of a scope from the cached bundle, or null. */
export const scopeToken = (scope) => csrfHeader(scope)?.['X-CSRF-Token'] ?? null;

function init(method, token, body) {
  const headers = { ...(token ? { 'X-CSRF-Token': token } : {}), ...(body === undefined ? {} : JSON_HEADERS) };
  return { method, headers, body: body === undefined ? undefined : JSON.stringify(body) };
}

async function answerJson(r) {
  const text = await r.text();
  try {
    return text === '' ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

/**
 * One request; `fail(status, text, json)` builds the family's error.
 * @param {any} fetcher
 * @param {string} method
 * @param {string} path
 * @param {{ token?: string | null, body?: unknown, fail: (status: number, text: string, json: any) => Error }} options
 */
async function call(fetcher, method, path, options) {
  const { token = null, body = undefined, fail } = options;
  let r;
  try {
    r = await fetcher(path, init(method, token, body));
  } catch {
    throw fail(0, '', null);
  }
  if (!r.ok) {
    const text = await r.text().catch(() => '');
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
    throw fail(r.status, text, json);
  }
  return answerJson(r);
}

const settingsFail = (status) => new SettingsApiError(status);
const mailboxFail = (status, text, json) =>
  Object.assign(new MailboxApiError(status, status === 0 ? 'network error' : text), { code: json?.error ?? null, body: json });
const domainsFail = (status, _text, json) =>
  new DomainsApiError(status, '', {
    code: status === 0 ? 'network_error' : typeof json?.error === 'string' ? json.error : `http_${status}`,
    removableFrom: json?.removableFrom ?? null,
  });

/** @param {{ fetch?: typeof apiFetch }} [deps] */
export function createSettingsApi({ fetch = apiFetch } = {}) {
  /** @typedef {{ token?: string | null, body?: unknown }} Options */
  const settings = (method, path, /** @type {Options} */ o = {}) => call(fetch, method, path, { ...o, fail: settingsFail });
  const mailbox = (method, path, /** @type {Options} */ o = {}) => call(fetch, method, path, { ...o, fail: mailboxFail });
  const domains = (method, path, /** @type {Options} */ o = {}) => call(fetch, method, path, { ...o, fail: domainsFail });
  const id = (x) => encodeURIComponent(String(x));

  return {
    /** GET /api/auth/me as { status, me } (me null outside 200-299); rejects when no answer came. */
    async me() {
      const r = await fetch('/api/auth/me');
      return { status: r.status, me: r.ok ? await r.json() : null };
    },
    saveInboundForm: (form, token) => settings('PUT', '/api/settings/inbound-form', { token, body: form }),
    saveOverrides: (overrides, token) => settings('PUT', '/api/settings/overrides', { token, body: overrides }),

    listMailboxes: () => mailbox('GET', '/api/mailboxes'),
    addMailbox: (domainId, localPart, token) =>
      mailbox('POST', '/api/mailboxes', { token, body: { domainId, localPart } }),
    removeMailbox: (mailboxId, token) => mailbox('DELETE', `/api/mailboxes/${id(mailboxId)}`, { token }),
    saveMailboxSettings: (mailboxId, body, token) =>
      mailbox('PUT', `/api/mailboxes/${id(mailboxId)}/settings`, { token, body }),
    listAliases: () => mailbox('GET', '/api/aliases'),
    addAlias: (domainId, localPart, targetId, token) =>
      mailbox('POST', '/api/aliases', { token, body: { domainId, localPart, targetId } }),
    removeAlias: (aliasId, token) => mailbox('DELETE', `/api/aliases/${id(aliasId)}`, { token }),

    listDomains: () => domains('GET', '/api/domains'),
    addDomain: (name, token) => domains('POST', '/api/domains', { token, body: { name } }),
    checkDomain: (domainId, token) => domains('POST', `/api/domains/${id(domainId)}/check-now`, { token }),
    removeDomain: (domainId, token) => domains('DELETE', `/api/domains/${id(domainId)}`, { token }),
  };
}

export const settingsApi = createSettingsApi();

/**
 * The signed-in account's record for a page: { me }, or { error } with the page's text for an
 * answer outside 200-299 (`failure(status)`) or the error text of a failed request.
 */
export async function loadMe(api, failure) {
  try {
    const { status, me } = await api.me();
    return me ? { me } : { error: failure(status) };
  } catch (e) {
    return { error: errorText(e) };
  }
}

/**
 * A settings save with the `settingsMutate` token; answers the status line: `saved`, the
 * page's text for a refusal (`refused(status)`), or the general failure.
 */
export async function saveSettings(action, { saved, refused }) {
  const token = scopeToken('settingsMutate');
  if (!token) return SESSION_NOT_READY;
  try {
    await action(token);
    return saved;
  } catch (e) {
    return e instanceof SettingsApiError ? refused(e.status) : 'Could not save. Please try again.';
  }
}

/** The mailbox and alias pages' text for a refusal code. */
export function mailboxSettingsError(code) {
  return (
    {
      forbidden_name: 'That name isn’t allowed.',
      address_taken: 'That address is already taken.',
      limit_reached: 'You’ve reached the mailbox limit for that domain.',
      invalid_local_part: 'That isn’t a valid local part.',
      domain_not_ready: 'That domain isn’t verified yet.',
      invalid_settings: 'Out-of-office needs both a subject and a body.',
    }[code] ?? 'Something went wrong. Please try again.'
  );
}

/** The Mail behavior page's choice of a tri-state override. */
export const choiceOf = (v) => (v === true ? 'on' : v === false ? 'off' : 'default');
export const valueOfChoice = (c) => (c === 'on' ? true : c === 'off' ? false : null);

/** "(default on)", "(default off)" or "(default {value})"; "none" when the default is absent. */
export function defaultLabel(v) {
  if (v === true) return '(default on)';
  if (v === false) return '(default off)';
  return `(default ${v == null ? 'none' : v})`;
}

/** The overrides the Mail behavior page sends. */
export function overridesBody(form, imageProxy) {
  const num = (t) => (String(t ?? '').trim() === '' ? null : Number(t));
  return {
    itemsPerPage: num(form.itemsPerPage),
    sessionTimeoutMinutes: num(form.sessionTimeoutMinutes),
    emailNotifications: valueOfChoice(form.emailNotifications),
    allowImagesInMail: valueOfChoice(form.allowImagesInMail),
    autoSaveContacts: valueOfChoice(form.autoSaveContacts),
    composeRichDefault: valueOfChoice(form.composeRichDefault),
    mailViewHtml: valueOfChoice(form.mailViewHtml),
    proxyRemoteImages: imageProxy ? form.proxyRemoteImages === 'on' : null,
  };
}
