// The outbox view and the Apps launcher, mounted over the fake host.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import OutboxView from '../../outbox/OutboxView.svelte';
import Launcher from '../../app/Launcher.svelte';
import { rowTitle, rowStatus, kindLabel, cancelUpload, CANCEL_UPLOAD_TEXT, MAY_HAVE_GONE_NOTE } from '../../outbox/outbox.js';
import { launcherEntries, openEntry } from '../../app/launcher.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { createBus, createHostWindow, settle } from '../support/fake-host.js';

let target, component, win, rows;

const row = (id, kind, payload, attempts = 0) => ({ id, opId: `op${id}`, kind, payloadJson: JSON.stringify(payload), attempts, lastAttemptAt: null });

beforeEach(() => {
  resetEvents();
  rows = [];
  win = createHostWindow('main', createBus(), {
    store_list_outbox: () => rows.map((r) => ({ ...r })),
    outbox_remove: ({ id }) => void (rows = rows.filter((r) => r.id !== id)),
    store_delete_file: () => null,
    native_confirm: () => true,
    open_chat_window: () => null,
  });
  setTransport(hostTransport(win.host));
  target = document.createElement('div');
  document.body.replaceChildren(target);
});

afterEach(() => {
  if (component) unmount(component);
  component = null;
});

describe('outbox rows', () => {
  it.each([
    [row(1, 'compose', { to: ['a@q.test', 'b@q.test'] }, 1), 'Send \u2192 a@q.test, b@q.test', 'Retrying (attempt 2)'],
    [row(2, 'send', { to: [] }), 'Send', 'Queued'],
    [row(3, 'compose', '{broken'), 'Send', 'Queued'],
    [row(4, 'board_mark_read', { boardId: 'b' }, 3), 'Chat read', 'Retrying (attempt 4)'],
    [row(5, 'file_upload', { id: 'local:1' }), 'file_upload', 'Queued'],
    [row(6, 'compose', { to: ['a@q.test'], fromId: 'ext1', mayHaveBeenDelivered: true }), 'Send \u2192 a@q.test', MAY_HAVE_GONE_NOTE],
  ])('%j', (r, title, status) => {
    expect([rowTitle(r), rowStatus(r)]).toEqual([title, status]);
  });

  it('labels the named kinds and shows the others by name', () => {
    expect(['mark_read', 'unread', 'trash', 'restore', 'board_send', 'flag'].map(kindLabel)).toEqual([
      'Mark read', 'Mark unread', 'Delete', 'Restore', 'Chat message', 'flag',
    ]);
  });

  it('cancelling an upload asks first; a local file goes with its row; an upload already gone still counts', async () => {
    const emitted = [];
    const calls = [];
    const commands = {
      outbox_remove: async (a) => void calls.push(['remove', a]),
      store_delete_file: async (a) => void calls.push(['delete', a]),
    };
    const asked = [];
    const no = async (title, text) => (asked.push([title, text]), false);
    expect(await cancelUpload(row(7, 'file_upload', { id: 'local:7' }), { commands, confirm: no, emit: () => {} })).toBe(false);
    expect(calls).toEqual([]);
    expect(asked).toEqual([['Cancel upload', CANCEL_UPLOAD_TEXT]]);
    const yes = async () => true;
    await cancelUpload(row(7, 'file_upload', { id: 'local:7' }), { commands, confirm: yes, emit: (...e) => emitted.push(e) });
    await cancelUpload(row(8, 'file_upload', { id: 'f-on-service' }), { commands, confirm: yes, emit: (...e) => emitted.push(e) });
    expect(calls).toEqual([
      ['remove', { id: 7 }],
      ['delete', { id: 'local:7', reason: 'user_action' }],
      ['remove', { id: 8 }],
    ]);
    expect(emitted).toEqual([
      ['quillmere://files-changed', { source: 'outbox' }],
      ['quillmere://files-changed', { source: 'outbox' }],
    ]);
  });
});

describe('outbox view', () => {
  const texts = (sel) => [...target.querySelectorAll(sel)].map((e) => e.textContent.trim());
  const button = (label) => [...target.querySelectorAll('button')].find((b) => b.textContent.trim() === label);

  it('empty: the synced text, and Retry now is off', async () => {
    component = mount(OutboxView, { target, props: { retry: async () => ({ ok: true }), onclose: () => {} } });
    await settle();
    flushSync();
    expect(texts('.outbox-empty')).toEqual(["Nothing queued. Everything's synced."]);
    expect(button('Retry now').disabled).toBe(true);
  });

  it('offline: the note, failing rows marked; Retry now reads the rows again only after a pass that worked', async () => {
    rows = [row(1, 'compose', { to: ['a@q.test'] }, 2), row(2, 'file_upload', { id: 'local:9' })];
    let answer;
    const counts = [];
    component = mount(OutboxView, {
      target,
      props: { online: false, retry: () => new Promise((r) => (answer = r)), onclose: () => {}, onchange: (n) => counts.push(n) },
    });
    await settle();
    flushSync();
    expect(texts('.outbox-offline')).toEqual(["You're offline. These will send automatically when you reconnect."]);
    expect([...target.querySelectorAll('.outbox-row')].map((r) => r.classList.contains('failing'))).toEqual([true, false]);
    expect(texts('.outbox-row .status')).toEqual(['Retrying (attempt 3)', 'Queued']);
    expect(texts('.outbox-row button')).toEqual(['Cancel']);

    button('Retry now').click();
    flushSync();
    expect(button('Retrying…').disabled).toBe(true);
    rows = [];
    answer({ ok: false, error: 'offline' });
    await settle();
    flushSync();
    expect(button('Retry now').disabled).toBe(false);
    expect(target.querySelectorAll('.outbox-row').length).toBe(2);
    button('Retry now').click();
    answer({ ok: true, error: '' });
    await settle();
    flushSync();
    expect(texts('.outbox-empty').length).toBe(1);
    expect(counts).toEqual([2, 0]);
  });

  it('a confirmed cancel removes the upload and reads the rows again', async () => {
    rows = [row(1, 'file_upload', { id: 'local:9' }), row(2, 'mark_read', { id: 'm' })];
    component = mount(OutboxView, { target, props: { retry: async () => ({ ok: true }), onclose: () => {} } });
    await settle();
    flushSync();
    button('Cancel').click();
    await settle();
    flushSync();
    expect(win.callsOf('native_confirm')).toEqual([{ title: 'Cancel upload', message: CANCEL_UPLOAD_TEXT, kind: 'warning' }]);
    expect(win.callsOf('store_delete_file')).toEqual([{ id: 'local:9', reason: 'user_action' }]);
    expect(texts('.outbox-row .what')).toEqual(['Mark read']);
  });
});

describe('launcher', () => {
  const profile = (permissions) => ({ username: 'u', permissions });

  it('offers the entries the permissions allow; the unread count shows without the Chat entry', () => {
    expect(launcherEntries(profile({ notes: true, boards: true, contacts: true })).map((e) => e.id)).toEqual([
      'files', 'documents', 'notes', 'chat', 'vault', 'contacts',
    ]);
    const entries = launcherEntries(profile({}));
    expect(entries.map((e) => e.id)).toEqual(['files', 'vault']);
    component = mount(Launcher, { target, props: { entries, unread: 4, onpick: () => {} } });
    flushSync();
    expect(target.querySelector('.launcher-trigger .launcher-badge').textContent).toBe('4');
  });

  it('keyboard: focus on the first entry, arrows wrap, Home and End, Escape gives the focus back', async () => {
    const picked = [];
    const entries = launcherEntries(profile({ boards: true }));
    component = mount(Launcher, { target, props: { entries, unread: 2, openPanels: ['vault'], onpick: (id) => picked.push(id) } });
    flushSync();
    const trigger = target.querySelector('button[aria-label="Apps"]');
    trigger.click();
    await settle(2);
    flushSync();
    const items = [...target.querySelectorAll('[role="menuitem"]')];
    const menu = target.querySelector('[role="menu"]');
    const focused = () => items.indexOf(document.activeElement);
    const key = (k) => menu.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    expect(focused()).toBe(0);
    const moves = ['ArrowUp', 'ArrowDown', 'End', 'Home', 'ArrowDown'].map((k) => (key(k), focused()));
    expect(moves).toEqual([2, 0, 2, 0, 1]);
    expect(items[1].querySelector('.launcher-badge').textContent).toBe('2');
    expect(items[2].querySelector('.open-dot').title).toBe('Open');
    key('Escape');
    flushSync();
    expect(target.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    trigger.click();
    await settle(2);
    flushSync();
    document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    flushSync();
    expect(target.querySelector('[role="menu"]')).toBeNull();
    trigger.click();
    await settle(2);
    flushSync();
    target.querySelectorAll('[role="menuitem"]')[2].click();
    flushSync();
    expect(picked).toEqual(['vault']);
    expect(target.querySelector('[role="menu"]')).toBeNull();
  });

  it('windows open through the back end and their failures are not shown; panels go to the caller', async () => {
    const panels = [];
    const commands = { open_chat_window: async () => Promise.reject('no window'), open_files_window: async () => null };
    openEntry('chat', { commands, openPanel: (id) => panels.push(id) });
    openEntry('contacts', { commands, openPanel: (id) => panels.push(id) });
    await settle();
    expect(panels).toEqual(['contacts']);
  });
});
