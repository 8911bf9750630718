// @vitest-environment jsdom
// "Attach from Files" mounted on a stand-in host: one folder level at a time, the cap against
// what the caller holds, a pick from the local copy, a pick fetched from the service, and a
// file that cannot be read.
import { it, expect, beforeEach, afterEach } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import FilesPicker from '../../app/FilesPicker.svelte';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { setApiFetch, setBaseOrigin, resetApiState } from '../../app/api.js';
import { createBus, createHostWindow, settle } from '../support/fake-host.js';

const ORIGIN = 'https://app.example.test';
const MiB = 1024 * 1024;
let target, component, picks;

const file = (id, name, size, parentId = null, hasContent = true) => ({ id, parentId, name, contentType: 'text/plain', sizeBytes: size, headersBlob: `H-${id}`, hasContent });

beforeEach(() => {
  resetEvents();
  resetApiState();
  setBaseOrigin(ORIGIN);
  setApiFetch(async (url) =>
    url.endsWith('/api/files/far')
      ? Response.json({ headersBlob: 'H-far', ciphertextBlob: 'RkFS' })
      : new Response('{}', { status: 404 }),
  );
  const win = createHostWindow('main', createBus(), {
    store_list_file_folders: () => [{ id: 'f1', parentId: null, name: 'Work' }],
    store_list_files: () => [
      file('small', 'b-small.txt', 0.5 * MiB),
      file('big', 'a-big.pdf', 2 * MiB),
      file('broken', 'c-broken.txt', 10),
      file('far', 'd-far.txt', 3, null, false),
      file('inner', 'inner.txt', 5, 'f1'),
    ],
    store_file_decrypt_bin: ({ id }) => {
      if (id === 'broken') throw 'content missing';
      return [1, 2, 3];
    },
    crypto_decrypt_text: ({ armored }) => JSON.stringify({ filename: armored === 'H-far' ? 'd-far.txt' : 'x', contentType: '' }),
    crypto_decrypt_binary_b64: () => 'RkFS',
  });
  setTransport(hostTransport(win.host));
  picks = [];
  target = document.createElement('div');
  document.body.replaceChildren(target);
});

afterEach(() => {
  if (component) unmount(component);
  component = null;
});

const rows = () => [...target.querySelectorAll('.picker li')].map((li) => li.textContent.replace(/\s+/g, ' ').trim());
const buttonIn = (name) => [...target.querySelectorAll('.picker li.file')].find((li) => li.textContent.includes(name))?.querySelector('button');
async function step() {
  await settle(20);
  flushSync();
}

it('browses, refuses what would pass the cap, and hands picks over', async () => {
  component = mount(FilesPicker, {
    target,
    props: { alreadyAttachedBytes: 11 * MiB, maxTotalBytes: 12 * MiB, onPick: (f) => picks.push(f), onCancel: () => {} },
  });
  await step();
  expect(rows()).toEqual([
    '📁 Work',
    'a-big.pdf 2.0 MB Too big for the attachment cap',
    'b-small.txt 512.0 KB Attach',
    'c-broken.txt 10 B Attach',
    'd-far.txt 3 B Attach',
  ]);
  buttonIn('b-small.txt').click();
  await step();
  expect(picks.map((p) => [p.filename, p.contentType, [...p.bytes]])).toEqual([['x', 'application/octet-stream', [1, 2, 3]]]);
  expect(rows()[2]).toBe('b-small.txt 512.0 KB Attached');

  buttonIn('d-far.txt').click();
  await step();
  expect([picks[1].filename, picks[1].contentType, [...picks[1].bytes]]).toEqual(['d-far.txt', 'application/octet-stream', [70, 65, 82]]);

  buttonIn('c-broken.txt').click();
  await step();
  expect(target.querySelector('.error').textContent).toBe('Could not attach c-broken.txt.');
  expect(picks).toHaveLength(2);

  [...target.querySelectorAll('.picker .row')].find((b) => b.textContent.includes('Work')).click();
  await step();
  expect(rows()).toEqual(['..', 'inner.txt 5 B Attach']);
});
