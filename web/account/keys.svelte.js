// The account key in the Security settings: downloading the key pair, choosing whether the
// service keeps the private key, and changing the passphrase that protects it.
//
//   const key = new KeyBlockState();        await key.load();
//   const pass = new PassphraseBlockState(); await pass.start(); … await pass.change();
//
// Nothing here changes the key pair. The passphrase fields are emptied when the change is done
// and when it is cancelled; they are never logged or stored.

import { SESSION_NOT_READY } from '../app/texts.js';
import * as cmd from '../app/commands.js';
import { saveDialog } from '../app/bridge.js';
import { apiFetch, csrfHeader, ensureCsrfBundle, JSON_HEADERS, AccountApiError, errorText } from '../app/api.js';
import { currentProfile } from '../app/profile.svelte.js';
import { signedInName } from './state.svelte.js';
import { WRONG_CODE_TEXT, WRONG_PASSPHRASE } from './auth.js';
import { runAction } from '../app/action.js';
const STORAGE_FAILED = 'Could not change key storage. Please try again.';
export const MIN_PASSPHRASE_LENGTH = 12;

/** The user name as it appears in key file names: a-z, A-Z, 0-9, ".", "_" and "-" only. */
export function keyFileName(username, kind) {
  const name = String(username ?? '').replace(/[^A-Za-z0-9._-]/g, '') || 'quillmere';
  return `quillmere-${name}-${kind}.asc`;
}

async function accountToken() {
  try {
    await ensureCsrfBundle();
  } catch {
    // No bundle: no token.
  }
  return csrfHeader('accountMutate');
}

/** An account request; a non-2xx answer becomes an AccountApiError. */
async function accountRequest(path, body, { notify401 = true } = {}) {
  const token = await accountToken();
  const init = { method: 'POST', headers: { ...(token ?? {}) } };
  if (body !== undefined) {
    init.headers = { ...JSON_HEADERS, ...init.headers };
    init.body = JSON.stringify(body);
  }
  const r = await apiFetch(path, init, { notify401 });
  if (!r.ok) {
    let code = null;
    try {
      const e = (await r.json())?.error;
      if (typeof e === 'string') code = e;
    } catch {
      // No JSON body.
    }
    throw new AccountApiError(r.status, code);
  }
  try {
    return await r.json();
  } catch {
    return null;
  }
}

/** GET /api/auth/me: the account's key record, or an Error with the text to show. */
async function keyRecord() {
  const r = await apiFetch('/api/auth/me');
  if (!r.ok) throw new Error(`Could not load your account (HTTP ${r.status}).`);
  const me = await r.json();
  return {
    publicKey: typeof me?.publicKeyArmored === 'string' ? me.publicKeyArmored : '',
    serverCopy: typeof me?.encryptedPrivateKeyArmored === 'string' ? me.encryptedPrivateKeyArmored : null,
  };
}

async function saveKeyFile(defaultPath, contents) {
  const path = await saveDialog({ title: 'Save key', defaultPath, filters: [{ name: 'Armored key', extensions: ['asc'] }] });
  if (typeof path !== 'string' || path === '') return false;
  await cmd.write_text_file({ path, contents });
  return true;
}

const username = () => signedInName() || (currentProfile()?.username ?? '');

export class KeyBlockState {
  publicKey = $state('');
  serverCopy = $state(null);
  stored = $state(false);
  loaded = $state(false);
  loadError = $state('');
  actionError = $state('');
  status = $state('');
  busy = $state(false);
  downloaded = $state(false);

  async load() {
    this.loadError = '';
    try {
      const rec = await keyRecord();
      this.publicKey = rec.publicKey;
      this.serverCopy = rec.serverCopy;
      this.stored = rec.serverCopy !== null;
      this.loaded = true;
    } catch (e) {
      this.loadError = errorText(e);
    }
  }

  async downloadPublic() {
    this.actionError = '';
    try {
      await saveKeyFile(keyFileName(username(), 'public'), this.publicKey);
    } catch (e) {
      this.actionError = errorText(e);
    }
  }

  async downloadPrivate() {
    this.actionError = '';
    let key = this.serverCopy;
    if (key == null) {
      try {
        key = await cmd.cached_key_blob({ username: username() });
      } catch (e) {
        this.actionError = errorText(e);
        return;
      }
    }
    if (typeof key !== 'string' || key === '') {
      this.actionError = 'No copy of your private key is available on this device.';
      return;
    }
    try {
      await saveKeyFile(keyFileName(username(), 'private'), key);
    } catch (e) {
      this.actionError = errorText(e);
    }
  }

  async stopStoring() {
    if (!this.downloaded || this.busy) return;
    if (!(await accountToken())) return;
    this.status = '';
    await runAction((on) => (this.busy = on), async () => {
      const answer = await accountRequest('/api/account/key-storage', { store: false });
      this.stored = answer?.keyStored === true;
      this.serverCopy = null;
      this.downloaded = false;
      this.status = 'Your key is no longer stored on the server.';
    }, () => {
      this.status = STORAGE_FAILED;
    });
  }

  async storeKey() {
    if (this.busy) return;
    if (!(await accountToken())) return;
    this.status = '';
    await runAction((on) => (this.busy = on), async () => {
      const blob = await cmd.cached_key_blob({ username: username() });
      if (typeof blob !== 'string' || blob === '') {
        this.status = 'No local copy of your key exists on this device. Sign in again with your key file first.';
        return;
      }
      const [account, cached] = await Promise.all([
        cmd.crypto_parse_public_key({ armored: this.publicKey }),
        cmd.crypto_parse_public_key({ armored: blob }),
      ]);
      if (account?.fingerprint !== cached?.fingerprint) {
        this.status = 'This key does not match your account; it was not stored.';
        return;
      }
      const answer = await accountRequest('/api/account/key-storage', { store: true, encryptedPrivateKeyArmored: blob });
      this.stored = answer?.keyStored === true;
      this.serverCopy = blob;
      this.status = 'Your key is now stored on the server.';
    }, () => {
      this.status = STORAGE_FAILED;
    });
  }
}

export class PassphraseBlockState {
  step = $state('idle');
  code = $state('');
  current = $state('');
  next = $state('');
  repeat = $state('');
  busy = $state(false);
  error = $state('');

  #emptyFields() {
    this.code = '';
    this.current = '';
    this.next = '';
    this.repeat = '';
  }

  async start() {
    if (this.busy) return;
    this.error = '';
    if (!(await accountToken())) {
      this.error = SESSION_NOT_READY;
      return;
    }
    await runAction((on) => (this.busy = on), async () => {
      await accountRequest('/api/account/passphrase/start');
      this.step = 'code';
    }, (e) => {
      this.error = e instanceof AccountApiError ? `Could not send the code (${e.code}).` : 'Could not reach the server.';
    });
  }

  async change() {
    if (this.busy) return;
    this.error = '';
    if (this.next.length < MIN_PASSPHRASE_LENGTH) {
      this.error = 'The new passphrase must be at least 12 characters.';
      return;
    }
    if (this.next !== this.repeat) {
      this.error = 'The new passphrases do not match.';
      return;
    }
    const name = username();
    if (!(await accountToken()) || name === '') {
      this.error = SESSION_NOT_READY;
      return;
    }
    await runAction((on) => (this.busy = on), async () => {
      const r = await apiFetch('/api/auth/me');
      if (!r.ok) {
        this.error = `Could not load your key (HTTP ${r.status}).`;
        return;
      }
      const serverCopy = (await r.json())?.encryptedPrivateKeyArmored;
      if (typeof serverCopy !== 'string' || serverCopy === '') {
        this.error =
          'Your private key is not stored on the server (advanced mode), so there is no server copy to change.';
        return;
      }
      const rewrapped = await cmd.withSecretBytes([this.current, this.next], (o, n) =>
        cmd.crypto_rewrap_key({ blob: serverCopy, oldPassphrase: o, newPassphrase: n }),
      );
      await accountRequest(
        '/api/account/passphrase/finish',
        { otpCode: this.code, encryptedPrivateKeyArmored: rewrapped },
        { notify401: false },
      );
      // This device's cached copy opens with the new passphrase from now on.
      await cmd.cache_key({ username: name, blob: rewrapped });
      this.step = 'done';
      this.#emptyFields();
    }, (e) => {
      if (e instanceof AccountApiError) {
        this.error =
          e.code === 'invalid_or_expired_code' ? WRONG_CODE_TEXT : `Could not change the passphrase (${e.code}).`;
      } else {
        const text = errorText(e);
        this.error = text === WRONG_PASSPHRASE ? 'The current passphrase is incorrect.' : text;
      }
    });
  }

  cancel() {
    this.step = 'idle';
    this.error = '';
    this.#emptyFields();
  }
}
