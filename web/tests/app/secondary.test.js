import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import FilesWindow from '../../files/FilesWindow.svelte';
import { windowReload } from '../../app/SecondaryWindow.svelte';
import { startUp } from '../../app/startup.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { resetApiState } from '../../app/api.js';
import { clearProfile, currentProfile } from '../../app/profile.svelte.js';
import { createBus, createHostWindow, settle } from '../support/fake-host.js';

let bus, files, target, app, unlocked, storeOpen;

beforeEach(() => {
  resetEvents();
  resetApiState();
  clearProfile();
  unlocked = false;
  storeOpen = true;
  bus = createBus();
  files = createHostWindow('files', bus, {
    net_set_base: () => null,
    crypto_is_unlocked: () => unlocked,
    store_kv_get: () => (storeOpen ? null : Promise.reject('store not open')),
    http_request: ({ req }) =>
      req.url.endsWith('/api/auth/me')
        ? { status: 200, headers: [['content-type', 'application/json']], body: '{"username":"ann","accountType":"personal"}' }
        : { status: 404, headers: [], body: '' },
  });
  setTransport(hostTransport(files.host));
  startUp({ origin: 'https://app.example.test' });
  target = document.createElement('div');
  document.body.replaceChildren(target);
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
});

describe('secondary window frame', () => {
  it('follows the lock state, takes the profile when ready, and shows sync outcomes', async () => {
    app = mount(FilesWindow, { target });
    await settle();
    flushSync();
    expect(target.querySelector('.locked-title')?.textContent).toBe('Quillmere is locked.');
    expect(files.callsOf('http_request')).toHaveLength(0);

    unlocked = true;
    bus.deliver('quillmere://lock-state', false, null);
    await settle();
    flushSync();
    expect(target.querySelector('.locked-title')).toBeNull();
    expect(target.querySelector('.files-window')).not.toBeNull();
    expect(currentProfile()?.username).toBe('ann');

    bus.deliver('quillmere://sync-done', { ok: false, error: 'Unlock the app first.', at: new Date().toISOString() }, 'main');
    flushSync();
    expect(target.querySelector('.sync-note').textContent).toBe('Unlock the app first.');

    unlocked = false;
    bus.deliver('quillmere://lock-state', true, null);
    await settle();
    flushSync();
    expect(target.querySelector('.locked-title')).not.toBeNull();
  });

  it('keeps its content and state across lock and unlock instead of loading it again', async () => {
    unlocked = true;
    app = mount(FilesWindow, { target });
    await settle();
    flushSync();
    const content = target.querySelector('.files-window');
    expect(content).not.toBeNull();
    const draft = document.createElement('textarea');
    draft.value = 'unsaved words';
    content.appendChild(draft);

    unlocked = false;
    bus.deliver('quillmere://lock-state', true, null);
    await settle();
    flushSync();
    expect(target.querySelector('.locked-title')).not.toBeNull();
    // Covered while locked, not shown and not thrown away.
    expect(content.isConnected).toBe(true);
    expect(content.closest('[hidden]')).not.toBeNull();

    unlocked = true;
    bus.deliver('quillmere://lock-state', false, null);
    await settle();
    flushSync();
    expect(target.querySelector('.locked-title')).toBeNull();
    expect(target.querySelector('.files-window')).toBe(content);
    expect(content.closest('[hidden]')).toBeNull();
    expect(content.querySelector('textarea').value).toBe('unsaved words');
  });

  it('a sign-out (the store closed with the lock) starts the window again from nothing; a lock does not', async () => {
    const reloads = [];
    const run = windowReload.run;
    windowReload.run = () => reloads.push('reload');
    try {
      unlocked = true;
      app = mount(FilesWindow, { target });
      await settle();
      unlocked = false;
      bus.deliver('quillmere://lock-state', true, null);
      await settle();
      expect(reloads).toEqual([]);
      // Signed out from the lock screen: the window was locked already.
      storeOpen = false;
      bus.deliver('quillmere://lock-state', true, null);
      await settle();
      expect(reloads).toEqual(['reload']);
    } finally {
      windowReload.run = run;
    }
  });

  it('reports key and mouse presses as activity at most once per 10 s', async () => {
    app = mount(FilesWindow, { target });
    await settle();
    for (let i = 0; i < 20; i++) window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    window.dispatchEvent(new MouseEvent('mousedown'));
    await settle();
    const emits = files.callsOf('plugin:event|emit').filter((a) => a.event === 'quillmere://activity');
    expect(emits).toHaveLength(1);
  });
});
