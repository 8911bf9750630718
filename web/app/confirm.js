// Confirmation through the back end's native dialog. Answers true for OK.

import * as cmd from './commands.js';

export async function nativeConfirm(title, message, kind = 'info') {
  return (await cmd.native_confirm({ title, message, kind })) === true;
}

/** The form every destructive action uses. */
export const confirmDestructive = (title, message) => nativeConfirm(title, message, 'warning');
