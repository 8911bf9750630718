// What the interface keeps in the web view's local storage for an account: the files window's
// layout, the documents window's open tabs, the reader's settings and reading positions. They go
// with the account's local copy, whether the user removes the account or the service reports
// this device revoked.
//
//   clearLocalTraces();   // after the account's local data is wiped

/** The local-storage entries of the interface, removed with the account's local copy. */
export const LOCAL_STORAGE_KEYS = ['quillmere.filesWindow.state', 'quillmere.docsWindow.tabs', 'quillmere.reader.settings'];
export const LOCAL_STORAGE_PREFIXES = ['quillmere.reader.pos.'];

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
