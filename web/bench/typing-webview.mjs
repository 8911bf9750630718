// Keystroke to paint in the application's own web view: real key presses (xdotool, through the
// X server as a user's keyboard) into the note editor, the composer's message and the document
// editor. Each key is timed to the end of the first frame drawn after its input event (the frame
// the new character is painted in), from the moment its key was sent (key to paint) and
// from the moment the page's keydown handler ran (the page's own share). Keys come every 40 ms;
// when the application takes longer than that per key, keys queue and the first figure grows with
// the queue. Prints the median, p95 and worst per editor, and the load average before and after.
//
//   QM_APP_BINARY=build/src/app/quillmere QM_FAKE_SERVICE=build/tests/fakes/fake-service \
//     xvfb-run -a -s "-screen 0 1280x900x24" node web/bench/typing-webview.mjs [keys per editor]
//
// Goal: p95 under 16 ms on a quiet machine.

import { mkdtemp, mkdir } from 'node:fs/promises';
import { tmpdir, loadavg } from 'node:os';
import { join } from 'node:path';
import { waitFor } from '../../tests/web/e2e/webdriver.mjs';
import { appEnv, focusXWindow, openApp, openComposer, openNewDocument, openNewNote, removeHome, run, signIn, startService } from '../../tests/web/e2e/harness.mjs';

const keys = Number(process.argv[2] ?? 120);
const TEXT = 'the quick brown fox jumps over the lazy dog '.repeat(Math.ceil(keys / 44)).slice(0, keys);

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];

/** Starts timing every key typed into `selector` of the current window. */
const arm = (app, selector) =>
  app.run(`
    const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) throw new Error('no editor ' + ${JSON.stringify(selector)});
    el.focus();
    window.__typing = { page: [], painted: [], start: null };
    const t = window.__typing;
    // The end of the frame that paints what a key typed: a task posted from that frame's
    // animation callback runs once the frame is drawn. Taken on the wall clock (to meet the
    // time each key was sent) and from the moment the page's keydown handler took the key.
    const painted = (fn) => requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = fn; c.port2.postMessage(0); });
    el.addEventListener('keydown', (e) => { if (e.key.length === 1) t.start = performance.now(); }, true);
    el.addEventListener('input', () => {
      const start = t.start;
      t.start = null;
      if (start === null) return;
      painted(() => { t.page.push(performance.now() - start); t.painted.push(Date.now()); });
    }, true);
    return true;
  `);

/**
 * Types the text into the window with the given title, one key press every 40 ms, each sent
 * through the X server as a keyboard's by its own xdotool run, timed from just before that run
 * starts (so the figure holds the run's own start-up too: an upper bound); answers the times
 * from each key to its paint and from the page's handler to the paint.
 */
async function typeInto(app, title) {
  const id = await focusXWindow(title);
  const sent = [];
  for (const ch of TEXT) {
    sent.push(Date.now());
    await run('xdotool', ['key', '--window', id, ch === ' ' ? 'space' : ch]);
    await new Promise((r) => setTimeout(r, 40));
  }
  const t = await waitFor(
    async () => {
      const s = await app.run('return window.__typing');
      return s.painted.length >= TEXT.length ? s : null;
    },
    { what: 'the keys to land', timeoutMs: 60000 },
  );
  return { samples: t.painted.map((p, i) => p - sent[i]), page: t.page };
}

function report(name, { samples, page }) {
  const r = (v) => v.toFixed(1).padStart(7);
  const line = (what, xs) => `${what.padEnd(34)} keys ${String(xs.length).padStart(4)}  median ${r(pct(xs, 50))} ms  p95 ${r(pct(xs, 95))} ms  worst ${r(Math.max(...xs))} ms`;
  console.log(line(`${name}, key to paint`, samples));
  console.log(line(`${name}, page's handler to paint`, page));
}

/** The load average beside the figures: a busy machine's figures say little about a quiet one's. */
const load = (when) => console.log(`load average ${when}: ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);

load('before');
const home = await mkdtemp(join(tmpdir(), 'qm-typing-bench-'));
await mkdir(join(home, 'service'));
const service = await startService(join(home, 'service'));
const app = await openApp(appEnv(home, service));
try {
  await signIn(app, service);
  const main = app.current;

  // The note editor: a new Markdown note.
  await arm(app, await openNewNote(app));
  report('note editor', await typeInto(app, 'Quillmere'));
  await app.run('document.querySelector(\'.modal-card button[aria-label="Close"]\').click(); return true;');
  await app.run('[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Discard")?.click(); return true;');

  // The composer's message.
  await waitFor(() => app.run('return !document.querySelector(".notes-overlay")'), { what: 'the notes closed', timeoutMs: 20000 }).catch(() => {});
  await arm(app, await openComposer(app));
  report('compose', await typeInto(app, 'Quillmere'));

  // The document editor in the documents window.
  const { editor } = await openNewDocument(app, 'Typing');
  await arm(app, editor);
  report('document editor', await typeInto(app, 'Quillmere Documents'));
  await app.switchTo(main);
  load('after');
} finally {
  await app.quit().catch(() => {});
  await service.stop();
  await removeHome(home);
}
