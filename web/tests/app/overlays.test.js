// The window's overlay stack: Escape reaches only the top layer, focus returns on close.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync, createRawSnippet } from 'svelte';
import Modal from '../../app/Modal.svelte';
import TextPrompt from '../../app/TextPrompt.svelte';
import { openLayer, openLayers, LEVELS } from '../../app/overlays.js';

const body = createRawSnippet(() => ({ render: () => '<p>body</p>' }));
const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
let mounted = [];

beforeEach(() => {
  document.body.replaceChildren();
});
afterEach(() => {
  for (const c of mounted.reverse()) unmount(c);
  mounted = [];
});

function modal(title, closed) {
  const target = document.createElement('div');
  document.body.append(target);
  const c = mount(Modal, { target, props: { title, onclose: () => closed.push(title), children: body } });
  mounted.push(c);
  flushSync();
  return c;
}

describe('overlay stack', () => {
  it('Escape closes only the top modal, and nothing while a layer without close is above', async () => {
    const closed = [];
    modal('Settings', closed);
    const top = modal('Contacts', closed);
    escape();
    expect(closed).toEqual(['Contacts']);
    unmount(top);
    mounted = mounted.filter((c) => c !== top);
    const removeLock = openLayer({ level: LEVELS.lock });
    escape();
    expect(closed).toEqual(['Contacts']);
    removeLock();
    escape();
    expect(closed).toEqual(['Contacts', 'Settings']);
  });

  it('a lower layer opened later is still under a higher one', () => {
    const calls = [];
    const a = openLayer({ level: LEVELS.prompt, close: () => calls.push('prompt') });
    const b = openLayer({ level: LEVELS.modal, close: () => calls.push('modal') });
    expect(openLayers().map((l) => l.level)).toEqual([50, 60]);
    escape();
    expect(calls).toEqual(['prompt']);
    a();
    b();
    expect(openLayers()).toEqual([]);
  });

  it('focus returns to the button that opened the dialog', async () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    const target = document.createElement('div');
    document.body.append(target);
    const answers = [];
    const prompt = mount(TextPrompt, { target, props: { title: 'Folder name', value: 'A', onanswer: (v) => answers.push(v) } });
    flushSync();
    await Promise.resolve();
    expect(document.activeElement).toBe(target.querySelector('input'));
    escape();
    expect(answers).toEqual([null]);
    unmount(prompt);
    expect(document.activeElement).toBe(opener);
  });
});

describe('keyboard inside a modal layer', () => {
  const tab = (shiftKey = false) => {
    const e = new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  };

  it('takes the focus on open, keeps Tab inside, and gives the focus back on close', async () => {
    const opener = document.createElement('button');
    opener.textContent = 'Open';
    const box = document.createElement('div');
    box.innerHTML = '<input id="a"><button id="b" disabled>no</button><button id="c">C</button><span hidden><button id="d">hidden</button></span>';
    document.body.append(opener, box);
    opener.focus();
    const remove = openLayer({ element: box, focus: () => box.querySelector('#a') });
    await Promise.resolve();
    expect(document.activeElement?.id).toBe('a');

    box.querySelector('#c').focus();
    expect(tab()).toBe(true);
    expect(document.activeElement?.id).toBe('a');
    expect(tab(true)).toBe(true);
    expect(document.activeElement?.id).toBe('c');
    // In the middle Tab is the browser's own; from outside the box it comes back in.
    box.querySelector('#a').focus();
    expect(tab()).toBe(false);
    opener.focus();
    expect(tab()).toBe(true);
    expect(document.activeElement?.id).toBe('a');

    remove();
    expect(document.activeElement).toBe(opener);
  });
});
