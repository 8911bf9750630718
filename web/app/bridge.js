// The command bridge: the one way the interface reaches the back end and the desktop layer.

import { transport } from './transport.js';

function plainText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason.message === 'string') return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

/**
 * Runs a back-end command (or a framework command such as "plugin:opener|open_url") with a JSON
 * object of camelCase arguments. Resolves with the JSON result; rejects with the back end's error
 * as a plain text, never an Error object.
 */
export function invoke(command, args = {}) {
  let pending;
  try {
    pending = transport().call(command, args ?? {});
  } catch (e) {
    return Promise.reject(plainText(e));
  }
  return Promise.resolve(pending).catch((e) => {
    throw plainText(e);
  });
}

/** Sends a command and ignores both its answer and its failure. */
export function fireAndForget(command, args = {}) {
  invoke(command, args).catch(() => {});
}

/** This window's label. */
export function windowLabel() {
  return transport().label;
}

// Events. One sink per window fans deliveries out to the listeners kept here by name; the host
// is asked to deliver an event while at least one listener for it exists.
const listeners = new Map();
let unsubscribe = null;

function dispatch(event, payload, source) {
  const set = listeners.get(event);
  if (!set) return;
  for (const cb of [...set]) {
    try {
      cb({ event, payload, source });
    } catch (e) {
      console.error(e);
    }
  }
}

function ensureSubscribed() {
  if (!unsubscribe) unsubscribe = transport().subscribe(dispatch);
}

/**
 * Listens to an event (from the back end or any window). Returns a function that stops
 * listening; its `ready` promise settles once the host delivers the event to this window.
 */
export function listen(event, callback) {
  ensureSubscribed();
  let set = listeners.get(event);
  if (!set) {
    listeners.set(event, (set = new Set()));
    set.ready = invoke('plugin:event|listen', { event }).catch(() => {});
  }
  const entry = (e) => callback(e);
  set.add(entry);
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    set.delete(entry);
    if (set.size === 0 && listeners.get(event) === set) {
      listeners.delete(event);
      fireAndForget('plugin:event|unlisten', { event });
    }
  };
  stop.ready = set.ready;
  return stop;
}

/** Listens to the next delivery of an event only. */
export function once(event, callback) {
  const stop = listen(event, (e) => {
    stop();
    callback(e);
  });
  return stop;
}

/** Broadcasts an event to every listening window, this one included. */
export function emit(event, payload = null) {
  return invoke('plugin:event|emit', { event, payload });
}

/** Sends an event to the window with the given label only. */
export function emitTo(label, event, payload = null) {
  return invoke('plugin:event|emit_to', { target: label, event, payload });
}

/** Forgets every listener and the transport subscription (used when a test swaps transports). */
export function resetEvents() {
  listeners.clear();
  if (unsubscribe) unsubscribe();
  unsubscribe = null;
}

// Framework facilities.
export const appVersion = () => invoke('plugin:app|version');
export const openUrl = (url) => invoke('plugin:opener|open_url', { url });
export const openDialog = (options = {}) => invoke('plugin:dialog|open', options);
export const saveDialog = (options = {}) => invoke('plugin:dialog|save', options);
export const focusWindow = () => invoke('plugin:window|set_focus');
export const setFullscreen = (value) => invoke('plugin:window|set_fullscreen', { value });
export const closeWindow = () => invoke('plugin:window|close');
export const destroyWindow = () => invoke('plugin:window|destroy');
