// The main window's mail lists: the accounts with their folders, the selected account and
// folder, the listed messages, the open message and its body. The mailbox and list screens
// build on this; the session (account/state.svelte.js) fills and empties it.

import * as cmd from '../app/commands.js';

export const mail = $state({
  accounts: [],
  selectedAccountId: null,
  selectedFolderId: null,
  messages: [],
  selectedMessage: null,
  body: null,
});

function firstFolderOf(account) {
  const folders = Array.isArray(account?.folders) ? account.folders : [];
  return folders[0]?.id ?? null;
}

/** Lists the messages of the selected folder; a failure leaves an empty list. */
export async function listSelectedFolder() {
  const accountId = mail.selectedAccountId;
  const folderId = mail.selectedFolderId;
  if (accountId == null || folderId == null) return;
  try {
    const rows = await cmd.store_list_folder({ accountId: String(accountId), folderId: String(folderId) });
    if (mail.selectedAccountId === accountId && mail.selectedFolderId === folderId) {
      mail.messages = Array.isArray(rows) ? rows : [];
    }
  } catch {
    mail.messages = [];
  }
}

/** Lists the accounts again; keeps the selection when it still exists. */
export async function listAccounts() {
  try {
    const list = await cmd.store_list_accounts();
    mail.accounts = Array.isArray(list) ? list : [];
  } catch {
    mail.accounts = [];
  }
  return mail.accounts;
}

/** After sign-in: list the accounts, select the first account and its first folder, list it. */
export async function loadAfterSignIn() {
  await listAccounts();
  const first = mail.accounts[0] ?? null;
  mail.selectedAccountId = first?.id ?? null;
  mail.selectedFolderId = firstFolderOf(first);
  await listSelectedFolder();
}

/** After an unlock: list the accounts again and the selected folder's messages. */
export async function reloadAfterUnlock() {
  await listAccounts();
  await listSelectedFolder();
}

/** On lock: the message list, the open message and its body go; the selection stays. */
export function clearOpenList() {
  mail.messages = [];
  mail.selectedMessage = null;
  mail.body = null;
}

/** Signed out: everything goes. */
export function resetMail() {
  clearOpenList();
  mail.accounts = [];
  mail.selectedAccountId = null;
  mail.selectedFolderId = null;
}
