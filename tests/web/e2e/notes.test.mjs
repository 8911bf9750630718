// End to end: the notes overlay of the real application under Xvfb, against the fake service as
// its own process. Notes are made, saved, read and edited through the overlay; the service's
// folders and files show what reached it. Covered: the first note makes the notes folder, a
// document note with an image picked from Files, "Send in mail" and "Convert to mail" opening the
// composer, "Send in chat" reaching a board, and an unsaved note holding the overlay's close and
// the application's. Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './webdriver.mjs';
import { fill, invoke, openApp, press, pressEndingPage, run, shot, expectShot, signIn, textOf, expectText, expectRun, serviceRequest, SERVICE, answerNative, startHome, endHome } from './harness.mjs';

const js = JSON.stringify;
let home, service, app, main;

/** A request to the service with the application's own session (and a token of `scope`). */
const api = (method, path, body, scope) => serviceRequest(app, method, path, body, scope);

/** The service's folders with their headers decrypted: [{id, parentId, name, kind}]. */
const serviceFolders = () =>
  app.run(`
    const h = window.__QM_HOST__;
    const r = await h.invoke('http_request', { req: { method: 'GET', url: ${js(SERVICE)} + '/api/folders', headers: [] } });
    const body = JSON.parse(r.body);
    const rows = body.rows;
    const out = [];
    for (const f of rows) {
      const header = JSON.parse(await h.invoke('crypto_decrypt_text', { armored: f.headersBlob }));
      out.push({ id: String(f.id), parentId: f.parentId == null ? null : String(f.parentId), name: header.name, kind: header.kind ?? null });
    }
    return out;
  `);

/** The local copy's files with their names, by the files model's own reading. */
const localFiles = () =>
  app.run(`
    const h = window.__QM_HOST__;
    const rows = await h.invoke('store_list_files', { trashed: false });
    const out = [];
    for (const f of rows) {
      const header = JSON.parse(await h.invoke('crypto_decrypt_text', { armored: f.headersBlob }));
      out.push({ id: f.id, parentId: f.parentId, filename: header.filename, version: f.version });
    }
    return out;
  `);

const until = (expr, what, timeoutMs = 30000) => waitFor(() => app.run(`return ${expr}`), { what, timeoutMs });
const notesOpen = () => app.run('return !!document.querySelector(".notes-overlay")');
const rowNames = () => app.run('return [...document.querySelectorAll(".notes-note .notes-name")].map((e) => e.textContent.trim())');
/** Presses a button of a note's row. */
const rowButton = (name, label) =>
  app.run(`
    const row = [...document.querySelectorAll('.notes-note')].find((li) => li.querySelector('.notes-name').textContent.trim() === ${js(name)});
    if (!row) throw new Error('no note ' + ${js(name)});
    const b = [...row.querySelectorAll('button')].find((x) => x.textContent.trim() === ${js(label)});
    if (!b) throw new Error('no button ' + ${js(label)});
    b.click();
    return { disabled: b.disabled, title: b.title };
  `);
const question = (title) => until(`[...document.querySelectorAll(".modal-title")].some((e) => e.textContent.trim() === ${js(title)})`, `the question "${title}"`);

async function openNotes() {
  await app.run('document.querySelector(".launcher-trigger").click(); return true;');
  await until('[...document.querySelectorAll(".apps-menu button")].some((b) => b.textContent.includes("Notes"))', 'the launcher');
  await app.run('[...document.querySelectorAll(".apps-menu button")].find((b) => b.textContent.includes("Notes")).click(); return true;');
  await until('!!document.querySelector(".notes-overlay") && !document.querySelector(".notes-overlay .notes-muted")', 'the notes overlay');
}

/** Closes the composer as a user does, throwing away what it holds. */
async function closeComposer() {
  await app.run('document.querySelector(\'.compose-overlay button[aria-label="Close"]\').click(); return true;');
  await app.run(`[...document.querySelectorAll('.compose-overlay .alert button')].find((b) => b.textContent.trim() === 'Discard')?.click(); return true;`);
  await until('!document.querySelector(".compose-card")', 'the composer to close');
}

before(async () => {
  let env;
  ({ home, service, env } = await startHome('notes'));
  app = await openApp(env);
  await signIn(app, service);
  main = app.current;
});

after(() => endHome({ app, service, home }));

test('the first note makes the notes folder; a note is saved, read, edited and read again', async () => {
  await openNotes();
  await expectText(app, '.notes-empty', 'No notes yet. Create one with “New note”.');
  assert.equal((await serviceFolders()).filter((f) => f.kind === 'notesRoot').length, 0);

  await press(app, 'New note');
  await until('!!document.querySelector(".note-editor .note-text")', 'the editor');
  // A blank name is refused and nothing is queued.
  await press(app, 'Save');
  await expectText(app, '.note-editor .note-error', 'Give the note a name first.');
  await fill(app, '.note-name', 'Shopping');
  await fill(app, '.note-text', 'milk\nbread');
  // "H" on both lines, then "B" around "milk".
  await app.run('const t = document.querySelector(".note-text"); t.focus(); t.setSelectionRange(0, t.value.length); return true;');
  await app.run('document.querySelector(".note-toolbar button[title=Heading]").click(); return true;');
  await expectRun(app, 'return document.querySelector(".note-text").value', '## milk\n## bread');
  await app.run('const t = document.querySelector(".note-text"); t.setSelectionRange(3, 7); return true;');
  await app.run('document.querySelector(".note-toolbar button[title=Bold]").click(); return true;');
  assert.deepEqual(
    await app.run('const t = document.querySelector(".note-text"); return [t.value, t.value.slice(t.selectionStart, t.selectionEnd)]'),
    ['## **milk**\n## bread', 'milk'],
  );
  await press(app, 'Preview');
  await expectRun(app, 'return document.querySelector(".note-preview iframe[sandbox=\'\']")?.srcdoc ?? null', /<h2[^>]*><strong>milk<\/strong><\/h2>/);
  await press(app, 'Write');
  await press(app, 'Save');
  await until('!document.querySelector(".note-editor")', 'the editor to close after saving', 60000);

  // The notes folder is on the service now, with the note in it.
  const roots = (await serviceFolders()).filter((f) => f.kind === 'notesRoot');
  assert.deepEqual(roots.map((f) => [f.name, f.parentId]), [['Notes', null]]);
  await waitFor(async () => (await localFiles()).some((f) => f.filename === 'Shopping.md' && f.parentId === roots[0].id && !f.id.startsWith('local:')), {
    what: 'the note uploaded into the notes folder',
    timeoutMs: 60000,
  });
  await waitFor(async () => (await rowNames()).join() === 'Shopping', { what: 'the note listed' });
  await expectText(app, '.notes-note .notes-meta', /^\d+ B · /);

  // Read it, edit it, read it again.
  await rowButton('Shopping', 'Shopping');
  await until('!!document.querySelector(".notes-reading-body")', 'the reading view');
  await expectText(app, '.notes-reading-title', 'Shopping');
  assert.match(await app.run('return document.querySelector(".notes-reading-body iframe[sandbox=\'\']").srcdoc'), /<strong>milk<\/strong>/);
  await expectShot(app, 'notes-reading', [0xff, 0xff, 0xff], 2, 0.3, 'the reading view shows');
  await press(app, 'Edit');
  await until('document.querySelector(".note-text")?.value === "## **milk**\\n## bread"', 'the note in the editor');
  await fill(app, '.note-name', 'Groceries');
  await fill(app, '.note-text', '## **milk**\n## bread\n## eggs');
  await press(app, 'Save');
  await until('!document.querySelector(".note-editor")', 'the edit saved', 60000);
  await until('document.querySelector(".notes-reading-body iframe")?.srcdoc.includes("eggs")', 'the reading view with the edit');
  await expectText(app, '.notes-reading-title', 'Groceries');
  // Renamed, not copied: one note, its content replaced at the service.
  await waitFor(async () => {
    const mine = (await localFiles()).filter((f) => f.parentId === roots[0].id);
    return mine.length === 1 && mine[0].filename === 'Groceries.md' && mine[0].version > 1;
  }, { what: 'the edit delivered', timeoutMs: 60000 });
  await press(app, 'Back to notes');
  assert.deepEqual(await rowNames(), ['Groceries']);
});

test('importing text files: unique names in the folder, refusals in the summary', async () => {
  // Picked as the chooser hands them to the page.
  await app.run(`
    const input = document.querySelector('.notes-import-input');
    const dt = new DataTransfer();
    dt.items.add(new File(['# more groceries'], 'groceries.md', { type: 'text/markdown' }));
    dt.items.add(new File(['%PDF-1.4'], 'x.pdf', { type: 'application/pdf' }));
    dt.items.add(new File([new Uint8Array([0x61, 0x00, 0x62])], 'bin.txt', { type: 'text/plain' }));
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  `);
  await until('!!document.querySelector(".notes-summary")', 'the import summary', 60000);
  assert.equal(
    await textOf(app, '.notes-summary'),
    '1 note imported. x.pdf: only .md and .txt files can be imported. bin.txt: not a UTF-8 text file.',
  );
  await waitFor(async () => (await rowNames()).join('|') === 'Groceries|groceries (2)', { what: 'the imported note beside the other' });
});

test('a document note with an image picked from Files', async () => {
  // An image of the user's own Files (10 × 10 PNG), stored locally as the files window does.
  await app.run(`
    const h = window.__QM_HOST__;
    const me = JSON.parse(await h.invoke('store_kv_get', { key: 'identity_cache' }));
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAoAAAAKCAIAAAACUFjqAAAAEklEQVR4nGP4z8CAB+GTG8HSALfKY52fTcuYAAAAAElFTkSuQmCC';
    const contentB64 = await h.invoke('crypto_encrypt_binary_b64', { plaintextB64: png, recipients: [me.publicKeyArmored] });
    const headersBlob = await h.invoke('crypto_encrypt', {
      plaintext: JSON.stringify({ filename: 'red.png', contentType: 'image/png', sizeBytes: 90 }),
      isBinary: false, recipients: [me.publicKeyArmored], sign: false, wildcard: false,
    });
    await h.invoke('store_insert_local_file', { id: 'local:img1', parentId: null, headersBlob, sizeBytes: 90, createdAt: new Date().toISOString(), contentB64 });
    return true;
  `);
  await press(app, 'New note');
  await until('!!document.querySelector(".note-editor select")', 'the editor');
  await app.run('const s = document.querySelector(".note-editor select"); s.value = "qdoc"; s.dispatchEvent(new Event("change", { bubbles: true })); return true;');
  await until('!!document.querySelector(".note-editor .doc-editor-region")', 'the document editor');
  await fill(app, '.note-name', 'Trip');
  await app.run(`
    const body = document.querySelector('.note-editor .doc-editor-region');
    body.focus();
    body.insertAdjacentHTML('beforeend', '<p>Day one</p>');
    body.dispatchEvent(new InputEvent('input', { bubbles: true }));
    return true;
  `);
  await app.run('document.querySelector(".note-editor button[title=\\"Insert image from Files\\"]").click(); return true;');
  await question('Insert image from Files');
  await until('[...document.querySelectorAll(".picker .file")].some((li) => li.querySelector(".name").textContent === "red.png")', 'the image in the picker');
  await app.run('[...document.querySelectorAll(".picker .file")].find((li) => li.querySelector(".name").textContent === "red.png").querySelector("button").click(); return true;');
  await until('!!document.querySelector(".note-editor .doc-editor-region img")', 'the image in the document');
  await press(app, 'Save');
  await until('!document.querySelector(".note-editor")', 'the document saved', 60000);
  await waitFor(async () => (await rowNames()).includes('Trip.qdoc'), { what: 'the document listed with its extension' });
  await rowButton('Trip.qdoc', 'Trip.qdoc');
  await until('!!document.querySelector(".notes-reading-body iframe")?.srcdoc.includes("<img")', 'the document read with its image');
  assert.match(await app.run('return document.querySelector(".notes-reading-body iframe").srcdoc'), /<img[^>]*src="data:image\/png;base64,iVBOR/);
  // Documents offer their exports.
  assert.ok(await app.run('return ["Export PDF", "Export DOCX", "Export EPUB"].every((l) => [...document.querySelectorAll(".notes-reading-bar button")].some((b) => b.textContent.trim() === l))'));
  await expectShot(app, 'notes-document-image', [0xff, 0x00, 0x00], 40, 0, 'the red image shows');

  // Convert to mail: the composer opens with the document as the message, the overlay hides.
  await press(app, 'Convert to mail');
  await until('!!document.querySelector(".compose-card")', 'the composer', 30000);
  assert.equal(await app.run('return document.querySelector(\'.compose-card input[aria-label="Subject"]\').value'), 'Trip');
  const message = await app.run('return document.querySelector(".compose-card .rte-region").innerHTML');
  assert.match(message, /<p>Day one<\/p>/);
  assert.match(message, /<img[^>]+src="data:image\/png;base64,iVBOR/);
  assert.doesNotMatch(message, /data-ref/);
  assert.equal(await app.run('return document.querySelector(".notes-host")?.style.display'), 'none');
  await closeComposer();
  await until('document.querySelector(".notes-host")?.style.display === "contents"', 'the overlay back');
  await press(app, 'Back to notes');

  // A document from a newer version (stored and queued as the files model does) opens read-only
  // in the editor: the message and Close only.
  const root = (await serviceFolders()).find((f) => f.kind === 'notesRoot');
  await app.run(`
    const h = window.__QM_HOST__;
    const me = JSON.parse(await h.invoke('store_kv_get', { key: 'identity_cache' }));
    const text = '<qdoc version="2"><meta><title>Future</title><created>2026-03-01T08:00:00Z</created><modified>2026-03-01T08:00:00Z</modified></meta><body><p>Later</p></body></qdoc>';
    const contentB64 = await h.invoke('crypto_encrypt_binary_b64', { plaintextB64: btoa(text), recipients: [me.publicKeyArmored] });
    const headersBlob = await h.invoke('crypto_encrypt', {
      plaintext: JSON.stringify({ filename: 'Future.qdoc', contentType: 'application/vnd.quillmere.qdoc+xml', sizeBytes: text.length }),
      isBinary: false, recipients: [me.publicKeyArmored], sign: false, wildcard: false,
    });
    const parentId = ${js(root.id)};
    await h.invoke('store_insert_local_file', { id: 'local:future', parentId, headersBlob, sizeBytes: text.length, createdAt: new Date().toISOString(), contentB64 });
    await h.invoke('outbox_enqueue', { kind: 'file_upload', payloadJson: JSON.stringify({ id: 'local:future', parentId, headersBlob, sizeBytes: text.length }) });
    return true;
  `);
  await press(app, 'Sync now');
  await until('/^Synced \\d\\d:\\d\\d/.test(document.querySelector(".notes-sync-note")?.textContent ?? "")', 'the outcome of the pass', 60000);
  assert.equal(await app.run('return [...document.querySelectorAll("button")].find((b) => b.title === "Sync now").disabled'), false);
  await waitFor(async () => (await rowNames()).includes('Future.qdoc'), { what: 'the newer document listed' });
  await rowButton('Future.qdoc', 'Edit');
  await until('!!document.querySelector(".note-editor[data-state=fatal]")', 'the read-only message');
  await expectText(app, '.note-editor .note-error', 'This document was made with a newer version of Quillmere and opens read-only here.');
  assert.deepEqual(await app.run('return [...document.querySelectorAll(".note-editor button")].map((b) => b.textContent.trim())'), ['Close']);
  await press(app, 'Close');
  await rowButton('Future.qdoc', 'Move to trash');
  await waitFor(async () => !(await rowNames()).includes('Future.qdoc'), { what: 'the newer document trashed' });
});

test('Send in mail attaches the note, a document as Word; Send in chat reaches the board', async () => {
  await rowButton('Trip.qdoc', 'Send in mail');
  await until('!!document.querySelector(".compose-card")', 'the composer');
  await waitFor(async () => (await app.run('return [...document.querySelectorAll(".compose-card .attachments li .name")].map((n) => n.textContent)')).join() === 'Trip.docx', {
    what: 'the Word attachment',
  });
  await closeComposer();
  await rowButton('Groceries', 'Send in mail');
  await waitFor(async () => (await app.run('return [...document.querySelectorAll(".compose-card .attachments li .name")].map((n) => n.textContent)')).join() === 'Groceries.md', {
    what: 'the note attached as it is',
  });
  await closeComposer();

  // From the documents window too: the composer of the main window takes the Word form.
  await invoke(app, 'open_docs_window');
  const docs = await waitFor(async () => (await app.targets()).find((w) => w.url.includes('#docwindow'))?.path ?? null, { what: 'the documents window', timeoutMs: 60000 });
  await app.switchTo(docs);
  try {
    await until('[...document.querySelectorAll(".docs-doc .docs-open")].some((b) => b.textContent.trim() === "Trip")', 'Trip in the documents window');
    await app.run(`
      const row = [...document.querySelectorAll('.docs-doc')].find((li) => li.querySelector('.docs-open').textContent.trim() === 'Trip');
      row.querySelector('button[aria-label="More actions"]').click();
      await new Promise((r) => setTimeout(r, 0));
      [...row.querySelectorAll('.docs-menu-items button')].find((b) => b.textContent.trim() === 'Send in mail').click();
      return true;
    `);
  } finally {
    await app.switchTo(main);
  }
  await waitFor(async () => (await app.run('return [...document.querySelectorAll(".compose-card .attachments li .name")].map((n) => n.textContent)')).join() === 'Trip.docx', {
    what: 'the Word attachment from the documents window',
  });
  await closeComposer();
  await app.switchTo(docs);
  // The close can end the page before the script's answer gets here (a loaded run's did, 50 ms
  // after): the answer is not waited for; the window's going is, below.
  app.run('setTimeout(() => window.__QM_HOST__.invoke("plugin:window|close"), 50); return true;').catch(() => {});
  await app.switchTo(main);
  await waitFor(async () => !(await app.targets()).some((w) => w.url.includes('#docwindow')), { what: 'the documents window closed' });

  // A chat with robin, then the note handed to the chat window and sent there.
  const made = await api('POST', '/api/boards', { members: [{ username: 'robin' }] }, 'boardMutate');
  assert.equal(made.status, 200);
  const boardId = made.body.id;
  await rowButton('Groceries', 'Send in chat');
  const chat = await waitFor(async () => (await app.targets()).find((w) => w.url.endsWith('#chatwindow'))?.path ?? null, { what: 'the chat window', timeoutMs: 60000 });
  await app.switchTo(chat);
  try {
    await until('document.querySelector(".modal-title")?.textContent === "Send in chat" && !!document.querySelector(".modal-card input[type=radio]")', 'the send dialog', 90000);
    await app.run('document.querySelector(".modal-card input[type=radio]").click(); return true;');
    await press(app, 'Send', 'document.querySelector(".modal-foot")');
    await until('!document.querySelector(".modal-card")', 'the dialog to close', 60000);
  } finally {
    await app.switchTo(main);
  }
  const messages = await waitFor(async () => {
    const r = await api('GET', `/api/boards/${boardId}/messages`);
    return r.body?.messages?.length ? r.body.messages : null;
  }, { what: 'the message on the board', timeoutMs: 60000 });
  assert.equal(messages.length, 1);
  assert.equal(messages[0].attachments.length, 1);
});

/** Another device's save: new content for a file sent to the service with the application's session. */
async function otherDeviceSaves(fileId, text) {
  await app.run(`
    const h = window.__QM_HOST__;
    const me = JSON.parse(await h.invoke('store_kv_get', { key: 'identity_cache' }));
    const bytes = new TextEncoder().encode(${js(text)});
    const dataB64 = await h.invoke('crypto_encrypt_binary_b64', { plaintextB64: btoa(String.fromCharCode(...bytes)), recipients: [me.publicKeyArmored] });
    const tokens = await h.invoke('http_request', { req: { method: 'GET', url: ${js(SERVICE)} + '/api/auth/csrf-token', headers: [] } });
    const r = await h.invoke('http_request_multipart', { req: {
      method: 'PATCH', url: ${js(SERVICE)} + '/api/files/' + ${js(fileId)} + '/blob', headers: [['X-CSRF-Token', JSON.parse(tokens.body).filesMutate]],
      fields: [['sizeBytes', String(bytes.length)]],
      files: [{ name: 'ciphertext', filename: 'blob', mime: 'application/octet-stream', dataB64 }],
    } });
    if (r.status >= 300) throw new Error('replace refused: ' + r.status + ' ' + r.body);
    await h.invoke('plugin:event|emit', { event: 'quillmere://sync-request', payload: 'files' });
    return true;
  `);
}

test('another device changes a note with unsaved edits: the conflict bar keeps both versions', async () => {
  const note = (await localFiles()).find((f) => f.filename === 'Groceries.md');
  await rowButton('Groceries', 'Edit');
  await until('document.querySelector(".note-text")?.value.includes("eggs")', 'the note in the editor');
  await fill(app, '.note-text', '## local edit');
  await otherDeviceSaves(note.id, '## server edit\n');
  await until('!!document.querySelector(".note-editor .conflict-bar")', 'the conflict bar', 60000);
  await expectText(app, '.note-editor .conflict-bar span', 'This note was changed on another device after you opened it.');
  assert.equal(await app.run('return document.querySelector(".note-text").value'), '## local edit', 'the local edit stays');
  await expectShot(app, 'notes-conflict', [0xfe, 0xf3, 0xc7], 3, 0.003, 'the conflict bar shows');
  await press(app, 'Save');
  await expectText(app, '.note-editor .note-error', 'This note was changed on another device after you opened it. Choose above.');
  await press(app, 'Save my version as a copy');
  await until('/Your version is kept as/.test(document.querySelector(".note-notice")?.textContent ?? "")', 'the copy notice', 60000);
  const copy = /“(.+)”/.exec(await textOf(app, '.note-notice'))[1];
  assert.match(copy, /^Groceries \(copy from this (Linux PC|computer)\)\.md$/);
  await expectText(app, '.note-notice', `Your version is kept as “${copy}”; this is now the server version.`);
  assert.equal(await app.run('return document.querySelector(".note-text").value'), '## server edit\n');
  assert.equal(await app.run('return !!document.querySelector(".note-editor .conflict-bar")'), false);
  // Nothing unsaved now: Cancel closes without asking. Both versions are notes of their own.
  await press(app, 'Cancel');
  await until('!document.querySelector(".note-editor")', 'the editor closed');
  await waitFor(async () => {
    const names = await rowNames();
    return names.includes('Groceries') && names.includes(copy.replace(/\.md$/, ''));
  }, { what: 'both notes listed', timeoutMs: 60000 });
  await rowButton(copy.replace(/\.md$/, ''), copy.replace(/\.md$/, ''));
  await until('document.querySelector(".notes-reading-body iframe")?.srcdoc.includes("local edit")', 'the copy holding the local edit');
  await press(app, 'Back to notes');

  // Once more, and this time the service's version is taken after the native question.
  await rowButton('Groceries', 'Edit');
  await until('document.querySelector(".note-text")?.value === "## server edit\\n"', 'the note in the editor');
  await fill(app, '.note-text', '## thrown away');
  await otherDeviceSaves(note.id, '## third\n');
  await until('!!document.querySelector(".note-editor .conflict-bar")', 'the conflict bar again', 60000);
  await press(app, 'Load the server version');
  await answerNative('Load the server version?');
  await until('document.querySelector(".note-text")?.value === "## third\\n"', 'the service version loaded');
  await expectText(app, '.note-notice', 'This is now the server version.');
  await press(app, 'Cancel');
  await until('!document.querySelector(".note-editor")', 'the editor closed');
});

test('an unsaved note holds the overlay close and the application close', async () => {
  await rowButton('Groceries', 'Edit');
  await until('document.querySelector(".note-text")?.value.includes("third")', 'the note in the editor');
  await fill(app, '.note-text', '## **milk**\n## bread\n## eggs\n## tea');
  // The overlay's close button asks; "Keep editing" keeps the edit.
  await app.run('document.querySelector(".modal-card[aria-label=Notes] .modal-close").click(); return true;');
  await question('Unsaved note');
  await press(app, 'Keep editing');
  await expectRun(app, 'return document.querySelector(".note-text").value', '## **milk**\n## bread\n## eggs\n## tea');
  // Quitting asks in the page; the application stays.
  await app.run("window.__QM_HOST__.invoke('plugin:window|close'); return true;");
  await question('Unsaved note');
  assert.ok(await notesOpen(), 'the window is still open');
  await press(app, 'Keep editing');
  // Asked again, "Save" saves the note at the service and then the application quits.
  await service.call('DELETE', '/__test/requests');
  await app.run("window.__QM_HOST__.invoke('plugin:window|close'); return true;");
  await question('Unsaved note');
  await pressEndingPage(app, 'Save', '[...document.querySelectorAll(".modal-foot")].find((f) => [...f.querySelectorAll("button")].some((x) => x.textContent.trim() === "Save"))');
  await waitFor(async () => app.child.exitCode !== null, { what: 'the application to quit', timeoutMs: 60000 });
  const served = JSON.parse((await service.get('/__test/requests')).body);
  assert.ok(served.some((r) => r.method === 'PATCH' && /\/api\/files\/[^/]+\/blob/.test(r.target)), 'the content reached the service before the quit');
});
