// The window's stack of overlays. Every overlay (modal frame, text prompt, lock screen,
// session-expired card) registers itself while it is shown:
//
//   const remove = openLayer({ level: LEVELS.modal, close: () => onclose() });
//   ...
//   remove(); // when the overlay goes away: focus returns to where it was when it opened
//
// Escape goes to the top layer only (highest level; the latest opened among equals) and calls
// its `close`; a layer without `close` (the lock screen) swallows Escape, so nothing under it
// closes. A layer with its own box is modal for the keyboard: it takes the focus when it opens,
// Tab and Shift+Tab go round inside the top layer's box, and the focus goes back to what had it
// when the layer closes. One key listener per window, installed with the first layer.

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

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), iframe, [contenteditable="true"], [contenteditable=""], [tabindex]:not([tabindex="-1"])';

/** The elements of `box` that Tab reaches, in document order (hidden ones left out). */
export function tabbables(box) {
  // Without a layout (the box itself has no boxes) nothing can be told hidden by its boxes.
  const laidOut = (box.getClientRects?.().length ?? 0) > 0;
  return [...box.querySelectorAll(FOCUSABLE)].filter(
    (el) => !el.closest('[inert], [hidden]') && (!laidOut || el.getClientRects().length > 0),
  );
}

// Tab stays inside the top layer's box: from the last element to the first, from the first
// (Shift) to the last, and from anywhere outside the box into it.
function trapTab(e, box) {
  if (!box?.isConnected) return;
  const list = tabbables(box);
  const active = globalThis.document?.activeElement;
  if (list.length === 0) {
    e.preventDefault();
    box.focus?.();
    return;
  }
  const first = list[0];
  const last = list[list.length - 1];
  const inside = active && box.contains(active);
  if (!inside || (e.shiftKey ? active === first || active === box : active === last)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

function onKeyDown(e) {
  if (e.defaultPrevented) return;
  const top = topLayer();
  if (!top) return;
  if (e.key === 'Tab') {
    trapTab(e, top.element);
    return;
  }
  if (e.key !== 'Escape') return;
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
 * `focus` names the element that takes the focus when the layer opens (else the box itself when
 * it can take it, else its first field).
 * @param {{ level?: number, close?: (() => void) | null, element?: HTMLElement | null,
 *   focus?: (() => HTMLElement | null | undefined) | null }} [options]
 */
export function openLayer({ level = LEVELS.modal, close = null, element = null, focus = null } = {}) {
  ensureKeyListener();
  const active = globalThis.document?.activeElement ?? null;
  const entry = { id: nextId++, level, close, element, returnTo: active };
  layers.push(entry);
  // The focus moves into the new layer once it is drawn, unless one of its fields took it.
  if (element) {
    queueMicrotask(() => {
      if (topLayer()?.id !== entry.id || !element.isConnected) return;
      const wanted = focus?.();
      if (wanted?.isConnected) wanted.focus();
      else if (!element.contains(globalThis.document?.activeElement ?? null)) {
        if (element.hasAttribute('tabindex')) element.focus();
        else focusInto(element);
      }
    });
  }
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
