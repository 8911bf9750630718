// The Apps launcher's entries and what picking one does.

import * as cmd from './commands.js';
import { hasPermission } from './profile.svelte.js';

const ENTRIES = [
  { id: 'files', label: 'Files', title: 'Your encrypted files', icon: 'files', flag: null },
  { id: 'documents', label: 'Documents', title: 'Your documents', icon: 'file-doc', flag: 'notes' },
  { id: 'notes', label: 'Notes', title: 'Your encrypted notes', icon: 'file-text', flag: 'notes' },
  { id: 'chat', label: 'Chat', title: 'Chats with other Quillmere users', icon: 'chat', flag: 'boards' },
  { id: 'vault', label: 'Vault', title: 'Your password vaults', icon: 'lock', flag: null },
  { id: 'contacts', label: 'Contacts', title: 'Contacts + public keys', icon: 'contacts', flag: 'contacts' },
];

export const LAUNCHER_TITLE = 'Files, Documents, Notes, Chat, Vault, Contacts';

/** The entries the profile's permission flags allow, in the launcher's order. */
export function launcherEntries(profile) {
  return ENTRIES.filter((e) => e.flag === null || hasPermission(e.flag, profile)).map(({ flag: _flag, ...e }) => e);
}

const WINDOWS = { files: 'open_files_window', documents: 'open_docs_window', chat: 'open_chat_window' };

/**
 * Opens what an entry stands for: the files, documents and chat windows through the back end
 * (failures are not shown), the panels through `openPanel`.
 */
export function openEntry(id, { commands = cmd, openPanel = (_id) => {} } = {}) {
  const name = WINDOWS[id];
  if (name) {
    Promise.resolve()
      .then(() => commands[name]())
      .catch(() => {});
    return;
  }
  openPanel(id);
}

/** The index the focus moves to for a key, or null for keys the menu does not take. */
export function menuMove(key, index, count) {
  if (count === 0) return null;
  if (key === 'ArrowDown') return (index + 1) % count;
  if (key === 'ArrowUp') return (index - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}
