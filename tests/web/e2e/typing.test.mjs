// End to end: keys and clicks keep their order in the real application under Xvfb. A user types
// fast into the note editor, the composer and the document editor and clicks Save at once, on a
// page slow to take each key (as on a busy machine): the click sees every key typed before it.
// Keys and the click go through the X server (xdotool) as a user's keyboard and mouse.
// Needs QM_APP_BINARY, QM_FAKE_SERVICE and xdotool.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './webdriver.mjs';
import { focusXWindow, openApp, openComposer, openNewDocument, openNewNote, run, signIn, hasXdotool, startHome, endHome } from './harness.mjs';

const js = JSON.stringify;
let home, service, app;

before(async () => {
  let env;
  ({ home, service, env } = await startHome('typing'));
  app = await openApp(env);
  await signIn(app, service);
});

after(() => endHome({ app, service, home }));

/**
 * Types `text` into `editor` of the window titled `title` and clicks the button `button` right
 * after; answers the editor's text as the click found it. Each key costs the page `slowMs`.
 * `clear` empties the editor first; `scripted` keydowns are dispatched by the page before the
 * typing (they come from no key).
 */
async function typeThenClick({ title, editor, button, text, slowMs = 40, clear = false, scripted = 0 }) {
  const at = await app.run(`
    const el = document.querySelector(${js(editor)});
    const b = document.querySelector(${js(button)});
    if (!el || !b) throw new Error('no editor or button');
    if (${clear}) { if (el.value !== undefined) el.value = ''; else el.textContent = ''; }
    el.focus();
    for (let i = 0; i < ${scripted}; i++) window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Shift' }));
    const textOf = () => (el.value !== undefined ? el.value : el.innerText).trim();
    window.__order = { seen: null };
    window.__orderSlow = () => { const end = performance.now() + ${slowMs}; while (performance.now() < end); };
    window.addEventListener('keydown', window.__orderSlow, true);
    b.addEventListener('click', () => { window.__order.seen = textOf(); }, { capture: true, once: true });
    const r = b.getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  `);
  const id = await focusXWindow(title);
  // The click follows the last key at once; the page is still busy with the keys before it.
  await run('xdotool', ['type', '--window', id, '--delay', '5', text], { timeout: 60000 });
  await run('xdotool', ['mousemove', '--window', id, String(at.x), String(at.y), 'click', '1'], { timeout: 60000 });
  const seen = await waitFor(() => app.run('return window.__order.seen'), { what: 'the click', timeoutMs: 60000 });
  await app.run('window.removeEventListener("keydown", window.__orderSlow, true); return true');
  return seen;
}

test('a click right after typing finds every key typed before it', async (t) => {
  if (!(await hasXdotool())) return t.skip('xdotool is needed to type and click');
  const main = app.current;

  const note = await openNewNote(app);
  // A page slow over the keys is waited for as long as it keeps taking them (here about 6 s,
  // longer than a click waits for a page that takes none), and keydowns a script dispatches
  // stand for no key typed. The click goes to a toolbar button, which leaves the editor open.
  for (const row of [
    { text: 'Slow page here', slowMs: 400, what: 'a page taking keys for seconds' },
    { text: 'After scripted keys', scripted: 40, what: 'keydowns the page dispatched' },
  ]) {
    const seen = await typeThenClick({ title: 'Quillmere', editor: note, button: '.note-editor button[title="Bold"]', clear: true, ...row });
    assert.equal(seen, row.text, row.what);
  }
  assert.equal(await typeThenClick({ title: 'Quillmere', editor: note, button: '.note-editor .btn-primary', text: 'Newcomer note', clear: true }), 'Newcomer note', 'the note editor');

  // The composer opens over the notes.
  const message = await openComposer(app);
  const draft = await app.run('return [...document.querySelectorAll(".compose-card button")].findIndex((b) => b.textContent.trim() === "Save draft")');
  assert.ok(draft >= 0, 'the composer offers Save draft');
  await app.run(`[...document.querySelectorAll(".compose-card button")][${draft}].classList.add("qm-order-target"); return true`);
  assert.equal(await typeThenClick({ title: 'Quillmere', editor: message, button: '.qm-order-target', text: 'Meeting at noon' }), 'Meeting at noon', 'the composer');

  const { editor } = await openNewDocument(app, 'Order');
  assert.equal(await typeThenClick({ title: 'Quillmere Documents', editor, button: '.docs-save', text: 'First draft text' }), 'First draft text', 'the document editor');
  await app.switchTo(main);
});
