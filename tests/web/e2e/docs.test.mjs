// End to end: the documents window of the real application under Xvfb, against the fake service
// as its own process. Documents are made, saved and uploaded through the window itself; another
// device's version is a content replacement sent to the service with the application's own
// session. The window is driven as a user does: the tab limit, the split view, the conflict bar,
// import from disk (through the real file chooser) and from Files, and a close that waits while
// anything is unsaved. Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor } from './webdriver.mjs';
import { fill, invoke, openApp, press, pressEndingPage, run, signIn, textOf, expectRun, expectText, typeInNative, startHome, endHome, SERVICE } from './harness.mjs';

let home, service, app, docsHandle, mainHandle;

/**
 * Another device's save: new content for a file sent to the service from the main window with
 * the application's session (encrypted to the user's key), then a sync pass asked for.
 */
async function otherDeviceSaves(fileId, bodyHtml) {
  await app.switchTo(mainHandle);
  try {
    await app.run(`
      const host = window.__QM_HOST__;
      const base = ${JSON.stringify(SERVICE)};
      const me = JSON.parse(await host.invoke('store_kv_get', { key: 'identity_cache' }));
      const text = ${JSON.stringify(qdoc('Doc 4', bodyHtml))};
      const bytes = new TextEncoder().encode(text);
      const plaintextB64 = btoa(String.fromCharCode(...bytes));
      const dataB64 = await host.invoke('crypto_encrypt_binary_b64', { plaintextB64, recipients: [me.publicKeyArmored] });
      const tokens = await host.invoke('http_request', { req: { method: 'GET', url: base + '/api/auth/csrf-token', headers: [] } });
      const csrf = JSON.parse(tokens.body).filesMutate;
      const r = await host.invoke('http_request_multipart', { req: {
        method: 'PATCH', url: base + '/api/files/' + ${JSON.stringify(fileId)} + '/blob', headers: [['X-CSRF-Token', csrf]],
        fields: [['sizeBytes', String(bytes.length)]],
        files: [{ name: 'ciphertext', filename: 'blob', mime: 'application/octet-stream', dataB64 }],
      } });
      if (r.status >= 300) throw new Error('replace refused: ' + r.status + ' ' + r.body);
      await host.invoke('plugin:event|emit', { event: 'quillmere://sync-request', payload: 'files' });
      return true;
    `);
  } finally {
    await app.switchTo(docsHandle);
  }
}

const qdoc = (title, body) =>
  ['<qdoc version="1">', '<meta>', `<title>${title}</title>`, '<created>2026-03-01T08:20:30Z</created>',
    '<modified>2026-03-01T08:20:30Z</modified>', '<page margin="20mm" size="a4"/>', '</meta>', `<body>${body}</body>`, '</qdoc>'].join('\n');

const docsTarget = async () => (await app.targets()).find((t) => t.url.includes('#docwindow')) ?? null;

async function openDocsWindow() {
  await app.switchTo(mainHandle);
  await invoke(app, 'open_docs_window');
  docsHandle = (await waitFor(docsTarget, { what: 'the documents window', timeoutMs: 60000 })).path;
  await app.switchTo(docsHandle);
  await waitFor(() => app.run('return !!document.querySelector(".docs-window .docs-tabbar")'), { what: 'the documents window ready', timeoutMs: 60000 });
}

const docs = () => app.run('return [...document.querySelectorAll(".docs-doc .docs-open")].map((b) => b.textContent.trim())');
const clickDoc = (name) =>
  app.run(`
    const b = [...document.querySelectorAll('.docs-doc .docs-open')].find((x) => x.textContent.trim() === ${JSON.stringify(name)});
    if (!b) throw new Error('no document ' + ${JSON.stringify(name)});
    b.click();
    return true;
  `);
const tabs = () => app.run('return [...document.querySelectorAll(".docs-tabbar .tab .tab-name")].map((e) => e.textContent.trim())');
const tabCount = () => textOf(app, '.tab-count');
const status = () => textOf(app, '.docs-status');
/** Types into the active pane's body as a user does. */
const typeInBody = (text, scope = 'document') =>
  app.run(`
    const body = ${scope}.querySelector('.doc-editor-region');
    body.focus();
    body.insertAdjacentHTML('beforeend', ${JSON.stringify(`<p>${text}</p>`)});
    body.dispatchEvent(new InputEvent('input', { bubbles: true }));
    return true;
  `);
const closeAllTabs = async () => {
  for (;;) {
    const left = await app.run('const b = document.querySelector(".docs-tabbar .tab-close"); if (b) b.click(); return !!b;');
    if (!left) return;
    // A tab with edits asks; these are thrown away.
    await app.run('const d = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === "Discard"); if (d) d.click(); return true;');
  }
};

/** "New", a name and a body, then Save; waits until the tab reads as saved. */
async function makeDocument(name, body) {
  await press(app, 'New');
  await waitFor(() => app.run('return !!document.querySelector("input.docs-name")'), { what: 'the name field' });
  await fill(app, 'input.docs-name', name);
  await typeInBody(body);
  await press(app, 'Save');
  await waitFor(() => app.run('const b = document.querySelector(".docs-save"); return b && b.textContent.trim() === "Saved"'), {
    what: `${name} saved`,
    timeoutMs: 60000,
  });
  assert.equal(await app.run('return document.querySelector(".docs-tab-error")?.textContent ?? ""'), '');
}

before(async () => {
  let env;
  ({ home, service, env } = await startHome('docs'));
  app = await openApp(env);
  await signIn(app, service);
  mainHandle = app.current;
  await openDocsWindow();
});

after(() => endHome({ app, service, home }));

test('new documents are saved into the notes folder, and a ninth tab is refused', async () => {
  // The first save makes the notes folder on the service.
  for (let i = 1; i <= 8; i++) await makeDocument(`Doc ${i}`, `Body ${i}`);
  assert.equal(await tabCount(), '8/8');
  await press(app, 'New');
  assert.equal(await status(), 'At most 8 open documents. Close one first.');
  assert.equal(await tabCount(), '8/8');
  await closeAllTabs();
  await makeDocument('Doc 9', 'Body 9');
  await closeAllTabs();
  // The main window's files pass sends them: the list then shows the service's files.
  await waitFor(
    () => app.run('const rows = [...document.querySelectorAll(".docs-doc")]; return rows.length === 9 && rows.every((r) => !r.dataset.id.startsWith("local:"))'),
    { what: 'nine documents sent to the service', timeoutMs: 60000 },
  );
  assert.deepEqual(await docs(), ['Doc 1', 'Doc 2', 'Doc 3', 'Doc 4', 'Doc 5', 'Doc 6', 'Doc 7', 'Doc 8', 'Doc 9']);
  for (let i = 1; i <= 9; i++) await clickDoc(`Doc ${i}`);
  await waitFor(async () => (await tabs()).length === 8, { what: 'eight tabs' });
  assert.equal(await tabCount(), '8/8');
  assert.equal(await status(), 'At most 8 open documents. Close one first.');
  assert.deepEqual(await tabs(), ['Doc 1', 'Doc 2', 'Doc 3', 'Doc 4', 'Doc 5', 'Doc 6', 'Doc 7', 'Doc 8']);
  // The open documents are kept by file id for the next start.
  const stored = JSON.parse(await app.run('return localStorage.getItem("quillmere.docsWindow.tabs")'));
  assert.equal(stored.open.length, 8);
  assert.equal(stored.active, stored.open[7]);
  assert.ok(stored.open.every((id) => !id.startsWith('local:')), 'uploaded documents carry the service ids');
  await closeAllTabs();
  assert.equal(await tabCount(), '0/8');
});

test('split view shows two documents side by side', async () => {
  await clickDoc('Doc 1');
  await clickDoc('Doc 2');
  // A click opens its document asynchronously: the split takes the tab active when it is pressed.
  await expectText(app, '.docs-tabbar .tab.active .tab-name', 'Doc 2');
  await press(app, 'Split view');
  const sidesScript = `return [...document.querySelectorAll('.docs-pane')].map((p) => ({
      side: p.dataset.side, focused: p.classList.contains('focused'), text: p.querySelector('.doc-editor-region')?.textContent ?? null }))`;
  const sides = () => app.run(sidesScript);
  await expectRun(app, sidesScript, [
    { side: 'left', focused: true, text: 'Body 2' },
    { side: 'right', focused: false, text: 'Body 1' },
  ], { what: 'two panes' });
  assert.ok(await app.run('return !!document.querySelector(".docs-divider[role=separator]")'));
  // A document not shown goes to the focused side.
  await clickDoc('Doc 3');
  await waitFor(async () => (await sides())[0].text === 'Body 3', { what: 'the left side to take Doc 3' });
  assert.equal((await sides())[1].text, 'Body 1');
  await press(app, 'Close split view');
  await waitFor(() => app.run('return document.querySelectorAll(".docs-pane").length === 0'), { what: 'one pane again' });
  assert.equal(await app.run('return document.querySelector(".docs-single .doc-editor-region").textContent'), 'Body 3');
  await closeAllTabs();
});

test('another device changes an open document with unsaved edits: the conflict bar keeps both', async () => {
  await clickDoc('Doc 4');
  await waitFor(async () => (await tabs()).includes('Doc 4'), { what: 'the tab' });
  await typeInBody('my local edit');
  await waitFor(async () => (await tabs()).includes('Doc 4 •'), { what: 'the changed mark' });
  const id = JSON.parse(await app.run('return localStorage.getItem("quillmere.docsWindow.tabs")')).active;
  // The service's newer version arrives with a sync.
  await otherDeviceSaves(id, '<p>Server edit</p>');
  await app.switchTo(docsHandle);
  await waitFor(() => textOf(app, '.conflict-bar span'), { what: 'the conflict bar', timeoutMs: 60000 });
  await expectText(app, '.conflict-bar span', 'This document was changed on another device after you opened it.');
  // Saving is refused while the bar shows.
  await app.run('document.dispatchEvent(new KeyboardEvent("keydown", { key: "s", ctrlKey: true, bubbles: true })); window.dispatchEvent(new KeyboardEvent("keydown", { key: "s", ctrlKey: true })); return true;');
  await waitFor(() => textOf(app, '.docs-tab-error'), { what: 'the refusal' });
  await expectText(app, '.docs-tab-error', 'This document was changed on another device after you opened it. Choose below.');
  await press(app, 'Save my version as a copy');
  await waitFor(async () => /Your version is kept as/.test((await status()) ?? ''), { what: 'the copy notice', timeoutMs: 60000 });
  const copyName = /“(.+)”/.exec(await status())[1];
  assert.match(copyName, /^Doc 4 \(copy from this (Linux PC|computer)\)\.qdoc$/);
  // The tab shows the server's version, the copy is a document of its own with the local edit.
  assert.equal(await app.run('return document.querySelector(".doc-editor-region").textContent'), 'Server edit');
  assert.equal(await app.run('return !!document.querySelector(".conflict-bar")'), false);
  await waitFor(async () => (await docs()).includes(copyName.replace(/\.qdoc$/, '')), { what: 'the copy listed' });
  await clickDoc(copyName.replace(/\.qdoc$/, ''));
  await waitFor(() => app.run('return document.querySelector(".doc-editor-region")?.textContent.includes("my local edit")'), { what: 'the copy open' });
  await closeAllTabs();
});

test('import from disk (the real file chooser) and from Files make documents and open them', async () => {
  const file = join(home, 'Plan.md');
  await writeFile(file, '# Plan\n\n- one\n- **two**\n\n<script>alert(1)</script>\n[x](javascript:alert(2))\n');
  await press(app, 'Import');
  await press(app, 'From disk… (.qdoc or .md)');
  await typeInNative('Import a document', file);
  await waitFor(async () => (await tabs()).includes('Plan'), { what: 'the tab imported from disk', timeoutMs: 60000 });
  const html = await app.run('return document.querySelector(".doc-editor-region").innerHTML');
  assert.match(html, /<h1[^>]*>Plan<\/h1>/);
  assert.match(html, /<strong>two<\/strong>/);
  assert.doesNotMatch(html, /script|alert|javascript:/i);
  assert.ok((await docs()).includes('Plan'));

  // The same document again from Files: the name is taken, so a copy name.
  await press(app, 'Import');
  await press(app, 'From Files… (.qdoc or .md)');
  // The picker shows the user's Files from the top: the document lies in the notes folder.
  await waitFor(() => app.run('return [...document.querySelectorAll(".picker .row")].some((b) => b.textContent.trim() === "📁 Notes")'), { what: 'the Files picker' });
  await app.run('[...document.querySelectorAll(".picker .row")].find((b) => b.textContent.trim() === "📁 Notes").click(); return true;');
  await waitFor(() => app.run('return [...document.querySelectorAll(".picker .file")].some((li) => li.querySelector(".name").textContent === "Plan.qdoc")'), { what: 'Plan.qdoc in the picker' });
  await app.run('[...document.querySelectorAll(".picker .file")].find((li) => li.querySelector(".name").textContent === "Plan.qdoc").querySelector("button").click(); return true;');
  await waitFor(async () => (await tabs()).includes('Plan (copy)'), { what: 'the tab imported from Files', timeoutMs: 60000 });
  assert.match(await app.run('return document.querySelector(".doc-editor-region").innerHTML'), /<strong>two<\/strong>/);
  assert.ok((await docs()).includes('Plan (copy)'));
  await closeAllTabs();
});

test('a new folder in the notes folder, and a document moved into it', async () => {
  await press(app, 'New folder');
  await waitFor(() => app.run('return !!document.querySelector("input.docs-folder-name")'), { what: 'the folder name field' });
  await expectText(app, '.modal-title', 'New folder in “Notes”');
  await fill(app, 'input.docs-folder-name', 'Projects');
  await press(app, 'Create');
  const folderShown = () => app.run('return [...document.querySelectorAll(".docs-folder .docs-open")].some((b) => b.textContent.trim() === "Projects")');
  await waitFor(folderShown, { what: 'the new folder', timeoutMs: 60000 });
  await app.run(`
    const row = [...document.querySelectorAll('.docs-doc')].find((li) => li.querySelector('.docs-open').textContent.trim() === 'Doc 9');
    row.querySelector('button[aria-label="More actions"]').click();
    return true;
  `);
  await waitFor(() => app.run('return !!document.querySelector(".docs-doc .docs-menu-items")'), { what: 'the row menu' });
  assert.deepEqual(
    await app.run('return [...document.querySelectorAll(".docs-doc .docs-menu-items button")].map((b) => b.textContent.trim())'),
    ['Duplicate', 'Move to folder', 'Send in mail', 'Send in chat'],
  );
  await press(app, 'Move to folder', 'document.querySelector(".docs-doc .docs-menu-items")');
  await waitFor(() => textOf(app, '.modal-title'), { what: 'the move dialog' });
  await expectText(app, '.modal-title', 'Move “Doc 9” to');
  await press(app, 'Projects', 'document.querySelector(".docs-move")');
  await waitFor(async () => !(await docs()).includes('Doc 9'), { what: 'Doc 9 to leave the top of the tree' });
  await app.run('[...document.querySelectorAll(".docs-folder .docs-open")].find((b) => b.textContent.trim() === "Projects").click(); return true;');
  await waitFor(async () => (await docs()).join() === 'Doc 9', { what: 'Doc 9 in Projects' });
  await press(app, 'All');
  await waitFor(folderShown, { what: 'the top of the tree again' });
});

test('closing the window with unsaved edits waits and asks', async () => {
  await clickDoc('Doc 5');
  await waitFor(async () => (await tabs()).includes('Doc 5'), { what: 'the tab' });
  await typeInBody('not saved yet');
  await waitFor(async () => (await tabs()).includes('Doc 5 •'), { what: 'the changed mark' });
  // Closing as the title bar does: the window stays and asks.
  await app.run("window.__QM_HOST__.invoke('plugin:window|close'); return true;");
  await waitFor(() => app.run('return [...document.querySelectorAll("h2, .modal-title, [role=dialog] *")].some((e) => e.textContent.trim() === "Unsaved documents")'), {
    what: 'the question',
  });
  assert.ok(await docsTarget(), 'the window is still open');
  await press(app, 'Keep editing');
  assert.ok(await docsTarget(), 'the window is still open after "Keep editing"');
  assert.deepEqual(await tabs(), ['Doc 5 •']);
  // Closing the main window (quitting) asks in the documents window too, and quits nothing.
  await app.switchTo(mainHandle);
  await app.run("window.__QM_HOST__.invoke('plugin:window|close'); return true;");
  await app.switchTo(docsHandle);
  await waitFor(() => app.run('return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Discard all")'), { what: 'the question on quitting' });
  assert.ok((await app.targets()).some((t) => t.url.startsWith('quillmere-app:') && !t.url.includes('#')), 'the main window is still open');
  await press(app, 'Keep editing');
  // Asked again, "Discard all" closes it.
  await app.run("window.__QM_HOST__.invoke('plugin:window|close'); return true;");
  await waitFor(() => app.run('return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Discard all")'), { what: 'the question again' });
  await pressEndingPage(app, 'Discard all');
  await waitFor(async () => (await docsTarget()) === null, { what: 'the window to close', timeoutMs: 60000 });
});

test('opened again, the window brings back the documents it had open, without the discarded edits', async () => {
  await openDocsWindow();
  await waitFor(async () => (await tabs()).join() === 'Doc 5', { what: 'the stored tab' });
  assert.equal(await app.run('return document.querySelector(".doc-editor-region").textContent'), 'Body 5');
  assert.equal(await tabCount(), '1/8');
});
