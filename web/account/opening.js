// Opening an account on this device: unlock the key, open the store, load the share keys.
//
//   await openWithKey({ username, blob, passphrase, cache: true }); // a key given as text
//   await openWithCachedKey({ username, passphrase });             // the key cached here
//
// Each step is awaited and a failure ends the sequence. A failure after the key was unlocked
// locks it again, so the key is never left open behind the sign-in screen.

import * as cmd from '../app/commands.js';
import { windowServices } from '../app/startup.js';

/** share_refresh; entries that are not ok are kept by the share-key refresh for the file views. */
async function loadShareKeys() {
  try {
    await windowServices.shareKeys.refresh();
  } catch {
    console.warn('[quillmere] share keys not loaded');
  }
}

async function afterUnlock(steps) {
  try {
    await steps();
  } catch (e) {
    await lockAgain();
    throw e;
  }
}

/** Locks the key after a failed opening; the lock's own failure changes nothing. */
export async function lockAgain() {
  try {
    await windowServices.crypto.lock();
  } catch {
    // The key was not held, or the back end could not be reached.
  }
}

/** Sequence with a key given as text: the service's copy (cached) or a pasted key (not cached). */
export async function openWithKey({ username, blob, passphrase, cache }) {
  await windowServices.crypto.unlock(blob, passphrase);
  await afterUnlock(async () => {
    if (cache) await cmd.cache_key({ username, blob });
    await cmd.store_open({ username });
    // The session cookies of the verify request go into the now open store.
    await cmd.persist_session();
  });
  await loadShareKeys();
}

/** Sequence with the key cached on this device; the store brings back the saved cookies. */
export async function openWithCachedKey({ username, passphrase }) {
  await windowServices.crypto.unlockCached(username, passphrase);
  await afterUnlock(() => cmd.store_open({ username }));
  await loadShareKeys();
}
