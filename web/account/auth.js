// The service's sign-in requests (one-time code, anti-forgery bundle, verify) and the texts the
// sign-in screens show for failures.
//
//   await requestCode('ann');                 // throws an Error with the text to show
//   const answer = await verifyCode('ann', '123456');
//
// The requests do not raise the session-expired notice: a 401 here is a wrong code.

import { apiFetch, JSON_HEADERS, errorText } from '../app/api.js';

export const RATE_LIMIT_TEXT = 'Too many attempts. Wait a few minutes, then try once. Retrying sooner extends the wait.';
export const OFFLINE_SIGN_IN_TEXT =
  'Could not reach Quillmere. You appear to be offline. Offline sign-in works on a device where it was allowed (Settings → Security → Offline sign-in, while online).';
export const WRONG_CODE_TEXT = 'That code is incorrect or has expired.';
export const WRONG_PASSPHRASE = 'wrong passphrase';

/** The service refused the sign-in with its own message. */
export class ClientRefusedError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'ClientRefusedError';
    this.code = code;
  }
}

const quiet = { notify401: false };

async function jsonBody(response) {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

/**
 * POST /api/auth/request-code. A failed command (the service cannot be reached) throws the
 * offline text; the answer's failures throw their own texts.
 */
export async function requestCode(username) {
  let r;
  try {
    r = await apiFetch(
      '/api/auth/request-code',
      { method: 'POST', headers: { ...JSON_HEADERS }, body: JSON.stringify({ username }) },
      quiet,
    );
  } catch (e) {
    if (e instanceof Error) throw e;
    throw new Error(OFFLINE_SIGN_IN_TEXT);
  }
  if (r.status === 429) throw new Error(RATE_LIMIT_TEXT);
  if (!r.ok) throw new Error(`Could not send a code right now (HTTP ${r.status}).`);
}

/** GET /api/auth/csrf-token: the bundle, or an Error with the text to show. */
export async function fetchSignInBundle() {
  const r = await apiFetch('/api/auth/csrf-token', {}, quiet);
  if (!r.ok) throw new Error(`Sign-in is unavailable right now (HTTP ${r.status}).`);
  return (await jsonBody(r)) ?? {};
}

/** Fetches the bundle and POSTs /api/auth/verify; answers the verify answer. */
export async function verifyCode(username, code) {
  const bundle = await fetchSignInBundle();
  const token = typeof bundle.authenticate === 'string' ? bundle.authenticate : '';
  const r = await apiFetch(
    '/api/auth/verify',
    {
      method: 'POST',
      headers: { ...JSON_HEADERS, 'X-CSRF-Token': token },
      body: JSON.stringify({ username, code }),
    },
    quiet,
  );
  if (r.status === 401) throw new Error(WRONG_CODE_TEXT);
  if (r.status === 429) throw new Error(RATE_LIMIT_TEXT);
  if (r.status === 403) {
    const body = await jsonBody(r);
    if (typeof body?.error === 'string' && typeof body?.message === 'string' && body.message !== '') {
      throw new ClientRefusedError(body.error, body.message);
    }
  }
  if (!r.ok) throw new Error(`Sign-in failed (HTTP ${r.status}).`);
  const answer = await jsonBody(r);
  return answer && typeof answer === 'object' ? answer : {};
}

/** The text the sign-in screen shows for a failure. */
export function signInFailureText(failure) {
  const text = errorText(failure);
  if (text === WRONG_PASSPHRASE) return 'That passphrase is incorrect. Please try again.';
  if (text.trim() === '') return 'Something went wrong. Please try again.';
  return text;
}
