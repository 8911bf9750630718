// End to end: writing and sending mail in the real application under Xvfb against the fake
// service as its own process. A message to a user in To and another only in Bcc, with an
// attachment: the service's copy of the request shows each copy and blob opening only with its
// intended recipients' keys (gpg for the two recipients, the application's own key for the
// sender's copy) and the Bcc only in the sender's copy. Then a forward that carries the
// attachment on, a reply with its threading, and a draft kept on closing, opened again and sent.
// Also a reply to all, a stored file attached from the Files picker, and a passphrase-protected
// message to an outside address that opens with the passphrase alone.
// Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { execFileSync } from 'node:child_process';
import { waitFor } from './webdriver.mjs';
import { run, gpg, appEnv, openApp, fill, press, signIn, invoke, startHome, endHome, SERVICE } from './harness.mjs';

const SAM = 'sam@quillmere.com';
const BEA = 'bea@quillmere.com';
const PLAN = 'the plan, step by step\n';

let home, service, app;
const homes = {};

const js = JSON.stringify;
const until = (condition, what, timeoutMs = 30000) => waitFor(() => app.run(`return (${condition}) || null`), { what, timeoutMs });
const inComposer = (selector) => `document.querySelector('.compose-card ${selector}')`;

/** gpg in a user's own home, its key without a passphrase. */
const gpgOf = (who, args, input) => gpg(homes[who], ['--passphrase', '', '--trust-model', 'always', ...args], input);

/** True when the user's key opens the ciphertext (armored text or bytes); answers the plain text. */
async function openAs(who, ciphertext) {
  try {
    const { stdout } = await gpgOf(who, ['--decrypt'], ciphertext);
    return stdout;
  } catch {
    return null;
  }
}

async function openByApp(armored) {
  try {
    return await invoke(app, 'crypto_decrypt_text', { armored });
  } catch {
    return null;
  }
}

async function sends() {
  const r = await service.get('/__test/sent');
  assert.equal(r.status, 200, r.body);
  return JSON.parse(r.body).sends;
}

async function syncNow() {
  await until('document.querySelector(\'button[title="Sync with the server"]:not([disabled])\')', 'the refresh button');
  await app.run('document.querySelector(\'button[title="Sync with the server"]\').click(); return true;');
}

const folderButton = (name) =>
  `[...document.querySelectorAll('.mailbox-tree .folder')].find((b) => b.querySelector('.name')?.textContent === ${js(name)})`;
const rowWith = (subject) =>
  `[...document.querySelectorAll('.message-list .row')].find((r) => r.querySelector('.subject')?.textContent === ${js(subject)})`;

/** Opens a folder and clicks the row with the subject, syncing until it is there. */
async function openRow(folder, subject) {
  await waitFor(
    async () => {
      await app.run(`${folderButton(folder)}?.click(); return true;`);
      if (await app.run(`return !!${rowWith(subject)}`)) return true;
      await syncNow();
      return null;
    },
    { what: `${subject} in ${folder}`, timeoutMs: 60000, intervalMs: 1500 },
  );
  await app.run(`${rowWith(subject)}.dispatchEvent(new MouseEvent('click', { bubbles: true })); return true;`);
}

/** Adds a file to the composer's file input as a pick in the file dialog would. */
const attach = (name, text) =>
  app.run(`
    const input = ${inComposer('input[type=file]')};
    const dt = new DataTransfer();
    dt.items.add(new File([${js(text)}], ${js(name)}, { type: 'text/plain' }));
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  `);
const attachmentNames = () => app.run(`return [...document.querySelectorAll('.compose-card .attachments li .name')].map((n) => n.textContent)`);
const composerOpen = () => app.run(`return !!document.querySelector('.compose-card')`);

/** Presses Send and waits until the composer is gone (the new-recipients offer closed with Done). */
async function sendAndClose(count) {
  await press(app, 'Send', "document.querySelector('.compose-card')");
  await waitFor(async () => ((await sends()).length >= count ? true : null), { what: 'the send request', timeoutMs: 60000 });
  await waitFor(
    async () => {
      if (!(await composerOpen())) return true;
      await app.run(`[...document.querySelectorAll('.compose-card button')].find((b) => b.textContent.trim() === 'Done')?.click(); return true;`);
      return null;
    },
    { what: 'the composer to close' },
  );
  return (await sends())[count - 1];
}

before(async () => {
  ({ home, service } = await startHome('compose'));
  for (const [who, address] of [['sam', SAM], ['bea', BEA]]) {
    homes[who] = join(home, `gnupg-${who}`);
    await mkdir(homes[who], { mode: 0o700 });
    await writeFile(join(homes[who], 'gpg-agent.conf'), 'allow-loopback-pinentry\n');
    await gpgOf(who, ['--quick-gen-key', `${who} <${address}>`, 'future-default', 'default', 'never']);
    const key = (await gpgOf(who, ['--armor', '--export', address])).stdout;
    const r = await service.call('POST', '/__test/users', { username: who, publicKeyArmored: key });
    assert.equal(r.status, 200, r.body);
  }
  // Secure Send is offered only with its permission, read at sign-in.
  const allowed = await service.call('PUT', '/__test/permissions', { username: 'demo', flag: 'external_message', on: true });
  assert.equal(allowed.status, 204, allowed.body);
  app = await openApp(appEnv(home, service));
  await signIn(app, service);
  // The sender's public key, so that gpg checks each copy's signature too.
  const demoKey = JSON.parse(
    (await app.run(`return await window.__QM_HOST__.invoke('http_request', { req: { method: 'GET', url: ${js(SERVICE)} + '/api/keys/demo/public', headers: [] } })`)).body,
  ).publicKeyArmored;
  for (const who of ['sam', 'bea']) await gpgOf(who, ['--import'], demoKey);
});

after(async () => {
  for (const h of Object.values(homes)) await run('gpgconf', ['--homedir', h, '--kill', 'gpg-agent']).catch(() => {});
  await endHome({ app, service, home });
});

test('each copy and blob opens only for its recipients, and the Bcc stays with the sender', async () => {
  await app.run(`document.querySelector('.sidebar .compose').click(); return true;`);
  await until(inComposer('input[aria-label="To"]'), 'the composer');
  await fill(app, '.compose-card input[aria-label="To"]', SAM);
  await app.run(`[...document.querySelectorAll('.compose-card button.link')].find((b) => b.textContent === 'Bcc').click(); return true;`);
  await until(inComposer('input[aria-label="Bcc"]'), 'the Bcc field');
  await fill(app, '.compose-card input[aria-label="Bcc"]', BEA);
  await fill(app, '.compose-card input[aria-label="Subject"]', 'Plans');
  await fill(app, '.compose-card textarea[aria-label="Message"]', 'See the attached plan.');
  await attach('plan.txt', PLAN);
  await until(`${inComposer('.chip.encrypted')}?.textContent.includes('Encrypted end-to-end.')`, 'the encrypted chip');
  const sent = await sendAndClose(1);

  const p = sent.payload;
  assert.deepEqual([p.to, p.cc, p.bcc], [[SAM], [], [BEA]]);
  assert.equal(p.externalPlaintext ?? p.externalEncrypted ?? p.externalSigned, null);
  const copy = Object.fromEntries(p.internalDeliveries.map((d) => [d.username, d]));
  assert.deepEqual(Object.keys(copy).sort(), ['bea', 'sam']);

  // Each recipient's copy: its own key opens it, the other's and the sender's do not.
  for (const [who, other] of [['sam', 'bea'], ['bea', 'sam']]) {
    const headers = await openAs(who, copy[who].headersBlob);
    assert.ok(headers, `${who} opens the headers of their copy`);
    assert.equal(JSON.parse(headers).subject, 'Plans');
    assert.equal(JSON.parse(headers).bcc, undefined, `${who}'s copy lists no Bcc`);
    assert.equal(await openAs(who, copy[who].bodyBlob), 'See the attached plan.');
    assert.doesNotMatch(await openAs(who, copy[who].rawBlob), /bea@/);
    for (const part of ['headersBlob', 'bodyBlob', 'rawBlob']) {
      assert.equal(await openAs(other, copy[who][part]), null, `${other} cannot open ${who}'s ${part}`);
      assert.equal(await openByApp(copy[who][part]), null, `the sender cannot open ${who}'s ${part}`);
    }
  }
  // The sender's own copy: the application's key opens it, with the Bcc; neither recipient can.
  const self = JSON.parse(await openByApp(p.selfCopy.headersBlob));
  assert.deepEqual(self.bcc, [{ name: null, email: BEA }]);
  assert.equal(await openAs('sam', p.selfCopy.headersBlob), null);
  assert.equal(await openAs('bea', p.selfCopy.headersBlob), null);

  // The blobs: sam's (shared with the sender) and bea's own.
  const blob = (who) => Buffer.from(sent.blobs[copy[who].attachments[0].blobKey], 'base64');
  assert.notEqual(copy.sam.attachments[0].blobKey, copy.bea.attachments[0].blobKey);
  assert.equal(p.selfCopy.attachments[0].blobKey, copy.sam.attachments[0].blobKey);
  assert.equal(await openAs('sam', blob('sam')), PLAN);
  assert.equal(await openAs('bea', blob('sam')), null);
  assert.equal(await openAs('bea', blob('bea')), PLAN);
  assert.equal(await openAs('sam', blob('bea')), null);
  const ownBlob = await invoke(app, 'crypto_decrypt_binary_b64', { ciphertextB64: sent.blobs[copy.sam.attachments[0].blobKey] });
  assert.equal(Buffer.from(ownBlob, 'base64').toString(), PLAN);

  // The request carried the outbox row's operation id, and the row is gone.
  const requests = JSON.parse((await service.get('/__test/requests')).body);
  const post = requests.find((r) => r.method === 'POST' && r.target === '/api/mailbox/send');
  assert.ok(post?.idempotencyKey, 'the send carries an idempotency key');
  assert.deepEqual(await invoke(app, 'store_list_outbox'), []);
});

test('a forward carries the attachment on; a reply keeps the thread', async () => {
  await openRow('Sent', 'Plans');
  await until('document.querySelector(\'button[title="Forward"]\')', 'the reader toolbar');
  await app.run('document.querySelector(\'button[title="Forward"]\').click(); return true;');
  await until(`${inComposer('input[aria-label="Subject"]')}?.value === 'Fwd: Plans'`, 'the forward');
  await waitFor(async () => ((await attachmentNames()).includes('plan.txt') ? true : null), { what: 'the forwarded attachment' });
  await fill(app, '.compose-card input[aria-label="To"]', SAM);
  const fwd = await sendAndClose(2);
  assert.equal(fwd.payload.origin.kind, 'forward');
  assert.match(await openAs('sam', fwd.payload.internalDeliveries[0].bodyBlob), /^---- Forwarded message ----\nFrom: Demo User <demo@quillmere.com>\nTo: sam@quillmere.com\n/);
  const key = fwd.payload.internalDeliveries[0].attachments[0].blobKey;
  assert.equal(await openAs('sam', Buffer.from(fwd.blobs[key], 'base64')), PLAN);

  // A letter from sam in a thread, answered with Reply.
  const sealed = await app.run(`
    const host = window.__QM_HOST__;
    const me = JSON.parse((await host.invoke('http_request', { req: { method: 'GET', url: ${js(SERVICE)} + '/api/keys/demo/public', headers: [] } })).body);
    const seal = (text) => host.invoke('crypto_encrypt', { plaintext: text, isBinary: false, recipients: [me.publicKeyArmored], sign: false, wildcard: false });
    const headers = JSON.stringify({ from: [{ name: 'Sam', email: ${js(SAM)} }], to: [{ name: null, email: 'demo@quillmere.com' }], subject: 'Lunch',
      date: '2026-12-14T12:00:00Z', messageId: 'lunch-2@quillmere.com', references: ['lunch-1@quillmere.com'] });
    return { headersBlob: await seal(headers), bodyBlob: await seal('Noon?') };
  `);
  const delivered = await service.call('POST', '/__test/mail', { username: 'demo', ...sealed });
  assert.equal(delivered.status, 200, delivered.body);
  const letterId = JSON.parse(delivered.body).id;
  await openRow('Inbox', 'Lunch');
  await until('document.querySelector(\'button[title="Reply"]\')', 'the reader toolbar');
  await app.run('document.querySelector(\'button[title="Reply"]\').click(); return true;');
  await until(`${inComposer('input[aria-label="Subject"]')}?.value === 'Re: Lunch'`, 'the reply');
  assert.equal(await app.run(`return ${inComposer('input[aria-label="To"]')}.value`), SAM);
  assert.equal(
    await app.run(`return ${inComposer('textarea[aria-label="Message"]')}.value`),
    '\n\nOn 2026-12-14T12:00:00Z, Sam <sam@quillmere.com> wrote:\n> Noon?',
  );
  await fill(app, '.compose-card textarea[aria-label="Message"]', 'Noon works.');
  const reply = await sendAndClose(3);
  assert.deepEqual(reply.payload.thread, { inReplyTo: 'lunch-2@quillmere.com', references: ['lunch-1@quillmere.com', 'lunch-2@quillmere.com'] });
  assert.deepEqual(reply.payload.origin, { id: letterId, kind: 'reply' });
  const raw = await openAs('sam', reply.payload.internalDeliveries[0].rawBlob);
  // The raw text went in as text, so gpg gives its line ends in the local form.
  assert.match(raw, /\nIn-Reply-To: <lunch-2@quillmere.com>\r?\nReferences: <lunch-1@quillmere.com> <lunch-2@quillmere.com>\r?\n/);
});

test('closing an unsent message keeps it as a draft, which opens again and is sent', async () => {
  await app.run(`document.querySelector('.sidebar .compose').click(); return true;`);
  await until(inComposer('input[aria-label="To"]'), 'the composer');
  await fill(app, '.compose-card input[aria-label="To"]', SAM);
  await fill(app, '.compose-card input[aria-label="Subject"]', 'Budget');
  await fill(app, '.compose-card textarea[aria-label="Message"]', 'First numbers.');
  await attach('budget.txt', 'numbers\n');
  await press(app, 'Cancel', "document.querySelector('.compose-card')");
  await until('document.querySelector(\'.compose-card [role="alertdialog"]\')?.textContent.includes("It hasn’t been sent. Save it as a draft, or discard it?")', 'the close question');
  await press(app, 'Save draft', "document.querySelector('.compose-card [role=\"alertdialog\"]')");
  await waitFor(async () => (!(await composerOpen()) ? true : null), { what: 'the composer to close' });

  await openRow('Drafts', 'Budget');
  await until(`${inComposer('h2')}?.textContent === 'Edit draft'`, 'the draft in the composer');
  assert.equal(await app.run(`return ${inComposer('textarea[aria-label="Message"]')}.value`), 'First numbers.');
  await waitFor(async () => ((await attachmentNames()).includes('budget.txt') ? true : null), { what: 'the draft attachment' });
  await fill(app, '.compose-card textarea[aria-label="Message"]', 'Final numbers.');
  const sent = await sendAndClose(4);
  const d = sent.payload.internalDeliveries[0];
  assert.equal(await openAs('sam', d.bodyBlob), 'Final numbers.');
  assert.equal(await openAs('sam', Buffer.from(sent.blobs[d.attachments[0].blobKey], 'base64')), 'numbers\n');
  // The draft is gone from the service once the message is queued.
  await waitFor(
    async () => {
      const r = JSON.parse((await service.get('/__test/requests')).body);
      return r.some((x) => x.method === 'DELETE' && x.target.startsWith('/api/mailbox/draft/')) ? true : null;
    },
    { what: 'the draft deleted' },
  );
});

test('text formatted with the toolbar leaves as the kept HTML and its plain form', async () => {
  const before = (await sends()).length;
  await app.run(`document.querySelector('.sidebar .compose').click(); return true;`);
  await until(inComposer('input[aria-label="To"]'), 'the composer');
  await fill(app, '.compose-card input[aria-label="To"]', SAM);
  await fill(app, '.compose-card input[aria-label="Subject"]', 'Styled');
  await app.run(`${inComposer('label.switch input')}.click(); return true;`);
  await until(inComposer('.rte-region'), 'the rich text editor');
  await app.run(`
    const region = ${inComposer('.rte-region')};
    region.focus();
    document.execCommand('insertText', false, 'Hello ');
    region.dispatchEvent(new InputEvent('input', { bubbles: true }));
    ${inComposer('button[title="Bold"]')}.click();
    document.execCommand('insertText', false, 'world');
    region.dispatchEvent(new InputEvent('input', { bubbles: true }));
    return true;
  `);
  const sent = await sendAndClose(before + 1);
  const d = sent.payload.internalDeliveries[0];
  assert.equal(await openAs('sam', d.bodyBlob), 'Hello world');
  const raw = await openAs('sam', d.rawBlob);
  assert.match(raw, /Content-Type: multipart\/alternative; boundary="quillmere-/);
  assert.match(raw, /Content-Type: text\/html; charset=utf-8\r?\n\r?\nHello <span><b>world<\/b><\/span>/);
});

test('a signed copy for an outside address verifies with gpg over exactly what was sent', async () => {
  const before = (await sends()).length;
  await app.run(`document.querySelector('.sidebar .compose').click(); return true;`);
  await until(inComposer('input[aria-label="To"]'), 'the composer');
  await fill(app, '.compose-card input[aria-label="To"]', `${SAM}, pat@outside.test`);
  await fill(app, '.compose-card input[aria-label="Subject"]', 'Signed');
  await fill(app, '.compose-card textarea[aria-label="Message"]', 'Signed text.');
  await until(`${inComposer('.chip.standard')}`, 'the standard-email chip');
  await app.run(`${inComposer('.toggle[title="Sign"] input')}.click(); return true;`);
  const sent = await sendAndClose(before + 1);
  const p = sent.payload;
  assert.deepEqual(p.internalDeliveries.map((d) => d.username), ['sam']);
  assert.equal(p.externalPlaintext, null);
  assert.equal(p.externalEncrypted, null);
  const { signedContent, signature } = p.externalSigned;
  assert.match(signedContent, /Content-Disposition: attachment; filename="publickey.asc"\r\n\r\n[A-Za-z0-9+/=\r\n]+\r\n--qmr-[0-9a-z]+--\r\n$/);
  await writeFile(join(home, 'signed.txt'), signedContent);
  await writeFile(join(home, 'signed.asc'), signature);
  const { stderr } = await gpgOf('sam', ['--verify', join(home, 'signed.asc'), join(home, 'signed.txt')]);
  assert.match(stderr, /Good signature from "demo <demo@quillmere.com>"/);
  // One byte changed and the signature no longer holds.
  await writeFile(join(home, 'signed.txt'), signedContent.replace('Content-Type', 'Content-type'));
  await assert.rejects(gpgOf('sam', ['--verify', join(home, 'signed.asc'), join(home, 'signed.txt')]));
  assert.equal(JSON.parse(await openByApp(p.selfCopy.headersBlob)).source, 'external');
});

test('a refusal shows its text and leaves the composer open; a server failure stays queued and goes again', async () => {
  const before = (await sends()).length;
  assert.equal((await service.call('POST', '/__test/faults', { method: 'POST', path: '/api/mailbox/send', status: 413, times: 1 })).status, 204);
  await app.run(`document.querySelector('.sidebar .compose').click(); return true;`);
  await until(inComposer('input[aria-label="To"]'), 'the composer');
  await fill(app, '.compose-card input[aria-label="To"]', SAM);
  await fill(app, '.compose-card input[aria-label="Subject"]', 'Refused once');
  await fill(app, '.compose-card textarea[aria-label="Message"]', 'Big.');
  await press(app, 'Send', "document.querySelector('.compose-card')");
  await until(`${inComposer('.error')}?.textContent === 'The message is too large to send (attachments over the limit).'`, 'the refusal text');
  assert.deepEqual(await invoke(app, 'store_list_outbox'), []);
  assert.equal((await sends()).length, before);

  // A 500: the row waits and leaves with the next drain (the pass the send starts), under the
  // same operation id.
  assert.equal((await service.call('POST', '/__test/faults', { method: 'POST', path: '/api/mailbox/send', status: 500, times: 1 })).status, 204);
  await press(app, 'Send', "document.querySelector('.compose-card')");
  await waitFor(async () => ((await sends()).length === before + 1 ? true : null), { what: 'the retried send', timeoutMs: 60000 });
  await waitFor(
    async () => {
      if (!(await composerOpen())) return true;
      await app.run(`[...document.querySelectorAll('.compose-card button')].find((b) => b.textContent.trim() === 'Done')?.click(); return true;`);
      return null;
    },
    { what: 'the composer to close' },
  );
  assert.deepEqual(await invoke(app, 'store_list_outbox'), []);
  const keys = JSON.parse((await service.get('/__test/requests')).body)
    .filter((r) => r.method === 'POST' && r.target === '/api/mailbox/send')
    .map((r) => r.idempotencyKey)
    .slice(-2);
  assert.equal(keys.length, 2);
  assert.ok(keys[0] && keys[0] === keys[1], `the failed and the retried send share one key: ${keys}`);
});

/** A letter to demo delivered by the service, sealed to demo's key in the page. */
async function deliver(headers, body) {
  const sealed = await app.run(`
    const host = window.__QM_HOST__;
    const me = JSON.parse((await host.invoke('http_request', { req: { method: 'GET', url: ${js(SERVICE)} + '/api/keys/demo/public', headers: [] } })).body);
    const seal = (text) => host.invoke('crypto_encrypt', { plaintext: text, isBinary: false, recipients: [me.publicKeyArmored], sign: false, wildcard: false });
    return { headersBlob: await seal(${js(JSON.stringify(headers))}), bodyBlob: await seal(${js(body)}) };
  `);
  const delivered = await service.call('POST', '/__test/mail', { username: 'demo', ...sealed });
  assert.equal(delivered.status, 200, delivered.body);
  return JSON.parse(delivered.body).id;
}

test('reply all answers the sender and copies the other recipients, never the user', async () => {
  const before = (await sends()).length;
  const letterId = await deliver(
    {
      from: [{ name: 'Sam', email: SAM }],
      to: [{ name: null, email: 'demo@quillmere.com' }, { name: 'Bea', email: BEA }],
      cc: [{ name: null, email: 'Demo@Quillmere.com' }, { name: null, email: 'robin@quillmere.com' }, { name: null, email: 'BEA@quillmere.com' }],
      subject: 'Offsite',
      date: '2026-12-14T09:00:00Z',
      messageId: 'offsite-1@quillmere.com',
    },
    'Who is in?',
  );
  await openRow('Inbox', 'Offsite');
  await until('document.querySelector(\'button[title="Reply all"]\')', 'the reader toolbar');
  await app.run('document.querySelector(\'button[title="Reply all"]\').click(); return true;');
  await until(`${inComposer('input[aria-label="Subject"]')}?.value === 'Re: Offsite'`, 'the reply to all');
  assert.equal(await app.run(`return ${inComposer('input[aria-label="To"]')}.value`), SAM);
  assert.equal(await app.run(`return ${inComposer('input[aria-label="Cc"]')}?.value ?? null`), `${BEA}, robin@quillmere.com`);
  await fill(app, '.compose-card textarea[aria-label="Message"]', 'Count me in.');
  const sent = await sendAndClose(before + 1);
  const p = sent.payload;
  assert.deepEqual([p.to, p.cc], [[SAM], [BEA, 'robin@quillmere.com']]);
  assert.deepEqual(p.internalDeliveries.map((d) => d.username).sort(), ['bea', 'robin', 'sam']);
  assert.deepEqual(p.origin, { id: letterId, kind: 'reply' });
  assert.deepEqual(p.thread, { inReplyTo: 'offsite-1@quillmere.com', references: ['offsite-1@quillmere.com'] });
  assert.equal(await openAs('bea', p.internalDeliveries.find((d) => d.username === 'bea').bodyBlob), 'Count me in.');
});

test('a stored file picked with Attach from Files leaves as an attachment only its recipient opens', async () => {
  const before = (await sends()).length;
  const content = 'line items for 2027\n';
  // A file of demo's own in the local store, encrypted to demo's key as the files model does.
  await app.run(`
    const h = window.__QM_HOST__;
    const key = JSON.parse((await h.invoke('http_request', { req: { method: 'GET', url: ${js(SERVICE)} + '/api/keys/demo/public', headers: [] } })).body).publicKeyArmored;
    const bytes = new TextEncoder().encode(${js(content)});
    const contentB64 = await h.invoke('crypto_encrypt_binary_b64', { plaintextB64: btoa(String.fromCharCode(...bytes)), recipients: [key] });
    const headersBlob = await h.invoke('crypto_encrypt', {
      plaintext: JSON.stringify({ filename: 'budget-2027.txt', contentType: 'text/plain', sizeBytes: bytes.length }),
      isBinary: false, recipients: [key], sign: false, wildcard: false,
    });
    await h.invoke('store_insert_local_file', { id: 'local:budget2027', parentId: null, headersBlob, sizeBytes: bytes.length,
      createdAt: new Date().toISOString(), contentB64 });
    return true;
  `);
  await app.run(`document.querySelector('.sidebar .compose').click(); return true;`);
  await until(inComposer('input[aria-label="To"]'), 'the composer');
  await fill(app, '.compose-card input[aria-label="To"]', SAM);
  await fill(app, '.compose-card input[aria-label="Subject"]', 'Budget file');
  await fill(app, '.compose-card textarea[aria-label="Message"]', 'Attached from Files.');
  await press(app, 'Attach from Files', "document.querySelector('.compose-card')");
  const picker = `document.querySelector('.modal-card[aria-label="Attach from Files"]')`;
  const fileRow = `[...(${picker}?.querySelectorAll('li.file') ?? [])].find((li) => li.querySelector('.name')?.textContent === 'budget-2027.txt')`;
  await until(`${fileRow}?.querySelector('button')`, 'the file in the picker');
  await app.run(`${fileRow}.querySelector('button').click(); return true;`);
  await until(`${fileRow}?.querySelector('.note')?.textContent === 'Attached'`, 'the file marked attached');
  await press(app, 'Done', picker);
  await waitFor(async () => ((await attachmentNames()).includes('budget-2027.txt') ? true : null), { what: 'the picked attachment' });
  const sent = await sendAndClose(before + 1);
  const d = sent.payload.internalDeliveries[0];
  assert.equal(d.username, 'sam');
  assert.equal(d.attachments.length, 1);
  const blob = Buffer.from(sent.blobs[d.attachments[0].blobKey], 'base64');
  assert.equal(await openAs('sam', blob), content);
  assert.equal(await openAs('bea', blob), null);
  // Its name and type travel in the recipient's encrypted headers.
  const headers = JSON.parse(await openAs('sam', d.headersBlob));
  assert.deepEqual(
    headers.attachments.map((a) => [a.filename, a.contentType, a.sizeBytes]),
    [['budget-2027.txt', 'text/plain', Buffer.byteLength(content)]],
  );
});

test('Secure Send: checked before anything leaves, then only the ciphertext and the verifier go to the service', async () => {
  const outside = async () => JSON.parse((await service.get('/__test/sent')).body).externalMessages;
  const mailSends = (await sends()).length;
  const dialog = `document.querySelector('.modal-card[aria-label="Secure Send"]')`;
  const inDialog = (selector) => `${dialog}?.querySelector(${js(selector)})`;
  await app.run('document.querySelector(\'.sidebar button[title="Send a passphrase-encrypted message to anyone"]\').click(); return true;');
  await until(inDialog('input[type=email]'), 'the Secure Send dialog');
  await fill(app, '.modal-card[aria-label="Secure Send"] input[type=email]', ' pat@outside.test ');
  await fill(app, '.modal-card[aria-label="Secure Send"] textarea', 'The key is under the mat.');
  await app.run(`
    const input = ${inDialog('input[type=file]')};
    const dt = new DataTransfer();
    dt.items.add(new File(['door code 4711\\n'], 'door.txt', { type: 'text/plain' }));
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  `);
  await until(`${inDialog('.list li')}?.textContent.includes('door.txt')`, 'the attachment row');
  // The first passphrase field, then a confirmation that differs.
  await fill(app, '.modal-card[aria-label="Secure Send"] input[type=password]', 'river stone 42');
  await app.run(`
    const fields = ${dialog}.querySelectorAll('input[type=password]');
    fields[1].value = 'river stone 43';
    fields[1].dispatchEvent(new Event('input', { bubbles: true }));
    const hint = [...${dialog}.querySelectorAll('label')].find((l) => l.textContent.startsWith('Hint')).querySelector('input');
    hint.value = '  where we met  ';
    hint.dispatchEvent(new Event('input', { bubbles: true }));
    const days = ${dialog}.querySelector('select');
    days.value = '14';
    days.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  `);
  await press(app, 'Send securely', dialog);
  await until(`${inDialog('.error')}?.textContent === "The passphrases don't match."`, 'the mismatch text');
  assert.deepEqual(await outside(), []);

  await app.run(`
    const field = ${dialog}.querySelectorAll('input[type=password]')[1];
    field.value = 'river stone 42';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  `);
  await press(app, 'Send securely', dialog);
  await until(`${inDialog('.done')}?.textContent.includes('Sent. The recipient gets a link; it expires')`, 'the sent notice', 60000);
  const [m] = await outside();
  assert.deepEqual([m.sender, m.recipientEmail, m.hint, m.ttlDays], ['demo', 'pat@outside.test', 'where we met', 14]);
  // The verifier is Argon2id of the passphrase with the shared label, as the reference tool makes it.
  const hex = execFileSync('argon2', ['quillmere/external-message/verifier/v1', '-id', '-t', '3', '-k', '19456', '-p', '1', '-l', '32', '-r'], { input: 'river stone 42' })
    .toString()
    .trim();
  assert.equal(Buffer.from(m.verifier, 'base64').toString('hex'), hex);
  // The message opens with the passphrase alone, and not with another one.
  const here = dirname(fileURLToPath(import.meta.url));
  const openpgp = await import(pathToFileURL(join(here, '..', '..', '..', 'web', 'node_modules', 'openpgp', 'dist', 'node', 'openpgp.mjs')).href);
  const message = await openpgp.readMessage({ armoredMessage: m.ciphertext });
  assert.equal(message.packets.filterByTag(openpgp.enums.packet.publicKeyEncryptedSessionKey).length, 0);
  const { data } = await openpgp.decrypt({ message, passwords: ['river stone 42'], format: 'binary' });
  assert.deepEqual(JSON.parse(Buffer.from(data).toString()), {
    body: 'The key is under the mat.',
    attachments: [{ name: 'door.txt', mime: 'text/plain', data: Buffer.from('door code 4711\n').toString('base64') }],
  });
  await assert.rejects(openpgp.decrypt({ message: await openpgp.readMessage({ armoredMessage: m.ciphertext }), passwords: ['river stone 43'] }));
  assert.equal((await sends()).length, mailSends, 'nothing went through the mail send');
  await press(app, 'Close', `${dialog}.querySelector('.modal-foot')`);
  await until(`!${dialog}`, 'the dialog to close');
});

// Last: it quits the application.
test('quitting while a message is being written saves it as a draft before the window goes', async () => {
  const draftSaves = async () =>
    JSON.parse((await service.get('/__test/requests')).body).filter(
      (r) => r.target.startsWith('/api/mailbox/draft') && (r.method === 'POST' || r.method === 'PUT'),
    ).length;
  await app.run(`document.querySelector('.sidebar .compose').click(); return true;`);
  await until(inComposer('input[aria-label="To"]'), 'the composer');
  await fill(app, '.compose-card input[aria-label="To"]', SAM);
  await fill(app, '.compose-card input[aria-label="Subject"]', 'Written at closing time');
  await fill(app, '.compose-card textarea[aria-label="Message"]', 'Half a thought.');
  const before = await draftSaves();
  const child = app.child;
  const exited = new Promise((r) => child.once('exit', r));
  app.run("window.__QM_HOST__.invoke('plugin:window|close'); return null").catch(() => {});
  await Promise.race([exited, new Promise((r) => setTimeout(r, 30000))]);
  assert.notEqual(child.exitCode ?? child.signalCode, null, 'the application ended');
  app = null;
  assert.equal(await draftSaves(), before + 1, 'the draft reached the service before the window went');
});
