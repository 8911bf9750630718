// Events between windows and from the back end, the hand-over slots, and the outcome text of a
// sync pass.

import { listen, emit } from './bridge.js';
import * as cmd from './commands.js';

export const EVENTS = Object.freeze({
  lockState: 'quillmere://lock-state',
  driveState: 'quillmere://drive-state',
  driveTopLevel: 'quillmere://drive-top-level',
  driveViewOnly: 'quillmere://drive-view-only',
  driveQuit: 'quillmere://drive-quit',
  filesQueued: 'quillmere://files-queued',
  filesProgressBytes: 'quillmere://files-progress-bytes',
  filesProgress: 'quillmere://files-progress',
  filesSynced: 'quillmere://files-synced',
  filesChanged: 'quillmere://files-changed',
  notesChanged: 'quillmere://notes-changed',
  boardsChanged: 'quillmere://boards-changed',
  boardsSynced: 'quillmere://boards-synced',
  syncRequest: 'quillmere://sync-request',
  syncDone: 'quillmere://sync-done',
  composeWith: 'quillmere://compose-with',
  chatSend: 'quillmere://chat-send',
  activity: 'quillmere://activity',
});

/** The drive events the main window follows from the moment it mounts. */
export const DRIVE_EVENTS = [
  EVENTS.driveState,
  EVENTS.driveTopLevel,
  EVENTS.driveViewOnly,
  EVENTS.filesProgress,
  EVENTS.filesProgressBytes,
  EVENTS.filesQueued,
  EVENTS.driveQuit,
];

export const HANDOFF_COMPOSE = 'compose-with';
export const HANDOFF_CHAT = 'chat-send';

/** Broadcasts to every window; a failure to emit is ignored. */
export function broadcast(event, payload = null) {
  emit(event, payload).catch(() => {});
}

export { listen };

const two = (n) => String(n).padStart(2, '0');

export const SYNC_FAILED_TEXT = 'Sync failed, will retry.';

/**
 * The text that reports a sync pass's outcome ({ok, error, at}). A successful outcome whose time
 * cannot be read is not trusted as one: it reads as the failure fallback.
 */
export function syncOutcomeText(done) {
  const error = typeof done?.error === 'string' ? done.error : '';
  if (!done?.ok) return error !== '' ? error : SYNC_FAILED_TEXT;
  const at = typeof done.at === 'string' ? new Date(done.at) : new Date(NaN);
  if (Number.isNaN(at.getTime())) return SYNC_FAILED_TEXT;
  return `Synced ${two(at.getHours())}:${two(at.getMinutes())}` + (error !== '' ? ` (${error})` : '');
}

/** Puts a value in a hand-over slot for another window. */
export function handOver(key, value) {
  return cmd.handoff_set({ key, json: JSON.stringify(value) });
}

/**
 * Takes the value of a hand-over slot. Answers null when there is nothing usable: no value,
 * unreadable JSON, or a value that is not an object with a `files` list.
 */
export async function takeHandOver(key) {
  let text;
  try {
    text = await cmd.handoff_take({ key });
  } catch {
    return null;
  }
  if (typeof text !== 'string' || text === '') return null;
  try {
    const value = JSON.parse(text);
    if (!value || typeof value !== 'object' || !Array.isArray(value.files)) return null;
    return value;
  } catch {
    return null;
  }
}

/** Hands files (and optionally the new message's fields) to the main window's composer. */
export async function sendToCompose(files, prefill) {
  const value = prefill === undefined ? { files } : { files, prefill };
  await handOver(HANDOFF_COMPOSE, value);
  broadcast(EVENTS.composeWith);
}

/** Hands files to the chat window, opening or focusing it first. */
export async function sendToChat(files) {
  await handOver(HANDOFF_CHAT, { files });
  await cmd.open_chat_window();
  broadcast(EVENTS.chatSend);
}

export const ACTIVITY_INTERVAL_MS = 10_000;

/**
 * Reports user activity from a secondary window: key and mouse-button presses emit
 * "quillmere://activity", at most once per 10 s. Returns a function that stops it.
 */
export function reportActivity(target = window, now = () => Date.now(), send = () => broadcast(EVENTS.activity)) {
  let last = -Infinity;
  const onPress = () => {
    const t = now();
    if (t - last < ACTIVITY_INTERVAL_MS) return;
    last = t;
    send();
  };
  const opts = { passive: true, capture: true };
  target.addEventListener('keydown', onPress, opts);
  target.addEventListener('mousedown', onPress, opts);
  return () => {
    target.removeEventListener('keydown', onPress, opts);
    target.removeEventListener('mousedown', onPress, opts);
  };
}

/**
 * The lock state of a secondary window. `onReady` loads the window (first time) or shows it
 * again after an unlock; `onLocked` shows its locked state. Returns a function that stops
 * listening. States: "opening", "locked", "ready".
 */
/**
 * Whether the user's store is still open. A lock keeps it open; a sign-out closes it before the
 * back end announces the lock, so a window can tell the two apart when the event comes.
 */
export async function storeIsOpen() {
  try {
    await cmd.store_kv_get({ key: 'reading_layout' });
    return true;
  } catch (e) {
    return !String(e instanceof Error ? e.message : e).includes('store not open');
  }
}

/**
 * `onSignedOut` hears a lock that was a sign-out (the store closed with it): the window then
 * drops what it holds of that user.
 * @param {{ crypto: any, onReady?: () => unknown, onLocked?: () => unknown, onSignedOut?: () => unknown,
 *   storeOpen?: () => Promise<boolean>, onState?: (s: string) => void }} options
 */
export function followLockState({ crypto, onReady, onLocked, onSignedOut, storeOpen = storeIsOpen, onState = () => {} }) {
  let state = 'opening';
  const set = (s) => {
    state = s;
    onState(s);
  };
  const stop = listen(EVENTS.lockState, async ({ payload }) => {
    if (payload === true) {
      if (state === 'ready') {
        set('locked');
        onLocked?.();
      }
      try {
        await crypto.refreshUnlocked();
      } catch {
        // The flag stays as it was.
      }
      if (onSignedOut && !(await storeOpen())) onSignedOut();
    } else if (payload === false) {
      try {
        await crypto.refreshUnlocked();
      } catch {
        // Keep going: the back end said it is unlocked.
      }
      if (state !== 'ready') {
        set('ready');
        onReady?.();
      }
    }
  });
  (async () => {
    let unlocked = false;
    try {
      unlocked = (await crypto.refreshUnlocked()) === true;
    } catch {
      unlocked = false;
    }
    if (state !== 'opening') return;
    if (unlocked) {
      set('ready');
      onReady?.();
    } else {
      set('locked');
      onLocked?.();
    }
  })();
  return stop;
}
