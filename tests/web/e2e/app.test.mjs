// End to end: the real application under Xvfb, driven through WebKitWebDriver. Needs
// QM_APP_BINARY (the application built with automation allowed) and a display.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDriver, Session, waitFor, decodePng } from './webdriver.mjs';

const APP = process.env.QM_APP_BINARY;
const SHOTS = process.env.QM_E2E_SCREENSHOT_DIR;

let home, driver;

function appCapabilities() {
  return { 'webkitgtk:browserOptions': { binary: APP, args: ['--automation'] } };
}

before(async () => {
  assert.ok(APP, 'QM_APP_BINARY names the application');
  home = await mkdtemp(join(tmpdir(), 'qm-e2e-'));
  // The application keeps its data, state and the web view's storage under these.
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
  };
  driver = await startDriver({ env });
});

after(async () => {
  await driver?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

async function openApp() {
  const startedAt = Date.now();
  const s = await Session.create(driver.url, appCapabilities());
  await waitFor(() => s.execute('return document.readyState === "complete" && !!document.querySelector("#app > *")'), {
    what: 'the main window to mount',
  });
  return { s, startedAt };
}

const near = (a, b, tol = 3) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

test('the main window starts on the embedded interface and paints the sign-in frame', async () => {
  const { s, startedAt } = await openApp();
  try {
    const page = await s.executeAsync(`
      const done = arguments[arguments.length - 1];
      (async () => {
        const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
        const version = await window.__QM_HOST__.invoke('plugin:app|version');
        const refused = await window.__QM_HOST__.invoke('plugin:window|minimize').then(() => null, (e) => e);
        await document.fonts.load('16px Inter');
        done({
          title: document.title,
          label: window.__QM_HOST__.label,
          origin: location.origin,
          version,
          refused,
          refusedIsText: typeof refused === 'string',
          interLoaded: document.fonts.check('16px Inter'),
          paintAt: paint ? performance.timeOrigin + paint.startTime : null,
          signIn: !!document.querySelector('.signin'),
        });
      })().catch((e) => done({ error: String(e) }));
    `);
    assert.equal(page.error, undefined);
    assert.equal(page.title, 'Quillmere');
    assert.equal(page.label, 'main');
    assert.equal(page.version, '2026.1110.13');
    assert.ok(page.refusedIsText, 'a refused command rejects with a plain text');
    assert.equal(page.refused, 'Command plugin:window|minimize not allowed by ACL');
    assert.ok(page.interLoaded, 'the embedded document font loads from the assets');
    assert.ok(page.signIn);
    if (page.paintAt) console.log(`first painted frame ${Math.round(page.paintAt - startedAt)} ms after start`);

    const png = await s.screenshot();
    if (SHOTS) await writeFile(join(SHOTS, 'main-window.png'), png);
    const img = decodePng(png);
    // The page background is the canvas colour, the sign-in card white with the crimson logo.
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
    await s.delete();
  }
});

test('an event from the files window reaches the main window and its answer comes back', async () => {
  const { s } = await openApp();
  try {
    const main = await s.currentHandle();
    await s.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__QM_HOST__.invoke('open_files_window').then(() => done(true), (e) => done(String(e)));
    `);
    const files = await waitFor(async () => (await s.handles()).find((h) => h !== main), {
      what: 'the files window',
    });
    await s.switchTo(files);
    await waitFor(() => s.execute('return location.hash === "#fileswindow" && !!document.querySelector(".secondary")'), {
      what: 'the files window to mount',
    });
    assert.equal(await s.execute('return window.__QM_HOST__.label'), 'files');

    // Not signed in: the main window answers the request itself, and the files window shows it.
    await s.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__QM_HOST__.invoke('plugin:event|emit', { event: 'quillmere://sync-request', payload: 'files' })
        .then(() => done(true), (e) => done(String(e)));
    `);
    const note = await waitFor(() => s.execute('return document.querySelector(".sync-note")?.textContent ?? ""'), {
      what: 'the sync outcome in the files window',
    });
    assert.equal(note, 'Unlock the app first.');
    await s.switchTo(main);
  } finally {
    await s.delete();
  }
});

test('local storage survives a restart of the application', async () => {
  const marker = `m-${Date.now()}-${Math.random().toString(16).slice(2)}`;
  let { s } = await openApp();
  try {
    await s.execute('localStorage.setItem("quillmere.e2e.marker", arguments[0]);', [marker]);
  } finally {
    await s.delete();
  }
  ({ s } = await openApp());
  try {
    assert.equal(await s.execute('return localStorage.getItem("quillmere.e2e.marker")'), marker);
  } finally {
    await s.delete();
  }
});
