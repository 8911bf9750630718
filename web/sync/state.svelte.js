// The main window's synchronisation status and the entries through which the session starts a
// pass and loads the contacts. The pass itself and the contacts store install their runners
// with installSyncRunners(); until one is installed loading the contacts does nothing, and a
// pass asked for meanwhile starts once the pass runner is installed (the main window starts its
// runner after its first paint, and a ready step may end before that).

import { onSignedOut } from '../app/session-events.js';

class SyncStatus {
  syncing = $state(false);
  syncError = $state('');
  /** The push warning of the last pass: queued changes that could not be delivered yet. */
  syncWarning = $state('');
  waitingForSpace = $state(0);
  /** Raised after every successful main pass; the unread overview reloads on it. */
  refreshCounter = $state(0);
  outboxQueued = $state(0);
  chatUnread = $state(0);
}
export const syncStatus = new SyncStatus();

const runners = { pass: null, contacts: null };
let passWanted = false;

/**
 * Installs the pass runner and the contacts loader (each optional).
 * @param {{ pass?: (() => unknown) | null, contacts?: (() => unknown) | null }} runnersToInstall
 */
export function installSyncRunners({ pass, contacts } = {}) {
  if (pass !== undefined) runners.pass = pass;
  if (contacts !== undefined) runners.contacts = contacts;
  // A runner taken away (its window's services stopped) drops what was asked of it.
  if (pass === null) passWanted = false;
  if (runners.pass && passWanted) {
    passWanted = false;
    startPass();
  }
}

/** Starts a synchronisation pass without waiting for it. */
export function startPass() {
  if (!runners.pass) {
    passWanted = true;
    return;
  }
  Promise.resolve()
    .then(() => runners.pass())
    .catch(() => {});
}

/** Loads the contacts; a failure is not the caller's concern. */
export async function loadContacts() {
  if (!runners.contacts) return;
  try {
    await runners.contacts();
  } catch {
    // The contacts view shows its own state.
  }
}

onSignedOut(() => resetSyncStatus());
export function resetSyncStatus() {
  syncStatus.syncing = false;
  syncStatus.syncError = '';
  syncStatus.syncWarning = '';
  syncStatus.waitingForSpace = 0;
  syncStatus.outboxQueued = 0;
  syncStatus.chatUnread = 0;
}
