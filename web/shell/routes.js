// The windows other than the main one, by the location fragment they are opened with (compared
// exactly). Kept apart from the mounting (router.js) so that the page's entry can tell which
// window it is without loading the interface's runtime.

export const ROUTES = {
  '#docwindow': () => import('../docs/DocsWindow.svelte'),
  '#fileswindow': () => import('../files/FilesWindow.svelte'),
  '#chatwindow': () => import('../chat/ChatWindow.svelte'),
  '#codecprobe': () => import('../app/CodecProbe.svelte'),
};

/** The route key of a fragment, or null for the main window. */
export function routeFor(hash) {
  return Object.hasOwn(ROUTES, hash) ? hash : null;
}

/** Tells in `target` that its window could not be loaded, and why; answers the reason. */
export function showLoadFailure(target, error) {
  const reason = error instanceof Error ? error.message : String(error);
  const note = document.createElement('p');
  note.className = 'window-load-failed';
  note.textContent = `This window could not be loaded: ${reason}`;
  target.replaceChildren(note);
  target.removeAttribute('aria-busy');
  return reason;
}
