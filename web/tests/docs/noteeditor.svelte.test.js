// @vitest-environment jsdom
// The note editor mounted on a stand-in host over the files double: a blank name is refused with
// nothing queued, a note loaded at version 0 takes the first version a sync reports without a
// conflict (and a later one with unsaved edits raises the conflict bar), and a document from a
// newer version only shows its message and Close.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import NoteEditor from '../../docs/NoteEditor.svelte';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { DECLARED } from '../../app/commands.js';
import { setProfile } from '../../app/profile.svelte.js';
import { createBus, createHostWindow, settle } from '../support/fake-host.js';
import { createBackEnd, enc, dec, OWN_KEY } from '../support/files-double.js';

let b, bus, target, component, closed;

beforeEach(() => {
  resetEvents();
  b = createBackEnd();
  bus = createBus();
  const commands = Object.fromEntries([...DECLARED.keys()].map((name) => [name, (args) => b.invoke(name, args)]));
  commands.store_file_decrypt_bin = ({ id }) => [...new TextEncoder().encode(dec(atob(b.files.get(id).content)).text)];
  const win = createHostWindow('main', bus, commands);
  setTransport(hostTransport(win.host));
  setProfile({ username: 'ann', publicKeyArmored: OWN_KEY, permissions: { notes: true }, settings: {} });
  target = document.createElement('div');
  document.body.replaceChildren(target);
  closed = [];
});

afterEach(() => {
  if (component) unmount(component);
  component = null;
});

/** A note of the local copy with its (stand-in encrypted) content. */
function note(id, filename, text, version) {
  return b.addFile({
    id,
    parentId: 'root',
    name: filename,
    headersBlob: enc(OWN_KEY, JSON.stringify({ filename, contentType: 'text/markdown' })),
    content: btoa(enc(OWN_KEY, text)),
    version,
  });
}

const record = (id, filename, version) => ({ id, parentId: 'root', filename, headersBlob: b.files.get(id).headersBlob, hasContent: true, version, sizeBytes: 1 });

async function open(file) {
  component = mount(NoteEditor, { target, props: { file, parentId: null, onClose: (saved) => closed.push(saved) } });
  flushSync();
  await settle(20);
  flushSync();
}

const button = (label) => [...target.querySelectorAll('button')].find((x) => x.textContent.trim() === label);
const filesSynced = async () => {
  bus.deliver('quillmere://files-synced', null, 'other');
  await settle(20);
  flushSync();
};
const typeText = (value) => {
  const area = target.querySelector('textarea');
  area.value = value;
  area.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
};

describe('the note editor', () => {
  it('refuses a blank name and queues nothing', async () => {
    await open(null);
    typeText('some text');
    button('Save').click();
    await settle();
    flushSync();
    expect(target.querySelector('.note-error').textContent).toBe('Give the note a name first.');
    expect(b.outbox).toEqual([]);
    expect(b.named('store_insert_local_file')).toEqual([]);
    expect(closed).toEqual([]);
  });

  it('takes the first version a sync reports without a conflict; a later one with edits shows the bar', async () => {
    note('n1', 'Plan.md', '# Plan', 0);
    await open(record('n1', 'Plan.md', 0));
    expect(target.querySelector('textarea').value).toBe('# Plan');
    b.files.get('n1').version = 3;
    await filesSynced();
    expect(target.querySelector('.conflict-bar')).toBeNull();
    expect(target.querySelector('textarea').value).toBe('# Plan');

    typeText('# Plan, mine');
    b.files.get('n1').version = 4;
    b.files.get('n1').content = btoa(enc(OWN_KEY, '# Plan, theirs'));
    await filesSynced();
    expect(target.querySelector('.conflict-bar span').textContent).toBe('This note was changed on another device after you opened it.');
    expect(target.querySelector('textarea').value).toBe('# Plan, mine');
    button('Save').click();
    await settle();
    flushSync();
    expect(target.querySelector('.note-error').textContent).toBe('This note was changed on another device after you opened it. Choose above.');
    expect(b.outbox).toEqual([]);
  });

  it('previews Markdown in a frame that runs nothing, never in the page', async () => {
    const text = '# Hi\n\n<a href="https://x.test/" style="position:fixed;inset:0">cover</a>';
    note('n1', 'hi.md', text, 1);
    await open(record('n1', 'hi.md', 1));
    button('Preview').click();
    flushSync();
    const frame = /** @type {HTMLIFrameElement} */ (target.querySelector('.note-preview iframe'));
    expect(frame.getAttribute('sandbox')).toBe('');
    expect(frame.srcdoc).toContain('<h1>Hi</h1>');
    expect(target.querySelector('.note-preview a, .note-preview h1')).toBeNull();
  });

  it('reloads a newer version when nothing is unsaved', async () => {
    note('n2', 'Todo.txt', 'one', 2);
    await open(record('n2', 'Todo.txt', 2));
    b.files.get('n2').version = 5;
    b.files.get('n2').content = btoa(enc(OWN_KEY, 'one\ntwo'));
    await filesSynced();
    expect(target.querySelector('textarea').value).toBe('one\ntwo');
    expect(target.querySelector('.note-notice').textContent).toBe('Updated from another device.');
  });

  it('shows a document from a newer version read-only: the message and Close only', async () => {
    note('d1', 'Future.qdoc', '<qdoc version="2"><meta><title>F</title><created>2026-01-01T00:00:00Z</created><modified>2026-01-01T00:00:00Z</modified></meta><body><p>x</p></body></qdoc>', 1);
    await open(record('d1', 'Future.qdoc', 1));
    expect(target.querySelector('.note-error').textContent).toBe('This document was made with a newer version of Quillmere and opens read-only here.');
    expect([...target.querySelectorAll('button')].map((x) => x.textContent.trim())).toEqual(['Close']);
    button('Close').click();
    expect(closed).toEqual([false]);
  });
});
