// The sync pass and the main window's driver. The pass runs the steps of one synchronisation in a
// fixed order; the driver decides when a pass runs, never lets two overlap, keeps the outcome for
// the header and announces it to every window. Other windows only ask for a pass
// (requestSync) and follow the outcome (onSyncDone).
//
// A failed pass is retried on a back-off (RETRY_DELAYS_MS, then the regular tick), never at once.

import * as cmd from '../app/commands.js';
import { apiFetch, errorText, MailboxApiError } from '../app/api.js';
import { EVENTS, broadcast, listen } from '../app/events.js';

export const FAILED_PUSH_SUFFIX = " change(s) couldn't reach the server yet and will be retried.";
export const UNLOCK_FIRST_TEXT = 'Unlock the app first.';
export const NO_FOLDER_NAME = '(folder)';
export const RETRY_DELAYS_MS = [5_000, 15_000, 30_000, 60_000];

/** The push warning for a `sync_push` summary; empty when nothing failed. */
export function pushWarningOf(push) {
  const failed = Number(push?.failed) || 0;
  if (failed <= 0) return '';
  return push.lastError ?? `${failed}${FAILED_PUSH_SUFFIX}`;
}

async function jsonOf(response) {
  if (!response.ok) throw new MailboxApiError(response.status);
  return response.json();
}

/** The mailbox structure as the service describes it, as the store's accounts. */
export async function fetchStructure({ fetch = apiFetch, decrypt, profile }) {
  let authoritative = true;
  let mailboxes;
  const r = await fetch('/api/mailboxes/overview');
  if (r.status === 403 && profile?.primaryMailboxId) {
    authoritative = false;
    mailboxes = [{ id: profile.primaryMailboxId, email: profile.primaryEmail ?? '', locked: false, listed: true }];
  } else {
    const body = await jsonOf(r);
    mailboxes = Array.isArray(body) ? body : Array.isArray(body?.mailboxes) ? body.mailboxes : [];
  }
  const accounts = [];
  for (const m of mailboxes) {
    const locked = m.locked === true;
    const account = {
      id: String(m.id ?? ''),
      label: m.email ?? '',
      address: m.email ?? '',
      locked,
      lockedUnread: locked ? Number(m.unread) || 0 : 0,
      sharedWith: Array.isArray(m.sharedWith) ? m.sharedWith : [],
      grantedBy: m.grantedBy ?? null,
      suspended: locked && m.suspended === true,
      share: locked ? null : m.share ?? null,
      listed: m.listed !== false,
      holder: locked ? null : m.holder ?? null,
      folders: [],
    };
    if (!locked) {
      const query = account.id === '' ? '' : `?mailbox=${encodeURIComponent(account.id)}`;
      const body = await jsonOf(await fetch(`/api/mailbox/folders${query}`));
      const rows = Array.isArray(body) ? body : Array.isArray(body?.folders) ? body.folders : [];
      for (const f of rows) {
        let name = NO_FOLDER_NAME;
        try {
          const headers = JSON.parse(await decrypt(f.headersBlob));
          if (typeof headers?.name === 'string') name = headers.name;
        } catch {
          // An undecryptable folder keeps the placeholder name.
        }
        account.folders.push({ id: String(f.id), name, parentId: f.parentId == null ? null : String(f.parentId) });
      }
    }
    accounts.push(account);
  }
  return { accounts, authoritative };
}

/**
 * Builds the pass from its steps. The optional steps (files, contacts, boards) are the other
 * areas' runners and never fail the pass.
 */
export function createSyncPass({
  commands = cmd,
  drains,
  structure,
  filesStep = async (_options) => ({ waitingForSpace: 0 }),
  contactsStep = async (_options) => null,
  boardsStep = async (_contactRows) => {},
}) {
  return async function syncPass({ force = false } = {}) {
    const push = await commands.sync_push();
    await drains.drainCompose({ force });
    try {
      await drains.drainBoards({ force });
    } catch {
      // Chat deliveries never fail the pass.
    }
    const s = await structure();
    await commands.store_replace_structure(s);
    const pull = await commands.sync_pull();
    let waitingForSpace = 0;
    try {
      waitingForSpace = Number((await filesStep({ force }))?.waitingForSpace) || 0;
    } catch {
      waitingForSpace = 0;
    }
    let contactRows = null;
    try {
      contactRows = await contactsStep({ force });
    } catch {
      contactRows = null;
    }
    try {
      await boardsStep(contactRows);
    } catch {
      // Contained like the chat drain.
    }
    return { push, pull, waitingForSpace };
  };
}

/**
 * The main window's driver, the one runner of passes in the application: the other windows only
 * ask for passes, and every pass of this window, forced or not, goes through the driver's
 * `syncing` flag, so no two passes (and no two drains of the same rows) ever run at once.
 * `state` is the reactive status the header reads (syncError, syncWarning, waitingForSpace,
 * syncing). `afterSuccess` runs the reloads of a successful pass before sync-done is announced.
 */
export function createDriver({
  pass,
  state,
  commands = cmd,
  emit = broadcast,
  now = () => Date.now(),
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (t) => clearTimeout(t),
  canSync = () => true,
  afterSuccess = async (_result) => {},
  lockedTransfers = null,
  filesStep = async (_options) => ({ waitingForSpace: 0 }),
}) {
  const d = {
    syncing: false,
    /** The running pass (main or files-only); it resolves with {ok, error}. */
    running: null,
    /** The running locked upload run, or null. */
    lockedRun: null,
    lastMainStart: 0,
    failures: 0,
    retryTimer: null,
  };
  const log = (line) => Promise.resolve(commands.app_log({ line })).catch(() => {});
  const done = (ok, error) => emit(EVENTS.syncDone, { ok, error, at: new Date(now()).toISOString() });
  const waitLockedRun = async () => {
    if (d.lockedRun) await d.lockedRun.catch(() => {});
  };

  function scheduleRetry() {
    if (d.retryTimer) clearTimer(d.retryTimer);
    const delay = RETRY_DELAYS_MS[Math.min(d.failures - 1, RETRY_DELAYS_MS.length - 1)];
    d.retryTimer = setTimer(() => {
      d.retryTimer = null;
      return canSync() ? startMainPass() : null;
    }, delay);
  }

  /** A main pass; while one runs, answers the running pass instead of starting another. */
  function startMainPass({ force = false } = {}) {
    if (d.syncing) return d.running;
    d.lastMainStart = now();
    state.syncError = '';
    state.syncWarning = '';
    d.syncing = true;
    state.syncing = true;
    log('sync start');
    d.running = (async () => {
      try {
        await waitLockedRun();
        const result = await pass({ force });
        state.waitingForSpace = result.waitingForSpace;
        state.syncWarning = pushWarningOf(result.push);
        d.failures = 0;
        if (d.retryTimer) {
          clearTimer(d.retryTimer);
          d.retryTimer = null;
        }
        try {
          await afterSuccess(result);
        } catch {
          // The reloads show their own state.
        }
      } catch (error) {
        state.syncError = errorText(error) || 'Sync failed, will retry.';
        log(`sync error: ${state.syncError}`);
        d.failures += 1;
        scheduleRetry();
      } finally {
        d.syncing = false;
        state.syncing = false;
        d.running = null;
        if (state.syncError === '') log('sync end');
        done(state.syncError === '', state.syncError !== '' ? state.syncError : state.syncWarning);
      }
      return { ok: state.syncError === '', error: state.syncError };
    })();
    return d.running;
  }

  /**
   * A forced pass (the outbox view's "Retry now", deletions on the server): waits for a running
   * pass to end, then runs its own through the same flag. Resolves with {ok, error}.
   */
  async function runForced() {
    for (;;) {
      if (!d.running) return startMainPass({ force: true });
      await d.running;
    }
  }

  function startFilesPass() {
    if (d.syncing) return d.running;
    d.syncing = true;
    state.syncing = true;
    d.running = (async () => {
      let error = '';
      try {
        await waitLockedRun();
        state.waitingForSpace = Number((await filesStep({ force: false }))?.waitingForSpace) || 0;
      } catch (e) {
        error = errorText(e);
      } finally {
        d.syncing = false;
        state.syncing = false;
        d.running = null;
        done(error === '', error);
      }
      return { ok: error === '', error };
    })();
    return d.running;
  }

  /** The uploads that can go while locked: only when no locked run and no pass is going. */
  function startLockedRun() {
    if (!lockedTransfers || d.lockedRun || d.syncing) return null;
    d.lockedRun = Promise.resolve()
      .then(() => lockedTransfers())
      .catch(() => {})
      .finally(() => {
        d.lockedRun = null;
      });
    return d.lockedRun;
  }

  /** A sync request from any window: payload null for a full pass, "files" for files only. */
  function onRequest(payload) {
    if (!canSync()) {
      done(false, UNLOCK_FIRST_TEXT);
      return null;
    }
    return payload === 'files' ? startFilesPass() : startMainPass();
  }

  /** Focus or visibility: a pass when the last one started at least 30 s ago. */
  function onFocus(hidden = false) {
    if (hidden || !canSync()) return null;
    if (now() - d.lastMainStart >= 30_000) return startMainPass();
    return null;
  }

  function stop() {
    if (d.retryTimer) clearTimer(d.retryTimer);
    d.retryTimer = null;
    d.failures = 0;
  }

  return {
    startMainPass,
    startFilesPass,
    runForced,
    startLockedRun,
    onRequest,
    onFocus,
    stop,
    get syncing() {
      return d.syncing;
    },
    driver: d,
  };
}

/** Any window: asks the main window for a pass; errors of the emit are ignored. */
export function requestSync(payload = null) {
  broadcast(EVENTS.syncRequest, payload);
}

/** Any window: follows the outcome of passes. */
export function onSyncDone(callback) {
  return listen(EVENTS.syncDone, ({ payload }) => callback(payload));
}
