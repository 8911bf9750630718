// The main window's session: signed in or not, locked, the session-expired overlay, whether
// this device can lock, and the notice the sign-in screen shows; with the actions that move
// between these states.
//
//   await runReadyStep();      // after the sign-in screen unlocked the key and opened the store
//   await lock();              // Lock button and automatic lock
//   await unlock(passphrase);  // lock screen
//   await signOut();           // lock screen, session-expired overlay, automatic lock
//
// Every way out asks the session's holds first (app/session-events.js: an unsaved draft, an
// unsaved document in another window), and ends by announcing the sign-out, on which each area
// drops what it held of that user.
//
// Everything here runs on the window's event loop; the ready step is not guarded against a
// second run started by the session-expired overlay.

import * as cmd from '../app/commands.js';
import { installSessionExpiredHandler, installDeviceRevokedHandler, loadCsrfBundle } from '../app/api.js';
import {
  refreshProfile,
  readSavedProfile,
  setProfile,
  clearProfile,
  currentProfile,
  saveProfileCopy,
  NO_SAVED_ACCOUNT_TEXT,
} from '../app/profile.svelte.js';
import { loadReadingLayout, loadFontScale } from '../app/prefs.svelte.js';
import { closeSettings, showAllInboxes, checkStoreOnce } from '../app/state.svelte.js';
import { windowServices } from '../app/startup.js';
import { logLine } from '../app/services.js';
import * as syncState from '../sync/state.svelte.js';
import * as driveState from '../app/drive-state.svelte.js';
import { announceSignedOut, mayEndSession } from '../app/session-events.js';
import { openWithCachedKey } from './opening.js';
import { loadAutoLockSetting } from './autolock.svelte.js';
import { deviceCheck, revokedDeviceWipe } from './device.js';
import { WRONG_PASSPHRASE } from './auth.js';
import { errorText } from '../app/api.js';

// The mail lists load with the signed-in frame, after the first screen has painted: the sign-in
// screen shows none. `mailState` is their module once loaded; the ready step loads it before
// anything can be listed, so until then there is nothing to reset or clear.
let mailState = null;
let mailLoading = null;
/** Loads the mail lists' module (once; again after a failed load); resolves to it. */
export function loadMailState() {
  return (mailLoading ??= import('../mail/state.svelte.js').then(
    (module) => (mailState = module),
    (e) => {
      mailLoading = null;
      throw e;
    },
  ));
}

class Session {
  signedIn = $state(false);
  locked = $state(false);
  sessionExpired = $state(false);
  canLock = $state(false);
  /** Shown by the sign-in screen until the next ready step. */
  signInNotice = $state('');
  /** The ready step stopped at a 401; re-verifying runs it again. */
  readyInterrupted = $state(false);
  /** The profile came from the saved copy: no connection. */
  offline = $state(false);
  /** The user name the account was opened with; stands in while no profile is known. */
  username = $state('');
}
export const session = new Session();

/** The signed-in user's name: the profile's, else the one the account was opened with. */
export function signedInName() {
  return currentProfile()?.username ?? session.username;
}

export const SET_ASIDE_TEXT =
  'This computer had an old copy of your account, made by a test version of Quillmere with a different key. It has been set aside. Sign in again to start a fresh copy.';

/** The local copy belonged to another key and was set aside; the sign-in screen starts over. */
export class SetAsideError extends Error {
  constructor() {
    super(SET_ASIDE_TEXT);
    this.name = 'SetAsideError';
  }
}

export const UNLOCK_FAILED_TEXT = 'That passphrase is incorrect.';

async function useSavedProfile() {
  const saved = await readSavedProfile();
  if (saved) setProfile(saved);
  return saved;
}

async function accountMatches(publicKeyArmored) {
  if (typeof publicKeyArmored !== 'string' || publicKeyArmored === '') return true;
  try {
    return (await cmd.crypto_matches_account({ publicKeyArmored })) !== false;
  } catch {
    return true;
  }
}

// The collapsed sidebar folders are read once per run.
let sidebarRead = false;
class Sidebar {
  collapsed = $state(null);
}
export const sidebar = new Sidebar();
async function readSidebarOnce() {
  if (sidebarRead) return;
  sidebarRead = true;
  try {
    sidebar.collapsed = await cmd.store_kv_get({ key: 'sidebar_collapsed' });
  } catch {
    // Nothing collapsed.
  }
}

/** Asks whether a cached key exists for the signed-in user; decides between lock and sign-out. */
export async function refreshCanLock() {
  const username = currentProfile()?.username ?? '';
  try {
    session.canLock = username !== '' && (await cmd.cached_key_present({ username })) === true;
  } catch {
    session.canLock = false;
  }
  return session.canLock;
}

/**
 * The ready step: profile, account check, the window's settings and lists, then the session's
 * watches and the first pass. Throws the text to show on the sign-in screen (a SetAsideError
 * when the local copy was set aside).
 */
export async function runReadyStep() {
  session.signInNotice = '';
  await loadMailState();
  let status = null;
  try {
    status = await refreshProfile();
  } catch {
    status = null;
  }
  if (status === 401) {
    await useSavedProfile();
    session.readyInterrupted = true;
    session.sessionExpired = true;
    session.signedIn = true;
    return;
  }
  let online = currentProfile() != null;
  if (!online && !(await useSavedProfile())) throw new Error(NO_SAVED_ACCOUNT_TEXT);
  session.offline = !online;
  const profile = currentProfile();
  if (online) {
    if (!(await accountMatches(profile.publicKeyArmored))) {
      await cmd.set_aside_account({ username: profile.username }).catch(() => {});
      clearProfile();
      throw new SetAsideError();
    }
    saveProfileCopy(profile);
  }
  await readSidebarOnce();
  await loadReadingLayout();
  await loadFontScale();
  await mailState.loadAfterSignIn();
  showAllInboxes(true);
  session.signedIn = true;
  session.sessionExpired = false;
  installSessionExpiredHandler(() => {
    session.sessionExpired = true;
  });
  installDeviceRevokedHandler(() => {
    revokedDeviceWipe();
  });
  checkStoreOnce();
  await Promise.allSettled([
    loadAutoLockSetting(),
    refreshCanLock(),
    driveState.readDriveState(),
    driveState.takeDriveNotice(),
    loadCsrfBundle(),
    deviceCheck(),
  ]);
  await syncState.loadContacts();
  syncState.startPass();
}

/** Back to the sign-in screen; `notice` is shown there. */
export function returnToSignIn(notice = '') {
  installSessionExpiredHandler(null);
  installDeviceRevokedHandler(null);
  clearProfile();
  session.sessionExpired = false;
  session.locked = false;
  session.signedIn = false;
  session.readyInterrupted = false;
  session.offline = false;
  session.username = '';
  announceSignedOut();
  session.signInNotice = notice;
}

/** Locks the key (only where a cached key can unlock it again); the store stays open. */
export async function lock() {
  closeSettings();
  if (!session.canLock) return;
  logLine('lock (main window)');
  try {
    await windowServices.crypto.lock();
  } finally {
    session.locked = true;
    mailState?.clearOpenList();
  }
}

/** The text the lock screen shows for a failed unlock. */
export function unlockFailureText(failure) {
  const text = errorText(failure);
  if (text === WRONG_PASSPHRASE || text.trim() === '') return UNLOCK_FAILED_TEXT;
  return text;
}

/** Unlocks with the cached key, then brings the window back. */
export async function unlock(passphrase) {
  const username = signedInName();
  await openWithCachedKey({ username, passphrase });
  await onUnlocked();
}

async function onUnlocked() {
  session.locked = false;
  deviceCheck();
  await driveState.resumeAfterUnlock();
  await (await loadMailState()).reloadAfterUnlock();
  syncState.startPass();
}

/** The code was verified on the session-expired overlay. */
export async function onReauthed() {
  session.sessionExpired = false;
  if (session.readyInterrupted) {
    session.readyInterrupted = false;
    try {
      await runReadyStep();
    } catch (e) {
      returnToSignIn(errorText(e));
    }
    return;
  }
  syncState.startPass();
}

/**
 * Signs out; the local copy, the cached key and the trust marker stay. The settings rail asks
 * about the drive first (`ask`); every other caller does not. Unsaved work is asked about first
 * (`how` "ask"), or saved without a question ("save": the automatic lock); answers false when
 * the user chose to keep editing. `settled`: the caller has asked already.
 * @param {{ ask?: boolean, how?: 'ask' | 'save', settled?: boolean }} [options]
 */
export async function signOut({ ask = false, how = 'ask', settled = false } = {}) {
  if (!settled && !(await mayEndSession(how))) {
    logLine('sign-out kept: unsaved work');
    return false;
  }
  logLine(`sign-out ask=${ask}`);
  try {
    await cmd.sign_out();
  } catch {
    // The interface resets regardless.
  }
  returnToSignIn();
  return true;
}

/** Back to the state of a freshly loaded window (tests only). */
export function resetSession() {
  returnToSignIn();
  session.canLock = false;
  session.signInNotice = '';
  sidebarRead = false;
  sidebar.collapsed = null;
}
