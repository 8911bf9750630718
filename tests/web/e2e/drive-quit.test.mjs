// End to end: quitting the real application under Xvfb while a real drive is mounted. Closing
// the main window asks the drive's quit question; "Quit and remove the drive" unmounts and
// removes the drive and the application ends within its bound. With the standing choice
// "keep" the application quits without asking and leaves the drive detached on the computer.
// Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, access } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor } from './webdriver.mjs';
import { appEnv, invoke, openApp, press, signIn, startHome, endHome } from './harness.mjs';

let home, service, env;
let homes = 0;

/** A home of its own for each run: a computer this account never saw. */
async function freshEnv() {
  const dir = join(home, `app-${++homes}`);
  await mkdir(dir);
  env = appEnv(dir, service);
  return env;
}

before(async () => {
  ({ home, service } = await startHome('drive-quit'));
});

after(() => endHome({ service, home }));

// The mount points of the system (blanks and the like written as octal escapes there).
const mounted = async (path) =>
  (await readFile('/proc/self/mountinfo', 'utf8'))
    .split('\n')
    .some((l) => (l.split(' ')[4] ?? '').replace(/\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8))) === path);
const appLog = () => readFile(join(env.XDG_STATE_HOME, 'com.quillmere.desktop', 'logs', 'app.log'), 'utf8').catch(() => '');
const exists = (p) => access(p).then(() => true, () => false);

/** Closes the main window as the window manager does; answers when the process ended, and after how long. */
async function closeMain(app) {
  const exited = new Promise((r) => app.child.once('exit', (code) => r(code)));
  const started = Date.now();
  // Not awaited: a close that is not held takes the page, and its answer, with it.
  app.run("window.__QM_HOST__.invoke('plugin:window|close'); return null").catch(() => {});
  return { exited, started };
}

async function attached(app) {
  const status = await invoke(app, 'drive_status');
  if (!status?.supported) return null;
  const root = await invoke(app, 'drive_attach', { label: 'Work' });
  await waitFor(() => mounted(root), { what: 'the drive mounted', timeoutMs: 60000 });
  return root;
}

test('the quit question with a drive attached: removed on the answer, the exit bounded', async (t) => {
  if (!(await exists('/dev/fuse'))) return t.skip('this machine has no FUSE');
  const app = await openApp(await freshEnv());
  try {
    await signIn(app, service);
    const root = await attached(app);
    assert.ok(root, 'the drive attaches');
    assert.equal((await invoke(app, 'drive_status')).mountpoint, root);
    // After a sync pass the interface says so, and the drive catches up with the store: here the
    // folder choice was emptied, so the drive shows its notice about choosing folders instead.
    const notice = join(root, 'Select your folders in Quillmere Settings.txt');
    // (The interface's own sync passes send the same event; any of them starts the catch-up.)
    await invoke(app, 'store_kv_set', { key: 'drive_folders', value: '[]' });
    await invoke(app, 'plugin:event|emit', { event: 'quillmere://files-synced', payload: null });
    await waitFor(() => exists(notice), { what: 'the drive to catch up', timeoutMs: 60000 });

    const { exited, started } = await closeMain(app);
    // The close is held and the question shown; everything on the drive is in Quillmere.
    await waitFor(
      () => app.run('return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Quit and remove the drive")'),
      { what: 'the quit question', timeoutMs: 60000 },
    );
    assert.equal(app.child.exitCode, null, 'the application waits for the answer');
    assert.ok(await mounted(root), 'the drive stays while the question is open');
    // Not awaited: the answer ends the application, and the click's own reply may go with it.
    press(app, 'Quit and remove the drive').catch(() => {});
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), 20000))]);
    assert.equal(code, 0);
    assert.ok(Date.now() - started < 25000);
    assert.equal(await mounted(root), false);
    assert.equal(await exists(root), false, 'the empty drive folder is removed with the drive');
    const log = await appLog();
    assert.match(log, /drive detach forced=false background=false/);
    assert.match(log, /quit: drive question answered, exiting/);
  } finally {
    await app.quit();
  }
});

test('the standing choice "keep": no question, the drive detached and left on the computer', async (t) => {
  if (!(await exists('/dev/fuse'))) return t.skip('this machine has no FUSE');
  const app = await openApp(await freshEnv());
  try {
    await signIn(app, service);
    const root = await attached(app);
    assert.ok(root);
    assert.equal(await invoke(app, 'drive_set_quit', { choice: 'keep' }), null);
    const { exited } = await closeMain(app);
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), 20000))]);
    assert.equal(code, 0);
    assert.equal(await mounted(root), false);
    assert.ok(await exists(root), 'the folder stays for the next attach');
    const log = await appLog();
    assert.match(log, /quit: detaching the drive, wiping the key/);
    assert.match(log, /drive detach forced=true background=false/);
  } finally {
    await app.quit();
  }
});
