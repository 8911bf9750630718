// The signed-in account's profile, one copy per window, and its permission flags. The copy is
// reactive state: components read `profile.current` (or call currentProfile()) and follow it.

import { apiFetch } from './api.js';
import * as cmd from './commands.js';

export const IDENTITY_CACHE_KEY = 'identity_cache';

export const NO_SAVED_ACCOUNT_TEXT =
  'You appear to be offline, and this device has no saved account details yet. Sign in once with a connection; offline sign-in works after that.';

/** This window's copy of the profile record, or null; replaced whole, never changed in place. */
class ProfileCopy {
  current = $state.raw(null);
}
export const profile = new ProfileCopy();
const watchers = new Set();

function changed() {
  for (const w of [...watchers]) w(profile.current);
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
  return profile.current;
}

export function setProfile(value) {
  profile.current = value;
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
export function hasPermission(flag, record = profile.current) {
  return record?.permissions?.[flag] === true;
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
    const text = await cmd.store_kv_get({ key: IDENTITY_CACHE_KEY });
    if (typeof text !== 'string' || text === '') return null;
    const p = JSON.parse(text);
    if (!p || typeof p.username !== 'string' || typeof p.accountType !== 'string') return null;
    return p;
  } catch {
    return null;
  }
}

export async function saveProfileCopy(record = profile.current) {
  if (!record) return;
  try {
    await cmd.store_kv_set({ key: IDENTITY_CACHE_KEY, value: JSON.stringify(record) });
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
  if (!profile.current) {
    const saved = await readSavedProfile();
    if (saved) setProfile(saved);
  }
  return profile.current;
}
