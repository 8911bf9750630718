// A stand-in for the back end and the service behind it, for the account screens: the back
// end's account commands over a small model of this device (cached keys, trust markers, the
// open store, the unlocked key) and the service's auth, profile, device and account endpoints
// answered through the `http_request` command, as the real back end carries them.

import { asListing } from './listing.js';

export const ARMORED_KEY = '-----BEGIN PGP PRIVATE KEY BLOCK-----\nann\n-----END PGP PRIVATE KEY BLOCK-----';
export const PUBLIC_KEY = '-----BEGIN PGP PUBLIC KEY BLOCK-----\nann\n-----END PGP PUBLIC KEY BLOCK-----';
export const PASSPHRASE = 'correct horse battery';

// A passphrase argument as the back end reads it: the text, or the list of its UTF-8 bytes.
const secretText = (v) => (Array.isArray(v) ? new TextDecoder().decode(new Uint8Array(v)) : v);

export function createAccountDouble() {
  const device = {
    cachedKeys: new Map(),
    trusted: new Set(),
    kv: new Map(),
    storeOpenFor: null,
    unlocked: false,
    keyMatches: true,
    files: new Map(),
    /** What the save dialog answers: undefined for the default path in the home folder, null for cancel. */
    saveAnswer: undefined,
  };
  const service = {
    online: true,
    user: { username: 'ann', keyStored: true, key: ARMORED_KEY, publicKey: PUBLIC_KEY },
    code: '123456',
    sessionValid: true,
    /** Status to answer for a path, overriding the model (e.g. { '/api/auth/verify': 500 }). */
    statusFor: {},
    bodyFor: {},
    devices: [],
    requests: [],
  };

  const json = (status, value) => ({
    status,
    headers: [['content-type', 'application/json']],
    body: JSON.stringify(value),
  });

  function me() {
    const u = service.user;
    return {
      username: u.username,
      accountType: 'personal',
      primaryEmail: `${u.username}@example.test`,
      publicKeyArmored: u.publicKey,
      encryptedPrivateKeyArmored: u.keyStored ? u.key : null,
      permissions: { drive: true },
    };
  }

  function answer(req) {
    const url = new URL(req.url);
    const path = url.pathname;
    const body = req.body ? JSON.parse(req.body) : null;
    const header = (name) => req.headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1] ?? null;
    service.requests.push({ method: req.method, path, body, csrf: header('X-CSRF-Token') });
    if (!service.online) throw 'Could not reach Quillmere. Check your connection and try again.';
    if (service.statusFor[path] != null) return json(service.statusFor[path], service.bodyFor[path] ?? {});
    const route = `${req.method} ${path}`;
    switch (route) {
      case 'POST /api/auth/request-code':
        return json(200, {});
      case 'GET /api/auth/csrf-token':
        return json(200, { authenticate: 'tok-auth', devicesMutate: 'tok-dev', accountMutate: 'tok-acct' });
      case 'POST /api/auth/verify':
        if (header('X-CSRF-Token') !== 'tok-auth' || body.code !== service.code) return json(401, { error: 'bad_code' });
        service.sessionValid = true;
        return json(200, {
          keyStored: service.user.keyStored,
          encryptedPrivateKeyArmored: service.user.keyStored ? service.user.key : null,
        });
      case 'GET /api/auth/me':
        return service.sessionValid ? json(200, me()) : json(401, { error: 'unauthorized' });
      case 'GET /api/devices':
        return json(200, { devices: service.devices });
      case 'POST /api/devices':
        if (!service.devices.some((d) => d.deviceId === body.deviceId)) {
          service.devices.push({ id: `d${service.devices.length + 1}`, deviceId: body.deviceId, name: body.name, revokedAt: null });
        }
        return json(200, {});
      case 'POST /api/account/key-storage':
        if (header('X-CSRF-Token') !== 'tok-acct') return json(403, { error: 'csrf_failed' });
        service.user.keyStored = body.store === true;
        if (body.store) service.user.key = body.encryptedPrivateKeyArmored;
        return json(200, { keyStored: service.user.keyStored });
      case 'POST /api/account/passphrase/start':
        return json(200, {});
      case 'POST /api/account/passphrase/finish':
        if (body.otpCode !== service.code) return json(400, { error: 'invalid_or_expired_code' });
        service.user.key = body.encryptedPrivateKeyArmored;
        return json(200, {});
      default:
        return json(404, { error: 'not_found' });
    }
  }

  const needKey = () => {
    if (!device.unlocked) throw 'locked';
  };
  const needStore = () => {
    if (!device.storeOpenFor) throw 'store not open';
  };

  const commands = {
    net_set_base: () => null,
    fetch_update_manifest: () => JSON.stringify({ latest: 2026111013, minSupported: 0 }),
    package_format: () => 'deb',
    app_log: () => null,
    http_request: ({ req }) => answer(req),
    cached_key_present: ({ username }) => device.cachedKeys.has(username),
    is_trusted: ({ username }) => device.trusted.has(username),
    set_trusted: ({ username, trusted }) => {
      if (trusted) device.trusted.add(username);
      else device.trusted.delete(username);
      return null;
    },
    cache_key: ({ username, blob }) => {
      device.cachedKeys.set(username, blob);
      return null;
    },
    cached_key_blob: ({ username }) => device.cachedKeys.get(username) ?? null,
    crypto_unlock: ({ blob, passphrase }) => {
      if (blob !== ARMORED_KEY || secretText(passphrase) !== PASSPHRASE) throw 'wrong passphrase';
      device.unlocked = true;
      return 'fpr-ann';
    },
    crypto_unlock_cached: ({ username, passphrase }) => {
      if (!device.cachedKeys.has(username)) throw 'no cached key for this user';
      if (secretText(passphrase) !== PASSPHRASE) throw 'wrong passphrase';
      device.unlocked = true;
      return 'fpr-ann';
    },
    crypto_is_unlocked: () => device.unlocked,
    crypto_lock: () => {
      device.unlocked = false;
      return null;
    },
    crypto_matches_account: () => {
      needKey();
      return device.keyMatches;
    },
    store_open: ({ username }) => {
      needKey();
      device.storeOpenFor = username;
      return null;
    },
    persist_session: () => {
      needStore();
      return null;
    },
    share_refresh: () => [],
    store_kv_get: ({ key }) => {
      needStore();
      return device.kv.get(key) ?? null;
    },
    store_kv_set: ({ key, value }) => {
      needStore();
      device.kv.set(key, value);
      return null;
    },
    store_check_integrity: () => {
      needStore();
      return { ok: true };
    },
    store_list_accounts: () => {
      needStore();
      return [{ id: 'acc1', folders: [{ id: 'inbox', glyph: 'inbox', unread: 2 }] }];
    },
    store_list_folder: () => {
      needStore();
      return asListing([{ id: 'm1' }, { id: 'm2' }]);
    },
    set_aside_account: () => {
      device.storeOpenFor = null;
      device.unlocked = false;
      return null;
    },
    sign_out: () => {
      device.storeOpenFor = null;
      device.unlocked = false;
      return null;
    },
    wipe_account: ({ username }) => {
      device.storeOpenFor = null;
      device.unlocked = false;
      device.cachedKeys.delete(username);
      device.trusted.delete(username);
      device.kv.clear();
      return null;
    },
    crypto_parse_public_key: ({ armored }) => ({ fingerprint: armored.includes('ann') ? 'fpr-ann' : 'fpr-other' }),
    crypto_rewrap_key: ({ blob, oldPassphrase, newPassphrase }) => {
      if (secretText(oldPassphrase) !== PASSPHRASE) throw 'wrong passphrase';
      return `${blob}|rewrapped:${secretText(newPassphrase).length}`;
    },
    write_text_file: ({ path, contents }) => {
      device.files.set(path, contents);
      return null;
    },
    'plugin:dialog|save': ({ defaultPath }) =>
      device.saveAnswer !== undefined ? device.saveAnswer : `/home/ann/${defaultPath}`,
    device_name: () => 'test-host',
    drive_status: () => ({ attached: false }),
    drive_take_notice: () => null,
    drive_resume: () => null,
  };

  return { device, service, commands };
}
