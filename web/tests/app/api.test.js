import { describe, it, expect, beforeEach } from 'vitest';
import {
  apiFetch,
  setApiFetch,
  setBaseOrigin,
  baseOrigin,
  installSessionExpiredHandler,
  installDeviceRevokedHandler,
  loadCsrfBundle,
  currentCsrfBundle,
  ensureCsrfBundle,
  csrfHeader,
  idempotencyHeader,
  errorText,
  lookupPublicKey,
  resetApiState,
  MailboxApiError,
  FilesApiError,
  SharesApiError,
  DomainsApiError,
  BlocklistApiError,
  AccountApiError,
  FileVersionConflictError,
  commandFailureMessage,
} from '../../app/api.js';

// A scripted service behind a fetch function: answers by path, records every request.
function service(routes) {
  const requests = [];
  const fetch = async (url, init) => {
    requests.push({ url, init });
    const path = new URL(url).pathname;
    const route = routes[path];
    if (route === undefined) return new Response('{}', { status: 404 });
    if (typeof route === 'string') throw route;
    const [status, body] = typeof route === 'function' ? route() : route;
    return new Response(status === 204 ? null : body, { status });
  };
  return { fetch, requests };
}

beforeEach(() => {
  resetApiState();
  setBaseOrigin('https://app.example.test/');
});

describe('request function', () => {
  it('puts paths under the base origin (trailing "/" removed) and includes credentials', async () => {
    const svc = service({ '/api/auth/me': [200, '{}'] });
    setApiFetch(svc.fetch);
    expect(baseOrigin()).toBe('https://app.example.test');
    const r = await apiFetch('/api/auth/me', { method: 'GET' });
    expect(r.status).toBe(200);
    expect(svc.requests[0].url).toBe('https://app.example.test/api/auth/me');
    expect(svc.requests[0].init.credentials).toBe('include');
  });

  it.each([
    ['a revoked device', '{"error":"device_revoked"}', true, ['revoked']],
    ['any other JSON body', '{"error":"unauthorized"}', true, ['expired']],
    ['a body that is not JSON', 'nope', true, ['expired']],
    ['a wrong one-time code (notify401 false)', '{"error":"device_revoked"}', false, []],
  ])('a 401 with %s calls the right handler only', async (_, body, notify401, calls) => {
    const seen = [];
    installSessionExpiredHandler(() => seen.push('expired'));
    installDeviceRevokedHandler(() => seen.push('revoked'));
    setApiFetch(service({ '/api/x': [401, body] }).fetch);
    const r = await apiFetch('/api/x', {}, { notify401 });
    expect(r.status).toBe(401);
    expect(seen).toEqual(calls);
    // The caller can still read the body.
    expect(await r.text()).toBe(body);
  });

  it('without a revoked-device handler a revoked 401 counts as an ended session', async () => {
    const seen = [];
    installSessionExpiredHandler(() => seen.push('expired'));
    setApiFetch(service({ '/api/x': [401, '{"error":"device_revoked"}'] }).fetch);
    await apiFetch('/api/x');
    expect(seen).toEqual(['expired']);
  });

  it('a failed command rejects and calls no handler', async () => {
    const seen = [];
    installSessionExpiredHandler(() => seen.push('expired'));
    setApiFetch(service({ '/api/x': 'Could not reach Quillmere. Check your connection and try again.' }).fetch);
    await expect(apiFetch('/api/x')).rejects.toBe('Could not reach Quillmere. Check your connection and try again.');
    expect(seen).toEqual([]);
  });
});

describe('anti-forgery bundle', () => {
  it('loads once, keeps the bundle when a later load fails, and gives scoped headers', async () => {
    let answer = [200, '{"filesMutate":"f-1","mailboxMutate":"m-1"}'];
    const svc = service({ '/api/auth/csrf-token': () => answer });
    setApiFetch(svc.fetch);
    expect(currentCsrfBundle()).toBeNull();
    await ensureCsrfBundle();
    await ensureCsrfBundle();
    expect(svc.requests).toHaveLength(1);
    expect(csrfHeader('filesMutate')).toEqual({ 'X-CSRF-Token': 'f-1' });
    expect(csrfHeader('sharesMutate')).toBeNull();

    answer = [500, 'oops'];
    await loadCsrfBundle();
    expect(currentCsrfBundle()).toEqual({ filesMutate: 'f-1', mailboxMutate: 'm-1' });
    setApiFetch(service({ '/api/auth/csrf-token': 'offline' }).fetch);
    await loadCsrfBundle();
    expect(currentCsrfBundle()).toEqual({ filesMutate: 'f-1', mailboxMutate: 'm-1' });
  });

  it('sends the idempotency key only for a non-empty operation id', () => {
    expect(idempotencyHeader('ab12')).toEqual({ 'Idempotency-Key': 'ab12' });
    expect(idempotencyHeader('')).toEqual({});
    expect(idempotencyHeader(null)).toEqual({});
  });
});

describe('error to text', () => {
  it.each([
    ['  {"error":"read_only"}', 'That folder is view only.'],
    ['{"error":"over_quota"}', 'Your Quillmere storage is full.'],
    ['{"error":"teapot"}', 'Quillmere couldn’t do that (teapot). Please try again.'],
    ['{"error":""}', '{"error":""}'],
    ['{not json', '{not json'],
    ['{"error":42}', '{"error":42}'],
    ['{"error":"toString"}', 'Quillmere couldn’t do that (toString). Please try again.'],
    ['Could not reach Quillmere. Check your connection and try again.', 'Could not reach Quillmere. Check your connection and try again.'],
  ])('%j becomes %j', (input, text) => {
    expect(errorText(input)).toBe(text);
  });

  it('reads an error object by its message', () => {
    expect(errorText(new Error('{"error":"csrf_failed"}'))).toBe('Your session needs refreshing. Please try again.');
    expect(errorText(new MailboxApiError(500))).toBe('Mailbox API error (500)');
  });
});

describe('API error records', () => {
  it.each([
    [new MailboxApiError(503), 'Mailbox API error (503)', { status: 503 }],
    [new FilesApiError(413, undefined, { code: 'file_too_large' }), 'Files API error (413)', { code: 'file_too_large' }],
    [new FilesApiError(500), 'Files API error (500)', { code: null }],
    [new SharesApiError(403, undefined, { code: 'forbidden' }), 'Shares API error (403: forbidden)', {}],
    [new SharesApiError(0, undefined, { code: 'network_error' }), 'Shares API error (0: network_error)', {}],
    [new DomainsApiError(409, undefined, { code: 'locked', removableFrom: '2026-12-20' }), 'Domains API error (409: locked)', { removableFrom: '2026-12-20' }],
    [new BlocklistApiError(0), 'Blocklist API error (0)', {}],
    [new AccountApiError(400), 'Account API error 400: unknown_error', { code: 'unknown_error' }],
    [new FileVersionConflictError(7), 'This file was changed somewhere else.', { currentVersion: 7 }],
    [new MailboxApiError(0, 'network error'), 'network error', { status: 0 }],
  ])('%s', (error, message, fields) => {
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toBe(message);
    expect(error).toMatchObject(fields);
  });

  it('wrapping a rejected command finds no error object and says "network error"', () => {
    expect(commandFailureMessage('store not open')).toBe('network error');
    expect(commandFailureMessage(new Error('boom'))).toBe('boom');
  });
});

describe('public-key look-up', () => {
  it('caches a key by the name as written and does not cache failures', async () => {
    let alice = [500, ''];
    const svc = service({
      '/api/keys/alice%20b/public': () => alice,
      '/api/keys/bob/public': [200, '{"publicKeyArmored":""}'],
    });
    setApiFetch(svc.fetch);

    const first = await lookupPublicKey('alice b').catch((e) => e);
    expect(first.name).toBe('PublicKeyLookupError');
    expect(first.status).toBe(500);
    expect(first.message).toBe('public key lookup failed (500) for alice b');

    alice = [200, '{"publicKeyArmored":"-----BEGIN PGP PUBLIC KEY BLOCK-----"}'];
    await expect(lookupPublicKey('alice b')).resolves.toBe('-----BEGIN PGP PUBLIC KEY BLOCK-----');
    await expect(lookupPublicKey('alice b')).resolves.toBe('-----BEGIN PGP PUBLIC KEY BLOCK-----');
    expect(svc.requests.filter((r) => r.url.includes('alice'))).toHaveLength(2);

    const bob = await lookupPublicKey('bob').catch((e) => e);
    expect(bob.status).toBe(404);
    expect(bob.message).toBe('no public key for bob');
  });
});
