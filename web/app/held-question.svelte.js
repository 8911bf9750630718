// The question about unsaved work that a sign-out asks in the main window: one at a time, drawn
// above everything else (the lock screen included) by HeldQuestion.svelte.
//
//   const choice = await askHeld({ title, message, choices: [{ id, label, danger? }], error });
//
// Answers the id of the chosen button; "keep" when the question is closed (Escape, the close
// button). Signing out (session-events.js) asks the holds one after another, so a second question
// waits for the first.

import * as cmd from './commands.js';
import { listen, emitTo } from './bridge.js';
import { holdSignOut } from './session-events.js';

/** The question shown: { title, message, choices, error, busy, answer } or null. */
class HeldQuestion {
  question = $state(null);
}
export const held = new HeldQuestion();

/** Shows a question; resolves to the id of the choice. */
export function askHeld({ title, message, choices, error = '' }) {
  return new Promise((resolve) => {
    held.question = {
      title,
      message,
      choices,
      error,
      busy: false,
      answer: (id) => {
        held.question = null;
        resolve(id);
      },
    };
  });
}

// ---- Unsaved work in the other windows ------------------------------------------------------

/** The main window asks another window to save all it holds ({ id }). */
export const SAVE_ALL_REQUESTED = 'quillmere://save-all-requested';
/** That window's answer ({ id, label, ok, error }). */
export const SAVE_ALL_DONE = 'quillmere://save-all-done';

export const OTHER_WINDOWS_TEXTS = Object.freeze({
  title: 'Unsaved documents',
  message: 'Some open documents have unsaved changes.',
  noAnswer: 'The documents window did not answer. Save there, then sign out again.',
});

const SAVE_WAIT_MS = 120_000;
const HOLD_POLL_MS = 500;

/** The other windows holding their close (unsaved work); none when it cannot be told. */
async function holdingWindows() {
  try {
    const labels = await cmd.windows_holding_close();
    return Array.isArray(labels) ? labels : [];
  } catch {
    return [];
  }
}

let nextRound = 1;

/**
 * Asks each window in `labels` to save all it holds. Resolves to '' when every one saved (or no
 * longer holds anything: it was closed, or saved by its user), else the first failure's text.
 */
export async function saveInWindows(labels, { waitMs = SAVE_WAIT_MS } = {}) {
  for (const label of labels) {
    const id = `${label}-${nextRound++}`;
    const failure = await new Promise((resolve) => {
      let settled = false;
      const finish = (text) => {
        if (settled) return;
        settled = true;
        stop();
        clearInterval(poll);
        clearTimeout(bound);
        resolve(text);
      };
      const stop = listen(SAVE_ALL_DONE, ({ payload }) => {
        if (payload?.id === id) finish(payload.ok ? '' : String(payload.error || OTHER_WINDOWS_TEXTS.noAnswer));
      });
      // A window that closed, or whose page went away, holds nothing any more.
      const poll = setInterval(async () => {
        if (!(await holdingWindows()).includes(label)) finish('');
      }, HOLD_POLL_MS);
      const bound = setTimeout(() => finish(OTHER_WINDOWS_TEXTS.noAnswer), waitMs);
      emitTo(label, SAVE_ALL_REQUESTED, { id }).catch(() => finish(OTHER_WINDOWS_TEXTS.noAnswer));
    });
    if (failure) return failure;
  }
  return '';
}

/**
 * The sign-out hold for the other windows: asks "Unsaved documents" (Keep editing, Discard all,
 * Save all) while any of them holds unsaved work; "save" saves without asking.
 */
export async function holdForOtherWindows(how) {
  let labels = await holdingWindows();
  if (labels.length === 0) return true;
  if (how !== 'ask') {
    await saveInWindows(labels);
    return true;
  }
  let error = '';
  for (;;) {
    const choice = await askHeld({
      ...OTHER_WINDOWS_TEXTS,
      choices: [
        { id: 'keep', label: 'Keep editing' },
        { id: 'discard', label: 'Discard all' },
        { id: 'save', label: 'Save all', primary: true },
      ],
      error,
    });
    if (choice === 'discard') return true;
    if (choice !== 'save') return false;
    error = await saveInWindows(labels);
    if (!error) return true;
    labels = await holdingWindows();
    if (labels.length === 0) return true;
  }
}

/** Installs the hold in the main window (once); answers the function that removes it. */
export function holdOtherWindows() {
  return holdSignOut(holdForOtherWindows);
}
