// The ways out of the account on this computer: signing out from the settings rail (asking
// about the drive), removing the account from this device (with the typed confirmation when
// external mail is kept here) and the end of a deleted account. Removing and deleting also drop
// the interface's own local-storage entries of the account.

import * as cmd from '../app/commands.js';
import { nativeConfirm } from '../app/confirm.js';
import { closeSettings } from '../app/state.svelte.js';
import { currentProfile } from '../app/profile.svelte.js';
import { returnToSignIn, signOut } from '../account/state.svelte.js';
import { mayEndSession } from '../app/session-events.js';
import { unregisterDevice } from '../account/device.js';
import { drive, readDriveState } from '../app/drive-state.svelte.js';
import { localMailProtocols } from './overlay.js';
import { clearLocalTraces } from '../app/local-traces.js';
import { driveQuestionNeeded, openDriveQuestion } from './overlay-drive.svelte.js';

export const REMOVE_TITLE = 'Remove account from this device';

/** The typed confirmation: { username, protocols } or null. */
class Leave {
  confirm = $state(null);
}
export const leave = new Leave();

/** Signing out from the rail: the drive question first when the drive is on this computer. */
export async function signOutFromRail() {
  closeSettings();
  if (!(await mayEndSession('ask'))) return;
  const status = await readDriveState();
  if (driveQuestionNeeded(status)) {
    openDriveQuestion('sign out', {
      onKeep: () => signOut({ ask: true, settled: true }),
      onRemove: async () => {
        await cmd.drive_remove();
        await signOut({ ask: true, settled: true });
      },
    });
    return;
  }
  await signOut({ ask: true, settled: true });
}

async function driveExtra() {
  const status = drive.status;
  if (!driveQuestionNeeded(status)) return '';
  let extra = '\n\nThe Quillmere drive is removed from this computer too.';
  try {
    const files = (await cmd.drive_unsent())?.files ?? [];
    if (files.length > 0) {
      extra += ` These files on it aren’t in Quillmere yet and are kept on this computer: ${files.join(', ')}.`;
    }
  } catch {
    // No list.
  }
  return extra;
}

/** "Remove account from this device…". */
export async function removeAccount() {
  closeSettings();
  if (!(await mayEndSession('ask'))) return;
  const username = currentProfile()?.username ?? '';
  let protocols = [];
  try {
    protocols = localMailProtocols(await cmd.store_list_external_accounts());
  } catch {
    protocols = [];
  }
  if (protocols.length > 0) {
    leave.confirm = { username, protocols };
    return;
  }
  const who = username || 'this account';
  const message =
    `Remove ${who} from this device?\n\nIts local mailbox copy and stored key will be deleted from this computer. Your account and mail on the server are unaffected. You can sign in again to re-download.` +
    (await driveExtra());
  let yes = false;
  try {
    yes = await nativeConfirm(REMOVE_TITLE, message, 'warning');
  } catch {
    yes = false;
  }
  if (yes) await removeNow(username);
}

/** Removes the account's local copy and returns to the sign-in screen. */
export async function removeNow(username) {
  leave.confirm = null;
  await unregisterDevice();
  try {
    await cmd.wipe_account({ username, revoked: false });
  } catch {
    // The interface resets regardless.
  }
  clearLocalTraces();
  returnToSignIn();
}

/** The service deleted the account: the local copy goes too (the device record went with it). */
export async function accountDeleted() {
  closeSettings();
  const username = currentProfile()?.username ?? '';
  try {
    await cmd.wipe_account({ username, revoked: false });
  } catch {
    // The interface resets regardless.
  }
  clearLocalTraces();
  returnToSignIn();
}
