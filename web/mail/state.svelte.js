// The main window's mail state: the accounts with their folders, the selected account and
// folder, the listed rows, the open message, the selection, the search and the actions on
// messages and folders. Every change to a message is made in the local store first and queued
// in the outbox; `sync_push` then delivers it. The screens (MailboxTree, MessageList, …) stay
// thin and call the actions here; the session (account/state.svelte.js) fills and empties it.
//
// Rows are kept as plain frozen-shape objects in raw state ($state.raw): a folder of 20,000
// rows is replaced as a whole and never deep-proxied, and the list renders only its visible
// window.

import { onSignedOut } from '../app/session-events.js';
import * as cmd from '../app/commands.js';
import { Latest } from '../app/latest.js';
import { apiFetch, csrfHeader, ensureCsrfBundle, JSON_HEADERS, MailboxApiError, lookupPublicKey, errorText } from '../app/api.js';
import { currentProfile, hasPermission } from '../app/profile.svelte.js';
import { askText, showAllInboxes } from '../app/state.svelte.js';
import { confirmDestructive } from '../app/confirm.js';
import { EVENTS, listen } from '../app/events.js';
import { syncStatus, startPass } from '../sync/state.svelte.js';
import { fetchStructure } from '../sync/pass.js';
import { externalFetch } from '../sync/external-fetch.js';
import { runAction } from '../app/action.js';
import {
  toAccount,
  toRow,
  toListRow,
  shownAccounts,
  filterRows,
  rangeBetween,
  nextSelection,
  parseCollapsed,
  serverName,
  highestUid,
  PLACEHOLDER_ID,
} from './model.js';

export const SEARCH_DELAY_MS = 120;
export const SEARCH_LIMIT = 200;
export const NOT_READY_TEXT = 'Not ready. Please sign in again.';
export const FOLDER_ACTION_FAILED = 'Folder action failed';

class MailState {
  accounts = $state.raw([]);
  selectedAccountId = $state(null);
  selectedFolderId = $state(null);
  /** The selected folder's rows, in the store's order. */
  messages = $state.raw([]);
  openMessageId = $state(null);
  selectedIds = $state.raw([]);
  query = $state('');
  results = $state.raw([]);
  searching = $state(false);
  flagFilter = $state(null);
  deletingForever = $state(false);
  emptying = $state(false);
  unblocking = $state(false);
  moveDialog = $state(false);
  /** Collapsed sidebar keys ("mbox:{id}", "folders:{id}"). */
  collapsed = $state.raw([]);
  /** All Inboxes reloads whenever this rises (after every successful pass). */
  unreadRefresh = $state(0);
  /** A main pass started from the mail view is running. */
  syncing = $state(false);
  checkingLocked = $state(false);

  account = $derived(this.accounts.find((a) => a.id === this.selectedAccountId) ?? null);
  folder = $derived(this.account?.folders.find((f) => f.id === this.selectedFolderId) ?? null);
  searchActive = $derived(this.query.trim() !== '');
  shownList = $derived(
    this.query.trim() !== ''
      ? this.results
      : filterRows(this.messages, { flagView: this.folder?.glyph === 'flag', flagFilter: this.flagFilter }),
  );
  openMessage = $derived(
    this.openMessageId == null ? null : (this.shownList.find((r) => r.id === this.openMessageId) ?? null),
  );
}

export const mail = new MailState();

let anchor = null;

// ---- hooks other areas install ----

const hooks = {
  /** The composer: reply ('reply' | 'replyAll'), forward, or edit a draft. */
  compose: (_mode, _row) => {},
  /** The composer deletes a draft (the Drafts list's row button). */
  deleteDraft: async (_id) => {},
};

/** The composer plugs in here (the reader follows `mail.openMessage` and loads its own body). */
export function installMailHooks(h) {
  Object.assign(hooks, h);
}

// ---- lists ----

function isExternal(accountId) {
  const a = mail.accounts.find((x) => x.id === accountId);
  return a ? a.kind === 'external' : false;
}

function sameRow(a, b) {
  for (const k of Object.keys(b)) {
    if (k === 'from') {
      if (a.from.name !== b.from.name || a.from.email !== b.from.email) return false;
    } else if (a[k] !== b[k]) return false;
  }
  return true;
}

// A reload keeps the objects of rows that did not change, so the reader (which follows the open
// row) is not opened again by a list reload. `fresh` is the listing's own new array: its rows are
// replaced in it (a second array of a large folder's rows is not made).
function keepSame(old, fresh) {
  if (old.length === 0) return fresh;
  const byId = new Map(old.map((r) => [r.id, r]));
  for (let i = 0; i < fresh.length; i++) {
    const r = fresh[i];
    const before = byId.get(r.id);
    if (!before) continue;
    // A row answered without its preview keeps the one the list already has.
    if (r.preview === null) r.preview = before.preview;
    if (sameRow(before, r)) fresh[i] = before;
  }
  return fresh;
}

/** Rows of a newly opened folder read first, so that its first screen shows while the rest is read. */
export const FIRST_SCREEN_ROWS = 100;

// Listings of the selected folder in the order they were asked: an answer is shown only while no
// later listing has been asked for, so a slow answer never replaces a newer one.
const listings = new Latest();

/**
 * Lists the messages of the selected folder; a failure keeps the rows shown. With `firstScreen`
 * (a folder just opened) the newest rows come first and the whole folder after them.
 */
export async function listSelectedFolder({ firstScreen = false } = {}) {
  const accountId = mail.selectedAccountId;
  const folderId = mail.selectedFolderId;
  if (accountId == null || folderId == null) return;
  const live = listings.start();
  // The compact form of the listing (rows as arrays, see model.js), which the list reads faster.
  const args = { accountId: String(accountId), folderId: String(folderId), compact: true };
  const show = (rows) => {
    if (!live() || mail.selectedAccountId !== accountId || mail.selectedFolderId !== folderId) return false;
    mail.messages = keepSame(mail.messages, Array.isArray(rows) ? rows.map((r) => toListRow(r, accountId, folderId)) : []);
    return true;
  };
  try {
    if (firstScreen) {
      const first = await cmd.store_list_folder({ ...args, limit: FIRST_SCREEN_ROWS });
      if (!show(first) || !Array.isArray(first) || first.length < FIRST_SCREEN_ROWS) return;
      // The rest is asked for at once: the back end reads it on a worker while the first screen
      // is painted (the host's main thread stays free), so waiting for that frame only delays it.
    }
    // The whole folder comes with the previews of its first screen only: the list asks for the
    // others as their rows scroll into view (loadPreviews), which halves what is read here.
    show(await cmd.store_list_folder({ ...args, previews: FIRST_SCREEN_ROWS }));
  } catch {
    // The list keeps the rows it had.
  }
}

// The ids whose previews have been asked for and not answered yet.
const previewsAsked = new Set();

/**
 * Fills in the previews of the given rows of the folder that the listing answered without
 * theirs (the list calls it with the rows it shows, and with each row's place in the list it
 * shows, `at`). A failure leaves them to a later call. A row still at its place in the folder's
 * rows is replaced there, so a fill costs the rows filled, not the whole folder (a row looked
 * at 60 times a second while the list scrolls); any other is looked for in the whole folder.
 */
export async function loadPreviews(rows, at = []) {
  const asked = [];
  rows.forEach((r, k) => {
    if (r && r.preview === null && !previewsAsked.has(r.id)) asked.push({ row: r, at: at[k] });
  });
  if (asked.length === 0) return;
  const ids = asked.map((a) => a.row.id);
  for (const id of ids) previewsAsked.add(id);
  let answer;
  try {
    answer = await cmd.store_list_previews({ ids });
  } catch {
    return;
  } finally {
    for (const id of ids) previewsAsked.delete(id);
  }
  const preview = (i) => (typeof answer?.[i] === 'string' ? answer[i] : '');
  const list = mail.messages;
  let next = null;
  const elsewhere = new Map();
  asked.forEach(({ row, at: i }, k) => {
    if (Number.isInteger(i) && list[i] === row) {
      next ??= list.slice();
      next[i] = { ...row, preview: preview(k) };
    } else {
      elsewhere.set(row.id, preview(k));
    }
  });
  if (elsewhere.size > 0) {
    const from = next ?? list;
    const found = from.map((r) => (r.preview === null && elsewhere.has(r.id) ? { ...r, preview: elsewhere.get(r.id) } : r));
    if (found.some((r, i) => r !== from[i])) next = found;
  }
  if (next) mail.messages = next;
}

/** Lists the accounts again. */
export async function listAccounts() {
  try {
    const list = await cmd.store_list_accounts();
    mail.accounts = Array.isArray(list) ? list.map(toAccount) : [];
  } catch {
    mail.accounts = [];
  }
  return mail.accounts;
}

/** The unread inbox rows of every account; a failure gives none. */
export async function listUnreadInboxes() {
  try {
    const rows = await cmd.store_list_all_unread();
    return (Array.isArray(rows) ? rows : []).map((r) => ({
      id: String(r.id ?? ''),
      accountId: String(r.accountId ?? ''),
      accountLabel: String(r.accountLabel ?? ''),
      accountAddress: String(r.accountAddress ?? ''),
      folderId: String(r.folderId ?? ''),
      receivedAt: String(r.receivedAt ?? ''),
      from: { name: r.fromName ?? '', email: r.fromEmail ?? '' },
      subject: String(r.subject ?? ''),
    }));
  } catch {
    return [];
  }
}

/** After sign-in: list the accounts, select the first account and its first folder, list it. */
export async function loadAfterSignIn() {
  await listAccounts();
  const first = mail.accounts[0] ?? null;
  mail.selectedAccountId = first?.id ?? null;
  mail.selectedFolderId = first?.folders[0]?.id ?? null;
  await listSelectedFolder();
}

/** After an unlock: list the accounts again and the selected folder's messages. */
export async function reloadAfterUnlock() {
  await listAccounts();
  await listSelectedFolder();
}

/** After a successful pass: the open folder's rows, the accounts and All Inboxes. */
export async function reloadAfterPass() {
  mail.unreadRefresh += 1;
  await Promise.all([listAccounts(), listSelectedFolder()]);
}

/** On lock: the rows and the open message go; the selected folder stays. */
export function clearOpenList() {
  mail.messages = [];
  mail.openMessageId = null;
  mail.selectedIds = [];
}

/** Signed out: everything goes. */
onSignedOut(() => resetMail());
export function resetMail() {
  clearOpenList();
  clearSearch();
  mail.accounts = [];
  mail.selectedAccountId = null;
  mail.selectedFolderId = null;
  mail.flagFilter = null;
  mail.moveDialog = false;
  anchor = null;
}

/**
 * Follows the outcome of passes: the refresh button stops spinning and All Inboxes reloads
 * after a successful one (the pass's own reloads bring the folder and the accounts). Returns
 * the stop.
 */
export function followPasses() {
  return listen(EVENTS.syncDone, (payload) => {
    mail.syncing = false;
    if (payload?.ok !== false) mail.unreadRefresh += 1;
  });
}

/** Starts a main pass from the mail view ("Sync with the server"). */
export function syncNow() {
  if (mail.syncing) return;
  mail.syncing = true;
  startPass();
  // A pass that never reports back (no driver yet) does not leave the button spinning.
  setTimeout(() => (mail.syncing = false), 60_000);
}

function waitForPass(timeoutMs = 60_000) {
  return new Promise((resolve) => {
    let stop = () => {};
    const timer = setTimeout(() => {
      stop();
      resolve(null);
    }, timeoutMs);
    stop = listen(EVENTS.syncDone, (payload) => {
      clearTimeout(timer);
      stop();
      resolve(payload);
    });
    startPass();
  });
}

// ---- the sidebar's collapse set ----

let collapsedAdopted = false;
/** Takes the `sidebar_collapsed` entry the ready step read (once per run). */
export function adoptCollapsed(value) {
  if (collapsedAdopted) return;
  collapsedAdopted = true;
  mail.collapsed = parseCollapsed(value);
}

export function toggleCollapsed(key) {
  const set = new Set(mail.collapsed);
  if (set.has(key)) set.delete(key);
  else set.add(key);
  mail.collapsed = [...set];
  cmd.store_kv_set({ key: 'sidebar_collapsed', value: JSON.stringify(mail.collapsed) }).catch(() => {});
}

// ---- selecting ----

/** Selects a folder from the sidebar and lists it. */
export async function selectFolder(accountId, folderId) {
  clearSearch();
  showAllInboxes(false);
  if (mail.selectedFolderId !== folderId) mail.flagFilter = null;
  mail.selectedAccountId = accountId;
  mail.selectedFolderId = folderId;
  mail.openMessageId = null;
  mail.selectedIds = [];
  anchor = null;
  await listSelectedFolder({ firstScreen: true });
  if (isExternal(accountId)) {
    cmd
      .imap_fetch_folder({ accountId, folderId })
      .then(async () => {
        if (mail.selectedAccountId === accountId && mail.selectedFolderId === folderId) {
          await listSelectedFolder();
          await listAccounts();
        }
      })
      .catch(() => {});
  }
}

/** Selects a withheld mailbox: its pane shows in place of the list. */
export function selectLocked(accountId) {
  clearSearch();
  showAllInboxes(false);
  mail.selectedAccountId = accountId;
  mail.selectedFolderId = null;
  mail.openMessageId = null;
  mail.selectedIds = [];
  mail.messages = [];
  anchor = null;
}

/** "Check again" on a withheld mailbox. */
export async function checkLockedAgain() {
  if (mail.checkingLocked) return;
  const id = mail.selectedAccountId;
  await runAction((on) => (mail.checkingLocked = on), async () => {
    await waitForPass();
    await listAccounts();
    const a = mail.accounts.find((x) => x.id === id);
    if (a && !a.locked) await selectFolder(a.id, `${a.id}:inbox`);
  });
}

function closeReader() {
  mail.openMessageId = null;
}

/**
 * Opens a message: the reader shows the open row and loads its body; an unread row is marked
 * read at once in the list, then in the store and the outbox.
 */
export async function openMessage(id) {
  mail.openMessageId = id;
  const row = mail.shownList.find((r) => r.id === id) ?? null;
  if (row && !row.isRead) {
    patchRows([id], { isRead: true });
    try {
      await markRead(id);
    } catch (e) {
      syncStatus.syncError = errorText(e);
    }
    await listAccounts();
  }
  if (mail.selectedFolderId != null) await listSelectedFolder();
}

/** The reader's flag control: the row shows the new flag at once; store, outbox, counts. */
export async function flagMessage(id, flag) {
  patchRows([id], { flag: flag ?? null });
  await setMessageFlag(id, flag);
  await listAccounts();
}

function patchRows(ids, change) {
  const set = new Set(ids);
  const patch = (rows) => (rows.some((r) => set.has(r.id)) ? rows.map((r) => (set.has(r.id) ? { ...r, ...change } : r)) : rows);
  mail.messages = patch(mail.messages);
  mail.results = patch(mail.results);
}

function removeRows(ids) {
  const set = new Set(ids);
  mail.messages = mail.messages.filter((r) => !set.has(r.id));
  mail.results = mail.results.filter((r) => !set.has(r.id));
}

/** The Drafts list's delete button: the composer deletes the draft, then the folder is listed. */
export async function deleteDraft(id) {
  try {
    await hooks.deleteDraft(id);
  } catch (e) {
    syncStatus.syncError = errorText(e);
  }
  await listSelectedFolder();
  await listAccounts();
}

export function isDraftsFolder() {
  return typeof mail.selectedFolderId === 'string' && mail.selectedFolderId.endsWith(':drafts');
}

/** A click on a row: plain, with Ctrl/Cmd (`toggle`) or with Shift (`range`). */
export function select(id, { toggle = false, range = false } = {}) {
  const list = mail.shownList;
  if (range) {
    const from = anchor ?? mail.openMessageId ?? id;
    mail.selectedIds = rangeBetween(list, from, id);
    anchor = from;
    openMessage(id);
    return;
  }
  if (toggle) {
    const had = mail.selectedIds.includes(id);
    mail.selectedIds = had ? mail.selectedIds.filter((x) => x !== id) : [...mail.selectedIds, id];
    anchor = id;
    if (!had) openMessage(id);
    else if (mail.selectedIds.length === 0) closeReader();
    return;
  }
  mail.selectedIds = [id];
  anchor = id;
  if (isDraftsFolder()) {
    const row = list.find((r) => r.id === id);
    hooks.compose('editDraft', row ?? null);
    return;
  }
  openMessage(id);
}

export function selectAll() {
  mail.selectedIds = mail.shownList.map((r) => r.id);
}

export function clearSelection() {
  mail.selectedIds = [];
}

/** Arrow keys move the open message; with Shift they extend the selection. */
export function moveBy(step, { extend = false } = {}) {
  const list = mail.shownList;
  if (list.length === 0) return;
  const at = list.findIndex((r) => r.id === mail.openMessageId);
  let next;
  if (at < 0) next = step > 0 ? 0 : list.length - 1;
  else next = at + step;
  if (next < 0 || next >= list.length) return;
  select(list[next].id, { range: extend });
}

/** Escape: two or more selected collapse to the open message, or clear. */
export function collapseSelection() {
  if (mail.selectedIds.length < 2) return;
  if (mail.openMessageId != null && mail.shownList.some((r) => r.id === mail.openMessageId)) {
    select(mail.openMessageId);
  } else {
    mail.selectedIds = [];
    anchor = null;
  }
}

/** Reply, reply all and forward open the composer on the open message. */
export function composeFrom(mode) {
  if (mail.openMessage) hooks.compose(mode, mail.openMessage);
}

// ---- outbox operations ----

async function queue(kind, payload) {
  await cmd.outbox_enqueue({ kind, payloadJson: JSON.stringify(payload) });
  cmd.sync_push().catch(() => {});
}

export async function markRead(id) {
  await cmd.store_set_read({ id, read: true });
  await queue('mark_read', { id });
}
export async function markUnread(id) {
  await cmd.store_set_read({ id, read: false });
  await queue('unread', { id });
}
export async function setMessageFlag(id, flag) {
  await cmd.store_set_flag({ id, flag: flag ?? null });
  await queue('flag', { id, flag: flag ?? null });
}
export async function trashMessage(id) {
  await cmd.store_set_deleted({ id, deletedAt: new Date().toISOString() });
  await queue('trash', { id });
}
export async function restoreMessage(id) {
  await cmd.store_set_deleted({ id, deletedAt: null });
  await queue('restore', { id });
}
export async function moveMessage(id, parentId) {
  await cmd.store_set_folder({ id, parentId: parentId ?? null });
  await queue('move', { id, parentId: parentId ?? null });
}
export async function deleteExternalForever(id) {
  await cmd.store_delete_message_local({ id });
  await queue('delete_forever', { id });
}
/** Empties an outside folder on its server up to the highest UID the user has seen there. */
export async function emptyExternalTrash(accountId, folderName, uptoUid) {
  await queue('empty_folder', { id: `ext:${accountId}:${folderName}:${uptoUid}` });
}

// ---- which list this is ----

/** An own trash: "trash", or a folder of an own account ending ":trash". */
export function isOwnTrash() {
  const f = mail.selectedFolderId;
  if (f === 'trash') return true;
  return typeof f === 'string' && f.endsWith(':trash') && mail.account?.kind === 'quillmere';
}
export function isExternalTrash() {
  return mail.account?.kind === 'external' && mail.folder?.glyph === 'trash';
}
export function isTrashList() {
  return isOwnTrash() || isExternalTrash();
}
export function isOwnBlocked() {
  const f = mail.selectedFolderId;
  return typeof f === 'string' && f.endsWith(':blocked') && mail.account?.kind === 'quillmere';
}

/** The acted-on ids: the selected ones in the list, else the open message. */
export function actedOn() {
  const shown = new Set(mail.shownList.map((r) => r.id));
  const selected = mail.selectedIds.filter((id) => shown.has(id));
  if (selected.length > 0) return mail.shownList.filter((r) => selected.includes(r.id)).map((r) => r.id);
  return mail.openMessageId != null && shown.has(mail.openMessageId) ? [mail.openMessageId] : [];
}

/** Removes the rows at once, runs `op` for each in order, then opens the next row. */
async function removeAndRun(ids, op) {
  if (ids.length === 0) return;
  const next = nextSelection(mail.shownList, ids);
  removeRows(ids);
  mail.selectedIds = [];
  anchor = null;
  for (const id of ids) {
    try {
      await op(id);
    } catch (e) {
      syncStatus.syncError = errorText(e);
    }
  }
  if (next != null) openMessage(next);
  else closeReader();
  await listAccounts();
}

export async function moveToTrash() {
  if (isExternalTrash()) return deleteForever();
  await removeAndRun(actedOn(), trashMessage);
}

export async function restoreSelected() {
  if (!isOwnTrash()) return;
  await removeAndRun(actedOn(), restoreMessage);
}

/** The move dialog's confirm: `folderId` null means back to the inbox. */
export async function moveTo(folderId) {
  mail.moveDialog = false;
  const ownTrash = isOwnTrash();
  await removeAndRun(actedOn(), async (id) => {
    if (ownTrash) await restoreMessage(id);
    await moveMessage(id, folderId);
  });
}

export async function markSelectedUnread() {
  const ids = mail.selectedIds.length >= 2 ? actedOn() : mail.openMessageId != null ? [mail.openMessageId] : [];
  if (ids.length === 0) return;
  patchRows(ids, { isRead: false });
  if (mail.selectedIds.length >= 2) mail.selectedIds = [];
  for (const id of ids) {
    try {
      await markUnread(id);
    } catch (e) {
      syncStatus.syncError = errorText(e);
    }
  }
  await listAccounts();
}

function mailboxCall(method, path) {
  return (async () => {
    const bundle = await ensureCsrfBundle();
    const token = csrfHeader('mailboxMutate', bundle);
    let r;
    try {
      r = await apiFetch(path, { method, headers: { ...(token ?? {}) } });
    } catch {
      throw new MailboxApiError(0);
    }
    if (!r || r.status < 200 || r.status > 299) throw new MailboxApiError(r?.status ?? 0);
    return r;
  })();
}

// A request the service refused is not success: the error shows in the header and the folder
// is listed again, so the rows come back from the store.
async function reportFailure(e) {
  syncStatus.syncError = errorText(e);
}

export async function deleteForever() {
  if (mail.deletingForever) return;
  const ids = actedOn();
  if (ids.length === 0) return;
  const text =
    ids.length === 1
      ? 'Permanently delete this message? This cannot be undone.'
      : `Permanently delete ${ids.length} messages? This cannot be undone.`;
  if (!(await confirmDestructive('Delete forever', text))) return;
  if (mail.deletingForever) return;
  await runAction((on) => (mail.deletingForever = on), async () => {
    const next = nextSelection(mail.shownList, ids);
    removeRows(ids);
    mail.selectedIds = [];
    anchor = null;
    let service = false;
    let failed = null;
    for (const id of ids) {
      try {
        if (id.startsWith('ext:')) await deleteExternalForever(id);
        else {
          service = true;
          await mailboxCall('DELETE', `/api/mailbox/messages/${encodeURIComponent(id)}/permanent`);
        }
      } catch (e) {
        failed ??= e;
      }
    }
    if (service) startPass();
    if (failed) await reportFailure(failed);
    await listSelectedFolder();
    if (next != null && mail.shownList.some((r) => r.id === next)) openMessage(next);
    else closeReader();
    await listAccounts();
  });
}

export async function unblock() {
  if (mail.unblocking || mail.openMessageId == null) return;
  const id = mail.openMessageId;
  await runAction((on) => (mail.unblocking = on), async () => {
    mail.selectedIds = [];
    try {
      await mailboxCall('POST', `/api/mailbox/messages/${encodeURIComponent(id)}/unblock`);
    } catch (e) {
      await reportFailure(e);
    }
    await waitForPass();
    await listSelectedFolder();
    await listAccounts();
  });
}

export async function emptyTrash() {
  if (mail.emptying || mail.shownList.length === 0) return;
  const account = mail.account;
  if (isExternalTrash()) {
    const folderName = serverName(account.id, mail.selectedFolderId);
    const ok = await confirmDestructive(
      'Empty this account’s trash',
      `Permanently delete ALL messages in “${mail.folder.name}” on ${account.address}?\n\nThis deletes them from that server. It cannot be undone.`,
    );
    if (!ok || mail.emptying) return;
    await runAction((on) => (mail.emptying = on), async () => {
      const rows = mail.shownList.filter((r) => r.id.startsWith('ext:'));
      await emptyExternalTrash(account.id, folderName, highestUid(rows.map((r) => r.id)));
      for (const r of rows) await cmd.store_delete_message_local({ id: r.id }).catch(() => {});
      mail.messages = [];
      closeReader();
      await listAccounts();
    }, reportFailure);
    return;
  }
  if (!isOwnTrash()) return;
  const f = mail.selectedFolderId;
  const mailboxId = f.endsWith(':trash') ? f.slice(0, -':trash'.length) : null;
  const where = mailboxId ? `the trash of ${account?.address || 'this mailbox'} on the server` : 'the trash on the server';
  const ok = await confirmDestructive(
    'Empty trash on the server',
    `Permanently delete ALL messages in ${where}?\n\nYour copies on this device are kept. Empty the local trash separately if you want them gone from here too.`,
  );
  if (!ok || mail.emptying) return;
  await runAction((on) => (mail.emptying = on), async () => {
    const query = mailboxId ? `?mailbox=${encodeURIComponent(mailboxId)}` : '';
    try {
      await mailboxCall('DELETE', `/api/mailbox/trash${query}`);
      await cmd.store_mark_trashed_server_purged({ accountId: mailboxId });
    } catch (e) {
      await reportFailure(e);
    }
    startPass();
    await listSelectedFolder();
    await listAccounts();
  });
}

export async function emptyLocalTrash() {
  if (mail.emptying || mail.shownList.length === 0 || !isOwnTrash()) return;
  const ok = await confirmDestructive(
    'Empty local trash',
    'Permanently delete the messages in this device’s trash?\n\nThese are your only remaining copies of anything already deleted on the server. This cannot be undone.',
  );
  if (!ok || mail.emptying) return;
  await runAction((on) => (mail.emptying = on), async () => {
    try {
      await cmd.store_empty_local_trash();
    } catch (e) {
      await reportFailure(e);
    }
    closeReader();
    await listSelectedFolder();
    await listAccounts();
  });
}

// ---- search ----

let searchTimer = null;
const searches = new Latest();

/** Each change of the trimmed query restarts the timer; an empty one clears at once. */
export function setQuery(value) {
  const before = mail.query.trim();
  mail.query = value;
  const q = value.trim();
  if (q === before) return;
  if (searchTimer) clearTimeout(searchTimer);
  searchTimer = null;
  if (q === '') {
    searches.drop();
    mail.results = [];
    mail.searching = false;
    return;
  }
  mail.searching = true;
  searchTimer = setTimeout(() => runSearch(q), SEARCH_DELAY_MS);
}

async function runSearch(q) {
  searchTimer = null;
  const live = searches.start();
  let rows = [];
  try {
    const answer = await cmd.store_search_messages({ query: q, limit: SEARCH_LIMIT });
    rows = Array.isArray(answer) ? answer.map(toRow) : [];
  } catch {
    rows = [];
  }
  if (!live()) return;
  mail.results = rows;
  mail.searching = false;
}

export function clearSearch() {
  if (searchTimer) clearTimeout(searchTimer);
  searchTimer = null;
  searches.drop();
  mail.query = '';
  mail.results = [];
  mail.searching = false;
}

export function setFlagFilter(colour) {
  mail.flagFilter = colour == null || mail.flagFilter === colour ? null : colour;
}

// ---- folders ----

async function folderHeaderKeys(mailboxId) {
  const own = currentProfile()?.publicKeyArmored ?? '';
  if (!mailboxId) return [own];
  const account = mail.accounts.find((a) => a.id === mailboxId);
  if (account?.share?.publicKeyArmored) return [account.share.publicKeyArmored];
  const keys = [own];
  for (const user of account?.sharedWith ?? []) {
    if (user === '') continue;
    keys.push(await lookupPublicKey(user));
  }
  const seen = new Set();
  return keys.map((k) => k.trim()).filter((k) => k !== '' && !seen.has(k) && seen.add(k));
}

async function folderHeaders(name, mailboxId) {
  const header = JSON.stringify({ name, createdAt: new Date().toISOString() });
  return cmd.crypto_encrypt({
    plaintext: header,
    isBinary: false,
    recipients: await folderHeaderKeys(mailboxId),
    sign: false,
    wildcard: false,
  });
}

async function readyToken() {
  const key = currentProfile()?.publicKeyArmored;
  const token = csrfHeader('mailboxMutate', await ensureCsrfBundle());
  if (!key || !token) throw new Error(NOT_READY_TEXT);
  return token;
}

async function mailboxJson(method, path, body) {
  const token = await readyToken();
  let r;
  try {
    r = await apiFetch(path, { method, headers: { ...token, ...JSON_HEADERS }, body: JSON.stringify(body) });
  } catch {
    throw new MailboxApiError(0);
  }
  if (!r || r.status < 200 || r.status > 299) throw new MailboxApiError(r?.status ?? 0);
  return r;
}

export async function createMailFolder(mailboxId, name) {
  await readyToken();
  const headersBlob = await folderHeaders(name, mailboxId);
  const body = mailboxId ? { headersBlob, mailboxId } : { headersBlob };
  const r = await mailboxJson('POST', '/api/mailbox/folders', body);
  return r.json();
}

export async function renameMailFolder(folderId, name) {
  await readyToken();
  const owner = mail.accounts.find((a) => a.folders.some((f) => f.id === folderId));
  const headersBlob = await folderHeaders(name, owner?.id ?? null);
  await mailboxJson('PATCH', `/api/mailbox/folders/${encodeURIComponent(folderId)}`, { headersBlob });
}

export async function deleteMailFolder(folderId) {
  await mailboxCall('DELETE', `/api/mailbox/folders/${encodeURIComponent(folderId)}`);
}

/** The service's mailbox structure into the store. */
export async function refreshStructure() {
  const s = await fetchStructure({
    decrypt: (armored) => cmd.crypto_decrypt_text({ armored }),
    profile: currentProfile(),
  });
  await cmd.store_replace_structure(s);
}

export async function runFolderAction(refresh, action) {
  try {
    await action();
    await refresh();
    await listAccounts();
  } catch (e) {
    syncStatus.syncError = (e instanceof Error ? e.message : errorText(e)) || FOLDER_ACTION_FAILED;
  }
}

const fetchAccount = (id) => () => externalFetch.fetchAccount(id);

export async function newFolder(accountId) {
  const answer = await askText('New folder name', '');
  const name = (answer ?? '').trim();
  if (name === '') return;
  if (isExternal(accountId)) {
    await runFolderAction(fetchAccount(accountId), () => cmd.imap_create_folder({ accountId, name }));
  } else {
    await runFolderAction(refreshStructure, () => createMailFolder(accountId, name));
  }
}

function ownerOf(folderId) {
  return mail.accounts.find((a) => a.folders.some((f) => f.id === folderId)) ?? null;
}

export async function renameFolder(folderId, current) {
  const answer = await askText('Rename folder', current);
  const name = (answer ?? '').trim();
  if (name === '' || name === current) return;
  const account = ownerOf(folderId);
  if (account?.kind === 'external') {
    await runFolderAction(fetchAccount(account.id), async () => {
      await cmd.imap_rename_folder({ accountId: account.id, from: serverName(account.id, folderId), to: name });
      await cmd.store_forget_folder({ folderId });
    });
  } else {
    await runFolderAction(refreshStructure, () => renameMailFolder(folderId, name));
  }
}

export async function deleteFolder(folderId, name) {
  const account = ownerOf(folderId);
  if (account?.kind === 'external') {
    const ok = await confirmDestructive(
      'Delete folder',
      `Delete folder "${name}" and its messages from the server?\n\nThis can't be undone.`,
    );
    if (!ok) return;
    await runFolderAction(fetchAccount(account.id), async () => {
      await cmd.imap_delete_folder({ accountId: account.id, name: serverName(account.id, folderId) });
      await cmd.store_forget_folder({ folderId });
    });
  } else {
    const ok = await confirmDestructive('Move folder to Trash', `Move folder "${name}" and the messages in it to Trash?`);
    if (!ok) return;
    await runFolderAction(refreshStructure, () => deleteMailFolder(folderId));
  }
}

// ---- All Inboxes ----

/** Opens a row of All Inboxes: its folder is listed and the message opens. */
export async function openFromAllInboxes(row) {
  await selectFolder(row.accountId, row.folderId);
  await openMessage(row.id);
}

/** "Move to Trash" on a row of All Inboxes. */
export async function trashFromAllInboxes(id) {
  try {
    await trashMessage(id);
  } catch (e) {
    syncStatus.syncError = errorText(e);
  }
  await listAccounts();
}

// ---- the sidebar's view of the profile ----

export function blockedSendersAllowed() {
  return hasPermission('blocked_senders', currentProfile());
}

export { shownAccounts, PLACEHOLDER_ID };

/** Back to the state of a freshly loaded window (tests only). */
export function resetMailState() {
  resetMail();
  collapsedAdopted = false;
  mail.collapsed = [];
  mail.unreadRefresh = 0;
  mail.syncing = false;
  mail.deletingForever = false;
  mail.emptying = false;
  mail.unblocking = false;
  mail.checkingLocked = false;
  Object.assign(hooks, { compose: () => {}, deleteDraft: async () => {} });
}
