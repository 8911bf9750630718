// End to end: signing in, locking and unlocking in the real application under Xvfb, against the
// fake service as its own process over HTTPS on loopback (the test hooks' QM_SERVICE_URL and
// QM_TEST_CA). Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor } from './webdriver.mjs';
import {
  DEMO_PASSPHRASE as PASSPHRASE,
  fill,
  gpg,
  openApp as open,
  press,
  run,
  expectShot,
  startService,
  textOf,
  expectText,
  waitText,
  startHome,
  endHome,
  SERVICE,
} from './harness.mjs';

let home, env, service;

const testCall = (method, path, body) => service.call(method, path, body);
const signInCode = (username) => service.signInCode(username);
const stopService = () => service?.stop();

/** Starts the fake service again after a test stopped it (same state, a new port). */
async function ensureService() {
  if (service && service.child.exitCode === null) return;
  service = await startService(join(home, 'service'));
  env = { ...env, QM_SERVICE_URL: service.url };
}

before(async () => {
  ({ home, service, env } = await startHome('signin'));
});

after(() => endHome({ service, home }));

const openApp = () => open(env);
const expectShown = (app, name, ...rest) => expectShot(app, `signin-${name}`, ...rest);
const focusedPlaceholder = (app) => app.run('return document.activeElement?.getAttribute("placeholder") ?? null');

const CANVAS = [0xf4, 0xf5, 0xf7];
const WHITE = [0xff, 0xff, 0xff];
const ERROR_RED = [0xdc, 0x26, 0x26];

test('sign-in with a code and the key the service keeps, lock and unlock, then the trusted device offline', async (t) => {
  let app = await openApp();
  try {
    // The name step: the card on the canvas.
    assert.equal(await focusedPlaceholder(app), 'Username');
    await expectShown(app, '1-username', CANVAS, 3, 0.5, 'the canvas fills most of the window');
    await fill(app, 'input[placeholder="Username"]', '  Demo ');
    await press(app, 'Continue');
    await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="One-time code"]\')'), {
      what: 'the code step',
    });
    assert.equal(await focusedPlaceholder(app), 'One-time code');

    // A wrong code, then the right one.
    await fill(app, 'input[placeholder="One-time code"]', '000000');
    await press(app, 'Verify');
    assert.equal(await waitText(app, '.signin-error', 'the wrong-code error'), 'That code is incorrect or has expired.');
    assert.equal(await app.run('return [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Verify")?.disabled'), false);
    await expectShown(app, '2-wrong-code', ERROR_RED, 30, 0, 'the error shows in red');
    await fill(app, 'input[placeholder="One-time code"]', await signInCode('demo'));
    await press(app, 'Verify');
    await waitFor(() => app.run('return !!document.querySelector(\'input[type="checkbox"]\')'), { what: 'the passphrase step' });
    await expectText(app, '.lead', 'Enter your key passphrase to unlock your mailbox.');

    // A wrong passphrase, then the right one.
    await fill(app, 'input[placeholder="Passphrase"]', 'not the passphrase');
    await press(app, 'Unlock');
    assert.equal(await waitText(app, '.signin-error', 'the wrong-passphrase error'), 'That passphrase is incorrect. Please try again.');
    await fill(app, 'input[placeholder="Passphrase"]', PASSPHRASE);
    const submitted = Date.now();
    await press(app, 'Unlock');
    await waitFor(() => app.run('return !!document.querySelector(".toolbar")'), { what: 'the main window', timeoutMs: 60000 });
    t.diagnostic(`passphrase submitted to main window shown: ${Date.now() - submitted} ms (seeded account)`);
    await expectShown(app, '3-main', [0xf7, 0xf7, 0xf6], 3, 0.02, 'the toolbar band shows');

    const state = await app.run(`
      const host = window.__QM_HOST__;
      return {
        unlocked: await host.invoke('crypto_is_unlocked'),
        cached: await host.invoke('cached_key_present', { username: 'demo' }),
        trusted: await host.invoke('is_trusted', { username: 'demo' }),
        saved: JSON.parse(await host.invoke('store_kv_get', { key: 'identity_cache' }) ?? 'null')?.username ?? null,
        deviceId: await host.invoke('store_kv_get', { key: 'device_id' }),
        storage: JSON.stringify(localStorage),
      };
    `);
    assert.deepEqual(
      { unlocked: state.unlocked, cached: state.cached, trusted: state.trusted, saved: state.saved },
      { unlocked: true, cached: true, trusted: true, saved: 'demo' },
    );
    assert.match(state.deviceId ?? '', /^[0-9a-f-]{36}$/);

    // The private key this device keeps (what the key backup saves) opens in gpg with the passphrase.
    const backup = await app.run("return window.__QM_HOST__.invoke('cached_key_blob', { username: 'demo' })");
    assert.match(backup, /^-----BEGIN PGP PRIVATE KEY BLOCK-----/);
    const gnupg = join(home, 'gnupg');
    await mkdir(gnupg, { mode: 0o700 });
    // No cached passphrases: each use has to unlock the key again.
    await writeFile(join(gnupg, 'gpg-agent.conf'), 'default-cache-ttl 0\nmax-cache-ttl 0\nallow-loopback-pinentry\n');
    await writeFile(join(gnupg, 'backup.asc'), backup);
    await gpg(gnupg, ['--passphrase', PASSPHRASE, '--import', join(gnupg, 'backup.asc')]);
    const signed = await gpg(gnupg, ['--passphrase', PASSPHRASE, '--local-user', 'demo@quillmere.com', '--clearsign'], 'hello\n');
    assert.match(signed.stdout, /-----BEGIN PGP SIGNATURE-----/);
    await assert.rejects(gpg(gnupg, ['--passphrase', 'not it', '--local-user', 'demo@quillmere.com', '--clearsign'], 'x\n'));
    await run('gpgconf', ['--homedir', gnupg, '--kill', 'gpg-agent']).catch(() => {});
    assert.ok(!state.storage.includes(PASSPHRASE), 'the passphrase is not in local storage');

    // Lock: the opaque lock screen; a wrong passphrase; unlock.
    await app.run('document.querySelector(\'button[aria-label="Lock now"]\').click(); return true;');
    await waitFor(() => app.run('return !!document.querySelector(".lock-screen")'), { what: 'the lock screen' });
    assert.equal(await app.run("return window.__QM_HOST__.invoke('crypto_is_unlocked')"), false);
    await expectShown(app, '4-locked', CANVAS, 3, 0.9, 'the lock screen covers the window');
    await fill(app, '.lock-screen input', 'wrong again');
    await press(app, 'Unlock');
    assert.equal(await waitText(app, '.lock-error', 'the lock screen error'), 'That passphrase is incorrect.');
    await fill(app, '.lock-screen input', PASSPHRASE);
    await press(app, 'Unlock');
    await waitFor(() => app.run('return !document.querySelector(".lock-screen")'), { what: 'the unlock' });
    assert.equal(await app.run("return window.__QM_HOST__.invoke('crypto_is_unlocked')"), true);
  } finally {
    await app.quit();
  }

  // The service goes away; this trusted device still opens with the passphrase alone.
  await stopService();
  app = await openApp();
  try {
    await fill(app, 'input[placeholder="Username"]', 'demo');
    await press(app, 'Continue');
    assert.equal(await waitText(app, '.lead strong', 'the returning step'), 'demo');
    assert.equal(await focusedPlaceholder(app), 'Passphrase');
    await expectShown(app, '5-returning', WHITE, 1, 0.05, 'the card shows');
    await fill(app, 'input[placeholder="Passphrase"]', PASSPHRASE);
    await press(app, 'Unlock');
    await waitFor(() => app.run('return !!document.querySelector(".toolbar")'), { what: 'the offline main window', timeoutMs: 60000 });
    assert.equal(await app.run('return document.querySelector(".chip")?.textContent.trim() ?? null'), 'Offline');
    await expectShown(app, '6-offline', [0xf7, 0xf7, 0xf6], 3, 0.02, 'the toolbar band shows');
  } finally {
    await app.quit();
  }
});

test('a pasted key is never kept; unreachable service; a revoked device is wiped and told why', async () => {
  await ensureService();
  // A user whose private key the service does not keep, made with gpg.
  const gnupg = join(home, 'gnupg-pat');
  await mkdir(gnupg, { mode: 0o700 });
  await writeFile(join(gnupg, 'gpg-agent.conf'), 'allow-loopback-pinentry\n');
  const pass = 'pat passphrase 1';
  await gpg(gnupg, ['--passphrase', pass, '--quick-gen-key', 'pat <pat@quillmere.com>', 'future-default', 'default', 'never']);
  const publicKey = (await gpg(gnupg, ['--armor', '--export', 'pat@quillmere.com'])).stdout;
  const privateKey = (await gpg(gnupg, ['--passphrase', pass, '--armor', '--export-secret-keys', 'pat@quillmere.com'])).stdout;
  await run('gpgconf', ['--homedir', gnupg, '--kill', 'gpg-agent']).catch(() => {});
  assert.equal((await testCall('POST', '/__test/users', { username: 'pat', publicKeyArmored: publicKey })).status, 200);

  const own = join(home, 'pat-home');
  const saved = env;
  env = { ...env, HOME: own, XDG_DATA_HOME: join(own, 'data'), XDG_STATE_HOME: join(own, 'state'), XDG_CONFIG_HOME: join(own, 'config'), XDG_CACHE_HOME: join(own, 'cache') };
  const app = await openApp();
  try {
    // The service unreachable on a device that is not trusted: the offline text.
    await testCall('POST', '/__test/faults', { path: '/api/auth/request-code', drop: 'before-head', times: 1 });
    await fill(app, 'input[placeholder="Username"]', 'pat');
    await press(app, 'Continue');
    assert.equal(
      await waitText(app, '.signin-error', 'the offline text'),
      'Could not reach Quillmere. You appear to be offline. Offline sign-in works on a device where it was allowed (Settings → Security → Offline sign-in, while online).',
    );

    await press(app, 'Continue');
    await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="One-time code"]\')'), { what: 'the code step' });
    await fill(app, 'input[placeholder="One-time code"]', await signInCode('pat'));
    await press(app, 'Verify');
    await waitFor(() => app.run('return !!document.querySelector("textarea")'), { what: 'the paste step' });
    await expectText(app, '.lead', "Your key isn't stored on the server. Paste your private key and enter its passphrase.");
    assert.equal(await app.run('return !!document.querySelector(\'input[type="checkbox"]\')'), false);
    assert.equal(await app.run('return document.activeElement?.tagName'), 'TEXTAREA');
    await fill(app, 'textarea', privateKey);
    await fill(app, 'input[placeholder="Passphrase"]', pass);
    await expectShown(app, '7-paste', WHITE, 1, 0.05, 'the card shows');
    await press(app, 'Unlock');
    await waitFor(() => app.run('return !!document.querySelector(".toolbar")'), { what: 'the main window', timeoutMs: 60000 });
    const kept = await app.run(`
      const host = window.__QM_HOST__;
      return {
        cached: await host.invoke('cached_key_present', { username: 'pat' }),
        trusted: await host.invoke('is_trusted', { username: 'pat' }),
        lock: !!document.querySelector('button[aria-label="Lock now"]'),
        storage: JSON.stringify(localStorage),
      };
    `);
    assert.deepEqual({ ...kept, storage: undefined }, { cached: false, trusted: false, lock: false, storage: undefined });
    assert.ok(!kept.storage.includes('PRIVATE KEY') && !kept.storage.includes(pass));

    // Revoked elsewhere: the next request answered "device_revoked" wipes this device.
    await waitFor(() => app.run("return window.__QM_HOST__.invoke('store_kv_get', { key: 'device_id' })"), { what: 'the device registration' });
    const revoked = await app.run(`
      const host = window.__QM_HOST__;
      const call = (req) => host.invoke('http_request', { req });
      const base = ${JSON.stringify(SERVICE)};
      const id = await host.invoke('store_kv_get', { key: 'device_id' });
      const tokens = JSON.parse((await call({ method: 'GET', url: base + '/api/auth/csrf-token', headers: [] })).body);
      const list = JSON.parse((await call({ method: 'GET', url: base + '/api/devices', headers: [] })).body).devices;
      const mine = list.find((d) => d.deviceId === id);
      const r = await call({ method: 'DELETE', url: base + '/api/devices/' + mine.id, headers: [['X-CSRF-Token', tokens.devicesMutate]] });
      return r.status;
    `);
    assert.equal(revoked, 204);
    // The click makes a request; a sync pass of the window's own may have met the answer first,
    // in which case the device is already wiped and the sign-in card shows without it.
    await app.run('document.querySelector("button.avatar")?.click(); return true;');
    const notice = await waitText(app, '.signin-notice', 'the removal notice');
    assert.equal(
      notice,
      'This computer was removed from your Quillmere account, so its copy of your mail and files, its stored key and its drive were deleted. Sign in again to use it here.',
    );
    await expectShown(app, '8-revoked', WHITE, 1, 0.05, 'the sign-in card shows again');
    assert.equal(await app.run("return window.__QM_HOST__.invoke('crypto_is_unlocked')"), false);
    assert.equal(
      await app.run("return window.__QM_HOST__.invoke('store_kv_get', { key: 'device_id' }).then(() => 'open', (e) => e)"),
      'store not open',
    );
  } finally {
    await app.quit();
    env = saved;
  }
});

test('"Create an account" without a browser says where to go, and the log says why', async (t) => {
  const handler = await run('gio', ['mime', 'x-scheme-handler/https']).then((r) => r.stdout, () => '');
  if (/^Default application for/m.test(handler)) return t.skip('this machine has a browser for https');
  await ensureService();
  const app = await openApp();
  try {
    await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="Username"]\')'), { what: 'the sign-in card' });
    await app.run('[...document.querySelectorAll("button.link")].find((b) => b.textContent.includes("Create an account")).click(); return true;');
    const said = await waitText(app, '.signin-error', 'the no-browser text');
    assert.match(said, /^No web browser could be opened\. To create an account, visit https:\/\/\S+\/register$/);
    const logPath = await app.run("return window.__QM_HOST__.invoke('app_log_path')");
    const { readFile } = await import('node:fs/promises');
    await waitFor(async () => (await readFile(logPath, 'utf8').catch(() => '')).includes('create account: the browser could not be opened'), {
      what: 'the log line',
    });
    const log = await readFile(logPath, 'utf8');
    assert.ok(log.includes('open url failed: '), 'the back end logs the failure');
    assert.ok(!/open url failed: .*register/.test(log), 'without the address');
  } finally {
    await app.quit();
  }
});
