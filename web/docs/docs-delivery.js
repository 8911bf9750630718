// What the documents window and the note editor run after queueing a file change: the file
// transfers of this window (new files, then content replacements), one run at a time, then the
// files walk and "quillmere://files-synced" for every window. A change that cannot leave now
// (offline, service unreachable) stays queued and reports no failure: the sync pass sends it.

import { runUploads, runReplacements, pullFiles, exclusive, defaultOptions } from '../files/transfers.js';
import { EVENTS, broadcast } from '../app/events.js';

/**
 * @param {{ uploads?: boolean, replacements?: boolean }} what
 * @returns {Promise<{ uploadFailure: string | null, failuresById: Record<string, string> }>}
 *   uploadFailure: null when the uploads raised nothing, else their first failure ('' for none given).
 */
export async function deliverFiles({ uploads = false, replacements = false } = {}) {
  const options = defaultOptions();
  const out = { uploadFailure: null, failuresById: {} };
  if (uploads) {
    try {
      const r = await exclusive(() => runUploads(false, options));
      if (r?.failures?.length) out.uploadFailure = r.failures[0] ?? '';
    } catch (e) {
      out.uploadFailure = e instanceof Error ? e.message : String(e ?? '');
    }
  }
  if (replacements) {
    try {
      const r = await exclusive(() => runReplacements(false, options));
      out.failuresById = r?.failuresById ?? {};
    } catch {
      // Reported per file only; the row stays queued for the next pass.
    }
  }
  try {
    await pullFiles(options);
    broadcast(EVENTS.filesSynced);
  } catch {
    // The next sync pass brings the lists.
  }
  return out;
}
