// Stored files handed to the chat window turned into message attachments, with the checks that
// keep a password vault and oversized files out of a message.

import * as cmd from '../app/commands.js';
import { bytesToBase64 } from '../app/base64.js';
import { VAULT_REFUSAL, isVaultFile } from '../vault/names.js';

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

/**
 * Files from the store ({id, headersBlob}) as attachments {filename, contentType, bytesBase64,
 * size}; each refused file adds "{filename}: {reason}" to `refused`.
 */
export async function filesToAttachments(files, limit = ATTACHMENT_LIMIT, commands = cmd) {
  const attachments = [];
  const refused = [];
  for (const f of Array.isArray(files) ? files : []) {
    let header;
    try {
      header = JSON.parse(await commands.crypto_decrypt_text({ armored: f.headersBlob }));
    } catch {
      refused.push(UNREADABLE_TEXT);
      continue;
    }
    const filename = String(header?.filename ?? header?.name ?? 'file');
    const early = sendCheck(filename, Number(header?.sizeBytes) || 0, limit);
    if (early) {
      refused.push(`${filename}: ${early}`);
      continue;
    }
    let bytes;
    try {
      bytes = Uint8Array.from(await commands.store_file_decrypt_bin({ id: f.id }));
    } catch {
      refused.push(UNREADABLE_TEXT);
      continue;
    }
    const late = sendCheck(filename, bytes.length, limit);
    if (late) {
      refused.push(`${filename}: ${late}`);
      continue;
    }
    attachments.push({
      filename,
      contentType: header?.contentType || 'application/octet-stream',
      bytesBase64: bytesToBase64(bytes),
      size: bytes.length,
    });
  }
  return { attachments, refused };
}
