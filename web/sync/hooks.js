// What the other areas hand to the sync pass: how a composed mail and a chat message go out, the
// file runners, the contact and board pulls, and the reader's body and attachment loaders. Each
// area installs its own with installSyncHooks(); a step whose hook is missing does nothing (a
// queued mail or chat message without its delivery stays queued, untouched).

export const syncHooks = {
  /** (payload, opId) => Promise: a mail from the user's own mailbox. */
  deliverComposed: null,
  /** (payload, opId) => Promise: a mail from an outside account. */
  deliverExternal: null,
  /** (error) => string | null: the user's text of a refused mail. */
  sendErrorText: null,
  /** () => Promise<token | null>: the chat token; null while no profile is loaded. */
  boardToken: null,
  deliverBoardRead: null,
  deliverBoardSend: null,
  storeBoardMessage: null,
  boardErrorText: null,
  /** ({force}) => Promise<{waitingForSpace}>: the files step of a pass. */
  filesStep: null,
  /** () => Promise: the uploads that can go while the app is locked. */
  lockedTransfers: null,
  /** () => Promise<rows>: the service's contact list brought into the store. */
  pullContacts: null,
  /** (contactRows) => Promise: the chat boards brought into the store. */
  pullBoards: null,
  /** (id) => Promise: a message body loaded and stored. */
  loadMessageBody: null,
  /** (id) => Promise<number>: the attachments of a message whose headers the store has, fetched
   *  and stored; answers how many were stored (0 also when the headers are missing). */
  fetchMessageAttachments: null,
};

/** @param {Partial<typeof syncHooks>} hooks */
export function installSyncHooks(hooks) {
  for (const [name, fn] of Object.entries(hooks)) {
    if (Object.hasOwn(syncHooks, name)) syncHooks[name] = fn;
  }
}

/** A hook's call, or what a missing hook gives. */
export function callHook(name, fallback, ...args) {
  const fn = syncHooks[name];
  return typeof fn === 'function' ? fn(...args) : fallback;
}
