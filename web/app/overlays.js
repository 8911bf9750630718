// The window's stack of overlays. Every overlay (modal frame, text prompt, lock screen,
// session-expired card) registers itself while it is shown:
//
//   const remove = openLayer({ level: LEVELS.modal, close: () => onclose() });
//   ...
//   remove(); // when the overlay goes away: focus returns to where it was when it opened
//
// Escape goes to the top layer only (highest level; the latest opened among equals) and calls
// its `close`; a layer without `close` (the lock screen) swallows Escape, so nothing under it
// closes. One key listener per window, installed with the first layer.

/**
 * Stacking levels: modal frames, the text prompt and the session-expired card, the lock screen,
 * and the question about unsaved work a sign-out asks (above the lock screen it was asked from).
 */
export const LEVELS = Object.freeze({ modal: 50, prompt: 60, session: 60, lock: 70, question: 80 });

let nextId = 1;
const layers = [];

/** The open layers, bottom to top (read-only view for the host and tests). */
export function openLayers() {
  return [...layers].sort((a, b) => a.level - b.level || a.id - b.id);
}

export function topLayer() {
  const all = openLayers();
  return all.length ? all[all.length - 1] : null;
}

function onKeyDown(e) {
  if (e.key !== 'Escape' || e.defaultPrevented) return;
  const top = topLayer();
  if (!top) return;
  e.preventDefault();
  e.stopPropagation();
  top.close?.();
}

let installedOn = null;
function ensureKeyListener() {
  const w = globalThis.window;
  if (!w || installedOn === w) return;
  installedOn = w;
  w.addEventListener('keydown', onKeyDown);
}

/**
 * Registers a layer. `close` is what Escape does (none: Escape does nothing while it is on top);
 * `element` is the layer's own box, which takes the focus when a layer above it goes away.
 * Returns the function that removes it again; its `isTop()` tells whether it is on top.
 */
/**
 * @param {{ level?: number, close?: (() => void) | null, element?: HTMLElement | null }} [options]
 */
export function openLayer({ level = LEVELS.modal, close = null, element = null } = {}) {
  ensureKeyListener();
  const active = globalThis.document?.activeElement ?? null;
  const entry = { id: nextId++, level, close, element, returnTo: active };
  layers.push(entry);
  let removed = false;
  const remove = () => {
    if (removed) return;
    removed = true;
    const wasTop = topLayer()?.id === entry.id;
    const i = layers.findIndex((l) => l.id === entry.id);
    if (i >= 0) layers.splice(i, 1);
    if (!wasTop) return;
    // Focus goes back where it was, unless that is under a layer still open: then into that layer.
    const below = topLayer();
    if (below?.element && !(entry.returnTo && below.element.contains(entry.returnTo))) focusInto(below.element);
    else returnFocus(entry.returnTo);
  };
  remove.isTop = () => !removed && topLayer()?.id === entry.id;
  return remove;
}

function focusInto(el) {
  if (!el.isConnected) return;
  const field = el.querySelector('input, textarea, select, button:not([disabled])');
  (field ?? el).focus?.();
}

function returnFocus(el) {
  if (!el || typeof el.focus !== 'function' || !el.isConnected) return;
  const body = globalThis.document?.body;
  if (el === body) return;
  el.focus();
}
