// The automatic lock: its setting (minutes without activity, kept in the store) and the watch
// that expires the session after that long without input in any of the application's windows.
//
//   const disarm = armAutoLock({ minutes: 5, onExpire: () => lock() });
//
// The root arms the watch while signed in and unlocked with a setting above 0, and disarms it
// (the returned function) when one of these changes.

import * as cmd from '../app/commands.js';
import { listen } from '../app/bridge.js';
import { EVENTS } from '../app/events.js';

export const AUTO_LOCK_KEY = 'auto_lock_minutes';
export const AUTO_LOCK_CHOICES = Object.freeze([0, 5, 15, 60, 1440]);
export const AUTO_LOCK_CHECK_MS = 15_000;

class AutoLock {
  minutes = $state(60);
  /** Counts the choices made, so choosing re-arms the watch even with the same value. */
  chosen = $state(0);
}
export const autoLock = new AutoLock();

export function autoLockLabel(minutes) {
  if (minutes === 0) return 'Never (until close)';
  if (minutes === 60) return '1 hour';
  if (minutes === 1440) return '24 hours';
  return `${minutes} minutes`;
}

/** Only a base-10 integer among the choices is taken. */
export function parseAutoLock(text) {
  if (typeof text !== 'string' || !/^[0-9]+$/.test(text.trim())) return null;
  const n = Number.parseInt(text.trim(), 10);
  return AUTO_LOCK_CHOICES.includes(n) ? n : null;
}

export async function loadAutoLockSetting() {
  try {
    const n = parseAutoLock(await cmd.store_kv_get({ key: AUTO_LOCK_KEY }));
    if (n !== null) autoLock.minutes = n;
  } catch {
    // Keep the value held now.
  }
  return autoLock.minutes;
}

export function chooseAutoLock(minutes) {
  if (!AUTO_LOCK_CHOICES.includes(minutes)) return;
  autoLock.minutes = minutes;
  autoLock.chosen++;
  cmd.store_kv_set({ key: AUTO_LOCK_KEY, value: String(minutes) }).catch(() => {});
}

/** @type {(keyof WindowEventMap)[]} */
const PRESSES = ['mousedown', 'keydown', 'wheel', 'touchstart', 'mousemove'];

/**
 * Arms the watch: expiry after `minutes` without activity, checked every 15 s, on focus, when
 * the page becomes visible, and before each activity is counted (so the first input after a
 * long absence still expires). `onExpire` runs once.
 */
export function armAutoLock({ minutes, onExpire, now = () => Date.now(), win = globalThis.window }) {
  const delay = minutes * 60_000;
  let last = now();
  let expired = false;

  const check = () => {
    if (expired) return;
    if (now() - last >= delay) {
      expired = true;
      onExpire();
    }
  };
  const activity = () => {
    check();
    last = now();
  };
  const onVisible = () => {
    if (win.document.visibilityState === 'visible') check();
  };

  const opts = { passive: true };
  for (const type of PRESSES) win.addEventListener(type, activity, opts);
  win.addEventListener('focus', check);
  win.document.addEventListener('visibilitychange', onVisible);
  const stopEvent = listen(EVENTS.activity, activity);
  const timer = win.setInterval(check, AUTO_LOCK_CHECK_MS);

  return () => {
    expired = true;
    for (const type of PRESSES) win.removeEventListener(type, activity);
    win.removeEventListener('focus', check);
    win.document.removeEventListener('visibilitychange', onVisible);
    stopEvent();
    win.clearInterval(timer);
  };
}
