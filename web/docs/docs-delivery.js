// What the documents window and the note editor run after queueing a file change. The main
// window runs the file transfers itself (new files, then content replacements) and brings the
// lists in; any other window asks the main window's sync pass for a files pass and learns the
// outcome from "quillmere://files-synced". A change that cannot leave now (offline, service
// unreachable) stays queued and reports no failure: a later pass sends it.

import { requestTransfers, pullFiles } from '../sync/transfers.js';

/** The service's folder and file lists brought into the store now (any window may). */
export async function refreshLists() {
  try {
    await pullFiles();
  } catch {
    // The lists keep their last state.
  }
}
import { EVENTS, broadcast } from '../app/events.js';

/**
 * @returns {Promise<{ sent: boolean, failure: string | null, failuresById: Record<string, string> }>}
 *   sent: the transfers ran here; failure: their first failure text ('' when none was given).
 */
export async function deliverFiles() {
  let result;
  try {
    result = await requestTransfers();
  } catch (e) {
    return { sent: false, failure: e instanceof Error ? e.message : String(e ?? ''), failuresById: {} };
  }
  if (!result) return { sent: false, failure: null, failuresById: {} };
  try {
    await pullFiles();
    broadcast(EVENTS.filesSynced);
  } catch {
    // The next sync pass brings the lists.
  }
  const failures = result.failures ?? [];
  const failuresById = /** @type {Record<string, string>} */ (result.failuresById ?? {});
  return { sent: true, failure: failures.length ? (failures[0] ?? '') : null, failuresById };
}
