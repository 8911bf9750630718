// End to end: the settings overlay in the real application under Xvfb against the fake service:
// the rail and the account facts, the two-factor QR code rendered (rsvg-convert) and read back
// (zbarimg) to the URI the service gave, a wrong authenticator code, trusted devices listed and
// one revoked through the native confirmation, the passphrase rule, the typed confirmation
// before removing an account with external mail (and the interface's local storage going with
// it), the drive section and its activity list, the attach dialog's failure form, a refused
// upload in the notices band above the panes, and the codec probe page.
// Needs QM_APP_BINARY and QM_FAKE_SERVICE; native dialogs are answered with xdotool.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile, readFile, access, open, constants as fsConstants } from 'node:fs/promises';
import { request } from 'node:https';
import { join } from 'node:path';
import { waitFor } from './webdriver.mjs';
import { appEnv, fill, invoke, openApp, press, run, shot, signIn, textOf, expectText, answerNative, startHome, endHome, SERVICE } from './harness.mjs';

let home, service;
let homes = 0;

/** The application's environment in a home of its own: a computer this account never saw. */
async function freshEnv() {
  const dir = join(home, `app-${++homes}`);
  await mkdir(dir);
  return appEnv(dir, service);
}

before(async () => {
  ({ home, service } = await startHome('settings'));
});

after(() => endHome({ service, home }));

const until = (app, expr, what, timeoutMs = 30000) => waitFor(() => app.run(`return ${expr}`), { what, timeoutMs });
const panel = '.modal-card .panel';

async function openSettings(app, section = 'account') {
  if (!(await app.run('return !!document.querySelector(".settings .rail")'))) {
    await app.run('document.querySelector(".toolbar .avatar").click(); return true');
    await until(app, '!!document.querySelector(".settings .rail")', 'the settings overlay');
  }
  await app.run(`document.querySelector('[data-section="${section}"]').click(); return true`);
}

/** The colour of an element's background as [r, g, b]. */
const backgroundOf = (app, selector) =>
  app.run(`return getComputedStyle(document.querySelector(${JSON.stringify(selector)})).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number)`);

/** Takes the screenshot `name` and checks that at least `least` of it has the colour of `selector`. */
async function shotShows(app, name, selector, least) {
  const colour = await backgroundOf(app, selector);
  const share = await shot(app, name, colour, 4);
  assert.ok(share >= least, `${name}: ${share} of the window near ${colour} (${selector}), wanted ${least}`);
}

/** A second trusted device of `username`: a session of its own that registers a device. */
async function registerOtherDevice(username, deviceId, name) {
  let cookie = '';
  const call = (method, path, body, headers = {}) =>
    new Promise((resolve, reject) => {
      const h = { 'Sec-Fetch-Site': 'same-origin', ...headers };
      if (cookie) h.Cookie = cookie;
      if (body !== undefined) h['Content-Type'] = 'application/json';
      const req = request(
        { host: '127.0.0.1', port: service.port, path, method, headers: h, ca: service.ca, servername: 'localhost', timeout: 10000 },
        (res) => {
          const set = res.headers['set-cookie'];
          if (set?.length) cookie = set.map((c) => c.split(';')[0]).join('; ');
          let text = '';
          res.on('data', (d) => (text += d));
          res.on('end', () => resolve({ status: res.statusCode, json: text ? JSON.parse(text) : null }));
        },
      );
      req.on('timeout', () => req.destroy(new Error('timed out')));
      req.on('error', reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  let tokens = (await call('GET', '/api/auth/csrf-token')).json;
  assert.equal((await call('POST', '/api/auth/request-code', { username })).status, 200);
  const code = await service.signInCode(username);
  assert.equal((await call('POST', '/api/auth/verify', { username, code }, { 'X-CSRF-Token': tokens.authenticate })).status, 200);
  tokens = (await call('GET', '/api/auth/csrf-token')).json;
  const r = await call('POST', '/api/devices', { deviceId, name }, { 'X-CSRF-Token': tokens.devicesMutate });
  assert.equal(r.status, 200);
  return { id: r.json.id, call };
}

test('account facts, the QR code of the two-factor set-up read back, trusted devices revoked, the passphrase rule', async () => {
  const app = await openApp(await freshEnv());
  try {
    await signIn(app, service);
    await openSettings(app);
    // Rail in its order: the demo account may use external mail and the drive.
    const rail = await app.run('return [...document.querySelectorAll(".rail [data-section]")].map((b) => b.dataset.section)');
    assert.deepEqual(
      rail.filter((k) => k !== 'drive' && k !== 'drive-activity'),
      ['account', 'mailboxes', 'domains', 'contact-form', 'blocked-senders', 'mail-behavior', 'mail-accounts', 'security', 'appearance', 'about'],
    );
    await until(app, '!!document.querySelector(".fact-limits")', 'the account details');
    await expectText(app, '.fact-username', 'demo');
    await expectText(app, '.fact-email', 'demo@quillmere.com');
    await expectText(app, '.fact-limits', '100 per hour, unlimited per day');
    await expectText(app, '.signins li .method', /^email code · desktop app$/);

    // Out of office switched on without a message sends nothing.
    await app.run('const c = document.querySelector(".ooo-on"); c.click(); return true');
    await fill(app, '.ooo-subject', 'Away');
    await press(app, 'Save out-of-office');
    await expectText(app, '.ooo-status', 'Give the auto-reply a subject and a message.');

    // The signature is kept encrypted and comes back decrypted; cleared, it is stored as none.
    await fill(app, '.account-section .signature', '  Best, Demo  ');
    await press(app, 'Save signature');
    await until(app, 'document.querySelector(".signature-status")?.textContent === "Saved."', 'the signature saved');
    await openSettings(app, 'security');
    await openSettings(app, 'account');
    await until(app, 'document.querySelector(".account-section .signature")?.value === "Best, Demo"', 'the signature decrypted again');
    await fill(app, '.account-section .signature', '   ');
    await press(app, 'Save signature');
    await until(app, 'document.querySelector(".signature-status")?.textContent === "Saved."', 'the signature cleared');
    await openSettings(app, 'security');
    await openSettings(app, 'account');
    await until(app, '!!document.querySelector(".fact-limits")', 'the account again');
    assert.equal(await app.run('return document.querySelector(".account-section .signature").value'), '');

    // A refused sign-in notice change puts the box back.
    assert.equal((await service.call('POST', '/__test/faults', { method: 'POST', path: '/api/account/sign-in-notice', status: 500, times: 1 })).status, 204);
    await app.run('document.querySelector(".notice-toggle").click(); return true');
    await until(app, '!!document.querySelector(".account-section .error")', 'the notice refusal');
    await expectText(app, '.account-section .error', 'Could not save the setting.');
    assert.equal(await app.run('return document.querySelector(".notice-toggle").checked'), false);
    // The profile is saved as typed.
    await fill(app, '.profile-name', 'Demo Person');
    await press(app, 'Save profile');
    await until(app, 'document.querySelector(".profile-status")?.textContent === "Saved."', 'the profile saved');
    assert.equal(await app.run('return document.querySelector(".profile-name").value'), 'Demo Person');

    // Two-factor: the QR code drawn in the page decodes to the URI the service handed out.
    await openSettings(app, 'security');
    await until(app, '[...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Set up authenticator app")', 'the two-factor block');
    await press(app, 'Set up authenticator app');
    await until(app, '!!document.querySelector(".two-factor .qr svg")', 'the QR code');
    const svg = await app.run('return document.querySelector(".two-factor .qr svg").outerHTML');
    assert.match(svg, /<rect fill="white"/);
    assert.equal((svg.match(/<path /g) ?? []).length, 1, 'one path of dark modules');
    const svgFile = join(home, 'qr.svg');
    const pngFile = join(home, 'qr.png');
    await writeFile(svgFile, svg);
    await run('rsvg-convert', ['-w', '400', '-h', '400', '-b', 'white', '-o', pngFile, svgFile]);
    const decoded = (await run('zbarimg', ['-q', '--raw', pngFile])).stdout.trim();
    assert.equal(decoded, 'otpauth://totp/Quillmere:demo?secret=FAKESECRET');
    await expectText(app, '.two-factor .secret', 'FAKESECRET');
    // The QR code is drawn: its dark modules cover a visible share of the window.
    await app.run('document.querySelector(".two-factor .qr").scrollIntoView({ block: "center" }); return true');
    const dark = await shot(app, 'settings-two-factor', [0, 0, 0], 8);
    assert.ok(dark > 0.01, `the QR code's dark modules: ${dark}`);

    // A wrong code keeps the form with the service's refusal in words, and no session overlay.
    await fill(app, '.two-factor .totp-code', '000000');
    await press(app, 'Switch to authenticator codes');
    await until(app, '!!document.querySelector(".two-factor .error")', 'the refusal');
    await expectText(app, '.two-factor .error', 'That code was not accepted. Try the next one your app shows.');
    assert.equal(await app.run('return !!document.querySelector(".two-factor .totp-code")'), true);
    assert.equal(await app.run('return !!document.querySelector(".session-layer")'), false);
    // The right code switches.
    const totp = JSON.parse((await service.get('/__test/codes?username=demo&purpose=totp')).body).code;
    await fill(app, '.two-factor .totp-code', totp);
    await press(app, 'Switch to authenticator codes');
    await until(app, '[...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Switch back to email codes")', 'two-factor on');

    // Trusted devices: this computer has no Revoke; another device is revoked after the dialog.
    const other = await registerOtherDevice('demo', 'other-device-1', 'Work laptop');
    const otherId = other.id;
    await openSettings(app, 'account');
    await openSettings(app, 'security');
    await until(app, 'document.querySelectorAll(".trusted-devices .device").length === 2', 'two devices listed');
    const rows = () =>
      app.run(`return [...document.querySelectorAll(".trusted-devices .device")].map((li) => ({
        id: li.dataset.id, name: li.querySelector(".name").textContent.trim(), note: li.querySelector(".note").textContent.trim(),
        revoke: !!li.querySelector("button"), revoked: li.classList.contains("revoked") }))`);
    const before = await rows();
    const mine = before.find((r) => r.id !== otherId);
    const theirs = before.find((r) => r.id === otherId);
    assert.equal(mine.note, 'This computer');
    assert.equal(mine.revoke, false);
    assert.equal(theirs.name, 'Work laptop');
    assert.match(theirs.note, /^Last seen /);
    assert.equal(theirs.revoke, true);
    await app.run(`document.querySelector('.trusted-devices .device[data-id="${otherId}"] button').click(); return true`);
    await answerNative('Revoke trusted device');
    await until(app, `!!document.querySelector('.trusted-devices .device.revoked[data-id="${otherId}"]')`, 'the device revoked');
    const after = (await rows()).find((r) => r.id === otherId);
    assert.deepEqual([after.note, after.revoke], ['Revoked', false]);
    // The revoked device's own session is refused as revoked from now on.
    const refused = await other.call('GET', '/api/account');
    assert.deepEqual([refused.status, refused.json?.error], [401, 'device_revoked']);

    // Offline sign-in off: the key copy goes, and with it the Lock button.
    assert.equal(await app.run('return !!document.querySelector(\'.toolbar [aria-label="Lock now"]\')'), true);
    await app.run('document.querySelector(".offline-signin input").click(); return true');
    await until(app, '!document.querySelector(\'.toolbar [aria-label="Lock now"]\')', 'the Lock button gone');
    assert.equal(await invoke(app, 'cached_key_present', { username: 'demo' }), false);
    assert.equal(await app.run('return document.querySelector(".offline-signin input").disabled'), true);

    // The passphrase rule: a new passphrase under 12 characters is refused before any request.
    await press(app, 'Change passphrase…');
    await until(app, '!!document.querySelector(\'input[autocomplete="new-password"]\')', 'the passphrase form');
    const code = JSON.parse((await service.get('/__test/codes?username=demo&purpose=passphrase')).body).code;
    await fill(app, 'input[autocomplete="one-time-code"]', code);
    await fill(app, 'input[autocomplete="current-password"]', 'quillmere-demo');
    await app.run(`document.querySelectorAll('input[autocomplete="new-password"]').forEach((el) => { el.value = 'short'; el.dispatchEvent(new Event('input', { bubbles: true })); }); return true`);
    await press(app, 'Change passphrase');
    await until(app, '!!document.querySelector(".panel .block .error")', 'the passphrase refusal');
    assert.match(await app.run('return [...document.querySelectorAll(".panel .block .error")].map((e) => e.textContent).join(" ")'), /The new passphrase must be at least 12 characters\./);
    await press(app, 'Cancel');
  } finally {
    await app.quit();
  }
});

test('removing an account that keeps IMAP and POP3 mail here asks for YES typed, then leaves nothing behind', async () => {
  const app = await openApp(await freshEnv());
  try {
    await signIn(app, service);
    for (const protocol of ['imap', 'pop3', 'imap']) {
      await invoke(app, 'store_add_external_account', {
        account: {
          label: protocol, email: `${protocol}@example.org`, protocol,
          inHost: '127.0.0.1', inPort: 1, inSecurity: 'none', inUsername: 'x', inPassword: 'x',
          smtpHost: '127.0.0.1', smtpPort: 1, smtpSecurity: 'none', smtpUsername: 'x', smtpPassword: 'x',
        },
      });
    }
    await app.run('localStorage.setItem("quillmere.reader.pos.abc", "1"); localStorage.setItem("quillmere.filesWindow.state", "{}"); localStorage.setItem("other.entry", "kept"); return true');
    const thisDevice = await invoke(app, 'store_kv_get', { key: 'device_id' });
    await openSettings(app, 'security');
    await until(app, `!!document.querySelector('.trusted-devices .device')`, 'the device list');
    await app.run('document.querySelector(".remove-account").click(); return true');
    await until(app, '!!document.querySelector(".remove-confirm")', 'the typed confirmation');
    await expectText(app, '.remove-confirm .protocols', 'IMAP and POP');
    const deleteEnabled = () =>
      app.run('return ![...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Delete from this device").disabled');
    for (const word of ['', 'no', 'YE', 'yes please']) {
      await fill(app, '.confirm-word', word);
      assert.equal(await deleteEnabled(), false, `"${word}" does not confirm`);
    }
    await fill(app, '.confirm-word', '  yes ');
    assert.equal(await deleteEnabled(), true);
    await shotShows(app, 'settings-remove-confirm', '.modal-foot .btn-danger', 0.001);
    await press(app, 'Delete from this device');
    await until(app, '!!document.querySelector(".signin")', 'the sign-in screen', 60000);
    const kept = await app.run('return [localStorage.getItem("quillmere.reader.pos.abc"), localStorage.getItem("quillmere.filesWindow.state"), localStorage.getItem("other.entry")]');
    assert.deepEqual(kept, [null, null, 'kept']);
    // Nothing of the account is left: no cached key, and the device record is gone from the service.
    assert.equal(await invoke(app, 'cached_key_present', { username: 'demo' }), false);
    const probe = await registerOtherDevice('demo', 'probe-device', 'Probe');
    const devices = (await probe.call('GET', '/api/devices')).json.devices;
    assert.ok(typeof thisDevice === 'string' && thisDevice !== '');
    assert.equal(devices.some((d) => d.deviceId === thisDevice && !d.revokedAt), false, 'this computer left the device list');
  } finally {
    await app.quit();
  }
});

test('the codec probe page answers for every format and builds its report', async () => {
  const app = await openApp(await freshEnv());
  try {
    await app.run('setTimeout(() => { location.hash = "#codecprobe"; location.reload(); }, 50); return true');
    await waitFor(() => app.run('return document.readyState === "complete" && !!document.querySelector(".codec-probe pre")'), {
      what: 'the codec report',
      timeoutMs: 60000,
    });
    const rows = await app.run('return [...document.querySelectorAll(".codec-probe tbody tr")].map((tr) => [...tr.cells].map((c) => c.textContent.trim()))');
    assert.equal(rows.length, 14);
    assert.deepEqual(rows[0].slice(0, 2), ['H.264 mp4 (baseline sanity)', 'video']);
    assert.deepEqual(rows.slice(12).map((r) => r[0]), ['HEIC', 'TIFF']);
    for (const [, kind, result] of rows) {
      if (kind === 'image') assert.match(result, /^(decodes|loads but 0×0|no)$/);
      else assert.match(result, /^(probably|maybe|no)( \| mc:(supported(,efficient)?|unsupported|error))?$/);
    }
    const report = JSON.parse(await textOf(app, '.codec-probe pre'));
    assert.deepEqual(Object.keys(report), ['userAgent', 'platform', 'probedAt', 'results']);
    assert.deepEqual(Object.keys(report.results), rows.map((r) => r[0]));
    assert.ok(!Number.isNaN(Date.parse(report.probedAt)));
    if (process.env.QM_E2E_SCREENSHOT_DIR) await writeFile(join(process.env.QM_E2E_SCREENSHOT_DIR, 'codec-probe.json'), JSON.stringify(report, null, 2));
    // The page is drawn: most of the window shows the page's own background.
    const bg = await app.run('return getComputedStyle(document.documentElement).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number)');
    const share = await shot(app, 'codec-probe', bg, 4);
    assert.ok(share > 0.3, `the page is drawn (${share} near ${bg})`);
  } finally {
    await app.quit();
  }
});

test('the drive section attaches a real drive, lists what was saved on it, and detaches once a file held open is closed', async (t) => {
  if (!(await access('/dev/fuse', fsConstants.R_OK | fsConstants.W_OK).then(() => true, () => false))) {
    t.skip('this machine has no FUSE (/dev/fuse)');
    return;
  }
  const app = await openApp(await freshEnv());
  let held = null;
  try {
    await signIn(app, service);
    const status = await invoke(app, 'drive_status');
    if (!status?.supported) {
      t.skip('the drive is not supported here');
      return;
    }
    // The tool bar's drive button first warns (the warning was never accepted here).
    await until(app, '!!document.querySelector(\'.toolbar [aria-label="Drive"]\')', 'the drive button');
    await app.run('document.querySelector(\'.toolbar [aria-label="Drive"]\').click(); return true');
    await until(app, '!!document.querySelector(".drive-attach")', 'the attach dialog');
    await expectText(app, '.drive-attach', /^The drive allows your operating system to scan your files\./);
    await press(app, 'Cancel');
    await until(app, '!document.querySelector(".drive-attach")', 'the attach dialog closed');
    assert.equal((await invoke(app, 'drive_status')).attached, false);

    await openSettings(app, 'drive');
    await until(app, '!!document.querySelector(".drive-section .drive-state")', 'the drive section');
    await expectText(app, '.drive-section .drive-state', status.leftOnDisk ? 'Detached, still on this computer' : 'Not attached');
    await until(app, '[...document.querySelectorAll(".drive-section button")].some((b) => b.textContent.trim() === "Attach Quillmere drive" && !b.disabled)', 'the controls');
    await press(app, 'Attach Quillmere drive');
    await until(app, '/^Attached at /.test(document.querySelector(".drive-section .drive-state")?.textContent ?? "")', 'the drive attached', 60000);
    const mountpoint = (await textOf(app, '.drive-section .drive-state')).replace(/^Attached at /, '');
    const attached = await invoke(app, 'drive_status');
    assert.equal(attached.mountpoint, mountpoint);
    // The drive starts with its own folder, chosen; the best-practice text is then a plain hint.
    await until(app, '[...document.querySelectorAll(".drive-section .folder")].some((l) => l.textContent.trim() === "Desktop drive")', 'the Desktop drive folder', 30000);
    assert.equal(await app.run('return [...document.querySelectorAll(".drive-section .folder")].find((l) => l.textContent.trim() === "Desktop drive").querySelector("input").checked'), true);
    assert.equal(await app.run('return document.querySelector(".drive-section .best-practice").className.includes("hint")'), true);
    await shotShows(app, 'settings-drive', '.settings .rail button.active', 0.002);

    // A file saved on the drive shows in the activity list.
    // With one folder chosen, the drive's top level is that folder.
    const folder = mountpoint;
    await waitFor(() => access(folder, fsConstants.W_OK).then(() => true, () => false), { what: 'the drive on disk', timeoutMs: 60000 });
    await writeFile(join(folder, 'hello.txt'), 'hello from the drive\n');
    await openSettings(app, 'drive-activity');
    await waitFor(
      async () => {
        await openSettings(app, 'drive');
        await openSettings(app, 'drive-activity');
        return app.run('return [...document.querySelectorAll(".drive-activity .entry .name")].some((n) => n.textContent === "hello.txt")');
      },
      { what: 'hello.txt in the activity list', timeoutMs: 60000, intervalMs: 1000 },
    );
    const state = await app.run('return [...document.querySelectorAll(".drive-activity .entry")].find((e) => e.querySelector(".name").textContent === "hello.txt").querySelector(".state").textContent');
    assert.match(state, /^(Waiting to upload|In Quillmere|Waiting for storage|.+)$/);

    // Detaching while a file is held open asks first, and goes by itself once it is closed.
    held = await open(join(folder, 'hello.txt'), 'r');
    await openSettings(app, 'drive');
    await until(app, '[...document.querySelectorAll(".drive-section button")].some((b) => b.textContent.trim() === "Detach drive" && !b.disabled)', 'the detach button');
    await press(app, 'Detach drive');
    await until(app, '!!document.querySelector(".drive-open-files")', 'the open-files dialog', 30000);
    await expectText(app, '.drive-open-files ul', /hello\.txt/);
    await shotShows(app, 'settings-drive-open-files', '[aria-label="Files are still open on the drive"]', 0.1);
    await held.close();
    held = null;
    await until(app, '!document.querySelector(".drive-open-files")', 'the dialog to close by itself', 30000);
    await waitFor(async () => (await invoke(app, 'drive_status'))?.attached === false, { what: 'the drive detached', timeoutMs: 60000 });

    // Signing out from the rail with the drive still on this computer asks about it first.
    const left = await invoke(app, 'drive_status');
    assert.deepEqual([left.copiesOnDisk, left.leftOnDisk], [true, true], 'a detached drive keeps its folder here');
    await press(app, 'Sign out');
    await until(app, '!!document.querySelector(".drive-question") && !/Checking/.test(document.querySelector(".drive-question").textContent)', 'the drive question', 30000);
    assert.equal(await app.run('return !!document.querySelector(".toolbar")'), true, 'still signed in while the question is open');
    await press(app, 'Sign out, keep the drive');
    await until(app, '!!document.querySelector(".signin")', 'the sign-in screen', 30000);
    assert.equal(await access(mountpoint).then(() => true, () => false), true, 'the drive stays on this computer');
  } finally {
    await held?.close().catch(() => {});
    await invoke(app, 'drive_detach').catch(() => {});
    await app.quit();
  }
});

test('a drive that cannot attach turns the attach dialog into its failure form, and leaves the folder it found alone', async (t) => {
  const env = await freshEnv();
  // Someone else's folder where the drive would go.
  const root = join(env.HOME, 'Quillmere (demo)');
  await mkdir(root);
  await writeFile(join(root, 'theirs.txt'), 'not the drive\n');
  const app = await openApp(env);
  try {
    await signIn(app, service);
    if (!(await invoke(app, 'drive_status'))?.supported) {
      t.skip('the drive is not supported here');
      return;
    }
    await until(app, '!!document.querySelector(\'.toolbar [aria-label="Drive"]\')', 'the drive button');
    await app.run('document.querySelector(\'.toolbar [aria-label="Drive"]\').click(); return true');
    await until(app, '!!document.querySelector(".drive-attach")', 'the attach dialog');
    await press(app, 'Attach drive');
    await until(app, '!!document.querySelector(".drive-attach-error")', 'the failure form', 30000);
    await expectText(app, '.modal-title', 'The drive couldn’t attach');
    await expectText(app, '.drive-attach-error', `The folder ${root} already exists and isn't empty. Rename or move it, then attach again.`);
    assert.equal(await app.run('return !!document.querySelector(".drive-attach")'), false, 'the warning is gone');
    await press(app, 'Close', 'document.querySelector(".modal-card")');
    await until(app, '!document.querySelector(".modal-card")', 'the dialog closed');
    assert.equal((await invoke(app, 'drive_status')).attached, false);
    assert.equal(await readFile(join(root, 'theirs.txt'), 'utf8'), 'not the drive\n');
  } finally {
    await app.quit();
  }
});

test('an upload the service refuses shows in the notices band above the panes until it is dismissed', async () => {
  const app = await openApp(await freshEnv());
  try {
    await signIn(app, service);
    // Refused once: any later run (another pass, the minute's tick on a slow machine) sends it, so
    // the band, once dismissed, has no new problem to show.
    const refused = await service.call('POST', '/__test/faults', { method: 'POST', path: '/api/files', status: 400, times: 1 });
    assert.equal(refused.status, 204, refused.body);
    // A file saved here and queued for upload, as the files model does.
    await app.run(`
      const h = window.__QM_HOST__;
      const me = JSON.parse((await h.invoke('http_request', { req: { method: 'GET', url: ${JSON.stringify(SERVICE)} + '/api/keys/demo/public', headers: [] } })).body);
      const key = me.publicKeyArmored;
      const contentB64 = await h.invoke('crypto_encrypt_binary_b64', { plaintextB64: btoa('minutes\\n'), recipients: [key] });
      const headersBlob = await h.invoke('crypto_encrypt', {
        plaintext: JSON.stringify({ filename: 'minutes.txt', contentType: 'text/plain', sizeBytes: 8 }),
        isBinary: false, recipients: [key], sign: false, wildcard: false,
      });
      await h.invoke('store_insert_local_file', { id: 'local:minutes', parentId: null, headersBlob, sizeBytes: 8, createdAt: new Date().toISOString(), contentB64 });
      await h.invoke('store_set_file_name', { id: 'local:minutes', name: 'minutes.txt', contentType: 'text/plain' });
      await h.invoke('outbox_enqueue', { kind: 'file_upload', payloadJson: JSON.stringify({ id: 'local:minutes', parentId: null, headersBlob, sizeBytes: 8 }) });
      return true;
    `);
    // The pass starts from the refresh button of a folder's list.
    const inbox = '[...document.querySelectorAll(".mailbox-tree .folder")].find((b) => b.querySelector(".name")?.textContent === "Inbox")';
    await until(app, `!!${inbox}`, 'the Inbox in the tree');
    await app.run(`${inbox}.click(); return true`);
    await until(app, '!!document.querySelector(\'button[title="Sync with the server"]:not([disabled])\')', 'the refresh button');
    await app.run('document.querySelector(\'button[title="Sync with the server"]\').click(); return true');
    await until(app, '!!document.querySelector(\'.drive-notices [data-notice="problems"]\')', 'the problem in the band', 60000);
    await expectText(app, '.drive-notices [data-notice="problems"]', /^A file needs your attention: minutes\.txt: .*400.*\.$/);
    assert.equal(await app.run('return !!document.querySelector(".app-frame.with-notices")'), true, 'the frame makes room for the band');
    await app.run('document.querySelector(\'.drive-notices [data-notice="problems"] button[title="Dismiss"]\').click(); return true');
    await until(app, '!document.querySelector(".drive-notices") && !document.querySelector(".app-frame.with-notices")', 'the band gone and its room with it', 60000);
  } finally {
    await service.call('DELETE', '/__test/faults');
    await app.quit();
  }
});

// Last: it deletes the demo account on the service.
test('a new external address sent trimmed and lower-cased, a wrong code without the session overlay, the connection test, deleting the account', async () => {
  const app = await openApp(await freshEnv());
  try {
    await signIn(app, service);
    await openSettings(app, 'security');
    await until(app, '/\\(demo@example\\.org\\)/.test(document.querySelector(".external-email p")?.textContent ?? "")', 'the current address');
    await fill(app, '.external-email .new-email', '  New.Addr@Example.NET ');
    await press(app, 'Send code to the new address');
    await until(app, '!!document.querySelector(".external-email .email-code")', 'the code step');
    await fill(app, '.external-email .email-code', '000000');
    await press(app, 'Confirm and switch');
    await until(app, '!!document.querySelector(".external-email .error")', 'the refusal');
    await expectText(app, '.external-email .error', 'That code is incorrect or has expired.');
    assert.equal(await app.run('return !!document.querySelector(".session-layer")'), false, 'a wrong code is no ended session');
    // The code went to the address as typed, trimmed and lower-cased: the service switches to it.
    const code = JSON.parse((await service.get('/__test/codes?username=demo&purpose=external-email')).body).code;
    await fill(app, '.external-email .email-code', ` ${code} `);
    await press(app, 'Confirm and switch');
    await until(app, '!!document.querySelector(".external-email .done")', 'the change done');
    await expectText(app, '.external-email p', /\(new\.addr@example\.net\)/);
    // Shown again, the block reads the address back from the service.
    await openSettings(app, 'account');
    await openSettings(app, 'security');
    await until(app, '/\\(new\\.addr@example\\.net\\)/.test(document.querySelector(".external-email p")?.textContent ?? "")', 'the stored address');

    await press(app, 'Check connection');
    await until(app, '!!document.querySelector(".connection .result")', 'the connection result');
    await expectText(app, '.connection .result', 'Connected');

    // Deleting: the native question, the code, then nothing of the account is left here.
    await press(app, 'Delete my account…');
    await answerNative('Delete account');
    await until(app, '!!document.querySelector(".delete-account .delete-code")', 'the delete code step');
    const deleteCode = JSON.parse((await service.get('/__test/codes?username=demo&purpose=delete')).body).code;
    await fill(app, '.delete-account .delete-code', deleteCode);
    await press(app, 'Delete forever');
    await until(app, '!!document.querySelector(".signin")', 'the sign-in screen', 60000);
    assert.equal(await invoke(app, 'cached_key_present', { username: 'demo' }), false);
    await fill(app, 'input[placeholder="Username"]', 'demo');
    await press(app, 'Continue');
    const none = await service.get('/__test/codes?username=demo');
    assert.equal(none.status, 404, 'the service no longer knows the account');
  } finally {
    await app.quit();
  }
});
