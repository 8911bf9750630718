// The main window's synchronisation status and the entries through which the session starts a
// pass and loads the contacts. The pass itself and the contacts store install their runners
// with installSyncRunners(); until one is installed the entry does nothing.

export const syncStatus = $state({
  syncError: '',
  syncWarning: '',
  outboxQueued: 0,
});

const runners = { pass: null, contacts: null };

/**
 * Installs the pass runner and the contacts loader (each optional).
 * @param {{ pass?: (() => unknown) | null, contacts?: (() => unknown) | null }} runnersToInstall
 */
export function installSyncRunners({ pass, contacts } = {}) {
  if (pass !== undefined) runners.pass = pass;
  if (contacts !== undefined) runners.contacts = contacts;
}

/** Starts a synchronisation pass without waiting for it. */
export function startPass() {
  if (!runners.pass) return;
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

export function resetSyncStatus() {
  syncStatus.syncError = '';
  syncStatus.syncWarning = '';
  syncStatus.outboxQueued = 0;
}
