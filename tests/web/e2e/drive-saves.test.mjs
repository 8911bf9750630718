// End to end: the real application under Xvfb with a real drive mounted, against the fake
// service. The application saves note.txt (as the Files and Documents windows do: new content
// stored, one replacement queued) and a program then saves the drive's copy of it; the sync
// passes the files window asks for send both. The service ends with both edits, one of them as
// a conflicted copy beside the file, and never with the application's edit lost.
// Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { access, appendFile, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor } from './webdriver.mjs';
import { invoke, openApp, openWindow, signIn, startHome, endHome, SERVICE } from './harness.mjs';

let home, service, env;

before(async () => {
  ({ home, service, env } = await startHome('drive-saves'));
});

after(() => endHome({ service, home }));

const exists = (p) => access(p).then(() => true, () => false);
const js = JSON.stringify;
const ORIGINAL = 'Shopping: bread, apples, coffee.\n';
const APP_TEXT = 'The edit made in the application.\n';
const DRIVE_LINE = 'a line from the drive\n';

test('an application save, then a save through the drive, sent by the sync passes: the service keeps both', async (t) => {
  if (!(await exists('/dev/fuse'))) return t.skip('this machine has no FUSE');
  const app = await openApp(env);
  try {
    const main = await app.currentHandle();
    await signIn(app, service);
    const files = await openWindow(app, main, 'open_files_window', '#fileswindow');
    const inMain = async (command, args) => {
      await app.switchTo(main);
      return invoke(app, command, args);
    };
    const get = async (path) => JSON.parse((await inMain('http_request', { req: { method: 'GET', url: SERVICE + path, headers: [] } })).body);
    const decryptName = async (headersBlob) => JSON.parse(await inMain('crypto_decrypt_text', { armored: headersBlob }));
    const fileRows = async () => (await inMain('store_list_outbox')).filter((r) => r.kind === 'file_upload' || r.kind === 'file_blob_replace');
    /** Asks for files passes from the files window, as that window does, until `cond` holds. */
    const until = (cond, what) =>
      waitFor(
        async () => {
          if (await cond()) return true;
          await app.switchTo(files);
          await app.run(`await window.__QM_HOST__.invoke('plugin:event|emit', { event: 'quillmere://sync-request', payload: 'files' }); return true`);
          return false;
        },
        { what, timeoutMs: 120000, intervalMs: 2000 },
      );

    // The seeded note.txt in Documents, here with its content; the drive shows Documents.
    let note = null;
    await until(async () => {
      for (const f of await inMain('store_list_files', { trashed: false }))
        if (f.hasContent && (await decryptName(f.headersBlob)).filename === 'note.txt') note = f;
      return note !== null;
    }, 'note.txt in the store');
    await inMain('store_kv_set', { key: 'drive_folders', value: js([note.parentId]) });
    const root = await inMain('drive_attach', { label: 'Work' });
    const onDrive = join(root, 'note.txt');
    await waitFor(() => readFile(onDrive, 'utf8').then((text) => text === ORIGINAL, () => false), { what: 'note.txt on the drive', timeoutMs: 60000 });

    // The application's save, then a program's save of the drive's copy.
    const me = await get('/api/auth/me');
    await inMain('store_encrypt_replace_file_content', { id: note.id, plaintextB64: Buffer.from(APP_TEXT).toString('base64'), recipients: [me.publicKeyArmored] });
    await inMain('outbox_enqueue', { kind: 'file_blob_replace', payloadJson: js({ id: note.id, sizeBytes: APP_TEXT.length, expectedVersion: note.version, savedBy: 'app' }) });
    await appendFile(onDrive, DRIVE_LINE);

    /** The service's files of Documents: name to plaintext. */
    const onService = async () => {
      const out = {};
      for (const f of (await get(`/api/files?folder=${encodeURIComponent(note.parentId)}`)).rows) {
        const blob = (await get(`/api/files/${encodeURIComponent(f.id)}`)).ciphertextBlob;
        const plain = await inMain('crypto_decrypt_binary_b64', { ciphertextB64: blob });
        out[(await decryptName(f.headersBlob)).filename] = Buffer.from(plain, 'base64').toString('utf8');
      }
      return out;
    };
    // The drive hands its save over after a pause and asks for a pass itself; the passes asked
    // for here carry on until nothing is queued and the drive's edit reached the service.
    let served = {};
    await until(async () => {
      if ((await fileRows()).length > 0) return false;
      served = await onService();
      return Object.values(served).includes(ORIGINAL + DRIVE_LINE);
    }, 'both saves sent');
    t.diagnostic(`on the service: ${js(served)}`);
    const texts = Object.values(served);
    assert.ok(texts.includes(APP_TEXT), 'the application’s edit is on the service');
    assert.ok(texts.includes(ORIGINAL + DRIVE_LINE), 'the drive’s edit is on the service');
    const copies = Object.keys(served).filter((n) => /^note_conflicted_\d{4}_\d{8}\.txt$/.test(n));
    assert.equal(copies.length, 1, Object.keys(served).join(', '));
    await inMain('drive_remove');
  } finally {
    await app.quit();
  }
});
