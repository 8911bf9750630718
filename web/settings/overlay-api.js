// The service requests of the account, security and device blocks. The account requests (paths
// under "/api/account") fail with AccountApiError (status and the answer's `error` code), the
// settings requests with SettingsApiError, the device requests with a plain Error whose text the
// block shows.

import { SESSION_NOT_READY } from '../app/texts.js';
import {
  apiFetch,
  ensureCsrfBundle,
  currentCsrfBundle,
  csrfHeader,
  JSON_HEADERS,
  AccountApiError,
  SettingsApiError,
} from '../app/api.js';

export { SESSION_NOT_READY };

/** The token header of a scope, loading the bundle first when there is none; null without one. */
export async function tokenFor(scope) {
  try {
    await ensureCsrfBundle();
  } catch {
    // No bundle.
  }
  return csrfHeader(scope);
}

function init(method, token, body) {
  const headers = { ...(token ?? {}) };
  const out = { method, headers };
  if (body !== undefined) {
    Object.assign(headers, JSON_HEADERS);
    out.body = JSON.stringify(body);
  }
  return out;
}

async function jsonOf(r) {
  try {
    const text = await r.text();
    return text === '' ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

/**
 * An account request. A failed command rejects with its own text; a non-2xx answer with
 * AccountApiError. `token` is sent as given (null: none).
 * @param {string} method
 * @param {string} path
 * @param {{ body?: unknown, token?: Record<string, string> | null, notify401?: boolean }} [options]
 */
export async function accountCall(method, path, { body, token = null, notify401 = true } = {}) {
  const r = await apiFetch(path, init(method, token, body), { notify401 });
  const json = await jsonOf(r);
  if (!r.ok) throw new AccountApiError(r.status, typeof json?.error === 'string' ? json.error : null);
  return json;
}

/** A settings request under "/api/settings/" with the `settingsMutate` token. */
export async function settingsCall(method, path, body) {
  await ensureCsrfBundle().catch(() => null);
  if (currentCsrfBundle() == null) throw new Error('Could not verify the request. Reconnect and try again.');
  let r;
  try {
    r = await apiFetch(path, init(method, csrfHeader('settingsMutate'), body));
  } catch (e) {
    throw new SettingsApiError(0, e instanceof Error && e.message ? e.message : typeof e === 'string' && e ? e : 'network error');
  }
  if (!r.ok) throw new SettingsApiError(r.status, `Settings API error (${r.status})`);
  return jsonOf(r);
}

/** GET "/api/auth/me": the account record; a non-2xx answer fails with its text. */
export async function loadAccountRecord() {
  const r = await apiFetch('/api/auth/me');
  if (!r.ok) throw new Error(`Could not load your account (HTTP ${r.status}).`);
  return (await jsonOf(r)) ?? {};
}

/** GET "/api/account": the account details. */
export const loadAccountDetails = () => accountCall('GET', '/api/account');
