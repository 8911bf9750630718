// End to end: file transfers in the real application under Xvfb against the fake service as its
// own process. The main window runs the transfers in its sync passes; the files window picks
// files on disk through the native dialog (driven with xdotool) and follows the progress; the
// documents window records the progress events. The service's request log shows what reached it.
// Needs QM_APP_BINARY and QM_FAKE_SERVICE; QM_E2E_LARGE_MB sets the size of the large upload
// (64 by default).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, open as openFile } from 'node:fs/promises';
import { join } from 'node:path';
import { randomBytes, createHash } from 'node:crypto';
import { waitFor } from './webdriver.mjs';
import { run, openApp, press, invoke, signIn, appProcesses, hasXdotool, typeInNative, startHome, endHome, openWindow, openDocsWindow, SERVICE } from './harness.mjs';

const MiB = 1048576;
const CHUNK = 4 * MiB;
const LARGE_MB = Number(process.env.QM_E2E_LARGE_MB) || 64;
const js = JSON.stringify;

let home, env, service;


before(async () => {
  ({ home, service, env } = await startHome('files'));
  await mkdir(join(home, 'picked'));
});

after(() => endHome({ service, home }));

/** A file of random bytes (written in 8 MiB pieces). */
async function makeFile(name, bytes) {
  const path = join(home, 'picked', name);
  const f = await openFile(path, 'w');
  for (let at = 0; at < bytes; at += 8 * MiB) await f.write(randomBytes(Math.min(8 * MiB, bytes - at)));
  await f.close();
  return path;
}


/** Picks `path` in the native open dialog that "Upload" opens in the files window. */
async function pickInDialog(app, files, path) {
  await app.switchTo(files);
  const upload = 'document.querySelector(".files-actions .btn-primary")';
  await waitFor(() => app.run(`return !!${upload} && !${upload}.disabled && ${upload}.textContent.trim() === "Upload"`), { what: 'the upload button' });
  await app.run(`${upload}.click(); return true;`);
  await typeInNative('Upload files', path);
}

/** Resident memory (kB) of the application and of its web page processes. */
async function memory(app) {
  const mine = await appProcesses(app);
  return {
    app: mine.filter((p) => p.pid === app.child.pid).reduce((n, p) => n + p.rss, 0),
    pages: mine.filter((p) => /^WebKitWebProc/.test(p.comm)).reduce((n, p) => n + p.rss, 0),
  };
}

test('file transfers: full pull, conflict copies, chunked upload with offset corrections and a dropped connection, two windows, a large upload', async (t) => {
  const xdotool = await hasXdotool();
  const app = await openApp(env);
  try {
    const main = await app.currentHandle();
    await signIn(app, service);
    const files = await openWindow(app, main, 'open_files_window', '#fileswindow');
    const docs = await openDocsWindow(app, main);
    // The documents window records what the transfers announce.
    await app.run(`
      window.__seen = [];
      window.__QM_HOST__.setEventSink((event, payload) => window.__seen.push({ event, payload, at: Date.now() }));
      for (const event of ['quillmere://files-progress', 'quillmere://files-progress-bytes', 'quillmere://sync-done', 'quillmere://files-synced'])
        await window.__QM_HOST__.invoke('plugin:event|listen', { event });
      return true;
    `);
    const seen = async (event) => {
      await app.switchTo(docs);
      return app.run(`return window.__seen.filter((e) => e.event === ${js(event)})`);
    };
    const inMain = async (command, args) => {
      await app.switchTo(main);
      return invoke(app, command, args);
    };
    /** A files pass asked for from the files window, as that window does; waits for its end. */
    const filesPass = async () => {
      const before = (await seen('quillmere://files-synced')).length;
      await waitFor(
        async () => {
          await app.switchTo(files);
          await app.run(`await window.__QM_HOST__.invoke('plugin:event|emit', { event: 'quillmere://sync-request', payload: 'files' }); return true`);
          return (await seen('quillmere://files-synced')).length > before;
        },
        { what: 'a files pass', timeoutMs: 120000, intervalMs: 1500 },
      );
    };
    const listFiles = async (trashed = false) => inMain('store_list_files', { trashed });
    const nameOf = async (row) => {
      try {
        return JSON.parse(await inMain('crypto_decrypt_text', { armored: row.headersBlob })).filename;
      } catch {
        return null;
      }
    };
    /** Asks for files passes from the files window until `cond` holds. */
    const until = (cond, what, timeoutMs = 120000) =>
      waitFor(
        async () => {
          if (await cond()) return true;
          await app.switchTo(files);
          await app.run(`await window.__QM_HOST__.invoke('plugin:event|emit', { event: 'quillmere://sync-request', payload: 'files' }); return true`);
          return false;
        },
        { what, timeoutMs, intervalMs: 3000 },
      );
    const outboxFiles = async () => (await inMain('store_list_outbox')).filter((r) => r.kind === 'file_upload' || r.kind === 'file_blob_replace');
    const csrf = async () => {
      const r = await inMain('http_request', { req: { method: 'GET', url: `${SERVICE}/api/auth/csrf-token`, headers: [] } });
      return JSON.parse(r.body).filesMutate;
    };

    // The first pass brings the seeded files and folders in, with their content and the share map.
    await filesPass();
    const first = await listFiles();
    const names = await Promise.all(first.map(nameOf));
    t.diagnostic(`after the first pull: ${names.join(', ')}`);
    assert.ok(names.includes('note.txt'), names.join(', '));
    await waitFor(async () => (await listFiles()).every((f) => f.hasContent), { what: 'the content of every file' });
    const shares = JSON.parse(await inMain('store_kv_get', { key: 'files_shares' }));
    const folders = await inMain('store_list_file_folders');
    const team = folders.find((f) => shares.folders[f.id]);
    assert.ok(team, `a shared folder in the map: ${js(shares)}`);
    assert.ok(shares.keys[shares.folders[team.id].shareId], 'the share key passed the check');
    assert.ok(first.some((f) => f.parentId === team.id), 'the shared folder’s file is here');

    // Reconcile: a file deleted on the service is trashed here, one the service never had is marked
    // purged (its copy kept), a folder it does not list goes; an unchanged revision skips the pull.
    const note = first[names.indexOf('note.txt')];
    await inMain('store_upsert_file', { id: 'ghost-file', parentId: null, headersBlob: note.headersBlob, sizeBytes: 1, createdAt: note.createdAt, deletedAt: null, version: 1 });
    await inMain('store_upsert_file_folder', { id: 'ghost-folder', parentId: null, headersBlob: note.headersBlob, createdAt: note.createdAt, deletedAt: null });
    const token = await csrf();
    const del = await inMain('http_request', { req: { method: 'DELETE', url: `${SERVICE}/api/files/${note.id}`, headers: [['X-CSRF-Token', token]] } });
    assert.equal(del.status, 204, del.body);
    await filesPass();
    const trashed = await listFiles(true);
    assert.ok(trashed.some((f) => f.id === note.id), 'the file deleted on the service is in the trash here');
    const ghost = trashed.find((f) => f.id === 'ghost-file');
    assert.ok(ghost?.serverPurgedAt, `a file the service does not know is marked purged: ${js(ghost)}`);
    assert.ok(!(await inMain('store_list_file_folders')).some((f) => f.id === 'ghost-folder'), 'the unlisted folder is gone');
    await service.clearServed();
    await filesPass();
    const quiet = (await service.served()).map((r) => `${r.method} ${r.target.split('?')[0]}`);
    assert.ok(quiet.includes('GET /api/files/revision') && !quiet.includes('GET /api/folders'), `an unchanged revision skips the pull: ${quiet.join(', ')}`);

    const me = JSON.parse((await inMain('http_request', { req: { method: 'GET', url: `${SERVICE}/api/auth/me`, headers: [] } })).body);

    if (!xdotool) {
      t.diagnostic('xdotool is not installed: the uploads of picked files are not tried');
      return;
    }

    // A chunked upload whose chunk answer was lost after the service took it: the service's 409
    // says where it stands and the upload goes on from there without sending those bytes again.
    await service.clearServed();
    await service.fault({ method: 'PUT', path: '/api/files/uploads/*', status: 409, apply: true, times: 1 });
    const twenty = 20 * MiB;
    await pickInDialog(app, files, await makeFile('twenty.bin', twenty));
    await until(async () => (await outboxFiles()).length === 0 && (await listFiles()).some((f) => f.sizeBytes === twenty && !f.id.startsWith('local:')), 'the 20 MiB upload');
    await service.clearFaults();
    const puts = (await service.served()).filter((r) => r.method === 'PUT').map((r) => Number(/offset=(\d+)/.exec(r.target)[1]));
    t.diagnostic(`chunk offsets: ${puts.join(', ')}`);
    assert.deepEqual(puts.slice(0, 3), [0, 0, CHUNK], 'the same offset once more, then the one the service named');
    assert.equal(puts.filter((o) => o === CHUNK).length, 1, 'no chunk sent twice after the correction');

    // A connection dropped in the middle of an upload: the next run resumes the same session.
    await service.clearServed();
    await service.fault({ method: 'PUT', path: '/api/files/uploads/*', delayMs: 400 });
    const twentyFour = 24 * MiB;
    await pickInDialog(app, files, await makeFile('twentyfour.bin', twentyFour));
    await waitFor(async () => (await service.served()).filter((r) => r.method === 'PUT').length >= 2, { what: 'two chunks on their way', timeoutMs: 60000 });
    await service.clearFaults();
    // The chunk is taken but its answer lost, twice: a request is never sent again behind the
    // caller's back, so each time the command fails and a later run asks the session where the
    // service stands and goes on from there.
    await service.fault({ method: 'PUT', path: '/api/files/uploads/*', drop: 'before-head', apply: true, times: 2 });
    await until(async () => (await listFiles()).some((f) => f.sizeBytes === twentyFour && !f.id.startsWith('local:')), 'the resumed upload', 180000);
    await service.clearFaults();
    const log = await service.served();
    const sessions = log.filter((r) => r.method === 'POST' && r.target === '/api/files/uploads');
    const offsets = log.filter((r) => r.method === 'PUT').map((r) => Number(/offset=(\d+)/.exec(r.target)[1]));
    const statusReads = log.filter((r) => r.method === 'GET' && r.target.startsWith('/api/files/uploads/')).length;
    t.diagnostic(`dropped and resumed: ${sessions.length} session(s), ${statusReads} status read(s), offsets ${offsets.join(', ')}`);
    assert.equal(sessions.length, 1, 'one session for the file');
    assert.ok(statusReads >= 1, 'a later run asked the session where it stands');
    const repeats = offsets.filter((o, i) => i > 0 && o === offsets[i - 1]).length;
    assert.equal(repeats, 0, `no chunk sent again, on from where the service stood: ${offsets.join(', ')}`);
    assert.ok(offsets.every((o, i) => i === 0 || o >= offsets[i - 1]), `no bytes sent twice: ${offsets.join(', ')}`);
    // What the service holds decrypts to the file picked, byte for byte.
    const made = (await listFiles()).find((f) => f.sizeBytes === twentyFour);
    await app.switchTo(main);
    const digest = await app.run(`
      const r = await window.__QM_HOST__.invoke('http_request', { req: { method: 'GET', url: ${js(SERVICE)} + '/api/files/' + ${js(made.id)}, headers: [] } });
      const plain = await window.__QM_HOST__.invoke('crypto_decrypt_binary_b64', { ciphertextB64: JSON.parse(r.body).ciphertextBlob });
      const bin = atob(plain);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      return [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
    `);
    assert.equal(digest, createHash('sha256').update(await readFile(join(home, 'picked', 'twentyfour.bin'))).digest('hex'));

    // Two windows asking at once: every queued file reaches the service exactly once.
    await service.clearServed();
    const queued = [];
    for (let i = 0; i < 6; i++) {
      const id = `local:e2e-${i}`;
      const bytes = Buffer.from(`small file ${i}`);
      const headersBlob = await inMain('crypto_encrypt', { plaintext: js({ filename: `small-${i}.txt`, contentType: 'text/plain', sizeBytes: bytes.length, uploadedAt: new Date().toISOString() }), isBinary: false, recipients: [me.publicKeyArmored], sign: false, wildcard: false });
      const contentB64 = await inMain('crypto_encrypt_binary_b64', { plaintextB64: bytes.toString('base64'), recipients: [me.publicKeyArmored] });
      await inMain('store_insert_local_file', { id, parentId: null, headersBlob, sizeBytes: bytes.length, createdAt: new Date().toISOString(), contentB64 });
      queued.push(await inMain('outbox_enqueue', { kind: 'file_upload', payloadJson: js({ id, parentId: null, headersBlob, sizeBytes: bytes.length }) }));
    }
    const storm = (handle) =>
      app.switchTo(handle).then(() =>
        app.run(`
          const all = [];
          for (let i = 0; i < 5; i++) all.push(window.__QM_HOST__.invoke('plugin:event|emit', { event: 'quillmere://sync-request', payload: i % 2 ? null : 'files' }));
          await Promise.all(all);
          return true;
        `),
      );
    await storm(files);
    await storm(docs);
    await until(async () => (await outboxFiles()).length === 0, 'the small uploads');
    const posts = (await service.served()).filter((r) => r.method === 'POST' && r.target === '/api/files');
    const perOp = Object.fromEntries(queued.map((op) => [op, posts.filter((p) => p.idempotencyKey === op).length]));
    t.diagnostic(`uploads per operation: ${js(perOp)}`);
    assert.deepEqual(Object.values(perOp), [1, 1, 1, 1, 1, 1]);
    assert.equal(posts.length, 6);

    // A save refused because the file changed elsewhere is kept as a conflicted copy beside it.
    const stale = await inMain('crypto_encrypt_binary_b64', { plaintextB64: Buffer.from('my edit').toString('base64'), recipients: [me.publicKeyArmored] });
    const smallNames = await Promise.all((await listFiles()).map(async (f) => [f, await nameOf(f)]));
    const mine = smallNames.find(([, n]) => n === 'small-0.txt')[0];
    await inMain('store_replace_file_content', { id: mine.id, contentB64: stale, sizeBytes: 7 });
    await inMain('outbox_enqueue', { kind: 'file_blob_replace', payloadJson: js({ id: mine.id, sizeBytes: 7, expectedVersion: 999 }) });
    const mineName = await nameOf(mine);
    await until(async () => (await outboxFiles()).length === 0, 'the conflict to be settled');
    const after = await listFiles();
    const copyNames = await Promise.all(after.map(nameOf));
    const dot = mineName.lastIndexOf('.');
    const want = new RegExp(`^${mineName.slice(0, dot)}_conflicted_\\d{4}_\\d{8}\\${mineName.slice(dot)}$`);
    const copy = after[copyNames.findIndex((n) => want.test(n))];
    assert.ok(copy, `a conflicted copy of ${mineName}: ${copyNames.join(', ')}`);
    assert.equal(copy.parentId, mine.parentId, 'the copy sits beside the file');
    assert.ok(!copy.id.startsWith('local:'), 'the copy reached the service');
    t.diagnostic(`conflict copy: ${copyNames.find((n) => want.test(n))}`);

    // The fake service writes every blob it holds after each change it takes: the earlier large
    // files go for good first, so that each chunk of the next one stays cheap to take.
    for (const f of await listFiles()) {
      if (f.sizeBytes < MiB || f.id.startsWith('local:')) continue;
      const gone = await inMain('http_request', { req: { method: 'DELETE', url: `${SERVICE}/api/files/${f.id}/permanent`, headers: [['X-CSRF-Token', await csrf()]] } });
      assert.equal(gone.status, 204, gone.body);
    }

    // A large file: the back end encrypts it into the store and streams it; the page only hears
    // the progress. Page memory is sampled while it goes.
    const large = LARGE_MB * MiB;
    const path = await makeFile('large.bin', large);
    const baseline = await memory(app);
    const progressBefore = (await seen('quillmere://files-progress-bytes')).length;
    let peak = { ...baseline };
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        const m = await memory(app).catch(() => baseline);
        peak = { app: Math.max(peak.app, m.app), pages: Math.max(peak.pages, m.pages) };
        await new Promise((r) => setTimeout(r, 250));
      }
    })();
    // The line with the time left shows only while the file is sent, which can take a fifth of
    // a second, less than the time between two looks: the page notes the first one it shows,
    // and the note is read once the file has arrived.
    await app.switchTo(files);
    await app.run(`
      window.__timeLeftLine = null;
      const watch = new MutationObserver(() => {
        const line = document.querySelector('.transfers-line')?.textContent.trim();
        if (line && / left/.test(line)) {
          window.__timeLeftLine = line;
          watch.disconnect();
        }
      });
      watch.observe(document.body, { subtree: true, childList: true, characterData: true });
      return true;
    `);
    const started = Date.now();
    let panel = null;
    try {
      await pickInDialog(app, files, path);
      await waitFor(
        async () => (await listFiles()).some((f) => f.sizeBytes === large && !f.id.startsWith('local:')),
        { what: `the ${LARGE_MB} MiB upload`, timeoutMs: 240000, intervalMs: 500 },
      );
      await app.switchTo(files);
      panel = await app.run('return window.__timeLeftLine');
    } finally {
      sampling = false;
      await sampler;
    }
    const seconds = (Date.now() - started) / 1000;
    const bytesSeen = (await seen('quillmere://files-progress-bytes')).slice(progressBefore);
    const bytesEvents = bytesSeen.map((e) => e.payload);
    const sending = bytesSeen.length > 1 ? (bytesSeen.at(-1).at - bytesSeen[0].at) / 1000 : 0;
    const counts = (await seen('quillmere://files-progress')).map((e) => e.payload).filter((p) => p.totalBytes >= large);
    t.diagnostic(
      `${LARGE_MB} MiB in ${seconds.toFixed(1)} s (picked, encrypted into the store and sent; sending ${sending.toFixed(1)} s); ${bytesEvents.length} byte progress events; panel "${panel}"; ` +
        `page processes ${Math.round(baseline.pages / 1024)} → peak ${Math.round(peak.pages / 1024)} MiB; application ${Math.round(baseline.app / 1024)} → peak ${Math.round(peak.app / 1024)} MiB`,
    );
    assert.ok(bytesEvents.length >= 3, 'byte progress while it goes');
    const sent = bytesEvents.map((p) => p.sentBytes);
    assert.deepEqual([...sent].sort((a, b) => a - b), sent, 'the byte count only rises');
    assert.ok(sent.at(-1) >= large, `the last byte event reaches the total: ${sent.at(-1)}`);
    assert.ok(counts.some((p) => p.done === 1 && p.doneBytes >= large), `files done reported: ${js(counts)}`);
    assert.ok(panel, 'the files window showed the time left');
    assert.ok(peak.pages - baseline.pages < Math.max(large / 1024 / 4, 64 * 1024), 'the page processes never held the file');
  } finally {
    await app.quit();
  }
});
