// End to end: a message written in the real application from an outside account, encrypted to
// the recipient's contact key, through a real Postfix into Dovecot on loopback, read back from
// the IMAP server and opened with gpg; the composer's outside-account rules on the way (no
// draft, no signing toggle, the standard-email note until the key is there). Needs
// QM_APP_BINARY, QM_FAKE_SERVICE and QM_MAIL_SERVER.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor } from './webdriver.mjs';
import { run, gpg, appEnv, openApp, fill, press, signIn, invoke, startMailServer, startHome, endHome, SERVICE } from './harness.mjs';

const MAIL_SERVER = process.env.QM_MAIL_SERVER;
const REPORT = 'Quarter figures, all of them.\n';
const js = JSON.stringify;

let home, service, app, mail, gnupg, address;

const until = (condition, what, timeoutMs = 30000) => waitFor(() => app.run(`return (${condition}) || null`), { what, timeoutMs });
const gpgA = (args, input) => gpg(gnupg, ['--passphrase', '', '--trust-model', 'always', ...args], input);

/** An IMAP request with curl against the test server's own certificate. */
const imap = (path, extra = []) =>
  promisify(execFile)(
    'curl',
    ['--silent', '--show-error', '--max-time', '20', '--cacert', mail.info.cert, '--user', `${mail.info.user}:${mail.info.password}`, ...extra,
      `imaps://${mail.info.host}:${mail.info.imaps}/${path}`],
    { maxBuffer: 16 << 20 },
  ).then((r) => r.stdout);

/** A request through the application's own client (its session, its tokens). */
const serviceCall = (method, path, body, scope) =>
  app.run(`
    const host = window.__QM_HOST__;
    const tokens = JSON.parse((await host.invoke('http_request', { req: { method: 'GET', url: ${js(SERVICE)} + '/api/auth/csrf-token', headers: [] } })).body);
    const headers = [['Content-Type', 'application/json'], ['X-CSRF-Token', tokens[${js(scope)}]]];
    const r = await host.invoke('http_request', { req: { method: ${js(method)}, url: ${js(SERVICE)} + ${js(path)}, headers, body: ${js(JSON.stringify(body))} } });
    return { status: r.status, body: r.body };
  `);

before(async () => {
  assert.ok(MAIL_SERVER, 'QM_MAIL_SERVER names the mail server');
  ({ home, service } = await startHome('compose-ext'));
  mail = await startMailServer(home, ['--smtp', '--seed', '1']);
  address = mail.info.user.includes('@') ? mail.info.user : `${mail.info.user}@localhost`;
  gnupg = join(home, 'gnupg');
  await mkdir(gnupg, { mode: 0o700 });
  await writeFile(join(gnupg, 'gpg-agent.conf'), 'allow-loopback-pinentry\n');
  await gpgA(['--quick-gen-key', `Alice <${address}>`, 'future-default', 'default', 'never']);
  app = await openApp(appEnv(home, service));
  await signIn(app, service);
});

after(async () => {
  await run('gpgconf', ['--homedir', gnupg, '--kill', 'gpg-agent']).catch(() => {});
  await mail?.stop();
  await endHome({ app, service, home });
});

test('an encrypted message from an outside account reaches Dovecot and opens with gpg', async () => {
  // The outside account, trusting the server's own certificate.
  const der = (await promisify(execFile)('openssl', ['x509', '-in', mail.info.cert, '-outform', 'DER'], { encoding: 'buffer' })).stdout;
  const accountId = await invoke(app, 'store_add_external_account', {
    account: {
      label: 'Work', email: address, protocol: 'imap',
      inHost: mail.info.host, inPort: mail.info.imaps, inSecurity: 'tls', inUsername: mail.info.user, inPassword: mail.info.password,
      smtpHost: mail.info.host, smtpPort: mail.info.smtps, smtpSecurity: 'tls', smtpUsername: mail.info.user, smtpPassword: mail.info.password,
      tlsPinnedCert: [...der],
    },
  });
  // The recipient as a contact with the key gpg made.
  const key = (await gpgA(['--armor', '--export', address])).stdout;
  const blob = await app.run(`
    const host = window.__QM_HOST__;
    const me = JSON.parse((await host.invoke('http_request', { req: { method: 'GET', url: ${js(SERVICE)} + '/api/keys/demo/public', headers: [] } })).body);
    return host.invoke('crypto_encrypt', { plaintext: ${js(JSON.stringify({ name: 'Alice', emails: [address], phone: '', note: '', category: '', publicKeyArmored: key }))},
      isBinary: false, recipients: [me.publicKeyArmored], sign: false, wildcard: false });
  `);
  const created = await serviceCall('POST', '/api/contacts', { blob }, 'contactsMutate');
  assert.equal(created.status, 200, created.body);

  await app.run(`document.querySelector('.sidebar .compose').click(); return true;`);
  await until(`document.querySelector('.compose-card select[aria-label="From"] option[value="acct:${accountId}"]')`, 'the outside account in From');
  await app.run(`
    const s = document.querySelector('.compose-card select[aria-label="From"]');
    s.value = ${js(`acct:${accountId}`)};
    s.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  `);
  await fill(app, '.compose-card input[aria-label="To"]', address);
  await fill(app, '.compose-card input[aria-label="Subject"]', 'Quarter report');
  await fill(app, '.compose-card textarea[aria-label="Message"]', 'The figures are attached.');
  await app.run(`
    const input = document.querySelector('.compose-card input[type=file]');
    const dt = new DataTransfer();
    dt.items.add(new File([${js(REPORT)}], 'report.txt', { type: 'text/plain' }));
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  `);
  // An outside account: standard email at once, no draft, no signing; encryption once keyed.
  const shown = await app.run(`return {
    chip: document.querySelector('.compose-card .chip')?.textContent.trim(),
    note: document.querySelector('.compose-card .note')?.textContent.trim(),
    buttons: [...document.querySelectorAll('.compose-card button')].map((b) => b.textContent.trim()),
    sign: !!document.querySelector('.compose-card .toggle[title="Sign"]'),
  }`);
  assert.equal(shown.chip, 'Standard email.');
  assert.ok(shown.note.startsWith("Sent via this account's SMTP server."), shown.note);
  assert.ok(!shown.buttons.includes('Save draft'));
  assert.equal(shown.sign, false);
  await until(`document.querySelector('.compose-card .toggle[title="Encrypt"] input:not([disabled])')`, 'the encryption toggle');
  await app.run(`document.querySelector('.compose-card .toggle[title="Encrypt"] input').click(); return true;`);
  await press(app, 'Send', "document.querySelector('.compose-card')");
  await until('!document.querySelector(".compose-card")', 'the composer to close', 60000);
  assert.deepEqual(await invoke(app, 'store_list_outbox'), []);

  // The message as Dovecot holds it: PGP/MIME, to the contact key alone.
  const uid = await waitFor(
    async () => {
      const found = await imap('INBOX', ['--request', 'UID SEARCH SUBJECT "Quarter report"']);
      const m = /SEARCH ((?:\d+ ?)+)/.exec(found);
      return m ? m[1].trim().split(' ').at(-1) : null;
    },
    { what: 'the message in the inbox', timeoutMs: 60000, intervalMs: 1000 },
  );
  const source = await imap(`INBOX/;UID=${uid}`);
  assert.match(source, /Content-Type: multipart\/encrypted;/i);
  assert.match(source, /application\/pgp-encrypted/i);
  assert.doesNotMatch(source, /The figures are attached/);
  const armored = /-----BEGIN PGP MESSAGE-----[\s\S]+?-----END PGP MESSAGE-----/.exec(source)[0];
  const { stdout: inner } = await gpgA(['--decrypt'], armored);
  assert.match(inner, /The figures are attached\./);
  const b64 = Buffer.from(REPORT).toString('base64');
  assert.ok(inner.includes('report.txt') && (inner.includes(b64) || inner.includes(REPORT)), 'the attachment is inside the encrypted part');
  // The copy in the account's Sent folder.
  const sent = await imap('Sent', ['--request', 'UID SEARCH SUBJECT "Quarter report"']);
  assert.match(sent, /SEARCH \d+/);
});
