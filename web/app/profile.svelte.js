// The signed-in account's profile, one copy per window, and its permission flags.

import { apiFetch } from './api.js';
import { invoke } from './bridge.js';

export const IDENTITY_CACHE_KEY = 'identity_cache';

export const NO_SAVED_ACCOUNT_TEXT =
  'You appear to be offline, and this device has no saved account details yet. Sign in once with a connection; offline sign-in works after that.';

let current = null;
const watchers = new Set();

function changed() {
  for (const w of [...watchers]) w(current);
}

/** Builds the profile record from the answer of GET /api/auth/me. */
export function profileFromMe(me) {
  const m = me && typeof me === 'object' ? me : {};
  const eff = m.settings?.effective ?? {};
  const perms = m.permissions && typeof m.permissions === 'object' && !Array.isArray(m.permissions)
    ? { ...m.permissions }
    : {};
  return {
    username: m.username,
    primaryEmail: m.primaryEmail ?? '',
    primaryMailboxId: m.primaryMailboxId ?? null,
    publicKeyArmored: m.publicKeyArmored,
    displayName: m.displayName,
    accountType: m.accountType,
    permissions: perms,
    settings: {
      allowImagesInMail: eff.allowImagesInMail === true,
      composeRichDefault: eff.composeRichDefault === true,
      mailViewHtml: eff.mailViewHtml === true,
      autoSaveContacts: eff.autoSaveContacts !== false,
      proxyRemoteImages: eff.proxyRemoteImages !== false,
    },
    trustedDeviceExpiryDays: Number.isInteger(m.trustedDeviceExpiryDays) ? m.trustedDeviceExpiryDays : 0,
  };
}

export function currentProfile() {
  return current;
}

export function setProfile(profile) {
  current = profile;
  changed();
}

export function clearProfile() {
  setProfile(null);
}

/** Calls `fn` with the profile whenever it changes; returns a function that stops it. */
export function watchProfile(fn) {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

/** A permission flag is set only when its value is exactly true. */
export function hasPermission(flag, profile = current) {
  return profile?.permissions?.[flag] === true;
}

/** Fetches the profile again. Answers the HTTP status; a failed command rejects. */
export async function refreshProfile() {
  clearProfile();
  const r = await apiFetch('/api/auth/me');
  if (r.ok) setProfile(profileFromMe(await r.json()));
  return r.status;
}

/** Reads the saved copy; anything that is not a valid copy reads as none. */
export async function readSavedProfile() {
  try {
    const text = await invoke('store_kv_get', { key: IDENTITY_CACHE_KEY });
    if (typeof text !== 'string' || text === '') return null;
    const p = JSON.parse(text);
    if (!p || typeof p.username !== 'string' || typeof p.accountType !== 'string') return null;
    return p;
  } catch {
    return null;
  }
}

export async function saveProfileCopy(profile = current) {
  if (!profile) return;
  try {
    await invoke('store_kv_set', { key: IDENTITY_CACHE_KEY, value: JSON.stringify(profile) });
  } catch {
    // Not saving the copy only costs the offline start.
  }
}

/** Refreshes; when that leaves no profile, falls back to the saved copy. */
export async function refreshProfileWithFallback() {
  try {
    await refreshProfile();
  } catch {
    // Fall back below.
  }
  if (!current) {
    const saved = await readSavedProfile();
    if (saved) setProfile(saved);
  }
  return current;
}
