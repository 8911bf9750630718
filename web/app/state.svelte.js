// The main window's frame: the update notices, the store check, the pane choices and the
// overlays the root hosts. The session (signed in, locked, …) is in account/state.svelte.js,
// the mail lists in mail/state.svelte.js, the sync status in sync/state.svelte.js.

import * as cmd from './commands.js';
import { invoke } from './bridge.js';
import { checkForUpdate } from './update.js';
import { onSignedOut } from './session-events.js';

class Frame {
  /** Update notice of severity "critical": only the Update required screen shows. */
  requiredUpdate = $state(null);
  /** Any other update notice: the toolbar's update chip. */
  availableUpdate = $state(null);
  storeNeedsAttention = $state(false);
  focusReading = $state(false);
  allInboxesView = $state(false);
}
export const frame = new Frame();

/** One flag (or record) per overlay of the main window. */
class Overlays {
  settings = $state(false);
  secureSend = $state(false);
  outbox = $state(false);
  contacts = $state(false);
  /** The text prompt: { title, value, answer } or null. */
  prompt = $state(null);
}
export const overlays = new Overlays();

export async function runUpdateCheck() {
  const notice = await checkForUpdate(invoke);
  if (notice?.severity === 'critical') frame.requiredUpdate = notice;
  else if (notice) frame.availableUpdate = notice;
}

// The store check runs once per window load, as soon as a store is open: at mount when one
// already is, otherwise after the first sign-in.
let storeChecked = false;
export async function checkStoreOnce() {
  if (storeChecked) return;
  try {
    const r = await cmd.store_check_integrity();
    storeChecked = true;
    if (r && r.ok === false) frame.storeNeedsAttention = true;
  } catch {
    // No store yet, or the check failed: nothing to report.
  }
}

export function openSettings() {
  overlays.settings = true;
}

export function closeSettings() {
  overlays.settings = false;
}

export function toggleFocusReading() {
  frame.focusReading = !frame.focusReading;
}

export function showAllInboxes(on = true) {
  frame.allInboxesView = on;
}

/** Asks for one line of text with the text prompt; answers the text or null. */
export function askText(title, value = '') {
  return new Promise((resolve) => {
    overlays.prompt = {
      title,
      value,
      answer: (v) => {
        overlays.prompt = null;
        resolve(v);
      },
    };
  });
}

// Signed out: the overlays of that session close (an open text prompt answers nothing), and the
// mail view's choices go back to their start.
onSignedOut(() => {
  overlays.prompt?.answer(null);
  Object.assign(overlays, { settings: false, secureSend: false, outbox: false, contacts: false, prompt: null });
  Object.assign(frame, { focusReading: false, allInboxesView: false });
});

/** Back to the state of a freshly loaded window (tests only). */
export function resetFrame() {
  Object.assign(frame, {
    requiredUpdate: null,
    availableUpdate: null,
    storeNeedsAttention: false,
    focusReading: false,
    allInboxesView: false,
  });
  Object.assign(overlays, { settings: false, secureSend: false, outbox: false, contacts: false, prompt: null });
  storeChecked = false;
}
