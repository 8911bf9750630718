// End to end: the files window in the real application under Xvfb against the fake service as
// its own process. Browsing the seeded folders, trashing and restoring a file, the move picker, a
// copy saved through the native save dialog, a new folder and files uploaded into it through the
// native open dialog (both dialogs driven with xdotool), the photo gallery over its images, and
// files and folders dropped on the window from another program: a small GTK drag source
// (QM_DRAG_SOURCE) dragged by the X pointer, so the drop goes through the desktop layer's own
// drag-and-drop. The service's request log shows what reached it.
// Needs QM_APP_BINARY, QM_FAKE_SERVICE, QM_DRAG_SOURCE and xdotool.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, writeFile, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { waitFor } from './webdriver.mjs';
import { run, appEnv, openApp, fill, press, invoke, signIn, shot, expectShot, textOf, expectText, openFilesWindow, xdo, hasXdotool, nativeWindow, answerNative, typeInNative, startHome, endHome, actWhenThere } from './harness.mjs';

const DRAG_SOURCE = process.env.QM_DRAG_SOURCE;
const js = JSON.stringify;
let home, service, picked;
/** A home of its own for each run of the application, so each signs in afresh. */
const envFor = async (name) => {
  const dir = join(home, name);
  await mkdir(dir, { recursive: true });
  return appEnv(dir, service);
};

// ---- fixtures ----

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
/** A PNG of one colour, `w` × `h`. */
function png(w, h, [r, g, b]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + w * 3);
  for (let x = 0; x < w; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const GREEN = [22, 160, 90];
const BLUE = [30, 90, 200];

before(async () => {
  ({ home, service } = await startHome('fileswin'));
  picked = join(home, 'picked');
  await mkdir(join(picked, 'album', 'sub'), { recursive: true });
  await writeFile(join(picked, 'album', 'a-green.png'), png(640, 480, GREEN));
  await writeFile(join(picked, 'album', 'b-blue.png'), png(640, 480, BLUE));
  await writeFile(join(picked, 'album', 'sub', 'caption.txt'), 'The album.\n');
  await mkdir(join(picked, 'dropped'));
  await writeFile(join(picked, 'dropped', 'one.txt'), 'one\n');
  await writeFile(join(picked, 'dropped', 'two.txt'), 'two\n');
  await writeFile(join(picked, 'loose.txt'), 'loose\n');
  await mkdir(join(picked, 'many'));
  for (let i = 1; i <= 21; i++) await writeFile(join(picked, 'many', `m${String(i).padStart(2, '0')}.txt`), `${i}\n`);
});

after(() => endHome({ service, home }));

// ---- helpers ----

async function must(promise, status, what) {
  const r = await promise;
  assert.equal(r.status, status, `${what}: ${r.body}`);
  return r;
}
const served = async () => JSON.parse((await must(service.get('/__test/requests'), 200, 'the request log')).body);
const sawRequest = (method, pattern, what) =>
  waitFor(async () => (await served()).find((r) => r.method === method && pattern.test(r.target)) ?? null, { what, timeoutMs: 60000 });
const countOf = async (method, pattern) => (await served()).filter((r) => r.method === method && pattern.test(r.target)).length;

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/** The files window has loaded. */
const FILES_READY = 'return document.querySelector(".files-window")?.dataset.phase === "ready"';

const folderNames = (app) => app.run('return [...document.querySelectorAll(".files-sidebar .files-folder-name")].map((n) => n.textContent)');
const fileNames = (app) => app.run('return [...document.querySelectorAll(".files-row .files-name")].map((n) => n.textContent)');
const crumbs = (app) => app.run('return [...document.querySelectorAll(".files-crumb")].map((n) => n.textContent)');
const waitFiles = (app, want, what) =>
  waitFor(async () => js(await fileNames(app)) === js(want), { what: `${what}: ${js(want)}`, timeoutMs: 60000 }).catch(async (e) => {
    throw new Error(`${e.message}; shown ${js(await fileNames(app))}, error ${js(await textOf(app, '.files-error'))}`);
  });

const clickRow = (app, selector, name, event = 'click') =>
  actWhenThere(app, `
    const row = [...document.querySelectorAll(${js(selector)})].find((r) => r.querySelector('.files-name, .files-folder-name, span')?.textContent === ${js(name)});
    if (!row) return 'no row ' + ${js(name)};
    row.click();
    if (${js(event)} === 'dblclick') row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    return true;
  `, `the row ${name}`);
const openFolder = (app, name) => clickRow(app, '.files-sidebar .files-folder', name, 'dblclick');
/** Waits until no upload runs (the window ignores another one meanwhile). */
const uploadIdle = (app) =>
  waitFor(() => app.run('const b = document.querySelector(".files-actions .btn-primary"); return !!b && b.textContent.trim() === "Upload" && !b.disabled'), {
    what: 'the upload to end',
    timeoutMs: 60000,
  });

async function geometry(id) {
  const { stdout } = await xdo('getwindowgeometry', '--shell', id);
  const v = Object.fromEntries(stdout.trim().split('\n').map((l) => l.split('=')));
  return { x: Number(v.X), y: Number(v.Y), w: Number(v.WIDTH), h: Number(v.HEIGHT) };
}

/**
 * Drags `paths` from the drag source onto the files window with the X pointer, checking the
 * drop zone while the pointer is over the window; answers once the source has ended its drag.
 */
async function dropOnWindow(app, paths, checkZone) {
  const source = spawn(DRAG_SOURCE, ['1170', '760', ...paths], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  source.stdout.on('data', (d) => (out += d));
  source.stderr.on('data', (d) => (out += d));
  try {
    await waitFor(async () => (out.includes('ready') ? true : source.exitCode !== null ? Promise.reject(new Error(out)) : null), { what: 'the drag source' });
    const src = await geometry(await nativeWindow('qm-drag-source'));
    const dst = await geometry(await nativeWindow('Quillmere Files'));
    await xdo('mousemove', '--sync', String(src.x + 40), String(src.y + 40));
    await pause(200);
    await xdo('mousedown', '1');
    // Past GTK's drag threshold, then across to the middle of the files window.
    for (let i = 1; i <= 12; i++) {
      const x = Math.round(src.x + 40 + ((dst.x + dst.w / 2 - src.x - 40) * i) / 12);
      const y = Math.round(src.y + 40 + ((dst.y + dst.h / 2 - src.y - 40) * i) / 12);
      await xdo('mousemove', '--sync', String(x), String(y));
      await pause(60);
    }
    await xdo('mousemove', '--sync', String(dst.x + dst.w / 2 + 5), String(dst.y + dst.h / 2 + 5));
    if (checkZone) await checkZone();
    await xdo('mouseup', '1');
    await waitFor(() => (out.includes('ended') || source.exitCode !== null ? true : null), { what: 'the drag to end' });
    return out;
  } finally {
    if (source.exitCode === null) source.kill('SIGTERM');
  }
}

// ---- the tests ----

test('browse, the share dialog, trash and restore, the move picker, a copy saved, a new folder, uploads by the native dialog, and the gallery', async (t) => {
  if (!(await hasXdotool())) return t.skip('xdotool is needed to drive the native dialogs');
  const app = await openApp(await envFor('first'));
  try {
    const main = await app.currentHandle();
    await signIn(app, service);
    await openFilesWindow(app, main, FILES_READY);

    // Home: the seeded folders (the shared one marked), no files at this level.
    await waitFor(async () => js(await folderNames(app)) === js(['Documents', 'Team']), { what: 'the seeded folders' });
    assert.deepEqual(await crumbs(app), ['Home']);
    await expectText(app, '.files-empty', 'No files at this level. Pick a folder on the left.');

    // The share entry point: the user's own shared folder opens the share dialog to manage it.
    await clickRow(app, '.files-sidebar .files-folder', 'Team');
    const shareButton = 'return [...document.querySelectorAll(".files-actions button")].find((b) => b.textContent.trim() === "Share")';
    assert.deepEqual(await app.run(`const b = (() => { ${shareButton} })(); return [b.disabled, b.title]`), [false, 'Share this folder']);
    await press(app, 'Share', 'document.querySelector(".files-actions")');
    await waitFor(async () => (await textOf(app, '.modal-title')) === 'Share “Team”', { what: 'the share dialog' });
    await app.run('document.querySelector(".modal-close").click(); return true');
    await waitFor(() => app.run('return !document.querySelector(".modal-card")'), { what: 'the share dialog to close' });

    await openFolder(app, 'Documents');
    await waitFiles(app, ['note.txt'], 'Documents');
    assert.deepEqual(await crumbs(app), ['Home', 'Documents']);
    await clickRow(app, '.files-row', 'note.txt');
    // The selected row shows in the selection colour.
    await expectShot(app, 'files-window-browse', [0xfb, 0xe9, 0xeb], 2, 0.002, 'the selected row shows');
    const noteId = await app.run('return [...document.querySelectorAll(".files-row")].findIndex((r) => r.classList.contains("selected"))');
    assert.equal(noteId, 0);

    // Trash and restore: the list changes at once, the service hears of both.
    await press(app, 'Trash', 'document.querySelector(".files-actions")');
    await waitFiles(app, [], 'after trashing');
    await expectText(app, '.files-empty', 'This folder is empty.');
    await waitFor(async () => (await textOf(app, '.files-trash-toggle')) === 'Trash (1)', { what: 'the trash count' });
    await sawRequest('DELETE', /^\/api\/files\/[^/]+$/, 'the trash request');
    await app.run('document.querySelector(".files-trash-toggle").click(); return true');
    await waitFiles(app, ['note.txt'], 'the trash');
    await clickRow(app, '.files-row', 'note.txt');
    await press(app, 'Restore');
    await waitFiles(app, [], 'the trash after restoring');
    await expectText(app, '.files-empty', 'No trashed files.');
    await sawRequest('POST', /^\/api\/files\/[^/]+\/restore$/, 'the restore request');
    await app.run('document.querySelector(".files-trash-toggle").click(); return true');
    await waitFiles(app, ['note.txt'], 'Documents again');

    // The move picker: Home and the writable folders, the current parent disabled.
    await clickRow(app, '.files-row', 'note.txt');
    await press(app, 'Move', 'document.querySelector(".files-actions")');
    const targets = await waitFor(
      () => app.run('const rows = [...document.querySelectorAll(".files-move-target")]; return rows.length ? rows.map((b) => [b.textContent.trim(), b.disabled]) : null'),
      { what: 'the move picker' },
    );
    assert.deepEqual(targets, [['Home', false], ['Documents', true], ['Team', false]]);
    await expectText(app, '.modal-title', 'Move “note.txt”');
    await expectShot(app, 'files-window-move-picker', [0xff, 0xff, 0xff], 1, 0.05, 'the picker shows');
    await app.run('[...document.querySelectorAll(".files-move-target")].find((b) => b.textContent.trim() === "Home").click(); return true');
    await waitFiles(app, [], 'Documents after the move');
    await app.run('document.querySelector(".files-crumb").click(); return true');
    await waitFiles(app, ['note.txt'], 'Home after the move');
    await sawRequest('PATCH', /^\/api\/files\/[^/]+$/, 'the move request');

    // "Save a copy…" writes the decrypted file where the save dialog says. The first save dialog
    // opens in the user's home (a bare name lands there, not in the working directory), the next
    // in the folder last saved to.
    await clickRow(app, '.files-row', 'note.txt');
    await press(app, 'Save a copy…', 'document.querySelector(".files-actions")');
    await typeInNative('Save a copy', 'note-at-home.txt', { field: 'name' });
    await waitFor(() => readFile(join(home, 'first', 'note-at-home.txt'), 'utf8').catch(() => null), { what: 'the copy in the home' });
    await press(app, 'Save a copy…', 'document.querySelector(".files-actions")');
    const copy = join(home, 'note-copy.txt');
    await typeInNative('Save a copy', copy, { field: 'name' });
    const saved = await waitFor(() => readFile(copy, 'utf8').catch(() => null), { what: 'the saved copy' });
    assert.equal(Buffer.byteLength(saved), 33);
    assert.match(saved, /\S/);
    await press(app, 'Save a copy…', 'document.querySelector(".files-actions")');
    await typeInNative('Save a copy', 'note-again.txt', { field: 'name' });
    await waitFor(() => readFile(join(home, 'note-again.txt'), 'utf8').catch(() => null), { what: 'the copy beside the last one' });

    // A new folder by the name dialog, made on the service; files into it by the native dialog.
    const foldersBefore = await countOf('POST', /^\/api\/folders$/);
    await press(app, 'New folder');
    await waitFor(() => app.run('return !!document.querySelector("input.files-name-input")'), { what: 'the name dialog' });
    await expectText(app, '.modal-title', 'New folder');
    await fill(app, 'input.files-name-input', '  album ');
    await press(app, 'Save');
    await waitFor(async () => (await folderNames(app)).includes('album'), { what: 'the new folder' });
    assert.equal((await countOf('POST', /^\/api\/folders$/)) - foldersBefore, 1, 'the folder was made on the service');
    await openFolder(app, 'album');
    await waitFor(async () => js(await crumbs(app)) === js(['Home', 'album']), { what: 'the new folder opened' });
    for (const name of ['b-blue.png', 'a-green.png']) {
      await uploadIdle(app);
      await press(app, 'Upload');
      await typeInNative('Upload files', join(picked, 'album', name));
      await waitFor(async () => (await fileNames(app)).includes(name), { what: `the row of ${name}` });
    }
    await waitFiles(app, ['a-green.png', 'b-blue.png'], 'the album');

    // The gallery over the album's images, each drawn by the image viewer (once both are sent
    // and the listing has settled on the service's ids).
    await uploadIdle(app);
    await waitFor(async () => (await countOf('POST', /^\/api\/files(\?.*)?$/)) >= 2, { what: 'the photos to reach the service', timeoutMs: 60000 });
    await waitFor(() => app.run('const rows = [...document.querySelectorAll(".files-row")]; return rows.length === 2 && rows.every((r) => !r.title)'), { what: 'the photos to be on this device' });
    await press(app, 'Gallery');
    await waitFor(() => app.run('return document.querySelector(".gallery-zoom img")?.complete === true && document.querySelector(".gallery-zoom img").naturalWidth === 640'), {
      what: 'the first photo',
    }).catch(async (e) => {
      throw new Error(`${e.message}: ${await textOf(app, '.gallery-stage')}`);
    });
    await expectText(app, '.gallery-counter', '1 / 2');
    await expectText(app, '.files-gallery-layer .files-layer-title', 'Photo gallery');
    await expectShot(app, 'files-window-gallery-green', GREEN, 4, 0.15, 'the green photo fills the stage');
    await app.run('document.querySelector("button[aria-label=\'Next photo\']").click(); return true');
    await waitFor(async () => (await textOf(app, '.gallery-counter')) === '2 / 2', { what: 'the second photo' });
    await waitFor(() => app.run('return document.querySelector(".gallery-zoom img")?.complete === true'), { what: 'the second photo to load' });
    await expectShot(app, 'files-window-gallery-blue', BLUE, 4, 0.15, 'the blue photo fills the stage');
    assert.equal(await app.run('return document.querySelectorAll(".gallery-thumb img").length'), 2);
    await app.run('document.querySelector("button[aria-label=\'Close gallery\']").click(); return true');
    await waitFor(() => app.run('return !document.querySelector(".gallery")'), { what: 'the gallery to close' });
  } finally {
    await app.quit();
  }
});

test('files dropped on the window from another program are uploaded where the window is', async (t) => {
  if (!(await hasXdotool())) return t.skip('xdotool is needed to drag');
  assert.ok(DRAG_SOURCE, 'QM_DRAG_SOURCE names the drag source');
  const app = await openApp(await envFor('second'));
  try {
    const main = await app.currentHandle();
    await signIn(app, service);
    await openFilesWindow(app, main, FILES_READY);
    await waitFor(async () => (await folderNames(app)).includes('Documents'), { what: 'the folders' });
    const sentBefore = await countOf('POST', /^\/api\/files(\?.*)?$/);
    await openFolder(app, 'Documents');
    await waitFor(async () => js(await crumbs(app)) === js(['Home', 'Documents']), { what: 'Documents' });

    const output = await dropOnWindow(app, [join(picked, 'dropped'), join(picked, 'loose.txt')], async () => {
      const zone = await waitFor(() => textOf(app, '.files-dropzone'), { what: 'the drop zone' });
      assert.equal(zone, 'Drop to upload into “Documents”');
      await expectShot(app, 'files-window-drop-zone', [0xc0, 0x1b, 0x31], 30, 0.003, 'the drop zone shows');
    });
    assert.match(output, /ended/);
    await waitFor(() => app.run('return !document.querySelector(".files-dropzone")'), { what: 'the drop zone to go' });
    await waitFor(async () => (await fileNames(app)).includes('loose.txt') && (await folderNames(app)).includes('dropped'), { what: 'the dropped items' });
    await openFolder(app, 'dropped');
    await waitFiles(app, ['one.txt', 'two.txt'], 'the dropped folder');
    // The main window's pass sends them.
    await waitFor(async () => (await countOf('POST', /^\/api\/files(\?.*)?$/)) >= sentBefore + 3, { what: 'the uploads to reach the service', timeoutMs: 60000 });

    // The same folder dropped again: the folder of that name is reused, not made a second time.
    await app.run('[...document.querySelectorAll(".files-crumb")].find((c) => c.textContent === "Documents").click(); return true');
    await waitFor(async () => js(await crumbs(app)) === js(['Home', 'Documents']), { what: 'Documents again' });
    await uploadIdle(app);
    const made = await countOf('POST', /^\/api\/folders$/);
    assert.match(await dropOnWindow(app, [join(picked, 'dropped')]), /ended/);
    await waitFor(async () => (await countOf('POST', /^\/api\/files(\?.*)?$/)) >= sentBefore + 5, { what: 'the second uploads to reach the service', timeoutMs: 60000 });
    await uploadIdle(app);
    assert.equal(await countOf('POST', /^\/api\/folders$/), made, 'no second folder was made');
    assert.deepEqual((await folderNames(app)).filter((n) => n === 'dropped'), ['dropped']);
    await openFolder(app, 'dropped');
    await waitFiles(app, ['one.txt', 'one.txt', 'two.txt', 'two.txt'], 'the dropped folder after the second drop');

    // 21 files ask first; the answer OK uploads them all.
    await app.run('document.querySelector(".files-crumb").click(); return true');
    await waitFor(async () => js(await crumbs(app)) === js(['Home']), { what: 'Home' });
    await uploadIdle(app);
    const drop = dropOnWindow(app, [join(picked, 'many')]);
    await answerNative('Upload folder');
    await drop;
    await waitFor(async () => (await folderNames(app)).includes('many'), { what: 'the folder of 21 files' });
    await openFolder(app, 'many');
    await waitFor(async () => (await fileNames(app)).length === 21, { what: 'the 21 files' });
  } finally {
    await app.quit();
  }
});
