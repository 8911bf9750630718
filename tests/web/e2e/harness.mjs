// What the end-to-end tests share: the fake service as its own process (HTTPS on loopback, its
// own CA, its test-only paths), a private home for the application, the application under the
// inspector, the page helpers (fill, press, read), screenshots with a colour share, and signing
// in with a one-time code.

import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify, isDeepStrictEqual } from 'node:util';
import { mkdir, mkdtemp, rm, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { request } from 'node:https';
import { join } from 'node:path';
import { waitFor, decodePng } from './webdriver.mjs';
import { InspectedApp } from './devtools_client.mjs';

export const APP = process.env.QM_APP_BINARY;
export const FAKE = process.env.QM_FAKE_SERVICE;
export const SHOTS = process.env.QM_E2E_SCREENSHOT_DIR;
/** The seeded demo account's key passphrase. */
export const DEMO_PASSPHRASE = 'quillmere-demo';

export const run = promisify(execFile);

/** gpg in its own home folder, with the loopback pinentry. */
export function gpg(gnupghome, args, input) {
  const child = run('gpg', ['--homedir', gnupghome, '--batch', '--yes', '--pinentry-mode', 'loopback', ...args], {
    timeout: 60000,
    maxBuffer: 16 << 20,
  });
  if (input !== undefined) child.child.stdin.end(input);
  return child;
}

/** A fake service already listening on `port` with the CA in `caFile`: its requests and codes. */
export async function serviceAt(port, caFile) {
  const ca = await readFile(caFile, 'utf8');
  const service = { port, ca, caFile, url: `https://127.0.0.1:${port}` };

  /** A request to the service (its test-only paths included), answered as { status, body }. */
  service.call = (method, path, body) =>
    new Promise((resolve, reject) => {
      const headers = body === undefined ? {} : { 'Content-Type': 'application/json' };
      const req = request(
        { host: '127.0.0.1', port, path, method, headers, ca, servername: 'localhost', timeout: 10000 },
        (res) => {
          let text = '';
          res.on('data', (d) => (text += d));
          res.on('end', () => resolve({ status: res.statusCode, body: text }));
        },
      );
      req.on('timeout', () => req.destroy(new Error('timed out')));
      req.on('error', reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  service.get = (path) => service.call('GET', path);

  /** A test-only request that must be answered with `status`; its answer. */
  service.expect = async (method, path, body, status, what) => {
    const r = await service.call(method, path, body);
    assert.equal(r.status, status, `${what}: ${r.body}`);
    return r;
  };
  /** What reached the service since its request log was last cleared, without the test-only paths. */
  service.served = async () => JSON.parse((await service.expect('GET', '/__test/requests', undefined, 200, 'the request log')).body);
  service.clearServed = () => service.expect('DELETE', '/__test/requests', undefined, 204, 'clearing the request log');
  /** Arms a fault of the service (see tests/fakes/README.md), or clears them all. */
  service.fault = (f) => service.expect('POST', '/__test/faults', f, 204, 'a fault');
  service.clearFaults = () => service.expect('DELETE', '/__test/faults', undefined, 204, 'clearing the faults');

  /** The user's current one-time sign-in code. */
  service.signInCode = async (username) => {
    const r = await waitFor(
      async () => {
        const a = await service.get(`/__test/codes?username=${encodeURIComponent(username)}`);
        return a.status === 200 ? a : null;
      },
      { what: 'the sign-in code' },
    );
    return JSON.parse(r.body).code;
  };

  return service;
}

/** The fake service over `dir` (kept between starts), seeded with the demo account. */
export async function startService(dir, { seed = 'demo' } = {}) {
  const portFile = join(dir, 'port');
  const caFile = join(dir, 'ca.pem');
  // A restart must not read the port of the run before.
  await rm(portFile, { force: true });
  const args = ['--state', dir, '--port-file', portFile, '--ca-out', caFile];
  if (seed) args.push('--seed', seed);
  const child = spawn(FAKE, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const port = await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error(`fake-service exited: ${output}`);
      return Number((await readFile(portFile, 'utf8').catch(() => '')).trim()) || null;
    },
    { timeoutMs: 60000, what: 'the fake service' },
  );
  const service = await serviceAt(port, caFile);
  service.child = child;

  /** Stops the process (SIGTERM, then SIGKILL after 5 s). */
  service.stop = async () => {
    if (child.exitCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
    if (child.exitCode === null) child.kill('SIGKILL');
  };
  return service;
}

/**
 * The Dovecot/Postfix test peer (QM_MAIL_SERVER) with a self-signed certificate, its facts read
 * from the info file it writes into `dir`; `extra` adds its options (`--smtp`, `--seed N`).
 * `stop()` ends it (stdin closed, SIGTERM, at most 10 s).
 */
export async function startMailServer(dir, extra = []) {
  const infoFile = join(dir, 'mail.json');
  const child = spawn(process.env.QM_MAIL_SERVER, ['--info-out', infoFile, '--cert', 'self-signed', ...extra], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const info = await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error(`mail-server exited: ${output}`);
      const text = await readFile(infoFile, 'utf8').catch(() => '');
      return text ? JSON.parse(text) : null;
    },
    { timeoutMs: 60000, what: 'the mail server' },
  );
  const stop = async () => {
    if (child.exitCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.stdin.end();
    child.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => setTimeout(r, 10000))]);
  };
  return { child, info, stop };
}

/** The application's environment: its own home under `home`, pointed at the service if one is given. */
export function appEnv(home, service = null) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    ...(service ? { QM_SERVICE_URL: service.url, QM_TEST_CA: service.caFile } : {}),
  };
}

/** Removes a test's home; the web view's helpers may still write caches for a moment. */
export const removeHome = (home) => (home ? rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }) : null);

/**
 * The start of a test file's before(): a fresh home (`qm-e2e-<name>-` in the temporary folder),
 * the fake service over its "service" folder (`seed` as startService takes it; none with
 * `service: false`) and the application's environment for both. endHome() in the file's after()
 * ends them.
 */
export async function startHome(name, { seed, service: withService = true } = {}) {
  assert.ok(APP, 'QM_APP_BINARY names the application');
  const home = await mkdtemp(join(tmpdir(), `qm-e2e-${name}-`));
  if (!withService) return { home, service: null, env: appEnv(home) };
  assert.ok(FAKE, 'QM_FAKE_SERVICE names the fake service');
  await mkdir(join(home, 'service'));
  const service = await startService(join(home, 'service'), { seed });
  return { home, service, env: appEnv(home, service) };
}

/**
 * The end of a test file's after(): the application when it is given, the service, the home.
 * A quit that fails still stops the service and removes the home (and then fails the hook).
 */
export async function endHome({ app, service, home }) {
  try {
    await app?.quit();
  } finally {
    try {
      await service?.stop();
    } finally {
      await removeHome(home);
    }
  }
}

/** Starts the application and waits for the sign-in card or the main window. */
export async function openApp(env) {
  const app = await InspectedApp.start(APP, env);
  await waitFor(() => app.run('return document.readyState === "complete" && !!document.querySelector(".signin, .toolbar")'), {
    what: 'the main window to mount',
  });
  return app;
}

// Page helpers: fill a field as typing does, press a button by its text, read what shows.
// A field or button may come a moment after what opens it (the more so on a busy machine): both
// wait (bounded) until it is there and usable. Only the page's answer "not there yet" is tried
// again; a failure to reach the page ends the wait at once, so nothing is pressed twice.
/**
 * Runs the page script `script` until it answers true (it did what it does), at most `timeoutMs`;
 * any other answer is why not yet ("no button Save"), shown when the time is up.
 */
export async function actWhenThere(app, script, what, { timeoutMs = 60000 } = {}) {
  let why;
  let unreachable;
  try {
    await waitFor(
      async () => {
        try {
          why = await app.run(script);
        } catch (e) {
          unreachable = e;
          return true;
        }
        return why === true;
      },
      { what, timeoutMs },
    );
  } catch {
    throw new Error(`${what}: ${why}`);
  }
  if (unreachable) throw unreachable;
}
export const fill = (app, selector, value, { timeoutMs = 60000 } = {}) =>
  actWhenThere(
    app,
    `
    const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) return 'no field ' + ${JSON.stringify(selector)};
    if (el.closest('[aria-busy="true"]')) return 'field not ready: ' + ${JSON.stringify(selector)};
    el.focus();
    el.value = ${JSON.stringify(value)};
    el.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  `,
    `the field ${selector}`,
    { timeoutMs },
  );
/** A page script that finds the usable button `label` in `scope` and then runs `then` on `b`. */
const withButton = (label, scope, then) => `
    const s = ${scope};
    const b = s && [...s.querySelectorAll('button')].find((x) => x.textContent.trim() === ${JSON.stringify(label)});
    if (!b) return 'no button ' + ${JSON.stringify(label)};
    if (b.disabled) return 'button disabled: ' + ${JSON.stringify(label)};
    if (b.closest('[aria-busy="true"]')) return 'button not ready: ' + ${JSON.stringify(label)};
    ${then}
    return true;
  `;
export const press = (app, label, scope = 'document', { timeoutMs = 60000 } = {}) =>
  actWhenThere(app, withButton(label, scope, 'b.click();'), `the button "${label}"`, { timeoutMs });
/**
 * Presses the button `label` whose click ends the page (its window closes, the application
 * quits). The page may go before its answer gets here, so only the wait for the button is
 * waited on, not the press: the caller waits for the end itself.
 */
export async function pressEndingPage(app, label, scope = 'document', { timeoutMs = 60000 } = {}) {
  await actWhenThere(app, withButton(label, scope, ''), `the button "${label}"`, { timeoutMs });
  app.run(withButton(label, scope, 'b.click();')).catch(() => {});
}
/** Clicks the first `selector` element whose text has `text` (`startsWith`: begins with it). */
export const clickText = (app, selector, text, { startsWith = false, timeoutMs = 60000 } = {}) =>
  actWhenThere(
    app,
    `
    const t = ${JSON.stringify(text)};
    const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((x) =>
      ${startsWith} ? x.textContent.trim().startsWith(t) : x.textContent.includes(t));
    if (!el) return 'nothing with ' + t;
    if (el.closest('[aria-busy="true"]')) return 'not ready: ' + t;
    el.click();
    return true;
  `,
    `${selector} with "${text}"`,
    { timeoutMs },
  );
const textScript = (selector) => `return document.querySelector(${JSON.stringify(selector)})?.textContent.trim() ?? null`;
export const textOf = (app, selector) => app.run(textScript(selector));
export const waitText = (app, selector, what) => waitFor(() => textOf(app, selector), { what, timeoutMs: 60000 });
/**
 * Waits (bounded) until the page script `script` answers `expected` (a value compared deeply, or
 * a RegExp the answer matches): a page shows what it loads or works out a moment later
 * ("Loading…" first), the more so on a busy machine. Fails with the last answer.
 */
export async function expectRun(app, script, expected, { what = script, timeoutMs = 60000 } = {}) {
  const ok = (v) => (expected instanceof RegExp ? typeof v === 'string' && expected.test(v) : isDeepStrictEqual(v, expected));
  let last;
  try {
    await waitFor(async () => ok((last = await app.run(script))), { what, timeoutMs });
  } catch {
    if (expected instanceof RegExp) assert.match(String(last), expected, what);
    else assert.deepEqual(last, expected, what);
  }
}

/** expectRun for the trimmed text of the first element that `selector` finds (null when none). */
export const expectText = (app, selector, expected, options = {}) =>
  expectRun(app, textScript(selector), expected, {
    what: `the text of ${selector}`,
    ...options,
  });
export const invoke = (app, command, args = {}) =>
  app.run(`return window.__QM_HOST__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);

/** Takes a screenshot, keeps it as `{name}.png`, and answers the share of its pixels near `colour`. */
export async function shot(app, name, colour, tol = 3) {
  const png = await app.screenshot();
  if (SHOTS) await writeFile(join(SHOTS, `${name}.png`), png);
  const img = decodePng(png);
  let near = 0;
  let all = 0;
  for (let y = 0; y < img.height; y += 4) {
    for (let x = 0; x < img.width; x += 4) {
      const p = img.pixel(x, y);
      all++;
      if (p.every((v, i) => Math.abs(v - colour[i]) <= tol)) near++;
    }
  }
  return near / all;
}

/**
 * Waits (bounded) until more than `least` of a screenshot's pixels are near `colour`: a page is
 * painted a moment after it is built, later on a busy machine. The last shot is kept as
 * `{name}.png`.
 */
export async function expectShot(app, name, colour, tol = 3, least = 0, what = name, { timeoutMs = 60000 } = {}) {
  let share = 0;
  const shown = await waitFor(async () => (share = await shot(app, name, colour, tol)) > least, { what, timeoutMs, intervalMs: 500 }).catch(() => false);
  assert.ok(shown, `${what}: ${share} of the window near ${colour}, wanted more than ${least}`);
}

/** Letters for demo from robin, one per subject, encrypted to demo's key by the application itself. */
export async function deliverMail(app, service, subjects) {
  const sealed = await app.run(`
    const host = window.__QM_HOST__;
    const me = JSON.parse((await host.invoke('http_request', { req: { method: 'GET', url: ${JSON.stringify(SERVICE)} + '/api/keys/demo/public', headers: [] } })).body);
    const seal = (text) => host.invoke('crypto_encrypt', { plaintext: text, isBinary: false, recipients: [me.publicKeyArmored], sign: false, wildcard: false });
    const out = [];
    for (const subject of ${JSON.stringify(subjects)}) {
      const headers = JSON.stringify({ from: [{ name: 'Robin Ash', email: 'robin@quillmere.com' }], to: [{ email: 'demo@quillmere.com' }], subject });
      out.push({ headersBlob: await seal(headers), bodyBlob: await seal('About ' + subject + '.\\n') });
    }
    return out;
  `);
  for (const s of sealed) {
    const r = await service.call('POST', '/__test/mail', { username: 'demo', ...s });
    assert.equal(r.status, 200, r.body);
  }
}

/** Signs in from the sign-in card with a one-time code and the key the service keeps. */
export async function signIn(app, service, username = 'demo', passphrase = DEMO_PASSPHRASE) {
  await fill(app, 'input[placeholder="Username"]', username);
  await press(app, 'Continue');
  await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="One-time code"]\')'), {
    what: 'the code step',
  });
  await fill(app, 'input[placeholder="One-time code"]', await service.signInCode(username));
  await press(app, 'Verify');
  await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="Passphrase"]\')'), {
    what: 'the passphrase step',
  });
  await fill(app, 'input[placeholder="Passphrase"]', passphrase);
  await press(app, 'Unlock');
  await waitFor(() => app.run('return !!document.querySelector(".toolbar")'), { what: 'the main window', timeoutMs: 60000 });
}

/** The address the application reaches the service by (the test hooks point it at the fake). */
export const SERVICE = 'https://app.quillmere.com';

/** A request to the service with the application's own session (and a token of `scope`). */
export const serviceRequest = (app, method, path, body, scope) =>
  app.run(`
    const h = window.__QM_HOST__;
    const headers = [['Content-Type', 'application/json']];
    if (${JSON.stringify(scope ?? null)}) {
      const t = await h.invoke('http_request', { req: { method: 'GET', url: ${JSON.stringify(SERVICE)} + '/api/auth/csrf-token', headers: [] } });
      headers.push(['X-CSRF-Token', JSON.parse(t.body)[${JSON.stringify(scope ?? '')}]]);
    }
    const req = { method: ${JSON.stringify(method)}, url: ${JSON.stringify(SERVICE)} + ${JSON.stringify(path)}, headers };
    if (${JSON.stringify(body !== undefined)}) req.body = ${JSON.stringify(JSON.stringify(body ?? null))};
    const r = await h.invoke('http_request', { req });
    return { status: r.status, body: r.body ? JSON.parse(r.body) : null };
  `);

/**
 * Opens a secondary window from the main one by `command` and answers its inspector handle once
 * its page (its address ends in `fragment`) has started. A page that is still starting may not
 * answer its first inspector connection: the target is looked up again.
 */
export async function openWindow(app, main, command, fragment) {
  await app.switchTo(main);
  await invoke(app, command);
  return waitFor(
    async () => {
      const handle = (await app.targets()).find((w) => w.url.endsWith(fragment))?.path;
      if (!handle) return null;
      await app.switchTo(handle);
      const ready = await app.run('return document.readyState === "complete" && !!window.__QM_HOST__').catch(() => false);
      return ready ? handle : null;
    },
    { what: `the ${fragment} window`, timeoutMs: 90000 },
  );
}

/**
 * Opens the documents window and answers its handle once its page is mounted: the page installs
 * its own event sink when it first listens, which would replace a sink a test puts in before.
 */
export async function openDocsWindow(app, main) {
  const docs = await openWindow(app, main, 'open_docs_window', '#docwindow');
  await waitFor(() => app.run('return !!document.querySelector(".docs-window")'), {
    what: 'the documents window mounted',
    timeoutMs: 60000,
  });
  return docs;
}

/**
 * Opens the files window from the main window and answers its handle once `ready` (a page
 * script answering true) holds in it.
 */
export async function openFilesWindow(app, main, ready) {
  await app.switchTo(main);
  await invoke(app, 'open_files_window');
  return waitFor(
    async () => {
      const handle = (await app.targets()).find((w) => w.url.endsWith('#fileswindow'))?.path;
      if (!handle) return null;
      await app.switchTo(handle);
      return (await app.run(ready).catch(() => false)) ? handle : null;
    },
    { what: 'the files window', timeoutMs: 90000 },
  );
}

/** The application's process and every one below it (its web page processes): [{pid, ppid, rss (kB), comm}]. */
export async function appProcesses(app) {
  const { stdout } = await run('ps', ['-e', '-o', 'pid=,ppid=,rss=,comm=']);
  const procs = stdout.trim().split('\n').map((l) => l.trim().split(/\s+/)).map(([pid, ppid, rss, comm]) => ({ pid: +pid, ppid: +ppid, rss: +rss, comm }));
  const own = new Set([app.child.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of procs) if (own.has(p.ppid) && !own.has(p.pid)) own.add(p.pid), (grew = true);
  }
  return procs.filter((p) => own.has(p.pid));
}

// The three editors a user types in, each opened from a fresh start as a user opens it.

/** A new Markdown note in the notes overlay of the main window; answers the editor's selector. */
export async function openNewNote(app) {
  await app.run('document.querySelector(".launcher-trigger").click(); return true;');
  await waitFor(() => app.run('return !!document.querySelector(".apps-menu")'), { what: 'the Apps menu' });
  await app.run('[...document.querySelectorAll(".apps-menu button")].find((b) => b.textContent.includes("Notes")).click(); return true;');
  await waitFor(() => app.run('return !!document.querySelector(".notes-overlay") && !document.querySelector(".notes-overlay .notes-muted")'), { what: 'the notes', timeoutMs: 60000 });
  await press(app, 'New note');
  await waitFor(() => app.run('return !!document.querySelector(".note-editor .note-text")'), { what: 'the note editor' });
  return '.note-editor .note-text';
}

/** The composer of the main window; answers its message field's selector. */
export async function openComposer(app) {
  const field = '.compose-card .rte-region, .compose-card textarea[aria-label="Message"]';
  await app.run('document.querySelector(".sidebar .compose").click(); return true;');
  await waitFor(() => app.run(`return !!document.querySelector(${JSON.stringify(field)})`), { what: 'the composer' });
  return field;
}

/**
 * A new document named `name` in the documents window (opened from the main window); answers
 * the window's handle (the documents window is the current one then) and the editor's selector.
 */
export async function openNewDocument(app, name) {
  await invoke(app, 'open_docs_window');
  const docs = await waitFor(async () => (await app.targets()).find((t) => t.url.includes('#docwindow'))?.path ?? null, { what: 'the documents window', timeoutMs: 60000 });
  await app.switchTo(docs);
  await waitFor(() => app.run('return !!document.querySelector(".docs-window .docs-tabbar")'), { what: 'the documents window ready', timeoutMs: 60000 });
  await press(app, 'New');
  await waitFor(() => app.run('return !!document.querySelector(".doc-editor-region")'), { what: 'the document editor' });
  await fill(app, 'input.docs-name', name);
  return { handle: docs, editor: '.doc-editor-region' };
}

/** The X window of the application titled `title` (exactly), brought to the keyboard. */
export async function focusXWindow(title) {
  const id = await nativeWindow(title);
  await xdo('windowactivate', '--sync', id).catch(() => {});
  await xdo('windowfocus', '--sync', id).catch(() => {});
  return id;
}

// Native dialogs (the toolkit's own windows, outside the page), driven with xdotool as a user
// drives them.

/** xdotool with a bound, so that a stuck X server fails the test instead of holding it. */
export const xdo = (...args) => run('xdotool', args, { timeout: 20000 });
/** Whether xdotool is there to drive the native dialogs. */
export const hasXdotool = () => xdo('version').then(() => true, () => false);

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const visibleNamed = async (title) =>
  (await xdo('search', '--onlyvisible', '--name', `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`).catch(() => ({ stdout: '' }))).stdout
    .trim()
    .split('\n')
    .filter(Boolean);

/** The first visible window titled exactly `title`, waited for (bounded). */
export const nativeWindow = (title, { timeoutMs = 60000 } = {}) =>
  waitFor(async () => (await visibleNamed(title))[0] ?? null, { what: `the window "${title}"`, timeoutMs });

// Sends `keys` to the dialog `id` until the dialog titled `title` closes: a loaded machine drops
// keys now and then, so a dialog still open after a while gets them again (three tries).
async function answerUntilClosed(title, id, keys) {
  for (let attempt = 1; ; attempt++) {
    await xdo('windowfocus', '--sync', id).catch(() => {});
    await keys();
    const closed = await waitFor(async () => (await visibleNamed(title)).length === 0, {
      what: `the dialog "${title}" to close`,
      timeoutMs: 60000,
    }).then(
      () => true,
      (e) => {
        if (attempt >= 3) throw e;
        return false;
      },
    );
    if (closed) return;
  }
}

/** Answers the native question titled `title` with its default button (Return). */
export async function answerNative(title, options) {
  const id = await nativeWindow(title, options);
  await answerUntilClosed(title, id, () => xdo('key', '--window', id, 'Return'));
}

/**
 * Types `text` into the native file dialog titled `title` and accepts it (Return): a path into
 * an open dialog's location (`field: 'location'`), or a name into a save dialog's name field
 * (`field: 'name'`), over whatever the field held.
 */
export async function typeInNative(title, text, { field = 'location', timeoutMs } = {}) {
  const id = await nativeWindow(title, { timeoutMs });
  await answerUntilClosed(title, id, async () => {
    if (field === 'location') {
      await xdo('key', '--window', id, '--clearmodifiers', 'ctrl+l');
      await pause(300);
    }
    await xdo('key', '--window', id, '--clearmodifiers', 'ctrl+a');
    await xdo('type', '--window', id, '--delay', '5', text);
    await pause(300);
    await xdo('key', '--window', id, 'Return');
  });
}

// ---- accessibility ----

const AXE_PATH = join(import.meta.dirname, '..', '..', '..', 'web', 'node_modules', 'axe-core', 'axe.min.js');
let axeSource = null;

/**
 * The accessibility checker's (axe-core's) violations on the current page: [{ id, impact, help,
 * nodes }] with up to five of the offending elements each. The checker is put into the page the
 * first time, in pieces (the inspector drops a message much over 200 KB) joined and evaluated
 * there (the inspector's evaluation is not bound by the page's content policy).
 */
export async function axeViolations(app) {
  axeSource ??= await readFile(AXE_PATH, 'utf8');
  if (!(await app.run('return !!window.axe'))) {
    await app.run('window.__qmAxe = []; return true;');
    for (let i = 0; i < axeSource.length; i += 60000) {
      await app.run(`window.__qmAxe.push(${JSON.stringify(axeSource.slice(i, i + 60000))}); return true;`);
    }
    assert.ok(await app.run('(0, eval)(window.__qmAxe.join("")); delete window.__qmAxe; return !!window.axe;'), 'the checker is in the page');
  }
  return app.run(`
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')) }));
  `);
}
