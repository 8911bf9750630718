// What every window does before it mounts its screen.

import { invoke } from './bridge.js';
import * as cmd from './commands.js';
import { markOnline, markOffline } from './online.svelte.js';
import { createCryptoProvider, createShareRefresh } from './crypto.js';
import { createRequestShim } from './shim.js';
import { setBaseOrigin, setApiFetch } from './api.js';
import { installSecretClipboard } from './services.js';
import { BASE_ORIGIN } from './config.js';

/** This window's own services, set by startUp(). */
export const windowServices = {
  crypto: null,
  shareKeys: null,
  fetch: null,
};

export function startUp({ origin = BASE_ORIGIN } = {}) {
  // 1. Per-window state: the online state starts online (online.svelte.js); the crypto provider
  //    and the share-key refresh go over the bridge; the display preferences start at their
  //    defaults (prefs.svelte.js).
  windowServices.crypto = createCryptoProvider(invoke);
  windowServices.shareKeys = createShareRefresh(invoke);
  //    The password vault's KDBX engine and its Argon2 load with the first vault opened
  //    (vault/database.js), not here.
  // 2. Secret copies go to the back end, which clears the clipboard again.
  installSecretClipboard();
  // 3. The service's origin, without a trailing "/".
  const base = setBaseOrigin(origin);
  // 4. The request function sends through the shim, i.e. through the back end.
  windowServices.fetch = createRequestShim({ invoke, onOnline: markOnline, onOffline: markOffline });
  setApiFetch(windowServices.fetch);
  // 5. Tell the back end where the service is; its answer does not matter here.
  cmd.net_set_base({ base }).catch(() => {});
  return windowServices;
}
