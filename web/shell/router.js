// Which component a window mounts, chosen by the location fragment (compared exactly).

import { mount } from 'svelte';
import { logLine } from '../app/services.js';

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

/**
 * Mounts the window's component on `target`. The main window's root is given directly; the
 * others load on demand. A window whose component fails to load says so instead of staying blank.
 */
export async function mountWindow(target, hash, Root, routes = ROUTES) {
  const key = Object.hasOwn(routes, hash) ? hash : null;
  if (key === null) return mount(Root, { target });
  try {
    const module = await routes[key]();
    return mount(module.default, { target });
  } catch (e) {
    const reason = e instanceof Error ? e.message : String(e);
    logLine(`window ${key} failed to load: ${reason}`);
    const note = document.createElement('p');
    note.className = 'window-load-failed';
    note.textContent = `This window could not be loaded: ${reason}`;
    target.replaceChildren(note);
    return null;
  }
}
