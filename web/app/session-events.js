// The session's events within one window: the end of a signed-in session, and what holds it.
//
//   const stop = onSignedOut(() => resetMine());      // each area resets its own state
//   const release = holdSignOut((how) => askOrSave(how)); // while it has unsaved work
//   if (await mayEndSession('ask')) { ...sign out...; announceSignedOut(); }
//
// A hold is asked before the session ends: with `how` "ask" (the user signs out, or another
// user signs in) it may ask its question and answers false to keep the session (the user chose
// to keep editing); with "save" (the automatic lock, a revoked device: nobody to ask) it saves
// what it can without asking and its answer is not waited on for a choice. Holds are asked one
// after another in the order they came, so one question shows at a time.

const signedOutHandlers = new Set();
const holds = new Set();

/** Calls `fn` each time the session ends; answers the function that stops it. */
export function onSignedOut(fn) {
  signedOutHandlers.add(fn);
  return () => signedOutHandlers.delete(fn);
}

/** The session ended: every area drops what it held of that user. A failing handler stops no other. */
export function announceSignedOut() {
  for (const fn of [...signedOutHandlers]) {
    try {
      fn();
    } catch (e) {
      console.error('sign-out handler failed', e);
    }
  }
}

/**
 * Holds the end of the session while `fn` is registered: `fn(how)` answers (or resolves to)
 * true when the session may end. Answers the function that releases the hold.
 * @param {(how: 'ask' | 'save') => boolean | Promise<boolean>} fn
 */
export function holdSignOut(fn) {
  const entry = { fn };
  holds.add(entry);
  return () => holds.delete(entry);
}

/**
 * Asks every hold in turn. `how` "ask": false as soon as one answers false (the rest are not
 * asked). "save": every hold saves what it can; the answer is always true. A failing hold counts
 * as one that may end (asking must never trap the user in a session).
 * @param {'ask' | 'save'} how
 */
export async function mayEndSession(how = 'ask') {
  for (const entry of [...holds]) {
    if (!holds.has(entry)) continue;
    let go = true;
    try {
      go = (await entry.fn(how)) !== false;
    } catch (e) {
      console.error('sign-out hold failed', e);
    }
    if (!go && how === 'ask') return false;
  }
  return true;
}

/** Back to a freshly loaded window (tests only). */
export function resetSessionEvents() {
  holds.clear();
}
