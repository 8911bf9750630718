// What the interface keeps in the web view's local storage for an account: the files window's
// layout, the documents window's open tabs, the reader's settings and reading positions. They go
// with the account's local copy, whether the user removes the account or the service reports
// this device revoked.
//
//   clearLocalTraces();   // after the account's local data is wiped

// Each entry's name is declared here once; the window that keeps the entry uses the same name.
export const FILES_WINDOW_KEY = 'quillmere.filesWindow.state';
export const DOCS_TABS_KEY = 'quillmere.docsWindow.tabs';
export const READER_SETTINGS_KEY = 'quillmere.reader.settings';
/** Followed by the book's key: one entry per book's reading position. */
export const READER_POSITION_PREFIX = 'quillmere.reader.pos.';

/** The local-storage entries of the interface, removed with the account's local copy. */
export const LOCAL_STORAGE_KEYS = [FILES_WINDOW_KEY, DOCS_TABS_KEY, READER_SETTINGS_KEY];
export const LOCAL_STORAGE_PREFIXES = [READER_POSITION_PREFIX];

/** Removes the interface's own local-storage entries; other entries stay. */
export function clearLocalTraces(storage = globalThis.localStorage) {
  if (!storage) return;
  try {
    const names = [];
    for (let i = 0; i < storage.length; i++) names.push(storage.key(i));
    for (const name of names) {
      if (name == null) continue;
      if (LOCAL_STORAGE_KEYS.includes(name) || LOCAL_STORAGE_PREFIXES.some((p) => name.startsWith(p))) storage.removeItem(name);
    }
  } catch {
    // A web view without storage has nothing to clear.
  }
}
