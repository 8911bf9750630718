// The chat window's frame: it follows the lock state like the other windows but does not show
// the sync pass's outcome line, which only the documents and files windows show.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import ChatWindow from '../../chat/ChatWindow.svelte';
import FilesWindow from '../../files/FilesWindow.svelte';
import { startUp } from '../../app/startup.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { resetApiState } from '../../app/api.js';
import { clearProfile } from '../../app/profile.svelte.js';
import { createBus, createHostWindow, settle } from '../support/fake-host.js';

let bus, target, app;

beforeEach(() => {
  resetEvents();
  resetApiState();
  clearProfile();
  bus = createBus();
  const chat = createHostWindow('chat', bus, {
    net_set_base: () => null,
    crypto_is_unlocked: () => true,
    http_request: () => ({ status: 404, headers: [], body: '' }),
  });
  setTransport(hostTransport(chat.host));
  startUp({ origin: 'https://app.example.test' });
  target = document.createElement('div');
  document.body.replaceChildren(target);
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
});

describe('chat window', () => {
  it.each([
    ['chat', ChatWindow, null],
    ['files', FilesWindow, 'Sync failed, will retry.'],
  ])('the %s window shows the sync outcome %j', async (_, Window, note) => {
    app = mount(Window, { target });
    await settle();
    flushSync();
    expect(target.querySelector('.locked-title')).toBeNull();
    bus.deliver('quillmere://sync-done', { ok: false, error: '', at: new Date().toISOString() }, 'main');
    flushSync();
    expect(target.querySelector('.sync-note')?.textContent ?? null).toBe(note);
  });
});
