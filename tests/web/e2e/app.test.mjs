// End to end: the real application under Xvfb, its pages driven through WebKit's remote
// inspector (devtools_client.mjs). Needs QM_APP_BINARY (an application that embeds the interface's
// build) and a display.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor, decodePng } from './webdriver.mjs';
import { InspectedApp } from './devtools_client.mjs';
import { APP, SHOTS, appProcesses, startHome, endHome } from './harness.mjs';

let home, env;

before(async () => {
  // The application keeps its data, its log and the web view's storage under the home.
  ({ home, env } = await startHome('app', { service: false }));
});

after(() => endHome({ home }));

async function openApp(extra = {}) {
  const app = await InspectedApp.start(APP, { ...env, ...extra });
  try {
    await waitFor(() => app.run('return document.readyState === "complete" && !!document.querySelector("#app > *")'), {
      what: 'the main window to mount',
    });
    return app;
  } catch (e) {
    await app.quit().catch(() => {});
    throw e;
  }
}

const near = (a, b, tol = 3) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

test('the main window starts on the embedded interface and paints the sign-in frame', async (t) => {
  const app = await openApp();
  try {
    const page = await app.run(`
      const host = window.__QM_HOST__;
      const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      const nav = performance.getEntriesByType('navigation')[0];
      const refused = await host.invoke('plugin:window|minimize').then(() => null, (e) => e);
      await document.fonts.load('16px Inter');
      return {
        title: document.title,
        url: location.href,
        label: host.label,
        version: await host.invoke('plugin:app|version'),
        refused,
        refusedIsText: typeof refused === 'string',
        interLoaded: document.fonts.check('16px Inter'),
        pageAt: performance.timeOrigin,
        paintMs: paint ? paint.startTime : null,
        readyMs: nav ? nav.domContentLoadedEventEnd : null,
        signIn: !!document.querySelector('.signin'),
        fonts: (() => {
          // The text font list as the window starts it, and as the stylesheet writes it.
          const root = document.documentElement;
          const started = root.style.getPropertyValue('--font-sans');
          root.style.removeProperty('--font-sans');
          const written = getComputedStyle(root).getPropertyValue('--font-sans').trim();
          root.style.setProperty('--font-sans', started);
          const width = (family, font) => {
            const s = document.createElement('span');
            s.style.cssText = 'position:absolute;left:0;top:0;white-space:nowrap;visibility:hidden;font:' + font;
            s.style.fontFamily = family;
            s.textContent = 'Sign in with your username. Welcome back 0123456789';
            document.body.append(s);
            const w = s.getBoundingClientRect().width;
            s.remove();
            return w;
          };
          const faces = ['400 14px', '700 14px', 'italic 400 13px', '600 21px', '400 12px'];
          return { started, written, drawnOtherwise: faces.filter((f) => width(started || written, f) !== width(written, f)) };
        })(),
      };
    `);
    assert.equal(page.title, 'Quillmere');
    assert.equal(page.url, 'quillmere-app://localhost/index.html');
    assert.equal(page.label, 'main');
    assert.equal(page.version, '2026.1110.13');
    assert.ok(page.refusedIsText, 'a refused command rejects with a plain text');
    assert.equal(page.refused, 'Command plugin:window|minimize not allowed by ACL');
    assert.ok(page.interLoaded, 'the embedded document font loads from the assets');
    assert.ok(page.signIn, 'the sign-in screen is mounted');
    // The window starts its font list where it draws: the text keeps the font of the whole list.
    assert.ok(page.fonts.written.endsWith(page.fonts.started), `${page.fonts.started} ends ${page.fonts.written}`);
    assert.deepEqual(page.fonts.drawnOtherwise, [], 'faces drawn otherwise than by the whole list');
    t.diagnostic(`text font list starts at ${page.fonts.started || page.fonts.written}`);
    // Timings: from starting the process to the page's navigation, then within the page.
    t.diagnostic(`page navigation began ${Math.round(page.pageAt - app.startedAt)} ms after start`);
    if (page.readyMs !== null) t.diagnostic(`page ready (DOMContentLoaded) ${Math.round(page.readyMs)} ms later`);
    if (page.paintMs !== null) t.diagnostic(`first contentful paint ${Math.round(page.paintMs)} ms after navigation`);

    const png = await app.screenshot();
    if (SHOTS) await writeFile(join(SHOTS, 'main-window.png'), png);
    const img = decodePng(png);
    // The page background is the canvas colour; the sign-in card is white with the crimson logo.
    assert.ok(near(img.pixel(3, 3), [0xf4, 0xf5, 0xf7]), `canvas colour at the corner: ${img.pixel(3, 3)}`);
    assert.ok(near(img.pixel(img.width - 4, img.height - 4), [0xf4, 0xf5, 0xf7]));
    let crimson = 0;
    let white = 0;
    for (let y = 0; y < img.height; y += 2) {
      for (let x = 0; x < img.width; x += 2) {
        const p = img.pixel(x, y);
        if (near(p, [0xc0, 0x1b, 0x31], 6)) crimson++;
        else if (near(p, [255, 255, 255], 1)) white++;
      }
    }
    assert.ok(crimson > 300, `logo pixels: ${crimson}`);
    assert.ok(white > 10000, `card pixels: ${white}`);
  } finally {
    await app.quit();
  }
});

test('an event from the files window reaches the main window and its answer comes back', async (t) => {
  const app = await openApp();
  try {
    const main = await app.currentHandle();
    const opened = await app.run(`
      return window.__QM_HOST__.invoke('open_files_window').then(() => true, (e) => e);
    `);
    if (typeof opened === 'string' && opened.includes('not available')) {
      t.skip(`this build cannot open windows yet: ${opened}`);
      return;
    }
    assert.equal(opened, true);
    const files = await waitFor(
      async () => (await app.targets()).find((w) => w.url.endsWith('#fileswindow'))?.path,
      { what: 'the files window' },
    );
    await app.switchTo(files);
    await waitFor(() => app.run('return !!document.querySelector(".secondary")'), { what: 'the files window to mount' });
    assert.equal(await app.run('return window.__QM_HOST__.label'), 'files');

    // Nobody is signed in: the main window answers the request itself and the files window shows it.
    await app.run(`
      return window.__QM_HOST__.invoke('plugin:event|emit', { event: 'quillmere://sync-request', payload: 'files' });
    `);
    const note = await waitFor(() => app.run('return document.querySelector(".sync-note")?.textContent ?? ""'), {
      what: 'the sync outcome in the files window',
    });
    assert.equal(note, 'Unlock the app first.');
    await app.switchTo(main);
  } finally {
    await app.quit();
  }
});

test('local storage survives a restart of the application', async () => {
  const marker = `m-${Date.now()}-${Math.random().toString(16).slice(2)}`;
  let app = await openApp();
  try {
    await app.run(`localStorage.setItem('quillmere.e2e.marker', ${JSON.stringify(marker)}); return null;`);
  } finally {
    await app.quit();
  }
  assert.equal(app.child.exitCode, 0, 'the application quits cleanly');
  app = await openApp();
  try {
    assert.equal(await app.run("return localStorage.getItem('quillmere.e2e.marker')"), marker);
  } finally {
    await app.quit();
  }
});

test('a page whose web process dies comes back and works; the sixth crash in a minute shows a notice', async (t) => {
  // The trace marks each document committed in the window.
  const app = await openApp({ QM_STARTUP_TRACE: '1' });
  const webProcesses = async () => (await appProcesses(app)).filter((p) => /^WebKitWebProc/.test(p.comm)).map((p) => p.pid);
  const log = () => readFile(join(env.XDG_STATE_HOME, 'com.quillmere.desktop', 'logs', 'app.log'), 'utf8').catch(() => '');
  const count = (text, what) => text.split(what).length - 1;
  const commits = () => count(app.output(), 'startup-trace load-committed:main ');
  /**
   * Kills the window's web process and waits until a document commits in its place. (A web
   * process killed while it starts, before its first document, makes WebKit end the whole
   * application: that is not what this checks.)
   */
  const crash = async () => {
    const gone = await webProcesses();
    assert.equal(gone.length, 1, `one web process: ${gone}`);
    const committed = commits();
    process.kill(gone[0], 'SIGKILL');
    app.reconnect();
    await waitFor(() => commits() > committed, { what: 'a document in place of the crashed one', timeoutMs: 60000 });
  };
  /** Runs `body` in the window's page once a new connection to it answers. */
  const runAgain = (body, what) =>
    waitFor(
      async () => {
        app.reconnect();
        return app.run(body).catch(() => null);
      },
      { what, timeoutMs: 90000 },
    );
  try {
    await crash();
    // The same page, loaded anew, and its bridge answers.
    const back = await runAgain(
      `return document.readyState === 'complete' && !!document.querySelector('.signin')
         ? { url: location.href, version: await window.__QM_HOST__.invoke('plugin:app|version') } : null`,
      'the page loaded again',
    );
    assert.deepEqual(back, { url: 'quillmere-app://localhost/index.html', version: '2026.1110.13' });
    assert.equal(count(await log(), 'web page of window main crashed, loading it again'), 1);

    // Four more within the minute are loaded again; the sixth is not.
    const began = Date.now();
    for (let i = 2; i <= 6; i++) await crash();
    t.diagnostic(`five crashes in ${Date.now() - began} ms`);
    const notice = await runAgain(
      `return document.getElementById('page-stopped') ? {
         url: location.href, host: typeof window.__QM_HOST__,
         heading: document.querySelector('h1').textContent, what: document.getElementById('what').textContent } : null`,
      'the notice in the window',
    );
    assert.deepEqual(notice, {
      url: 'about:blank',
      host: 'undefined',
      heading: 'This window stopped working',
      what: 'Its page stopped 6 times within a minute (the last time it crashed), so Quillmere does not load it again.',
    });
    const text = await log();
    assert.equal(count(text, 'web page of window main crashed, loading it again'), 5, text);
    assert.equal(count(text, 'web page of window main crashed, not loading it again (it keeps failing)'), 1, text);
    assert.equal((await webProcesses()).length, 1, 'only the notice has a web process');
    if (SHOTS) await writeFile(join(SHOTS, 'page-stopped.png'), await app.screenshot());
  } finally {
    await app.quit();
  }
});
