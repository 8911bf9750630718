// This computer in the service's device list: the device identifier, the device check that
// registers it and wipes the local data when the service reports it revoked, the hourly
// due-check, and the un-registration before the account is removed from this device.
//
//   await deviceCheck();      // end of the ready step, after every unlock
//   dueDeviceCheck();         // sync ticks and the locked tick: at most once an hour
//
// Every failure of the check ends it silently; only a revoked answer acts.

import * as cmd from '../app/commands.js';
import { apiFetch, ensureCsrfBundle, csrfHeader, JSON_HEADERS } from '../app/api.js';
import { currentProfile } from '../app/profile.svelte.js';
import { closeSettings } from '../app/state.svelte.js';
import { clearLocalTraces } from '../app/local-traces.js';
import { returnToSignIn, session } from './state.svelte.js';
import { runAction } from '../app/action.js';
import { mayEndSession } from '../app/session-events.js';

export const DEVICE_ID_KEY = 'device_id';
export const DEVICE_CHECK_INTERVAL_MS = 3_600_000;
export const DEVICE_REMOVED_NOTICE =
  'This computer was removed from your Quillmere account, so its copy of your mail and files, its stored key and its drive were deleted. Sign in again to use it here.';

let lastCheckAt = 0;
let wiping = false;
let now = () => Date.now();

/** The stored identifier, made and stored the first time. Rejects when the store cannot say. */
export async function deviceId() {
  const stored = await cmd.store_kv_get({ key: DEVICE_ID_KEY });
  if (typeof stored === 'string' && stored !== '') return stored;
  const id = globalThis.crypto.randomUUID();
  await cmd.store_kv_set({ key: DEVICE_ID_KEY, value: id });
  return id;
}

async function isRevokedAnswer(response) {
  if (response.status !== 401) return false;
  try {
    return (await response.clone().json())?.error === 'device_revoked';
  } catch {
    return false;
  }
}

/** GET /api/devices: { revoked, devices } or null for no usable answer. */
async function listDevices(id) {
  let r;
  try {
    r = await apiFetch('/api/devices');
  } catch {
    return null;
  }
  if (await isRevokedAnswer(r)) return { revoked: true, devices: [] };
  if (!r.ok) return null;
  let devices;
  try {
    devices = (await r.json())?.devices;
  } catch {
    return null;
  }
  if (!Array.isArray(devices)) return null;
  const revoked = devices.some((d) => d?.deviceId === id && d.revokedAt != null && d.revokedAt !== '');
  return { revoked, devices };
}

async function devicesToken() {
  try {
    await ensureCsrfBundle();
  } catch {
    return null;
  }
  return csrfHeader('devicesMutate');
}

export async function deviceCheck() {
  lastCheckAt = now();
  let id;
  try {
    id = await deviceId();
  } catch {
    return;
  }
  const answer = await listDevices(id);
  if (!answer) return;
  if (answer.revoked) {
    await revokedDeviceWipe();
    return;
  }
  const token = await devicesToken();
  if (!token) return;
  try {
    const name = await cmd.device_name();
    await apiFetch('/api/devices', {
      method: 'POST',
      headers: { ...JSON_HEADERS, ...token },
      body: JSON.stringify({ deviceId: id, name }),
    });
  } catch {
    // Registration is tried again at the next check.
  }
}

/** Runs the device check when the last one is at least an hour old. */
export function dueDeviceCheck() {
  if (now() - lastCheckAt >= DEVICE_CHECK_INTERVAL_MS) deviceCheck();
}

/** The service says this device is revoked: its local data goes, and sign-in says why. */
export async function revokedDeviceWipe() {
  // The handler of the request function and the check's own answer can both start it; the
  // later one returns, also when the first already finished and signed the window out.
  if (wiping || !session.signedIn) return;
  await runAction((on) => (wiping = on), async () => {
    const username = currentProfile()?.username ?? '';
    closeSettings();
    // The device may no longer use the account: unsaved work is saved where it can be, without
    // a question that could keep the revoked session open.
    await mayEndSession('save');
    try {
      await cmd.wipe_account({ username, revoked: true });
    } catch {
      // The interface resets regardless.
    }
    // The window layouts, open tabs and reading positions of the account go with its data.
    clearLocalTraces();
    returnToSignIn(DEVICE_REMOVED_NOTICE);
  });
}

/** Deletes this device's record from the service before the account leaves this computer. */
export async function unregisterDevice() {
  let id;
  try {
    id = await deviceId();
  } catch {
    return;
  }
  const answer = await listDevices(id);
  if (!answer || answer.revoked) return;
  const record = answer.devices.find((d) => d?.deviceId === id);
  if (!record || (record.revokedAt != null && record.revokedAt !== '')) return;
  const token = await devicesToken();
  if (!token) return;
  try {
    await apiFetch(`/api/devices/${encodeURIComponent(String(record.id))}`, { method: 'DELETE', headers: { ...token } });
  } catch {
    // Nothing more to do.
  }
}

/** Test hooks: the clock and a fresh window. */
export function setDeviceClock(fn) {
  now = fn;
}
export function resetDeviceCheck() {
  lastCheckAt = 0;
  wiping = false;
  now = () => Date.now();
}
