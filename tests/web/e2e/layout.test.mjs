// End to end: every window laid out at 1150 × 720 and at 1400 × 950, checked by its layout boxes
// (not its pixels): no element that is not inside a scrolling or clipping box reaches past the
// window's edge, and the line where each window tells outcomes is in view. The windows are
// resized through the X server (xdotool) as a user's window manager would. A screenshot of each
// is kept beside the others. Needs QM_APP_BINARY, QM_FAKE_SERVICE and xdotool.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor } from './webdriver.mjs';
import { SHOTS, appEnv, hasXdotool, nativeWindow, openApp, openWindow, press, signIn, startHome, endHome, xdo } from './harness.mjs';

let home, service, app;

before(async () => {
  ({ home, service } = await startHome('layout'));
});

after(() => endHome({ app, service, home }));

// The elements cut by the window's edge. An element inside a scrolling or clipping box counts
// when that box itself reaches the window's side the element goes past (the window cuts it, as
// a menu opening past the right edge); rows below the bottom of a scrolling list do not (they
// are scrolled to). Hidden elements are left out.
const OUTSIDE = `
  const W = innerWidth, H = innerHeight, out = [];
  const clip = (el) => {
    for (let p = el.parentElement; p && p !== document.documentElement; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (/(auto|scroll|hidden|clip)/.test(s.overflowX + s.overflowY)) return p.getBoundingClientRect();
    }
    return null;
  };
  for (const el of document.body.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
    const past = { left: r.left < -1, right: r.right > W + 1, top: r.top < -1, bottom: r.bottom > H + 1 };
    if (!Object.values(past).some(Boolean)) continue;
    const box = clip(el);
    const cut = !box
      ? Object.values(past).some(Boolean)
      : (past.right && box.right >= W - 2 && r.right > box.right + 1) || (past.left && box.left <= 2 && r.left < box.left - 1);
    if (!cut) continue;
    const name = typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\\s+/).join('.') : el.tagName.toLowerCase();
    out.push(name + ' ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(','));
  }
  return { size: [W, H], out: out.slice(0, 10) };
`;

/** The box of `selector` is wholly in the window (and shown). */
const inView = (selector) => `
  const el = document.querySelector(${JSON.stringify(selector)});
  if (!el) return 'missing';
  const r = el.getBoundingClientRect();
  return el.getClientRects().length > 0 && r.top >= 0 && r.bottom <= innerHeight + 1 && r.left >= 0 && r.right <= innerWidth + 1 ? 'in view' : [r.left, r.top, r.right, r.bottom].map(Math.round).join(',');
`;

async function sizeTo(title, width, height) {
  const id = await nativeWindow(title);
  await waitFor(
    async () => {
      await xdo('windowsize', '--sync', id, String(width), String(height)).catch(() => {});
      const [w, h] = await app.run('return [innerWidth, innerHeight]');
      return w === width && h === height;
    },
    { what: `the window "${title}" at ${width} × ${height}`, timeoutMs: 30000 },
  );
}

async function expectLaidOut(name, title, size, status, extra = async () => {}) {
  await sizeTo(title, ...size);
  await extra();
  const tag = `${name}-${size.join('x')}`;
  // Laid out after the resize: the check waits for a layout that holds.
  let last = null;
  const ok = await waitFor(async () => {
    last = await app.run(OUTSIDE);
    return last.out.length === 0 && (await app.run(inView(status))) === 'in view';
  }, { what: `${tag} laid out`, timeoutMs: 15000 }).catch(() => false);
  if (SHOTS) await writeFile(join(SHOTS, `layout-${tag}.png`), await app.screenshot());
  assert.ok(ok, `${tag}: past the edge ${JSON.stringify(last?.out)}; ${status} ${await app.run(inView(status))}`);
}

test('every window at 1150 × 720 and 1400 × 950: nothing past its edge, its status line in view', async (t) => {
  if (!(await hasXdotool())) return t.skip('xdotool is needed to size the windows');
  app = await openApp(appEnv(home, service));
  await signIn(app, service, 'demo');
  const main = app.current;
  const windows = {
    docs: await openWindow(app, main, 'open_docs_window', '#docwindow'),
    files: await openWindow(app, main, 'open_files_window', '#fileswindow'),
    chat: await openWindow(app, main, 'open_chat_window', '#chatwindow'),
  };
  await app.switchTo(windows.docs);
  await waitFor(() => app.run('return !!document.querySelector(".docs-window .docs-tabbar")'), { what: 'the documents window ready', timeoutMs: 60000 });
  await press(app, 'New');
  await waitFor(() => app.run('return !!document.querySelector("input.docs-name")'), { what: 'a new document' });
  await app.switchTo(windows.files);
  await waitFor(() => app.run('return document.querySelector(".files-window")?.dataset.phase === "ready"'), { what: 'the files window ready', timeoutMs: 60000 });
  await app.switchTo(windows.chat);
  await waitFor(() => app.run('return !!document.querySelector(".chat-view")'), { what: 'the chat window ready', timeoutMs: 60000 });

  for (const size of [[1150, 720], [1400, 950]]) {
    await app.switchTo(main);
    await expectLaidOut('main', 'Quillmere', size, '.toolbar');
    await app.switchTo(windows.files);
    // The status line sits at the bottom, right below the body that takes the rest.
    await expectLaidOut('files', 'Quillmere Files', size, '.files-status');
    const files = await app.run(`
      const body = document.querySelector(".files-body").getBoundingClientRect();
      const status = document.querySelector(".files-status").getBoundingClientRect();
      return { gap: Math.round(innerHeight - status.bottom), body: Math.round(body.height), status: Math.round(status.height), height: innerHeight };
    `);
    assert.ok(files.gap <= 2, `files ${size.join('x')}: the status line ends ${files.gap} px above the window's bottom`);
    assert.ok(files.body > files.height / 2 && files.status < 120, `files ${size.join('x')}: the body takes the window (${JSON.stringify(files)})`);
    await app.switchTo(windows.docs);
    // With the Export menu open: its items stay inside the window.
    await expectLaidOut('docs', 'Quillmere Documents', size, '.docs-status', async () => {
      if (!(await app.run('return !!document.querySelector(".docs-menu-end .docs-menu-items")'))) {
        await app.run('[...document.querySelectorAll(".docs-menu-end button")].find((b) => b.textContent.trim() === "Export").click(); return true;');
      }
      await waitFor(() => app.run('return !!document.querySelector(".docs-menu-end .docs-menu-items")'), { what: 'the Export menu' });
    });
    await app.switchTo(windows.chat);
    await expectLaidOut('chat', 'Quillmere Chat', size, '.chat-view');
  }
});
