// The main window's sync driver put together: the pass over this window's drains and the other
// areas' hooks, the driver that runs it, and the triggers (session ready and unlock through
// startPass, the 60 s tick, focus and visibility, the connection coming back, sync requests from
// every window, the locked upload run). Only the main window starts it; the other windows ask
// for passes with "quillmere://sync-request".
//
//   const stop = startSyncDriver();   // main window, once mounted

import * as cmd from '../app/commands.js';
import { EVENTS, listen } from '../app/events.js';
import { apiFetch, currentCsrfBundle, csrfHeader } from '../app/api.js';
import { connection } from '../app/online.svelte.js';
import { windowServices } from '../app/startup.js';
import { currentProfile, hasPermission } from '../app/profile.svelte.js';
import { session } from '../account/state.svelte.js';
import * as mailState from '../mail/state.svelte.js';
import { syncStatus, installSyncRunners } from './state.svelte.js';
import { createDrains } from './drains.js';
import { createSyncPass, createDriver, fetchStructure } from './pass.js';
import { createContactDelivery, NO_CONTACTS_TOKEN_TEXT } from '../contacts/contacts-delivery.js';
import { syncHooks, callHook } from './hooks.js';
import { externalFetch } from './external-fetch.js';
import { runAction } from '../app/action.js';

export const TICK_MS = 60_000;
export const PREFETCH_BATCH = 25;
export const PREFETCH_PAUSE_MS = 80;

const canSync = () => session.signedIn && !session.locked;
const missing = (what) => () => Promise.reject(new Error(`${what} cannot be delivered from this window yet`));

/** This window's drains: one set, so their guards hold for every caller in the window. */
export const drains = createDrains({
  deliverComposed: (p, opId) => (syncHooks.deliverComposed ?? missing('mail'))(p, opId),
  deliverExternal: (p, opId) => (syncHooks.deliverExternal ?? missing('mail'))(p, opId),
  sendErrorText: (e) => callHook('sendErrorText', null, e),
  deliverContact: createContactDelivery(),
  boardToken: async () => (syncHooks.boardToken ? syncHooks.boardToken() : null),
  deliverBoardRead: (p, t) => syncHooks.deliverBoardRead(p, t),
  deliverBoardSend: (p, opId, t) => syncHooks.deliverBoardSend(p, opId, t),
  storeBoardMessage: (sent, p) => callHook('storeBoardMessage', null, sent, p),
  boardErrorText: (e) => callHook('boardErrorText', null, e),
});

function contactsToken() {
  const header = csrfHeader('contactsMutate', currentCsrfBundle());
  if (!header) throw new Error(NO_CONTACTS_TOKEN_TEXT);
  return header['X-CSRF-Token'];
}

export const syncPass = createSyncPass({
  drains,
  structure: () =>
    fetchStructure({
      fetch: apiFetch,
      decrypt: (armored) => windowServices.crypto.decryptText(armored),
      profile: currentProfile(),
    }),
  filesStep: (options) => callHook('filesStep', { waitingForSpace: 0 }, options),
  contactsStep: async ({ force }) => {
    await drains.drainContacts(contactsToken, { force });
    return callHook('pullContacts', null);
  },
  boardsStep: (rows) => callHook('pullBoards', null, rows),
});

export async function refreshOutboxCount() {
  try {
    const rows = await cmd.store_list_outbox();
    syncStatus.outboxQueued = Array.isArray(rows) ? rows.length : 0;
  } catch {
    // The badge keeps its count.
  }
}

export async function refreshChatUnread() {
  try {
    syncStatus.chatUnread = Number(await cmd.store_board_unread_total()) || 0;
  } catch {
    // The badge keeps its count.
  }
}

/** Every outside account not already being fetched, in turn; the lists reload when one came in. */
async function fetchExternalAccounts() {
  if (!hasPermission('external_accounts', currentProfile())) return;
  await externalFetch.fetchAll({
    after: async () => {
      await mailState.listAccounts();
      await mailState.listSelectedFolder();
    },
  });
}

const keepPrefetching = () => canSync() && connection.online;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
let prefetching = false;

/** Bodies, then attachments, of stored messages, while signed in, unlocked and online. */
async function prefetch() {
  if (prefetching || !syncHooks.loadMessageBody) return;
  await runAction((on) => (prefetching = on), async () => {
    const tried = new Set();
    while (keepPrefetching()) {
      const ids = (await cmd.store_messages_needing_body({ limit: PREFETCH_BATCH })) ?? [];
      const fresh = ids.filter((id) => !tried.has(id));
      if (fresh.length === 0) break;
      for (const id of fresh) {
        if (!keepPrefetching()) return;
        tried.add(id);
        await Promise.resolve(syncHooks.loadMessageBody(id)).catch(() => {});
        await pause(PREFETCH_PAUSE_MS);
      }
    }
    if (!syncHooks.fetchMessageAttachments) return;
    for (let stored = 1; stored > 0 && keepPrefetching(); ) {
      stored = 0;
      const ids = (await cmd.store_messages_needing_attachments({ limit: PREFETCH_BATCH })) ?? [];
      for (const id of ids) {
        if (!keepPrefetching()) return;
        try {
          stored += Number(await syncHooks.fetchMessageAttachments(id)) || 0;
        } catch {
          // Skipped; the next id goes.
        }
      }
    }
  }, () => {
    // The next pass starts over.
  });
}

export const driver = createDriver({
  pass: syncPass,
  state: syncStatus,
  canSync,
  filesStep: (options) => callHook('filesStep', { waitingForSpace: 0 }, options),
  lockedTransfers: () => callHook('lockedTransfers', null),
  afterSuccess: async () => {
    await mailState.listAccounts();
    syncStatus.refreshCounter += 1;
    await mailState.listSelectedFolder();
    await refreshOutboxCount();
    await refreshChatUnread();
    fetchExternalAccounts().catch(() => {});
    prefetch();
  },
});

/** A forced pass through the driver (after any running pass); resolves with {ok, error}. */
export const runForcedPass = () => driver.runForced();

/**
 * A service action the back end delivers: its local change is already written; queue it and
 * start `sync_push` at once without waiting (it leaves now when online).
 */
export async function queueServiceAction(kind, payload) {
  const opId = await cmd.outbox_enqueue({ kind, payloadJson: JSON.stringify(payload) });
  Promise.resolve(cmd.sync_push()).catch(() => {});
  return opId;
}

/** Installs the triggers of the main window; answers the function that removes them. */
export function startSyncDriver() {
  installSyncRunners({ pass: () => driver.startMainPass() });
  const stops = [
    listen(EVENTS.syncRequest, ({ payload }) => {
      driver.onRequest(payload);
    }),
    listen(EVENTS.boardsChanged, () => refreshChatUnread()),
    listen(EVENTS.boardsSynced, () => refreshChatUnread()),
  ];
  let wasOffline = false;
  const stopEffects = $effect.root(() => {
    // Signed in and unlocked: the tick, focus and visibility.
    $effect(() => {
      if (!session.signedIn || session.locked) return;
      const tick = setInterval(() => {
        if (!document.hidden) driver.startMainPass();
      }, TICK_MS);
      const onFocus = () => driver.onFocus(document.hidden);
      window.addEventListener('focus', onFocus);
      document.addEventListener('visibilitychange', onFocus);
      return () => {
        clearInterval(tick);
        window.removeEventListener('focus', onFocus);
        document.removeEventListener('visibilitychange', onFocus);
      };
    });
    // Locked: the uploads that need no key, at once and every minute.
    $effect(() => {
      if (!session.signedIn || !session.locked) return;
      driver.startLockedRun();
      const tick = setInterval(() => driver.startLockedRun(), TICK_MS);
      return () => clearInterval(tick);
    });
    // The connection coming back.
    $effect(() => {
      if (!connection.online) {
        wasOffline = true;
        return;
      }
      if (wasOffline) {
        wasOffline = false;
        if (canSync()) driver.startMainPass();
      }
    });
    // Signed out: no retries are left waiting.
    $effect(() => {
      if (!session.signedIn) driver.stop();
    });
  });
  return () => {
    stops.forEach((stop) => stop());
    stopEffects();
    installSyncRunners({ pass: null });
  };
}
