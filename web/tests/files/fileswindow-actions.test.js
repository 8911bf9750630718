// The files window's actions on a stand-in host: a stored folder that is gone opens Home, the
// confirmation above 20 files, a file over the per-file limit reported while the others go, a
// folder of the same name reused, uploads refused in a view-only place, and a file too large to
// preview that can still be saved.
import { describe, it, expect, beforeEach } from 'vitest';
import { FilesWindowModel } from '../../files/window-state.svelte.js';
import { FILES_WINDOW_KEY } from '../../app/local-traces.js';
import { SHARED_WITH_ME } from '../../app/files-model.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { setApiFetch, setBaseOrigin, resetApiState } from '../../app/api.js';
import { setProfile } from '../../app/profile.svelte.js';
import { createBus, createHostWindow } from '../support/fake-host.js';

const ORIGIN = 'https://app.example.test';
let win, requests, storage, confirms, answer, folders, files, walked;

function memoryStorage(initial = {}) {
  const m = new Map(Object.entries(initial));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m };
}

beforeEach(() => {
  resetEvents();
  resetApiState();
  setBaseOrigin(ORIGIN);
  setProfile({ username: 'demo', accountType: 'personal', publicKeyArmored: 'OWN-KEY', permissions: {} });
  requests = [];
  confirms = [];
  answer = true;
  walked = [];
  folders = [{ id: 'photos', parentId: null, name: 'photos' }];
  files = [];
  let made = 0;
  setApiFetch(async (url, init = {}) => {
    const path = url.slice(ORIGIN.length);
    requests.push([init.method ?? 'GET', path, init.body ?? null]);
    if (path === '/api/auth/csrf-token') return Response.json({ filesMutate: 'tok' });
    if (path === '/api/auth/me') return Response.json({ quota: { usedBytes: 0, limitBytes: 1e9, maxFileBytes: 100 } });
    if (path === '/api/folders' && init.method === 'POST') return Response.json({ id: `new${++made}` });
    return new Response('{}', { status: 503 });
  });
  win = createHostWindow('files', createBus(), {
    store_list_file_folders: () => folders,
    store_list_files: ({ trashed }) => (trashed ? [] : files),
    store_kv_get: () => null,
    store_list_outbox: () => [],
    crypto_encrypt: ({ plaintext, recipients }) => `ENC(${recipients[0]}:${plaintext})`,
    native_confirm: (args) => {
      confirms.push(args);
      return answer;
    },
    walk_upload_paths: ({ paths }) => walked.shift() ?? paths.map((p) => ({ path: p, relPath: p.split('/').pop(), sizeBytes: 1 })),
    store_upsert_file_folder: () => null,
    store_encrypt_insert_upload: () => 1,
    outbox_enqueue: () => null,
    store_file_decrypt_to_path: () => null,
    'plugin:dialog|save': () => '/home/ann/big.iso',
  });
  setTransport(hostTransport(win.host));
  storage = memoryStorage();
});

const inserted = () => win.callsOf('store_encrypt_insert_upload').map((a) => [a.path, a.parentId]);
const items = (n, dir = 'many') => Array.from({ length: n }, (_, i) => ({ path: `/d/${dir}/f${i}`, relPath: `${dir}/f${i}`, sizeBytes: 1 }));

async function ready(extra = {}) {
  const m = new FilesWindowModel({ storage });
  await m.start();
  Object.assign(m, extra);
  return m;
}

describe('the files window', () => {
  it('opens Home when the stored folder is gone, and stores that', async () => {
    storage = memoryStorage({ [FILES_WINDOW_KEY]: JSON.stringify({ view: 'icon', folderId: 'deleted' }) });
    const m = await ready();
    expect(m.phase).toBe('ready');
    expect(m.current).toBe(null);
    expect(JSON.parse(storage.getItem(FILES_WINDOW_KEY))).toMatchObject({ view: 'icon', folderId: null });
    expect(m.quota).toMatchObject({ maxFileBytes: 100 });
  });

  it.each([
    [20, false, true, 20],
    [21, true, true, 21],
    [21, true, false, 0],
  ])('%i files: asks %s, answer %s, %i saved', async (n, asks, ok, saved) => {
    const m = await ready();
    answer = ok;
    walked.push(items(n));
    await m.upload(['/d/many']);
    expect(confirms).toEqual(asks ? [{ title: 'Upload folder', message: `Upload ${n} files (${n} B)?`, kind: 'info' }] : []);
    expect(inserted()).toHaveLength(saved);
  });

  it('uploads the others and reports the file over the per-file limit', async () => {
    const m = await ready();
    walked.push([
      { path: '/d/a', relPath: 'dir/a', sizeBytes: 50 },
      { path: '/d/b', relPath: 'dir/b', sizeBytes: 200 },
      { path: '/d/c', relPath: 'dir/c', sizeBytes: 100 },
    ]);
    await m.upload(['/d/dir']);
    expect(inserted()).toEqual([['/d/a', 'new1'], ['/d/c', 'new1']]);
    expect(m.report).toEqual({ title: '1 file was not uploaded:', lines: ['dir/b: over the 100 B per-file limit'] });
    expect(m.error).toBe('');
  });

  it('reuses a folder of the same name and makes only what is missing, under it', async () => {
    const m = await ready();
    walked.push([
      { path: '/d/photos/x.png', relPath: 'photos/x.png', sizeBytes: 1 },
      { path: '/d/photos/new/y.png', relPath: 'photos/new/y.png', sizeBytes: 1 },
    ]);
    await m.upload(['/d/photos']);
    const made = requests.filter(([method, path]) => method === 'POST' && path === '/api/folders');
    expect(made).toHaveLength(1);
    expect(JSON.parse(made[0][2])).toMatchObject({ parentId: 'photos' });
    expect(inserted()).toEqual([['/d/photos/x.png', 'photos'], ['/d/photos/new/y.png', 'new1']]);
  });

  it('refuses uploads in a view-only place before reading anything', async () => {
    const m = await ready();
    m.goTo(SHARED_WITH_ME);
    await m.upload(['/d/a']);
    expect(m.error).toBe('This folder is view only.');
    expect(win.callsOf('walk_upload_paths')).toEqual([]);
  });

  it('does not preview a 150 MB file but saves a copy of it', async () => {
    files = [{ id: 'big', parentId: null, name: 'big.iso', contentType: 'application/octet-stream', sizeBytes: 157286400, hasContent: true, headersBlob: 'H' }];
    const m = await ready();
    const file = m.files[0];
    expect(await m.openFile(file)).toBe(null);
    expect(m.error).toBe('“big.iso” is 150.0 MB — too large to show here. Save a copy, or open it from the drive.');
    expect(win.callsOf('store_file_decrypt_bin')).toEqual([]);
    await m.saveCopy(file);
    expect(win.callsOf('store_file_decrypt_to_path')).toEqual([{ id: 'big', path: '/home/ann/big.iso' }]);
  });
});
