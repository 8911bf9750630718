import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import App from '../../shell/App.svelte';
import { startUp } from '../../app/startup.js';
import { mountWindow } from '../../shell/router.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { resetApiState, baseOrigin, apiFetch } from '../../app/api.js';
import { connection, markOnline } from '../../app/online.svelte.js';
import { display, loadFontScale, setFontScale, loadReadingLayout } from '../../app/prefs.svelte.js';
import { createBus, createHostWindow, settle, until } from '../support/fake-host.js';

let bus, main, target, app;

function manifest(latest, minSupported) {
  return JSON.stringify({ latest, minSupported, url: 'https://quillmere.com/download/q.deb' });
}

beforeEach(() => {
  resetEvents();
  resetApiState();
  markOnline();
  bus = createBus();
  main = createHostWindow('main', bus, {
    net_set_base: () => null,
    fetch_update_manifest: () => manifest(2026111013, 0),
    package_format: () => 'deb',
    store_check_integrity: () => Promise.reject('store not open'),
  });
  setTransport(hostTransport(main.host));
  target = document.createElement('div');
  document.body.replaceChildren(target);
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
});

describe('start-up', () => {
  it('sends the base origin without its trailing "/" and ignores a refusal', async () => {
    main.commands.net_set_base = () => Promise.reject('refusing request to unknown host: x');
    startUp({ origin: 'https://app.example.test/' });
    await settle();
    expect(main.callsOf('net_set_base')).toEqual([{ base: 'https://app.example.test' }]);
    expect(baseOrigin()).toBe('https://app.example.test');
  });

  it('routes requests through the back end and tracks the online state', async () => {
    let fail = true;
    main.commands.http_request = () =>
      fail ? Promise.reject('Could not reach Quillmere. Check your connection and try again.') : { status: 401, headers: [], body: '' };
    startUp({ origin: 'https://app.example.test' });
    await expect(apiFetch('/api/auth/me')).rejects.toBe('Could not reach Quillmere. Check your connection and try again.');
    expect(connection.online).toBe(false);
    fail = false;
    expect((await apiFetch('/api/auth/me')).status).toBe(401);
    expect(connection.online).toBe(true);
    expect(main.callsOf('http_request')[0].req.url).toBe('https://app.example.test/api/auth/me');
  });

  it('mounts the main window for an unknown fragment and a note when a window fails to load', async () => {
    startUp();
    app = await mountWindow(target, '#nothing', App);
    flushSync();
    expect(target.querySelector('.signin')).not.toBeNull();
    unmount(app);
    app = null;
    await mountWindow(target, '#docwindow', App, { '#docwindow': () => Promise.reject(new Error('chunk missing')) });
    expect(target.textContent).toBe('This window could not be loaded: chunk missing');
  });
});

describe('main window root', () => {
  it('shows only the Update required screen for a critical update', async () => {
    main.commands.fetch_update_manifest = () => manifest(2026120109, 2026120109);
    startUp();
    app = mount(App, { target });
    await settle();
    flushSync();
    expect(target.querySelector('h1').textContent).toBe('Update required');
    expect(target.querySelector('.signin')).toBeNull();
    target.querySelector('button').click();
    await settle();
    expect(main.callsOf('plugin:opener|open_url')).toEqual([{ url: 'https://quillmere.com/download/q.deb' }]);
  });

  it('answers a sync request at once while nobody is signed in', async () => {
    startUp();
    app = mount(App, { target });
    // The sync runner starts once the first screen has painted.
    await until(
      () => main.callsOf('plugin:event|listen').some((a) => a.event === 'quillmere://sync-request'),
      'the sync runner',
    );
    const files = createHostWindow('files', bus);
    const heard = [];
    files.listening.set('quillmere://sync-done', 1);
    files.host.setEventSink((event, payload, source) => heard.push({ event, payload, source }));
    await files.host.invoke('plugin:event|emit', { event: 'quillmere://sync-request', payload: 'files' });
    await settle();
    expect(heard).toHaveLength(1);
    expect(heard[0]).toMatchObject({
      event: 'quillmere://sync-done',
      source: 'main',
      payload: { ok: false, error: 'Unlock the app first.' },
    });
    expect(Number.isNaN(Date.parse(heard[0].payload.at))).toBe(false);
  });

  it('follows the drive events from mount, the quit question among them', async () => {
    startUp();
    app = mount(App, { target });
    await settle();
    const listened = main.callsOf('plugin:event|listen').map((a) => a.event);
    expect(listened).toEqual(
      expect.arrayContaining([
        'quillmere://drive-state',
        'quillmere://drive-top-level',
        'quillmere://drive-view-only',
        'quillmere://files-progress',
        'quillmere://files-progress-bytes',
        'quillmere://files-queued',
        'quillmere://drive-quit',
      ]),
    );
  });
});

describe('font scale', () => {
  it.each([
    ['larger', '18px'],
    ['large', '16px'],
    ['huge', '14px'],
    [null, '14px'],
  ])('a stored scale %j applies %s', async (stored, size) => {
    display.fontScale = 'normal';
    main.commands.store_kv_get = ({ key }) => (key === 'font_scale' ? stored : null);
    await loadFontScale();
    expect(document.documentElement.style.fontSize).toBe(size);
  });

  it('setting a scale applies and saves it', async () => {
    main.commands.store_kv_set = () => null;
    setFontScale('large');
    await settle();
    expect(document.documentElement.style.fontSize).toBe('16px');
    expect(main.callsOf('store_kv_set')).toEqual([{ key: 'font_scale', value: 'large' }]);
    setFontScale('nonsense');
    expect(display.fontScale).toBe('large');
  });
});

describe('reading layout', () => {
  it('takes only "side" or "bottom" and keeps the current value otherwise', async () => {
    let stored = 'bottom';
    main.commands.store_kv_get = ({ key }) => (key === 'reading_layout' ? stored : null);
    display.readingLayout = 'side';
    await expect(loadReadingLayout()).resolves.toBe('bottom');
    stored = 'diagonal';
    await expect(loadReadingLayout()).resolves.toBe('bottom');
    main.commands.store_kv_get = () => Promise.reject('store not open');
    await expect(loadReadingLayout()).resolves.toBe('bottom');
  });
});
