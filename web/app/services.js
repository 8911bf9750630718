// Small back-end services every window uses: the diagnostic log, saving the service session,
// copying a secret to the clipboard, and a connectivity probe.

import * as cmd from './commands.js';

export const SECRET_CLIPBOARD_SECONDS = 30;

/** Writes a line to the application log; never waits and never fails. */
export function logLine(line) {
  cmd.app_log({ line: String(line) }).catch(() => {});
}

/** Stores the back end's cookie jar so the service session survives a restart. Never throws. */
export async function persistSession() {
  try {
    await cmd.persist_session();
  } catch {
    // The session simply is not kept across a restart.
  }
}

/** Puts a secret on the clipboard through the back end, which clears it again after 30 s. */
export function copySecret(text) {
  return cmd.secret_clipboard_copy({ text: String(text), seconds: SECRET_CLIPBOARD_SECONDS });
}

let secretCopyHook = null;

/** Installs the function through which interface code copies secrets. */
export function installSecretClipboard(hook = copySecret) {
  secretCopyHook = hook;
}

/** Copies a secret with the installed hook. */
export function copySecretText(text) {
  if (!secretCopyHook) return Promise.reject('secret clipboard not installed');
  return secretCopyHook(text);
}

/**
 * True when the back end could reach the service (any HTTP status), false when the request
 * command failed. Goes through the shim itself, so a 401 here reaches no session handler.
 */
export async function connectivityProbe(shimFetch, baseOrigin) {
  try {
    await shimFetch(baseOrigin + '/api/auth/me');
    return true;
  } catch {
    return false;
  }
}
