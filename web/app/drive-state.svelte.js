// The drive as the main window follows it: its last status, the notices it raised and the
// error its dialog shows. The drive's settings and dialogs build on this.

import * as cmd from './commands.js';
import { errorText } from './api.js';

class DriveState {
  supported = $state(false);
  status = $state(null);
  notices = $state([]);
  dialogError = $state('');
}
export const drive = new DriveState();

/** Reads the drive's status; a failure keeps the last one. */
export async function readDriveState() {
  try {
    drive.status = await cmd.drive_status();
  } catch {
    // Keep what we had.
  }
  return drive.status;
}

/** Takes the notice the back end kept for us, if any. */
export async function takeDriveNotice() {
  try {
    const notice = await cmd.drive_take_notice();
    if (notice != null && notice !== '') drive.notices = [...drive.notices, notice];
  } catch {
    // Nothing to show.
  }
}

/** After an unlock: the pending notice, the drive resumed (a failure shows in its dialog), the status again. */
export async function resumeAfterUnlock() {
  await takeDriveNotice();
  try {
    await cmd.drive_resume();
  } catch (e) {
    drive.dialogError = errorText(e);
  }
  await readDriveState();
}
