import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync, createRawSnippet } from 'svelte';
import Modal from '../../app/Modal.svelte';
import TextPrompt from '../../app/TextPrompt.svelte';
import Toolbar from '../../shell/Toolbar.svelte';
import { mainIcons } from '../../app/icons.js';
import Icon from '../../app/Icon.svelte';
import EditorIcon from '../../app/EditorIcon.svelte';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { markOffline, markOnline } from '../../app/online.svelte.js';
import { profileFromMe } from '../../app/profile.svelte.js';
import { createBus, createHostWindow, settle } from '../support/fake-host.js';

let target, component, win;

beforeEach(() => {
  resetEvents();
  markOnline();
  win = createHostWindow('main', createBus(), { open_files_window: () => null });
  setTransport(hostTransport(win.host));
  target = document.createElement('div');
  document.body.replaceChildren(target);
});

afterEach(() => {
  if (component) unmount(component);
  component = null;
});

const key = (k) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
const body = createRawSnippet(() => ({ render: () => '<p>body</p>' }));

describe('modal frame', () => {
  it.each([
    [false, 0],
    [true, 1],
  ])('with dismissOnBackdrop %s a backdrop click closes %i times; Escape and the button always close', (dismiss, n) => {
    let closed = 0;
    component = mount(Modal, {
      target,
      props: { title: 'Contacts', dismissOnBackdrop: dismiss, onclose: () => closed++, children: body },
    });
    flushSync();
    target.querySelector('.modal-overlay').dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(closed).toBe(n);
    target.querySelector('.modal-card p').dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(closed).toBe(n);
    key('Escape');
    target.querySelector('button[title="Close"]').click();
    expect(closed).toBe(n + 2);
  });

  it('sizes the card by its width name', () => {
    component = mount(Modal, { target, props: { title: 'T', width: 'wide', onclose: () => {}, children: body } });
    flushSync();
    expect(target.querySelector('.modal-card').getAttribute('style')).toContain('--modal-width: 880px');
  });
});

describe('text prompt', () => {
  it.each([
    ['Enter', 'Archive 2026'],
    ['Escape', null],
  ])('%s answers %j', (k, answer) => {
    const answers = [];
    component = mount(TextPrompt, { target, props: { title: 'Folder name', value: 'Archive', onanswer: (v) => answers.push(v) } });
    flushSync();
    const input = target.querySelector('input');
    expect(input.value).toBe('Archive');
    input.value = 'Archive 2026';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(answers).toEqual([answer]);
  });
});

describe('toolbar', () => {
  const profile = (perms) => profileFromMe({ username: 'z', accountType: 'personal', permissions: perms });

  it.each([
    [{ driveSupported: true, profile: profile({ drive: true }) }, true],
    [{ driveSupported: false, profile: profile({ drive: true }) }, false],
    [{ driveSupported: true, profile: profile({}) }, false],
  ])('the Drive button follows support and permission (%#)', (props, shown) => {
    component = mount(Toolbar, { target, props });
    flushSync();
    expect(!!target.querySelector('button[aria-label="Drive"]')).toBe(shown);
  });

  it.each([
    [{ attached: true, mountpoint: '/home/z/Quillmere' }, 'drive-on', 'Detach the Quillmere drive (attached at /home/z/Quillmere)'],
    [{ attached: false, leftOnDisk: true }, 'drive', 'Attach Quillmere drive: your selected folders as a drive on this computer'],
    [null, 'drive', 'Attach Quillmere drive: your selected folders as a drive on this computer'],
  ])('the Drive button shows the drive attached or not (%j)', (driveStatus, icon, title) => {
    component = mount(Toolbar, { target, props: { driveSupported: true, driveStatus, profile: profile({ drive: true }) } });
    flushSync();
    const button = target.querySelector('button[aria-label="Drive"]');
    expect([button.dataset.icon, button.title]).toEqual([icon, title]);
    expect([...button.querySelectorAll('svg path')].map((p) => p.getAttribute('d'))).toEqual(mainIcons[icon]);
  });

  it('shows Lock only with a cached key, the Offline chip while offline, and one-letter initials', () => {
    component = mount(Toolbar, { target, props: { profile: profile({}), syncError: 'boom', canLock: false } });
    flushSync();
    expect(target.querySelector('button[aria-label="Lock now"]')).toBeNull();
    expect(target.querySelector('.chip').textContent).toBe('Sync failed');
    expect(target.querySelector('.avatar').textContent.trim()).toBe('Z');
    markOffline();
    flushSync();
    expect(target.querySelector('.chip').textContent).toBe('Offline');
    expect(target.querySelector('.chip').title).toBe(
      "Can't reach the server: you're offline. Changes are queued and sync when you reconnect.",
    );
  });

  it('the Apps launcher opens the files window through the back end', async () => {
    component = mount(Toolbar, { target, props: { profile: profile({}) } });
    flushSync();
    target.querySelector('button[aria-label="Apps"]').click();
    flushSync();
    const files = [...target.querySelectorAll('.apps-menu button')].find((b) => b.textContent.includes('Files'));
    files.click();
    await settle();
    expect(win.callsOf('open_files_window')).toEqual([{}]);
  });
});

describe('icons', () => {
  it('draws main icons, and takes names the editor set lacks from the main set', () => {
    component = mount(Icon, { target, props: { name: 'inbox' } });
    flushSync();
    const svg = target.querySelector('svg');
    expect(svg.getAttribute('width')).toBe('18');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.querySelectorAll('path').length).toBeGreaterThan(0);
    unmount(component);
    component = mount(EditorIcon, { target, props: { name: 'trash', size: 12 } });
    flushSync();
    expect(target.querySelector('svg path')).not.toBeNull();
    expect(target.querySelector('svg').getAttribute('height')).toBe('12');
  });
});
