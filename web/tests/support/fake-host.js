// A stand-in for the desktop host in unit tests: windows on one event bus, each with the
// host object the real host injects ({label, invoke, setEventSink}), and scripted commands.

import { flushSync, tick } from 'svelte';

export function createBus() {
  const windows = new Set();
  return {
    windows,
    deliver(event, payload, source, target = null) {
      for (const w of windows) {
        if (target !== null && w.label !== target) continue;
        if ((w.listening.get(event) ?? 0) > 0 && w.sink) w.sink(event, payload, source);
      }
    },
  };
}

/**
 * A call's arguments as the host hands them to the back end: an argument given as a Uint8Array
 * (a passphrase's UTF-8) as its list of bytes, taken when the call is made.
 */
export function asTheHostGivesThem(args) {
  if (!args || typeof args !== 'object' || Array.isArray(args) || ArrayBuffer.isView(args)) return args;
  if (!Object.values(args).some((v) => v instanceof Uint8Array)) return args;
  return Object.fromEntries(Object.entries(args).map(([k, v]) => [k, v instanceof Uint8Array ? Array.from(v) : v]));
}

/**
 * A window on the bus. `commands` maps a command name to a function (args, window) returning a
 * value or a promise; a command without one rejects like the real host does.
 */
export function createHostWindow(label, bus, commands = {}) {
  const w = {
    label,
    sink: null,
    listening: new Map(),
    calls: [],
    commands: { ...commands },
  };
  const builtIn = {
    'plugin:event|listen': ({ event }) => {
      w.listening.set(event, (w.listening.get(event) ?? 0) + 1);
      return null;
    },
    'plugin:event|unlisten': ({ event }) => {
      w.listening.set(event, Math.max(0, (w.listening.get(event) ?? 0) - 1));
      return null;
    },
    'plugin:event|emit': ({ event, payload }) => {
      queueMicrotask(() => bus.deliver(event, payload ?? null, label));
      return null;
    },
    'plugin:event|emit_to': ({ target, event, payload }) => {
      queueMicrotask(() => bus.deliver(event, payload ?? null, label, target));
      return null;
    },
    'plugin:app|version': () => '2026.1110.13',
  };
  w.host = Object.freeze({
    label,
    async invoke(cmd, given = {}) {
      const args = asTheHostGivesThem(given);
      w.calls.push([cmd, args]);
      const fn = w.commands[cmd] ?? builtIn[cmd];
      if (!fn) throw `Command ${cmd} not found`;
      return (await fn(args, w)) ?? null;
    },
    setEventSink(fn) {
      w.sink = fn;
    },
  });
  w.callsOf = (cmd) => w.calls.filter(([c]) => c === cmd).map(([, a]) => a);
  bus.windows.add(w);
  return w;
}

/**
 * Waits for what a test checks: asks `check` again (after pending work and Svelte's updates have
 * run) until it answers something truthy, and answers that. Bounded by `ms`, which is what a
 * loaded machine may need; a quick one returns at once. Past it the test fails naming `what` (a
 * text, or a function giving one, read then).
 */
export async function until(check, what = 'the condition', ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    flushSync();
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, 10));
    await tick();
  }
}

/** Lets pending promise callbacks and microtasks run. */
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
