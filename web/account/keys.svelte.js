// The account key in the Security settings: downloading the key pair, choosing whether the
// service keeps the private key, and changing the passphrase that protects it.
//
//   const key = createKeyBlock();        await key.load();
//   const pass = createPassphraseBlock(); await pass.start(); … await pass.change();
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

export function createKeyBlock() {
  const block = $state({
    publicKey: '',
    serverCopy: null,
    stored: false,
    loaded: false,
    loadError: '',
    actionError: '',
    status: '',
    busy: false,
    downloaded: false,
  });

  async function load() {
    block.loadError = '';
    try {
      const rec = await keyRecord();
      block.publicKey = rec.publicKey;
      block.serverCopy = rec.serverCopy;
      block.stored = rec.serverCopy !== null;
      block.loaded = true;
    } catch (e) {
      block.loadError = errorText(e);
    }
  }

  async function downloadPublic() {
    block.actionError = '';
    try {
      await saveKeyFile(keyFileName(username(), 'public'), block.publicKey);
    } catch (e) {
      block.actionError = errorText(e);
    }
  }

  async function downloadPrivate() {
    block.actionError = '';
    let key = block.serverCopy;
    if (key == null) {
      try {
        key = await cmd.cached_key_blob({ username: username() });
      } catch (e) {
        block.actionError = errorText(e);
        return;
      }
    }
    if (typeof key !== 'string' || key === '') {
      block.actionError = 'No copy of your private key is available on this device.';
      return;
    }
    try {
      await saveKeyFile(keyFileName(username(), 'private'), key);
    } catch (e) {
      block.actionError = errorText(e);
    }
  }

  async function stopStoring() {
    if (!block.downloaded || block.busy) return;
    if (!(await accountToken())) return;
    block.status = '';
    await runAction((on) => (block.busy = on), async () => {
      const answer = await accountRequest('/api/account/key-storage', { store: false });
      block.stored = answer?.keyStored === true;
      block.serverCopy = null;
      block.downloaded = false;
      block.status = 'Your key is no longer stored on the server.';
    }, () => {
      block.status = STORAGE_FAILED;
    });
  }

  async function storeKey() {
    if (block.busy) return;
    if (!(await accountToken())) return;
    block.status = '';
    await runAction((on) => (block.busy = on), async () => {
      const blob = await cmd.cached_key_blob({ username: username() });
      if (typeof blob !== 'string' || blob === '') {
        block.status = 'No local copy of your key exists on this device. Sign in again with your key file first.';
        return;
      }
      const [account, cached] = await Promise.all([
        cmd.crypto_parse_public_key({ armored: block.publicKey }),
        cmd.crypto_parse_public_key({ armored: blob }),
      ]);
      if (account?.fingerprint !== cached?.fingerprint) {
        block.status = 'This key does not match your account; it was not stored.';
        return;
      }
      const answer = await accountRequest('/api/account/key-storage', { store: true, encryptedPrivateKeyArmored: blob });
      block.stored = answer?.keyStored === true;
      block.serverCopy = blob;
      block.status = 'Your key is now stored on the server.';
    }, () => {
      block.status = STORAGE_FAILED;
    });
  }

  return { block, load, downloadPublic, downloadPrivate, stopStoring, storeKey };
}

export function createPassphraseBlock() {
  const block = $state({
    step: 'idle',
    code: '',
    current: '',
    next: '',
    repeat: '',
    busy: false,
    error: '',
  });

  function emptyFields() {
    block.code = '';
    block.current = '';
    block.next = '';
    block.repeat = '';
  }

  async function start() {
    if (block.busy) return;
    block.error = '';
    if (!(await accountToken())) {
      block.error = SESSION_NOT_READY;
      return;
    }
    await runAction((on) => (block.busy = on), async () => {
      await accountRequest('/api/account/passphrase/start');
      block.step = 'code';
    }, (e) => {
      block.error = e instanceof AccountApiError ? `Could not send the code (${e.code}).` : 'Could not reach the server.';
    });
  }

  async function change() {
    if (block.busy) return;
    block.error = '';
    if (block.next.length < MIN_PASSPHRASE_LENGTH) {
      block.error = 'The new passphrase must be at least 12 characters.';
      return;
    }
    if (block.next !== block.repeat) {
      block.error = 'The new passphrases do not match.';
      return;
    }
    const name = username();
    if (!(await accountToken()) || name === '') {
      block.error = SESSION_NOT_READY;
      return;
    }
    await runAction((on) => (block.busy = on), async () => {
      const r = await apiFetch('/api/auth/me');
      if (!r.ok) {
        block.error = `Could not load your key (HTTP ${r.status}).`;
        return;
      }
      const serverCopy = (await r.json())?.encryptedPrivateKeyArmored;
      if (typeof serverCopy !== 'string' || serverCopy === '') {
        block.error =
          'Your private key is not stored on the server (advanced mode), so there is no server copy to change.';
        return;
      }
      const rewrapped = await cmd.withSecretBytes([block.current, block.next], (o, n) =>
        cmd.crypto_rewrap_key({ blob: serverCopy, oldPassphrase: o, newPassphrase: n }),
      );
      await accountRequest(
        '/api/account/passphrase/finish',
        { otpCode: block.code, encryptedPrivateKeyArmored: rewrapped },
        { notify401: false },
      );
      // This device's cached copy opens with the new passphrase from now on.
      await cmd.cache_key({ username: name, blob: rewrapped });
      block.step = 'done';
      emptyFields();
    }, (e) => {
      if (e instanceof AccountApiError) {
        block.error =
          e.code === 'invalid_or_expired_code' ? WRONG_CODE_TEXT : `Could not change the passphrase (${e.code}).`;
      } else {
        const text = errorText(e);
        block.error = text === WRONG_PASSPHRASE ? 'The current passphrase is incorrect.' : text;
      }
    });
  }

  function cancel() {
    block.step = 'idle';
    block.error = '';
    emptyFields();
  }

  return { block, start, change, cancel };
}
