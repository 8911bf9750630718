// End to end: the message reader in the real application under Xvfb, against the fake service as
// its own process. Real mail made with gpg: signed by the sender's key (good), by a key that is
// not the sender's (failed) and unsigned (none); an HTML mail with a remote image, a link and a
// style that tries to restyle the application; a hostile mail that tries to reach the bridge;
// attachments that open in the file preview or are saved; and a message whose body cannot be
// downloaded while the service is away; and a body that is a decompression bomb. Needs
// QM_APP_BINARY and QM_FAKE_SERVICE; clicks inside the mail frame and the native save dialog use
// xdotool when it is installed.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile, mkdir, chmod } from 'node:fs/promises';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { createServer } from 'node:http';
import { waitFor, decodePng } from './webdriver.mjs';
import { SHOTS, fill, press, openApp as open, run, signIn as signInWith, hasXdotool, typeInNative, startHome, endHome, SERVICE } from './harness.mjs';

let home, env, service, gnupg, opened;

// ---- the fake service ----

const testCall = (method, path, body) => service.call(method, path, body);

async function must(promise, what) {
  const r = await promise;
  assert.ok(r.status >= 200 && r.status < 300, `${what}: ${r.status} ${r.body}`);
  return r.body ? JSON.parse(r.body) : null;
}

// ---- gpg: the senders' keys and the mail they send ----

async function gpg(args, input) {
  const child = run('gpg', ['--homedir', gnupg, '--batch', '--yes', '--pinentry-mode', 'loopback', '--passphrase', '', '--trust-model', 'always', ...args], {
    timeout: 60000,
    maxBuffer: 16 << 20,
  });
  if (input !== undefined) child.child.stdin.end(input);
  return (await child).stdout;
}

const DEMO = 'demo@quillmere.com';
const SAM = 'sam@quillmere.com';
const MALLORY = 'mallory@elsewhere.test';

/** Armored text encrypted to demo, signed by `signer` when one is given. */
const seal = (text, signer) => gpg(['--armor', '--encrypt', '-r', DEMO, ...(signer ? ['--sign', '-u', signer] : [])], text);

function headersJson(subject, attachments = []) {
  return JSON.stringify({
    from: [{ name: 'Sam Vale', email: SAM }],
    to: [{ name: 'Demo User', email: DEMO }],
    cc: [],
    bcc: [],
    subject,
    date: new Date().toISOString(),
    messageId: `<${subject.replace(/\W/g, '')}@quillmere.com>`,
    inReplyTo: null,
    references: [],
    attachments,
    source: 'quillmere',
  });
}

function rfc822(subject, text, html) {
  return [
    `From: Sam Vale <${SAM}>`,
    `To: Demo User <${DEMO}>`,
    `Subject: ${subject}`,
    'MIME-Version: 1.0',
    'Content-Type: multipart/alternative; boundary="alt"',
    '',
    '--alt',
    'Content-Type: text/plain; charset=utf-8',
    '',
    text,
    '--alt',
    'Content-Type: text/html; charset=utf-8',
    '',
    html,
    '--alt--',
    '',
  ].join('\r\n');
}

/** Binary OpenPGP of `bytes` encrypted to demo, as Base64. */
async function sealBinary(bytes) {
  const child = run('gpg', ['--homedir', gnupg, '--batch', '--yes', '--trust-model', 'always', '--encrypt', '-r', DEMO], { encoding: 'buffer', timeout: 60000 });
  child.child.stdin.end(bytes);
  return (await child).stdout.toString('base64');
}

/**
 * The service's copy of an attachment: binary OpenPGP of the bytes, or (`inline`) an armored
 * record of name, type and content, the two answers the service gives.
 */
async function sealAttachment({ id, filename, contentType, bytes, inline = false }) {
  const at = { id, sizeBytes: bytes.length };
  if (inline) at.blob = await seal(JSON.stringify({ filename, contentType, contentBase64: bytes.toString('base64') }));
  else at.blobBase64 = await sealBinary(bytes);
  return at;
}

/**
 * Puts one message into demo's Inbox; the signers of headers, body and source are given, and
 * attachments as {id, filename, contentType, bytes, inline?}.
 */
async function deliver(subject, text, { headers = null, body = null, html = null, raw = null, attachments = [] } = {}) {
  const listed = attachments.map(({ id, filename, contentType, bytes }) => ({ id, filename, contentType, sizeBytes: bytes.length }));
  const message = {
    username: 'demo',
    headersBlob: await seal(headersJson(subject, listed), headers),
    bodyBlob: await seal(text, body),
    attachments: await Promise.all(attachments.map(sealAttachment)),
  };
  if (html) message.rawBlob = await seal(rfc822(subject, text, html), raw);
  return (await must(testCall('POST', '/__test/mail', message), `deliver ${subject}`)).id;
}

// ---- the application ----

const openApp = () => open(env);
const signIn = (app) => signInWith(app, service);

const invoke = (app, command, args = {}) =>
  app.run(`return window.__QM_HOST__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}).then((v) => ({ v }), (e) => ({ e }))`);

/** Opens the row with this subject and waits for the reader to show it. */
async function openMessage(app, subject) {
  await waitFor(
    () =>
      app.run(`
        const row = [...document.querySelectorAll('.row')].find((r) => r.querySelector('.subject')?.textContent.trim() === ${JSON.stringify(subject)});
        if (!row) return false;
        row.click();
        return true;
      `),
    { what: `the row "${subject}"`, timeoutMs: 60000 },
  );
  await waitFor(() => app.run(`return document.querySelector('.reader-subject')?.textContent.trim() === ${JSON.stringify(subject)}`), {
    what: `the reader on "${subject}"`,
  }).catch(async (e) => {
    const html = await app.run("return (document.querySelector('.reader')?.parentElement ?? document.querySelector('.panes') ?? document.body).outerHTML.slice(0, 4000)");
    throw new Error(`${e.message}\n${html}\n${app.output().slice(-3000)}`);
  });
}

const readerState = (app) =>
  app.run(`
    const r = document.querySelector('.reader');
    return {
      badges: [...r.querySelectorAll('.badge')].map((b) => ({ text: b.textContent.trim(), title: b.getAttribute('title') })),
      note: r.querySelector('.badge-note')?.textContent.trim() ?? null,
      plain: r.querySelector('.plain')?.textContent ?? null,
      banner: r.parentElement.querySelector('.remote-banner')?.textContent.trim() ?? null,
      frame: !!r.querySelector('iframe.mail-frame'),
    };
  `);

async function pickView(app, label) {
  await app.run('document.querySelector(\'.reader button[aria-label="More options"]\').click(); return true;');
  await waitFor(() => app.run(`return [...document.querySelectorAll('.reader .menu button')].some((b) => b.textContent.trim() === ${JSON.stringify(label)})`), {
    what: `the menu item ${label}`,
  });
  await press(app, label, "document.querySelector('.reader .menu')");
}

const frameRect = (app) =>
  app.run(`
    const f = document.querySelector('.reader iframe.mail-frame');
    const r = f.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
  `);

/** A screenshot, kept, with the share of sampled pixels near `colour` inside and outside `rect`. */
async function shot(app, name, colour, rect = null, tol = 12) {
  const png = await app.screenshot();
  if (SHOTS) await writeFile(join(SHOTS, `reader-${name}.png`), png);
  const img = decodePng(png);
  const count = { in: 0, inAll: 0, out: 0, outAll: 0 };
  for (let y = 0; y < img.height; y += 3) {
    for (let x = 0; x < img.width; x += 3) {
      const inside = rect && x >= rect.x && x < rect.x + rect.w && y >= rect.y && y < rect.y + rect.h;
      const hit = img.pixel(x, y).every((v, i) => Math.abs(v - colour[i]) <= tol);
      if (inside) {
        count.inAll++;
        if (hit) count.in++;
      } else {
        count.outAll++;
        if (hit) count.out++;
      }
    }
  }
  return { inside: count.inAll ? count.in / count.inAll : 0, outside: count.out / count.outAll };
}

const xdotool = await hasXdotool();

/** A PNG of one colour, `w` x `h`. */
function solidPng(w, h, rgb) {
  const row = Buffer.alloc(1 + w * 3);
  for (let x = 0; x < w; x++) row.set(rgb, 1 + x * 3);
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    data.copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0);
  head.writeUInt32BE(h, 4);
  head[8] = 8; // bit depth
  head[9] = 2; // truecolour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', head),
    chunk('IDAT', deflateSync(Buffer.concat(Array.from({ length: h }, () => row)))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** The box of an element of the page, or null. */
const rectOf = (app, selector) =>
  app.run(`
    const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
  `);

/** Clicks the attachment button whose name is `filename`. */
const clickAttachment = (app, filename) =>
  app.run(`
    const b = [...document.querySelectorAll('.reader .attachment')].find((x) => x.querySelector('.name')?.textContent === ${JSON.stringify(filename)});
    if (!b || b.disabled) return false;
    b.click();
    return true;
  `);

/** A real click of the pointer at a point of the window's page (the frame's user activation). */
async function clickAt(app, x, y) {
  const ids = (await run('xdotool', ['search', '--onlyvisible', '--pid', String(app.child.pid)])).stdout.trim().split('\n');
  const geometry = (await run('xdotool', ['getwindowgeometry', '--shell', ids[0]])).stdout;
  const at = Object.fromEntries(geometry.trim().split('\n').map((l) => l.split('=')));
  const size = await app.run('return [innerWidth, innerHeight]');
  // The page fills the window below any title bar of its own.
  const top = Number(at.HEIGHT) - size[1];
  await run('xdotool', ['mousemove', '--sync', String(Number(at.X) + x), String(Number(at.Y) + top + y)]);
  await run('xdotool', ['click', '1']);
}

const GREEN = [0x1d, 0x9a, 0x6c];
const MAGENTA = [0xff, 0x00, 0xff];
const SIGNED_BG = [0xee, 0xf8, 0xf1];
const INVALID_BG = [0xfe, 0xf2, 0xf2];
const AMBER = [0xf2, 0x8c, 0x28];

before(async () => {
  let base;
  ({ home, service, env: base } = await startHome('reader'));
  // Links the application hands to the system's opener land in a file, not in a browser.
  opened = join(home, 'opened.txt');
  const apps = join(home, 'data', 'applications');
  await mkdir(apps, { recursive: true });
  await mkdir(join(home, 'config'), { recursive: true });
  const opener = join(home, 'opener.sh');
  await writeFile(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(opener, 0o755);
  await writeFile(
    join(apps, 'qm-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${opener} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n`,
  );
  await writeFile(
    join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=qm-test-opener.desktop\nx-scheme-handler/https=qm-test-opener.desktop\nx-scheme-handler/mailto=qm-test-opener.desktop\n',
  );
  env = { ...base, XDG_DATA_DIRS: '/usr/share', QM_WEBVIEW_CONSOLE: '1' };
  gnupg = join(home, 'gnupg');
  await mkdir(gnupg, { mode: 0o700 });
  await writeFile(join(gnupg, 'gpg-agent.conf'), 'allow-loopback-pinentry\n');
  await gpg(['--quick-gen-key', `Sam Vale <${SAM}>`, 'future-default', 'default', 'never']);
  await gpg(['--quick-gen-key', `Sam Vale <${MALLORY}>`, 'future-default', 'default', 'never']);
  const samKey = await gpg(['--armor', '--export', SAM]);
  await must(testCall('POST', '/__test/users', { username: 'sam', publicKeyArmored: samKey }), 'add sam');
});

after(async () => {
  await run('gpgconf', ['--homedir', gnupg, '--kill', 'gpg-agent']).catch(() => {});
  await endHome({ service, home });
});

/** Demo's public key, as the service serves it, for gpg to encrypt to. */
async function importDemoKey(app) {
  const key = await invoke(app, 'http_request', { req: { method: 'GET', url: `${SERVICE}/api/keys/demo/public`, headers: [] } });
  assert.equal(key.v?.status, 200, JSON.stringify(key));
  await gpg(['--import'], JSON.parse(key.v.body).publicKeyArmored);
}

/** Syncs and shows the Inbox. */
async function showInbox(app) {
  await app.run('await window.__QM_HOST__.invoke("plugin:event|emit", { event: "quillmere://sync-request" }); return true;');
  await waitFor(() => app.run('const b = document.querySelector(\'button[data-folder="mb-demo:inbox"]\'); b?.click(); return !!b;'), {
    what: 'the Inbox',
  });
}

/** Sets "Image privacy" in the settings' mail section ("on" or "off"), saved, and closes them. */
async function setImagePrivacy(app, value) {
  await app.run('document.querySelector(".toolbar .avatar").click(); return true');
  await waitFor(() => app.run('const b = document.querySelector(\'.settings [data-section="mail-behavior"]\'); b?.click(); return !!b;'), { what: 'the settings' });
  await waitFor(() => app.run(`const r = document.querySelector('input[name="proxyRemoteImages"][value="${value}"]'); if (!r || r.disabled) return false; r.click(); return r.checked;`), {
    what: 'the Image privacy choice',
    timeoutMs: 60000,
  });
  await press(app, 'Save', "document.querySelector('.modal-card .panel')");
  await waitFor(() => app.run('return /^Saved\\./.test(document.querySelector(".modal-card .panel .status")?.textContent ?? "")'), { what: 'the settings saved', timeoutMs: 60000 });
  await app.run('window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return true;');
  await waitFor(() => app.run('return !document.querySelector(".settings .rail")'), { what: 'the settings to close' });
}

test('without the image proxy, Show images loads each image from its own address, admitted by the frame alone', async (t) => {
  // The sender's image server on loopback: what reaches it is what the application asked for.
  const hits = [];
  const images = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(solidPng(160, 90, GREEN));
  });
  await new Promise((r) => images.listen(0, '127.0.0.1', r));
  t.after(() => images.close());
  // A home of its own: the next test signs in as on a new computer.
  const own = join(home, 'direct');
  const app = await open({
    ...env,
    HOME: own,
    XDG_DATA_HOME: join(own, 'data'),
    XDG_STATE_HOME: join(own, 'state'),
    XDG_CONFIG_HOME: join(own, 'config'),
    XDG_CACHE_HOME: join(own, 'cache'),
  });
  try {
    await signIn(app);
    await importDemoKey(app);
    const html = `<p>The chart:</p><img src="http://127.0.0.1:${images.address().port}/chart.png" width="160" height="90">`;
    await deliver('Direct pictures', 'See the chart.', { html });
    await setImagePrivacy(app, 'off');
    await showInbox(app);
    await openMessage(app, 'Direct pictures');
    await waitFor(async () => (await readerState(app)).plain === 'See the chart.', { what: 'the body' });
    await pickView(app, 'Formatted');
    await waitFor(async () => {
      const r = await readerState(app);
      return r.frame && r.banner ? r : null;
    }, { what: 'the remote-image banner' });
    // The frame's page is the back end's, with the frame's own policy, not written into the frame.
    assert.match(await app.run('return document.querySelector(".reader iframe.mail-frame").getAttribute("src")'), /^quillmere-app:\/\/localhost\/__page\/[0-9a-f]{32}$/);
    assert.equal(await app.run('return document.querySelector(".reader iframe.mail-frame").hasAttribute("srcdoc")'), false);
    await waitFor(async () => (await shot(app, 'direct-1-blocked', [0xff, 0xff, 0xff], await frameRect(app))).inside > 0.3, { what: 'the mail painted' });
    assert.equal((await shot(app, 'direct-1-blocked', GREEN, await frameRect(app))).inside, 0, 'no image before the click');
    assert.deepEqual(hits, [], 'nothing reached the image server before the click');

    await app.run('document.querySelector(".remote-banner a").click(); return true;');
    await waitFor(async () => !(await readerState(app)).banner, { what: 'the banner to go' });
    await waitFor(() => hits.includes('/chart.png'), { what: 'the request for the image', timeoutMs: 60000 });
    assert.deepEqual([...new Set(hits)], ['/chart.png']);
    const look = await waitFor(async () => {
      const r = await shot(app, 'direct-2-shown', GREEN, await frameRect(app));
      return r.inside > 0.005 ? r : null;
    }, { what: 'the image painted', timeoutMs: 60000 });
    assert.equal(look.outside, 0, 'the image shows in the frame only');

    // The print view shows the images the reader shows, admitted by its own page's policy too.
    await app.run('document.querySelector(\'.reader button[aria-label="More options"]\').click(); return true;');
    await waitFor(() => app.run('return [...document.querySelectorAll(".reader .menu button")].some((b) => b.textContent.trim() === "Print…")'), { what: 'the menu item Print…' });
    await press(app, 'Print…', "document.querySelector('.reader .menu')");
    const printRect = await waitFor(() =>
      app.run(`
        const f = document.querySelector('iframe.print-frame');
        if (!f || !/^quillmere-app:\\/\\/localhost\\/__page\\//.test(f.getAttribute('src') ?? '')) return null;
        const r = f.getBoundingClientRect();
        return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
      `), { what: 'the print view served with its own policy' });
    await waitFor(async () => (await shot(app, 'direct-3-print', GREEN, printRect)).inside > 0.002, { what: 'the image in the print view', timeoutMs: 60000 });
    await press(app, 'Close', "document.querySelector('.modal-card')");
    await waitFor(() => app.run('return !document.querySelector("iframe.print-frame")'), { what: 'the print view to close' });

    // The proxy is on again for what follows.
    await setImagePrivacy(app, 'on');
  } finally {
    await app.quit();
  }
});

test('a decompression bomb in a body: the window answers meanwhile, the refusal shows, a second open decrypts nothing', async () => {
  const app = await openApp();
  try {
    await signIn(app);
    await importDemoKey(app);
    // 200 MiB of zeros, compressed by gpg to a few hundred KiB.
    const bomb = await gpg(['--armor', '--encrypt', '-r', DEMO, '--compress-algo', 'zlib', '-z', '9'], Buffer.alloc(200 << 20));
    assert.ok(bomb.length < 1 << 20, `the bomb is small: ${bomb.length}`);

    // A body decrypt runs off the window's thread: a command sent after it is answered first.
    // Handed to the page in pieces: one large inspector message is not what the test is about.
    await app.run('window.__bomb = []; return true;');
    for (let at = 0; at < bomb.length; at += 32768) await app.run(`window.__bomb.push(${JSON.stringify(bomb.slice(at, at + 32768))}); return true;`);
    const order = await app.run(`
      const armored = window.__bomb.join('');
      const order = [];
      await Promise.all([
        window.__QM_HOST__.invoke('crypto_decrypt_text', { armored, limitMib: 100 }).then(() => order.push('decrypted'), (e) => order.push(e)),
        window.__QM_HOST__.invoke('app_log_path', {}).then(() => order.push('other')),
      ]);
      return order;
    `);
    assert.deepEqual(order, ['other', 'decrypted output exceeds 100 MiB and was refused (possible decompression bomb)']);

    const id = (
      await must(
        testCall('POST', '/__test/mail', { username: 'demo', headersBlob: await seal(headersJson('Bomb')), bodyBlob: bomb, attachments: [] }),
        'deliver the bomb',
      )
    ).id;
    await deliver('After the bomb', 'An ordinary letter.');
    await showInbox(app);
    const refusal = 'decrypted output exceeds 16 MiB and was refused (possible decompression bomb)';
    await openMessage(app, 'Bomb');
    await waitFor(async () => (await readerState(app)).plain === refusal, { what: 'the refusal in the reader', timeoutMs: 60000 });
    await shot(app, '9-bomb', [0, 0, 0]);
    assert.deepEqual(await invoke(app, 'store_get_body', { id }), { v: null }, 'a refused body is not stored');

    // Away and back: the refusal is remembered, nothing is downloaded or decrypted again.
    const downloads = async () =>
      JSON.parse((await service.get('/__test/requests')).body).filter((r) => r.method === 'GET' && r.target.startsWith(`/api/mailbox/messages/${id}`)).map((r) => r.target);
    const before = await downloads();
    assert.equal(before.filter((t) => t === `/api/mailbox/messages/${id}`).length, 1, JSON.stringify(before));
    await openMessage(app, 'After the bomb');
    await waitFor(async () => (await readerState(app)).plain === 'An ordinary letter.', { what: 'the next letter' });
    await openMessage(app, 'Bomb');
    await waitFor(async () => (await readerState(app)).plain === refusal, { what: 'the refusal again' });
    assert.deepEqual(await downloads(), before);
  } finally {
    // The next test signs in afresh, with a code: this device is not left trusted.
    await invoke(app, 'set_trusted', { username: 'demo', trusted: false }).catch(() => {});
    await app.quit();
  }
});

test('verdicts, formatted mail in its frame, remote images through the proxy, hostile mail, attachments in the preview, offline', async (t) => {
  // A page of the sender's on loopback: nothing may ever load it in the application.
  const senderHits = [];
  const sender = createServer((req, res) => {
    senderHits.push(req.url);
    res.end('<input type="password">');
  });
  await new Promise((r) => sender.listen(0, '127.0.0.1', r));
  t.after(() => sender.close());
  const senderPage = `http://127.0.0.1:${sender.address().port}`;
  const app = await openApp();
  try {
    await signIn(app);
    await importDemoKey(app);

    const pictures =
      '<style>*{background:#ff00ff !important}</style>' +
      '<div style="position:fixed;top:-400px;left:-400px;width:4000px;height:4000px;background:#ff00ff;z-index:2147483647"></div>' +
      '<a href="https://example.org/from-mail" style="position:relative;z-index:2147483647;display:block;width:320px;height:60px">Open the site</a>' +
      '<p>Our new logo:</p><img src="https://images.example.test/logo.png" width="160" height="90" style="position:relative;z-index:2147483647">';
    const hostile =
      '<img src="x" onerror="top.__QM_HOST__.invoke(\'store_kv_set\', {key: \'pwned\', value: \'onerror\'})">' +
      '<script>parent.__QM_HOST__.invoke("store_kv_set", {key: "pwned", value: "script"})</script>' +
      '<svg><script>top.__QM_HOST__.invoke("store_kv_set", {key: "pwned", value: "svg"})</script></svg>' +
      '<meta http-equiv="refresh" content="0;url=https://evil.example.test/refresh">' +
      '<base href="https://evil.example.test/"><form action="https://evil.example.test/form"><input name="p"></form>' +
      '<iframe srcdoc="<script>top.__QM_HOST__.invoke(\'crypto_lock\')</script>"></iframe>' +
      '<a href="javascript:top.__QM_HOST__.invoke(\'crypto_lock\')">click</a><p>Nothing to see.</p>';
    await deliver('Signed letter', 'Signed by Sam.', { headers: SAM, body: SAM, html: '<p>Formatted, not signed.</p>' });
    await deliver('Forged letter', 'Claims to be Sam.', { headers: MALLORY, body: MALLORY });
    await deliver('Plain letter', 'Not signed at all.');
    await deliver('Pictures', 'See the logo.', { headers: SAM, body: SAM, html: pictures, raw: SAM });
    await deliver('Hostile', 'Nothing to see.', { html: hostile });
    await deliver('Links', 'Two links.', {
      html:
        `<a href="${senderPage}/mail" style="display:block;width:320px;height:60px">Loopback</a>` +
        '<a href="/index.html?x=1#fileswindow" style="display:block;width:320px;height:60px">Relative</a>',
    });
    const toolBytes = Buffer.from([0x4d, 0x5a, 0x90, 0x00, 0xff, 0xfe, 0x00, 0x01, 0x7f]);
    await deliver('With attachments', 'Three files attached.', {
      attachments: [
        { id: 'att-notes', filename: 'notes.txt', contentType: 'text/plain', bytes: Buffer.from('Shopping list\n- apples\n- pears\n'), inline: true },
        { id: 'att-photo', filename: 'sunset.png', contentType: 'image/png', bytes: solidPng(360, 240, AMBER) },
        { id: 'att-tool', filename: 'tool.bin', contentType: 'application/octet-stream', bytes: toolBytes },
      ],
    });
    const away = await deliver('Never downloaded', 'You will not read this offline.');
    // This body never arrives: the background download fails as well as the reader's.
    await must(testCall('POST', '/__test/faults', { path: `/api/mailbox/messages/${away}*`, drop: 'before-head' }), 'fault');

    await showInbox(app);

    // Verdicts: good, failed, none; the verdict of the signed text does not cover its formatted
    // source, which was not signed.
    await openMessage(app, 'Signed letter');
    let s = await waitFor(async () => {
      const r = await readerState(app);
      return r.plain === 'Signed by Sam.' && r.badges.length ? r : null;
    }, { what: 'the signed letter' });
    assert.deepEqual(s.badges, [{ text: 'Signed', title: null }]);
    assert.ok((await shot(app, '1-signed', SIGNED_BG, null, 2)).outside > 0, 'the Signed badge shows');
    await pickView(app, 'Formatted');
    s = await waitFor(async () => ((await readerState(app)).frame ? readerState(app) : null), { what: 'the formatted view' });
    assert.deepEqual(s.badges, []);
    assert.equal(s.note, 'The signature covers the plain text only.');
    // The print view: the page in its own frame, the header block escaped, sized to its content.
    await pickView(app, 'Print…');
    const printed = await waitFor(
      () =>
        app.run(`
          const f = document.querySelector('iframe[title="Printable message"]');
          const doc = f?.contentDocument;
          if (!doc || doc.readyState !== 'complete' || !doc.querySelector('h1')) return null;
          return { title: doc.title, heading: doc.querySelector('h1').textContent, sandbox: f.getAttribute('sandbox'), tall: f.offsetHeight > 100 };
        `),
      { what: 'the print view' },
    );
    assert.deepEqual(printed, { title: 'Signed letter', heading: 'Signed letter', sandbox: 'allow-same-origin allow-modals', tall: true });
    await shot(app, '1-print', [0xff, 0xff, 0xff]);
    await press(app, 'Close', "document.querySelector('.modal-card')");
    await waitFor(() => app.run('return !document.querySelector(\'iframe[title="Printable message"]\')'), { what: 'the print view to close' });

    await openMessage(app, 'Forged letter');
    s = await waitFor(async () => {
      const r = await readerState(app);
      return r.plain === 'Claims to be Sam.' && r.badges.length ? r : null;
    }, { what: 'the forged letter' });
    assert.deepEqual(s.badges, [{ text: 'Signature invalid', title: "A signature was present but did not verify against this sender's key" }]);
    assert.ok((await shot(app, '2-invalid', INVALID_BG, null, 2)).outside > 0, 'the warning badge shows');

    await openMessage(app, 'Plain letter');
    s = await waitFor(async () => {
      const r = await readerState(app);
      return r.plain === 'Not signed at all.' ? r : null;
    }, { what: 'the unsigned letter' });
    assert.deepEqual(s.badges, []);

    // Formatted mail: remote images blocked with the banner; the mail's style stays in its frame.
    await openMessage(app, 'Pictures');
    await waitFor(async () => (await readerState(app)).plain === 'See the logo.', { what: 'the pictures body' });
    await pickView(app, 'Formatted');
    s = await waitFor(async () => {
      const r = await readerState(app);
      return r.frame && r.banner ? r : null;
    }, { what: 'the remote-image banner' });
    assert.equal(s.banner, 'Remote images are blocked. Show images');
    assert.deepEqual(s.badges, [{ text: 'Signed', title: null }], 'a signed source keeps its verdict');
    const frame = await frameRect(app);
    let look = await waitFor(async () => {
      const r = await shot(app, '3-blocked', MAGENTA, frame, 2);
      return r.inside > 0.3 ? r : null;
    }, { what: 'the mail painted in its frame' });
    assert.equal(look.outside, 0, "the mail's style does not reach the application");
    assert.equal((await shot(app, '3-blocked', GREEN, frame)).inside, 0, 'no remote image without a choice');

    await app.run('document.querySelector(".remote-banner a").click(); return true;');
    await waitFor(async () => !(await readerState(app)).banner, { what: 'the banner to go' });
    look = await waitFor(async () => {
      const r = await shot(app, '4-images', GREEN, await frameRect(app));
      return r.inside > 0.005 ? r : null;
    }, { what: 'the proxied image', timeoutMs: 180000 });
    assert.equal(look.outside, 0);

    // A link in the mail opens with the system on a click, and the window stays where it was.
    const before = await app.run('return location.href');
    if (xdotool) {
      const f = await frameRect(app);
      await clickAt(app, f.x + 40, f.y + 30);
      const list = await waitFor(async () => (await readFile(opened, 'utf8').catch(() => '')).trim(), { what: 'the opener', timeoutMs: 60000 });
      assert.deepEqual(list.split('\n'), ['https://example.org/from-mail']);
      assert.equal(await app.run('return location.href'), before);
      assert.ok(await app.run('return !!document.querySelector(".reader iframe.mail-frame")'));
    } else {
      t.diagnostic('xdotool is not installed: the click on a link inside the frame is not tried');
    }

    // Hostile mail: nothing of it runs, nothing reaches the bridge, the window stays.
    await openMessage(app, 'Hostile');
    await waitFor(async () => (await readerState(app)).plain === 'Nothing to see.', { what: 'the hostile body' });
    await pickView(app, 'Formatted');
    await waitFor(async () => (await readerState(app)).frame, { what: 'the hostile frame' });
    // Even a page the sanitiser never saw gets no script in the reader's frame.
    await app.run(`
      const f = document.querySelector('.reader iframe.mail-frame');
      f.srcdoc = '<script>top.__QM_HOST__.invoke("store_kv_set", {key: "pwned", value: "raw"}); parent.document.body.innerHTML = "gone";<\\/script>' +
        '<img src="x" onerror="parent.__QM_HOST__.invoke(\\'crypto_lock\\')">' +
        '<meta http-equiv="refresh" content="0;url=https://evil.example.test/meta">';
      return true;
    `);
    await new Promise((r) => setTimeout(r, 2000));
    await shot(app, '5-hostile', MAGENTA);
    assert.deepEqual(await invoke(app, 'store_kv_get', { key: 'pwned' }), { v: null });
    assert.deepEqual(await invoke(app, 'crypto_is_unlocked'), { v: true });
    assert.equal(await app.run('return location.href'), before);
    assert.ok(await app.run('return !!document.querySelector(".toolbar")'), 'the application is still there');
    const openedNow = (await readFile(opened, 'utf8').catch(() => '')).trim();
    assert.ok(!openedNow.includes('evil'), `nothing of the hostile mail was opened: ${openedNow}`);

    // Links to a loopback page and to another view of the application: neither moves the window.
    // The loopback one opens with the system; the relative one is dropped. The clicks go in order,
    // so the loopback link's arrival at the opener shows the relative one sent nothing.
    if (xdotool) {
      const lines = async () => (await readFile(opened, 'utf8').catch(() => '')).trim().split('\n').filter(Boolean);
      const clickLinks = async (what) => {
        const seen = (await lines()).length;
        const f = await frameRect(app);
        await clickAt(app, f.x + 40, f.y + 98);
        await clickAt(app, f.x + 40, f.y + 38);
        const got = await waitFor(async () => {
          const l = await lines();
          return l.length > seen ? l.slice(seen) : null;
        }, { what: `the opener (${what})`, timeoutMs: 60000 });
        assert.deepEqual(got, [`${senderPage}/${what}`], what);
        assert.equal(await app.run('return location.href'), before, what);
        assert.ok(await app.run('return !!document.querySelector(".toolbar") && !!document.querySelector(".reader iframe.mail-frame")'), what);
      };
      await openMessage(app, 'Links');
      await waitFor(async () => (await readerState(app)).plain === 'Two links.', { what: 'the links body' });
      await pickView(app, 'Formatted');
      await waitFor(async () => (await readerState(app)).frame, { what: 'the links frame' });
      await clickLinks('mail');
      assert.equal(senderHits.length, 0, `the sender's page was never loaded: ${senderHits}`);
    }

    // The application's own page has no network either: a remote image or request is refused by
    // its policy, not merely failed.
    const refused = await app.run(`
      const seen = [];
      const watch = (e) => seen.push(e.violatedDirective.split(' ')[0]);
      document.addEventListener('securitypolicyviolation', watch);
      await new Promise((r) => { const i = new Image(); i.onload = i.onerror = r; i.src = 'https://127.0.0.1:${service.port}/pixel.png'; });
      const fetched = await fetch('https://127.0.0.1:${service.port}/api/auth/csrf-token').then(() => 'reached', () => 'refused');
      await new Promise((r) => setTimeout(r, 200));
      document.removeEventListener('securitypolicyviolation', watch);
      return { fetched, seen: [...new Set(seen)].sort() };
    `);
    assert.deepEqual(refused, { fetched: 'refused', seen: ['connect-src', 'img-src'] });

    // Attachments: a picture and a text open in the preview layer over the window, closed by
    // Escape and by its button; a kind the preview cannot show is saved through the dialog.
    await openMessage(app, 'With attachments');
    await waitFor(async () => (await app.run('return document.querySelectorAll(".reader .attachment").length')) === 3, { what: 'the attachments' });
    assert.deepEqual(
      await app.run('return [...document.querySelectorAll(".reader .attachment")].map((b) => [b.querySelector(".name").textContent, b.title])'),
      [
        ['notes.txt', 'Open “notes.txt”'],
        ['sunset.png', 'Open “sunset.png”'],
        ['tool.bin', 'Open “tool.bin”'],
      ],
    );
    await waitFor(() => clickAttachment(app, 'sunset.png'), { what: 'the picture to open' });
    await waitFor(() => app.run('const i = document.querySelector(".preview-layer .image-viewer img"); return !!i && i.complete && i.naturalWidth === 360'), {
      what: 'the picture in the preview',
      timeoutMs: 60000,
    });
    assert.equal(await app.run('return document.querySelector(".preview-layer .preview-title").textContent'), 'sunset.png');
    assert.deepEqual(
      await app.run('return [...document.querySelectorAll(".preview-layer .preview-head button")].map((b) => b.textContent.trim() || b.getAttribute("aria-label"))'),
      ['Save a copy…', 'Close preview'],
    );
    const body = await rectOf(app, '.preview-layer .preview-body');
    look = await waitFor(async () => {
      const r = await shot(app, '7-picture', AMBER, body, 3);
      return r.inside > 0.05 ? r : null;
    }, { what: 'the picture painted' });
    assert.equal(look.outside, 0, 'the picture shows in the preview only');
    await app.run('window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return true;');
    await waitFor(() => app.run('return !document.querySelector(".preview-layer")'), { what: 'Escape to close the preview' });
    assert.equal((await shot(app, '7-closed', AMBER, null, 3)).outside, 0, 'nothing of the picture stays');

    await waitFor(() => clickAttachment(app, 'notes.txt'), { what: 'the text to open' });
    const shown = await waitFor(() => app.run('return document.querySelector(".preview-layer pre.text-viewer")?.textContent ?? null'), {
      what: 'the text in the preview',
      timeoutMs: 60000,
    });
    assert.equal(shown, 'Shopping list\n- apples\n- pears\n');
    await shot(app, '8-text', [0, 0, 0]);
    await app.run('document.querySelector(".preview-layer button[aria-label=\'Close preview\']").click(); return true;');
    await waitFor(() => app.run('return !document.querySelector(".preview-layer")'), { what: 'the preview to close' });

    if (xdotool) {
      const where = join(home, 'tool-saved.bin');
      await waitFor(() => clickAttachment(app, 'tool.bin'), { what: 'the tool to be saved' });
      await typeInNative('Save', where, { field: 'name' });
      const written = await waitFor(() => readFile(where).catch(() => null), { what: 'the saved attachment' });
      assert.deepEqual([...written], [...toolBytes]);
      assert.equal(await app.run('return !!document.querySelector(".preview-layer")'), false, 'nothing opens for a kind without a viewer');
      assert.equal(await app.run('return document.querySelector(".reader .attachments .reader-error")?.textContent ?? null'), null);
    } else {
      t.diagnostic('xdotool is not installed: saving an attachment through the native dialog is not tried');
    }

    // Offline: the body was never downloaded, so the reader says so and stores nothing.
    await service.stop();
    await openMessage(app, 'Never downloaded');
    s = await waitFor(async () => {
      const r = await readerState(app);
      return r.plain ? r : null;
    }, { what: 'the offline placeholder', timeoutMs: 60000 });
    assert.equal(s.plain, "(You're offline and this message hasn't been downloaded yet. Reconnect to read it.)");
    await shot(app, '6-offline', [0, 0, 0]);
    assert.deepEqual(await invoke(app, 'store_get_body', { id: away }), { v: null });
  } finally {
    await app.quit();
  }
});
