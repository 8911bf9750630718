// The account key blocks of the Security settings against the account double.
import { describe, it, expect, beforeEach } from 'vitest';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { resetApiState } from '../../app/api.js';
import { startUp } from '../../app/startup.js';
import { setProfile } from '../../app/profile.svelte.js';
import { resetSession } from '../../account/state.svelte.js';
import { KeyBlockState, PassphraseBlockState, keyFileName } from '../../account/keys.svelte.js';
import { createBus, createHostWindow } from '../support/fake-host.js';
import { createAccountDouble, ARMORED_KEY, PUBLIC_KEY, PASSPHRASE } from '../support/account-double.js';

let main, model;

beforeEach(() => {
  resetEvents();
  resetApiState();
  resetSession();
  model = createAccountDouble();
  model.device.storeOpenFor = 'ann';
  model.device.unlocked = true;
  main = createHostWindow('main', createBus(), model.commands);
  setTransport(hostTransport(main.host));
  startUp({ origin: 'https://app.example.test' });
  setProfile({ username: 'ann', accountType: 'personal' });
});

describe('key files', () => {
  it.each([
    ['ann', 'quillmere-ann-public.asc'],
    ['ann.lee+work', 'quillmere-ann.leework-public.asc'],
    ['Ann_B-2', 'quillmere-Ann_B-2-public.asc'],
    ['+++', 'quillmere-quillmere-public.asc'],
    ['', 'quillmere-quillmere-public.asc'],
  ])('%j gives %s', (name, file) => {
    expect(keyFileName(name, 'public')).toBe(file);
  });

  it('downloads the public key and the server copy; without one the cached copy, else the text', async () => {
    const key = new KeyBlockState();
    await key.load();
    expect(key).toMatchObject({ loaded: true, stored: true, publicKey: PUBLIC_KEY });
    await key.downloadPublic();
    await key.downloadPrivate();
    expect([...model.device.files]).toEqual([
      ['/home/ann/quillmere-ann-public.asc', PUBLIC_KEY],
      ['/home/ann/quillmere-ann-private.asc', ARMORED_KEY],
    ]);
    key.serverCopy = null;
    model.device.cachedKeys.set('ann', 'CACHED');
    model.device.saveAnswer = '/tmp/mine.asc';
    await key.downloadPrivate();
    expect(model.device.files.get('/tmp/mine.asc')).toBe('CACHED');
    model.device.cachedKeys.clear();
    await key.downloadPrivate();
    expect(key.actionError).toBe('No copy of your private key is available on this device.');
    // Cancelling the dialog writes nothing.
    model.device.files.clear();
    model.device.saveAnswer = null;
    key.actionError = '';
    await key.downloadPublic();
    expect(model.device.files.size).toBe(0);
    expect(key.actionError).toBe('');
  });

  it('stops storing only once ticked, and stores the cached key only when it is the account key', async () => {
    const key = new KeyBlockState();
    await key.load();
    await key.stopStoring();
    expect(model.service.requests.filter((r) => r.path === '/api/account/key-storage')).toEqual([]);
    key.downloaded = true;
    await key.stopStoring();
    expect(key).toMatchObject({ stored: false, serverCopy: null, downloaded: false, status: 'Your key is no longer stored on the server.' });
    expect(model.service.requests.at(-1)).toMatchObject({ body: { store: false }, csrf: 'tok-acct' });

    await key.storeKey();
    expect(key.status).toBe('No local copy of your key exists on this device. Sign in again with your key file first.');
    model.device.cachedKeys.set('ann', '-----BEGIN PGP PRIVATE KEY BLOCK-----\nbob\n-----END PGP PRIVATE KEY BLOCK-----');
    const sent = model.service.requests.length;
    await key.storeKey();
    expect(key.status).toBe('This key does not match your account; it was not stored.');
    expect(model.service.requests.length).toBe(sent);
    model.device.cachedKeys.set('ann', ARMORED_KEY);
    await key.storeKey();
    expect(key).toMatchObject({ stored: true, serverCopy: ARMORED_KEY, status: 'Your key is now stored on the server.' });
    model.service.statusFor['/api/account/key-storage'] = 500;
    await key.storeKey();
    expect(key.status).toBe('Could not change key storage. Please try again.');
  });
});

describe('changing the passphrase', () => {
  async function atCode() {
    const p = new PassphraseBlockState();
    await p.start();
    expect(p.step).toBe('code');
    return p;
  }
  const fill = (p, { code = '123456', current = PASSPHRASE, next = 'twelve chars', repeat = next } = {}) =>
    Object.assign(p, { code, current, next, repeat });

  it('checks length and match before anything is sent, then re-protects, uploads and caches', async () => {
    const p = await atCode();
    const sent = model.service.requests.length;
    fill(p, { next: 'eleven char' });
    await p.change();
    expect(p.error).toBe('The new passphrase must be at least 12 characters.');
    fill(p, { next: 'twelve chars', repeat: 'twelve charz' });
    await p.change();
    expect(p.error).toBe('The new passphrases do not match.');
    expect(model.service.requests.length).toBe(sent);

    fill(p);
    await p.change();
    expect(p).toMatchObject({ step: 'done', error: '', code: '', current: '', next: '', repeat: '' });
    const finish = model.service.requests.find((r) => r.path === '/api/account/passphrase/finish');
    expect(finish.body).toEqual({ otpCode: '123456', encryptedPrivateKeyArmored: `${ARMORED_KEY}|rewrapped:12` });
    expect(model.device.cachedKeys.get('ann')).toBe(`${ARMORED_KEY}|rewrapped:12`);
  });

  it.each([
    ['a wrong code', (m) => (m.service.code = '999999'), 'That code is incorrect or has expired.'],
    ['a wrong current passphrase', () => {}, 'The current passphrase is incorrect.', { current: 'not it at all' }],
    ['a key the service does not keep', (m) => (m.service.user.keyStored = false),
      'Your private key is not stored on the server (advanced mode), so there is no server copy to change.'],
    ['the finish refused', (m) => (m.service.statusFor['/api/account/passphrase/finish'] = 409), 'Could not change the passphrase (unknown_error).'],
  ])('%s keeps the step and shows its text', async (_, setup, text, fields = {}) => {
    const p = await atCode();
    setup(model);
    fill(p, fields);
    await p.change();
    expect(p.step).toBe('code');
    expect(p.error).toBe(text);
    expect(model.device.cachedKeys.has('ann')).toBe(false);
  });

  it('start failures, and Cancel emptying the fields', async () => {
    model.service.statusFor['/api/account/passphrase/start'] = 429;
    model.service.bodyFor['/api/account/passphrase/start'] = { error: 'rate_limited' };
    const p = new PassphraseBlockState();
    await p.start();
    expect(p).toMatchObject({ step: 'idle', error: 'Could not send the code (rate_limited).' });
    model.service.online = false;
    await p.start();
    expect(p.error).toBe('Could not reach the server.');
    model.service.online = true;
    delete model.service.statusFor['/api/account/passphrase/start'];
    await p.start();
    fill(p);
    p.cancel();
    expect(p).toMatchObject({ step: 'idle', code: '', current: '', next: '', repeat: '' });
  });
});
