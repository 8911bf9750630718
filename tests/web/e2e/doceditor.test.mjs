// End to end: the document editor in the real application's web view (WebKitGTK under Xvfb).
// The editor component and the exports are bundled from web/docs by the interface's own build
// tools and mounted over the main window's page, so they run on the application's origin with its
// bridge; keys are typed with xdotool into the window as a user types. Covered: undo grouping by
// typing pauses, lists and task lists, what a pasted table becomes, images with their checks and
// options, find and replace, and Word and e-book exports of the edited document made in the web
// view (read back by LibreOffice and epubcheck when they are installed).
// Needs QM_APP_BINARY and QM_FAKE_SERVICE (the application is pointed at it, so it talks to
// loopback only).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile, stat } from 'node:fs/promises';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { waitFor } from './webdriver.mjs';
import { openApp, press, run, shot, startHome, endHome, xdo } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', '..', '..', 'web');
let home, service, app, windowId;

/** The editor and the exports as one script for the page, built with the interface's Vite set-up. */
async function editorBundle() {
  const modules = join(web, 'node_modules');
  const vite = await import(pathToFileURL(join(modules, 'vite/dist/node/index.js')).href);
  const { svelte } = await import(pathToFileURL(join(modules, '@sveltejs/vite-plugin-svelte/src/index.js')).href);
  const entry = `
    import { mount, unmount, flushSync } from 'svelte';
    import DocEditor from ${JSON.stringify(join(web, 'docs/DocEditor.svelte'))};
    export { exportDocx } from ${JSON.stringify(join(web, 'docs/export-docx.js'))};
    export { exportEpub } from ${JSON.stringify(join(web, 'docs/export-epub.js'))};
    export { newDocument, serializeDocument, parseDocument, sanitizeBody } from ${JSON.stringify(join(web, 'docs/format.js'))};
    export { bytesToBase64 } from ${JSON.stringify(join(web, 'app/base64.js'))};
    export function open(target, props) { const c = mount(DocEditor, { target, props }); flushSync(); return c; }
    export function close(c) { unmount(c); }
    export { flushSync };
  `;
  // The entry exists only for this build; it is never written into the tree.
  const entryId = join(web, 'docs', '__doceditor-e2e-entry.js');
  const out = await vite.build({
    root: web,
    configFile: false,
    logLevel: 'silent',
    plugins: [
      svelte(),
      { name: 'entry', resolveId: (id) => (id === entryId ? id : null), load: (id) => (id === entryId ? entry : null) },
    ],
    resolve: { alias: [{ find: /^@fontsource\/(.*)$/, replacement: join(web, 'node_modules/@fontsource/') + '$1' }] },
    build: {
      write: false,
      minify: false,
      cssCodeSplit: false,
      lib: { entry: entryId, formats: ['iife'], name: 'QmDocEditor', fileName: () => 'editor.js', cssFileName: 'editor' },
    },
  });
  const files = (Array.isArray(out) ? out[0] : out).output;
  const js = files.find((f) => f.type === 'chunk').code;
  const css = files.filter((f) => f.type === 'asset' && f.fileName.endsWith('.css')).map((f) => String(f.source)).join('\n');
  return { js, css };
}

const typeText = (text) => xdo('type', '--window', windowId, '--delay', '12', text);
const key = (combo) => xdo('key', '--window', windowId, '--clearmodifiers', combo);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A fresh editor over the page with this body and these images; answers once it is ready. */
async function mountEditor(value = '', media = []) {
  await app.run(`
    const t = window.__qmEd;
    if (t.instance) QmDocEditor.close(t.instance);
    t.changes = 0;
    t.value = ${JSON.stringify(value)};
    t.media = ${JSON.stringify(media)};
    t.instance = QmDocEditor.open(t.host, {
      value: t.value,
      media: t.media,
      placeholder: 'Write your document…',
      onReady: (html) => (t.ready = html),
      onChange: (html, media) => { t.changes++; t.value = html; t.media = media; },
      // "Insert image from Files": the owner's picker hands over the file the test set out.
      pickFromFiles: async () => t.nextPick ?? null,
    });
    return true;
  `);
}

const region = (js) => app.run(`const r = document.querySelector('.doc-editor-region'); ${js}`);
const html = () => region('return r.innerHTML');
const text = () => region('return r.textContent');
const clickTitle = (t) =>
  app.run(`
    const b = document.querySelector('.doc-editor button[title=${JSON.stringify(t)}]');
    if (!b) throw new Error('no button ' + ${JSON.stringify(t)});
    if (b.disabled) return 'disabled';
    b.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    b.click();
    return 'clicked';
  `);
/** Places the caret (or a selection from one text to another) inside the region. */
const selectText = (from, to = null, { start = 0, end = null } = {}) =>
  region(`
    const find = (s) => { const w = document.createTreeWalker(r, 4); for (let t = w.nextNode(); t; t = w.nextNode()) if (t.data.includes(s)) return t; throw new Error('no text ' + s); };
    r.focus();
    const a = find(${JSON.stringify(from)});
    const b = ${to === null ? 'a' : `find(${JSON.stringify(to)})`};
    const range = document.createRange();
    range.setStart(a, a.data.indexOf(${JSON.stringify(from)}) + ${start});
    ${end === null ? 'range.setEnd(b, b.data.length);' : `range.setEnd(b, ${end});`}
    const sel = getSelection(); sel.removeAllRanges(); sel.addRange(range);
    document.dispatchEvent(new Event('selectionchange'));
    return true;
  `);
const caretAtEnd = () =>
  region(`
    r.focus();
    const range = document.createRange(); range.selectNodeContents(r); range.collapse(false);
    const sel = getSelection(); sel.removeAllRanges(); sel.addRange(range);
    return true;
  `);

before(async () => {
  const [{ js, css }, started] = await Promise.all([editorBundle(), startHome('doced', { seed: null })]);
  ({ home, service } = started);
  app = await openApp(started.env);
  // The inspector takes messages of a limited size: the bundle goes over in pieces, then runs.
  await app.run('window.__qmEdSource = []; return true');
  for (let i = 0; i < js.length; i += 24000) {
    await app.run(`window.__qmEdSource.push(${JSON.stringify(js.slice(i, i + 24000))}); return true`);
  }
  await app.run(`
    // Run in the global scope, as a script of the page would be.
    (0, eval)(window.__qmEdSource.join('') + '\\nwindow.QmDocEditor = QmDocEditor;');
    delete window.__qmEdSource;
    if (!window.QmDocEditor) throw new Error('the editor bundle did not run');
    const style = document.createElement('style');
    style.textContent = ${JSON.stringify(css)};
    document.head.append(style);
    const host = document.createElement('div');
    host.style.cssText = 'position: fixed; inset: 0; z-index: 10000; background: #fff; display: flex; flex-direction: column';
    document.body.append(host);
    window.__qmEd = { host, instance: null };
    return true;
  `);
  const ids = await waitFor(
    async () => {
      const r = await xdo('search', '--onlyvisible', '--pid', String(app.child.pid)).catch(() => ({ stdout: '' }));
      return r.stdout.trim().split('\n').filter(Boolean)[0] ?? null;
    },
    { what: "the application's window", timeoutMs: 60000 },
  );
  windowId = ids;
  await xdo('windowfocus', '--sync', windowId).catch(() => {});
});

after(() => endHome({ app, service, home }));

test('an empty editor shows the placeholder and no words; typing pauses make undo steps', async () => {
  await mountEditor('');
  assert.equal(await app.run("return document.querySelector('.doc-editor-placeholder')?.textContent"), 'Write your document…');
  assert.equal(await app.run("return document.querySelector('.doc-editor-status').textContent"), '0 words · 0 characters');
  assert.equal(await clickTitle('Undo (⌘Z)'), 'disabled');

  await caretAtEnd();
  await typeText('alpha');
  await sleep(1500);
  await typeText(' beta');
  await waitFor(async () => (await text()) === 'alpha beta', { what: 'the typed words' });
  assert.equal(await app.run("return document.querySelector('.doc-editor-status').textContent"), '2 words · 9 characters');
  assert.equal(await app.run('return window.__qmEd.value.includes("alpha beta")'), true, 'the owner got the change');

  await key('ctrl+z');
  await waitFor(async () => (await text()) === 'alpha', { what: 'the first undo step' });
  await clickTitle('Undo (⌘Z)');
  await waitFor(async () => (await text()) === '', { what: 'the second undo step' });
  assert.equal(await clickTitle('Undo (⌘Z)'), 'disabled');
  await key('ctrl+shift+z');
  await waitFor(async () => (await text()) === 'alpha', { what: 'redo' });

  // Typing on without a pause is one step.
  await caretAtEnd();
  await typeText(' gamma delta');
  await waitFor(async () => (await text()) === 'alpha gamma delta', { what: 'more typing' });
  await key('ctrl+z');
  await waitFor(async () => (await text()) === 'alpha', { what: 'one undo for one burst' });
  await shot(app, 'doceditor-typing', [255, 255, 255]);
});

test('lists: bulleted, task list, numbered (where the task list does nothing), and an item lifted to a heading', async () => {
  await mountEditor('<p>one</p><p><b>two</b> more</p><p>three</p>');
  await selectText('one', 'three');
  await clickTitle('Bulleted list');
  await waitFor(async () => (await region("return r.querySelectorAll('ul > li').length")) === 3, { what: 'the bulleted list' });
  await clickTitle('Task list');
  assert.equal(await region("return r.querySelector('ul').getAttribute('data-tasks')"), '1');
  assert.deepEqual(await region("return [...r.querySelectorAll('li')].map((l) => l.getAttribute('data-checked'))"), ['false', 'false', 'false']);
  // A press in the box area of an item checks it.
  await region(`
    const li = r.querySelectorAll('li')[2];
    const box = li.getBoundingClientRect();
    li.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, clientX: box.left - 10, clientY: box.top + 5 }));
    return true;
  `);
  assert.equal(await region("return r.querySelectorAll('li')[2].getAttribute('data-checked')"), 'true');

  // The item with bold text becomes a plain heading after the list, which is split around it.
  await selectText('two', null, { start: 1, end: 1 });
  await clickTitle('Headings and paragraph style');
  await press(app, 'Heading 2', "document.querySelector('.doc-editor-row')");
  const after = await html();
  // (The engine ends list items with a line break, which the exports drop.)
  assert.match(after, /^<ul data-tasks="1"><li data-checked="false">one(<br>)?<\/li><\/ul><h2>two more<\/h2><ul data-tasks="1"><li data-checked="true">three(<br>)?<\/li><\/ul>$/);

  // A numbered list, where "Task list" changes nothing; the numbering style applies to it.
  await mountEditor('<p>first</p><p>second</p>');
  await selectText('first', 'second');
  await clickTitle('Numbered list');
  await waitFor(async () => (await region("return r.querySelectorAll('ol > li').length")) === 2, { what: 'the numbered list' });
  const numbered = await html();
  await selectText('first', null, { start: 1, end: 1 });
  await clickTitle('Task list');
  assert.equal(await html(), numbered);
  await clickTitle('Numbering style');
  await press(app, 'I. II. III.', "document.querySelector('.doc-editor-row')");
  assert.match(await region("return r.querySelector('ol').getAttribute('style')"), /list-style-type: upper-roman/);
  assert.match(await app.run("return document.querySelector('.doc-editor-format').textContent"), /^Numbered list I\. II\. III\./);
});

test('paste: a table keeps its text only (documents have no tables), a script-only paste inserts the plain text', async () => {
  await mountEditor('<p>x</p>');
  const paste = (htmlText, plain) =>
    region(`
      r.focus();
      const range = document.createRange(); range.selectNodeContents(r.querySelector('p')); range.collapse(false);
      getSelection().removeAllRanges(); getSelection().addRange(range);
      const dt = new DataTransfer();
      dt.setData('text/html', ${JSON.stringify(htmlText)});
      dt.setData('text/plain', ${JSON.stringify(plain)});
      r.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      return r.innerHTML;
    `);
  const table = await paste('<table><tr><td>c1</td><td><b>c2</b></td></tr></table><p onclick="x()">tail</p>', 'c1 c2 tail');
  assert.doesNotMatch(table, /table|td|onclick/);
  assert.match(table, /c1/);
  assert.match(table, /<b>c2<\/b>/);
  const script = await paste('<script>window.__pwned = 1</script>', 'plain words');
  assert.match(script, /plain words/);
  assert.equal(await app.run('return window.__pwned ?? null'), null);
});

test('images: inserted as a figure with its own id, sized and removed; oversized and BMP files refused', async () => {
  await mountEditor('<p>before</p>');
  await selectText('before');
  // The file arrives through the owner's picker ("Insert image from Files"), the way the
  // documents window hands over a file of the user's Files.
  const choose = async (name, type, size) => {
    await app.run(`
      const bytes = new Uint8Array(${size});
      bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0, 0, 0, 4, 0, 0, 0, 2]);
      window.__qmEd.nextPick = { name: ${JSON.stringify(name)}, type: ${JSON.stringify(type)}, bytes };
      return true;
    `);
    await clickTitle('Insert image from Files');
  };
  const errorText = () => app.run("return document.querySelector('.doc-editor-error')?.textContent ?? null");
  await choose('huge.png', 'image/png', 5242881);
  await waitFor(errorText, { what: 'the size refusal' });
  assert.equal(await errorText(), 'That image is 5.0 MB. The per-image limit is 5 MB.');
  await choose('old.bmp', 'image/bmp', 100);
  await waitFor(async () => (await errorText()) === 'Only PNG, JPEG, GIF and WebP images can be embedded.', { what: 'the type refusal' });
  assert.equal(await region("return r.querySelectorAll('figure').length"), 0);

  await choose('Chart.2026.png', 'image/png', 64);
  await waitFor(async () => (await region("return r.querySelectorAll('figure').length")) === 1, { what: 'the figure' });
  assert.equal(await errorText(), null);
  assert.equal(await region("return r.querySelector('figure img').getAttribute('alt')"), 'Chart.2026');
  assert.match(await region("return r.querySelector('figure img').getAttribute('src')"), /^data:image\/png;base64,iVBORw0KGgo/);
  assert.deepEqual(await app.run('return window.__qmEd.media.map((m) => m.id)'), ['i1']);
  assert.doesNotMatch(await app.run('return window.__qmEd.value'), /base64/, 'the body handed over carries no image bytes');

  await region("r.querySelector('figure img').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); return true");
  await waitFor(() => app.run("return !!document.querySelector('.doc-editor-image')"), { what: 'the image options' });
  await press(app, '50%', "document.querySelector('.doc-editor-image')");
  await press(app, 'Right', "document.querySelector('.doc-editor-image')");
  assert.equal(await region("return r.querySelector('figure').getAttribute('style')"), 'width: 50%; float: right; margin: 0.25em 0 0.6em 1.2em;');
  await press(app, 'Remove', "document.querySelector('.doc-editor-image')");
  assert.equal(await region("return r.querySelectorAll('figure').length"), 0);
  assert.deepEqual(await app.run('return window.__qmEd.media.map((m) => m.id)'), ['i1'], 'the list keeps the image; the save drops it');
  await clickTitle('Undo (⌘Z)');
  assert.equal(await region("return r.querySelectorAll('figure img[src^=\"data:\"]').length"), 1, 'undo brings the figure back with its image');
});

test('find and replace: the count, Next, Replace and All', async () => {
  await mountEditor('<p>cat one</p><p>Cat two</p><p>three CAT</p>');
  await selectText('one', null, { start: 0, end: 0 });
  await key('ctrl+f');
  await waitFor(() => app.run("return !!document.querySelector('.doc-editor-find')"), { what: 'the find row' });
  const fill = (label, value) =>
    app.run(`
      const el = document.querySelector('.doc-editor-find input[aria-label=${JSON.stringify(label)}]');
      el.value = ${JSON.stringify(value)}; el.dispatchEvent(new Event('input', { bubbles: true })); return true;
    `);
  const count = () => app.run("return document.querySelector('.find-count').textContent");
  await fill('Find', 'cat');
  const row = "document.querySelector('.doc-editor-find')";
  await press(app, 'Next', row);
  assert.equal(await count(), '2/3');
  assert.equal(await app.run('return getSelection().toString()'), 'Cat');
  await fill('Replace with', 'dog');
  await press(app, 'Replace', row);
  assert.equal(await text(), 'cat onedog twothree CAT');
  await press(app, 'All', row);
  assert.equal(await text(), 'dog onedog twothree dog');
  assert.equal(await count(), 'none');
  await fill('Find', 'bird');
  await press(app, 'Next', row);
  assert.equal(await count(), 'none');
});

test('exports of the edited document made in the web view open in LibreOffice and pass epubcheck', async (t) => {
  await mountEditor('<h1>Edited title</h1><p>Body typed here</p><pagebreak></pagebreak><ul data-tasks="1"><li data-checked="true">done item</li></ul>');
  await caretAtEnd();
  await typeText('Last words');
  await waitFor(async () => (await text()).includes('Last words'), { what: 'the typed text' });
  const { docx, epub } = await app.run(`
    const E = QmDocEditor;
    const d = E.newDocument('Edited in the web view', '2026-03-01T08:00:00Z');
    d.bodyHtml = window.__qmEd.instance.body();
    d.media = window.__qmEd.instance.images();
    const doc = E.parseDocument(E.serializeDocument(d)).doc;
    return { docx: E.bytesToBase64(E.exportDocx(doc).bytes), epub: E.bytesToBase64(E.exportEpub(doc).bytes) };
  `);
  const docxPath = join(home, 'edited.docx');
  const epubPath = join(home, 'edited.epub');
  await writeFile(docxPath, Buffer.from(docx, 'base64'));
  await writeFile(epubPath, Buffer.from(epub, 'base64'));
  await run('unzip', ['-tq', docxPath]);
  await run('unzip', ['-tq', epubPath]);
  const haveOffice = await run('sh', ['-c', 'command -v soffice']).then(() => true, () => false);
  if (haveOffice) {
    await run('soffice', [`-env:UserInstallation=${pathToFileURL(join(home, 'lo')).href}`, '--headless', '--convert-to', 'txt:Text', '--outdir', home, docxPath], {
      timeout: 180000,
      env: { ...process.env, HOME: home },
    });
    const out = (await run('cat', [join(home, 'edited.txt')])).stdout;
    for (const words of ['Edited title', 'Body typed here', '☑ done item', 'Last words']) assert.ok(out.includes(words), `LibreOffice reads "${words}"`);
  }
  const jar = '/usr/share/java/epubcheck.jar';
  if (await stat(jar).catch(() => null)) {
    const r = await run('java', ['-jar', jar, epubPath], { timeout: 120000 }).catch((e) => e);
    assert.equal(r.code ?? 0, 0, `epubcheck: ${r.stdout}${r.stderr}`);
  }
  if (!haveOffice) t.diagnostic('LibreOffice is not installed: the Word export was checked as a ZIP only');
});
