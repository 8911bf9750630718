// The outbox view's rows: what each queued operation is, its status, and cancelling a queued
// upload.

import * as cmd from '../app/commands.js';
import { confirmDestructive } from '../app/confirm.js';
import { EVENTS, broadcast } from '../app/events.js';
import { UPLOAD_KIND } from '../app/files-model.js';

export const EMPTY_TEXT = "Nothing queued. Everything's synced.";
export const OFFLINE_NOTE = "You're offline. These will send automatically when you reconnect.";
export const CANCEL_UPLOAD_TITLE = 'Cancel upload';
export const CANCEL_UPLOAD_TEXT = 'Cancel this upload? The queued file is removed from this device and will not be sent.';

const KIND_LABELS = Object.freeze({
  send: 'Send',
  compose: 'Send',
  mark_read: 'Mark read',
  unread: 'Mark unread',
  trash: 'Delete',
  restore: 'Restore',
  board_send: 'Chat message',
  board_mark_read: 'Chat read',
});

/** The label of a kind; kinds without one show as they are named. */
export function kindLabel(kind) {
  return Object.hasOwn(KIND_LABELS, kind) ? KIND_LABELS[kind] : String(kind ?? '');
}

function payloadOf(row) {
  try {
    return JSON.parse(row?.payloadJson);
  } catch {
    return null;
  }
}

/** What a row is: its label, and for mail the addresses it goes to. */
export function rowTitle(row) {
  const label = kindLabel(row?.kind);
  if (row?.kind !== 'send' && row?.kind !== 'compose') return label;
  const to = payloadOf(row)?.to;
  const addresses = Array.isArray(to) ? to.filter((a) => typeof a === 'string' && a !== '') : [];
  return addresses.length > 0 ? `${label} \u2192 ${addresses.join(', ')}` : label;
}

export const MAY_HAVE_GONE_NOTE = 'May already have been delivered: the mail server took it but never confirmed. Retry now may send it twice.';

const mayHaveGone = (row) => row?.kind === 'compose' && payloadOf(row)?.mayHaveBeenDelivered === true;

export function rowStatus(row) {
  if (mayHaveGone(row)) return MAY_HAVE_GONE_NOTE;
  const attempts = Number(row?.attempts) || 0;
  return attempts === 0 ? 'Queued' : `Retrying (attempt ${attempts + 1})`;
}

export const isFailing = (row) => (Number(row?.attempts) || 0) > 0 || mayHaveGone(row);
export const canCancel = (row) => row?.kind === UPLOAD_KIND;

/** The rows as the store lists them; an empty list when they cannot be read. */
export async function readRows(commands = cmd) {
  try {
    const rows = await commands.store_list_outbox();
    return Array.isArray(rows) ? rows : [];
  } catch {
    return [];
  }
}

/**
 * Cancels a queued upload after the user confirmed it: the row goes, a file made only on this
 * device goes with it, and the files window hears of it. Answers whether the user confirmed.
 */
export async function cancelUpload(row, { commands = cmd, confirm = confirmDestructive, emit = broadcast } = {}) {
  if (!(await confirm(CANCEL_UPLOAD_TITLE, CANCEL_UPLOAD_TEXT))) return false;
  try {
    await commands.outbox_remove({ id: row.id });
    const id = payloadOf(row)?.id;
    if (typeof id === 'string' && id.startsWith('local:')) {
      await commands.store_delete_file({ id, reason: 'user_action' });
    }
    emit(EVENTS.filesChanged, { source: 'outbox' });
  } catch {
    // The list read again shows what is left.
  }
  return true;
}
