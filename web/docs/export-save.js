// Writing an export where the user chose: the native save dialog, then `write_file` with the
// bytes. A cancelled dialog writes nothing.

import { saveDialog } from '../app/bridge.js';
import { write_file } from '../app/commands.js';
import { bytesToBase64 } from '../app/base64.js';

export const DOCX_FILTER = { name: 'Word document', extensions: ['docx'] };
export const EPUB_FILTER = { name: 'EPUB e-book', extensions: ['epub'] };

/** A file name from a title: characters a file system refuses become "-"; "Untitled" when empty. */
export function exportFileName(title, extension) {
  const base = String(title ?? '').replace(/[\\/:*?"<>|\u0000-\u001f]+/g, '-').trim() || 'Untitled';
  return `${base}.${extension}`;
}

/**
 * Asks for a path and writes the bytes there. Answers the path, or null when the user cancelled.
 * Failures of the dialog or the write reject with their text.
 * @param {{ bytes: Uint8Array, name: string, filter?: { name: string, extensions: string[] } }} what
 */
export async function saveExport({ bytes, name, filter }) {
  const path = await saveDialog({ defaultPath: name, ...(filter ? { filters: [filter] } : {}) });
  if (!path) return null;
  await write_file({ path, contentsB64: bytesToBase64(bytes) });
  return path;
}
