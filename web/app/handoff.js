// The checks that keep a password vault and oversized files out of a message or a mail. Handed
// files become attachments (documents as their Word form) in docs/send.js.

import { VAULT_REFUSAL, isVaultFile } from './vault-names.js';

export const ATTACHMENT_LIMIT = 12 * 1024 * 1024;
export { VAULT_REFUSAL };
export const UNREADABLE_TEXT = 'One file could not be read from this device’s store.';

/** "12 MB": the byte count in MiB, one decimal unless whole. */
export function limitText(bytes) {
  const mib = bytes / 1048576;
  return `${Number.isInteger(mib) ? mib : mib.toFixed(1)} MB`;
}

/** The refusal of one file by its name and size, or null. */
export function sendCheck(filename, size, limit = ATTACHMENT_LIMIT) {
  const name = String(filename ?? '').toLowerCase();
  if (isVaultFile(name)) return VAULT_REFUSAL;
  if (!name.endsWith('.qdoc') && Number(size) > limit) return `Over the ${limitText(limit)} attachment limit.`;
  return null;
}
