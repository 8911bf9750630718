// End to end: the contacts panel in the real application under Xvfb, against the fake service as
// its own process. Changes made while the service cannot be reached stay local and queued; the
// service's state is read back through its own answers. Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor } from './webdriver.mjs';
import { fill, gpg, invoke, openApp, press, run, shot, expectShot, signIn, textOf, expectText, startHome, endHome, SERVICE } from './harness.mjs';

let home, service, env;

before(async () => {
  ({ home, service, env } = await startHome('contacts'));
});

after(() => endHome({ service, home }));

/** The service's contacts of the signed-in user, fetched by the application's own session. */
const serviceContacts = (app) =>
  app.run(`
    const r = await window.__QM_HOST__.invoke('http_request', {
      req: { method: 'GET', url: ${JSON.stringify(SERVICE)} + '/api/contacts', headers: [] },
    });
    return JSON.parse(r.body).contacts;
  `);
const names = (app) =>
  app.run('return [...document.querySelectorAll(".contact-row .name")].map((e) => e.textContent.trim())');
const offline = (method, path) => service.call('POST', '/__test/faults', { method, path, drop: 'before-head' });
const online = () => service.call('DELETE', '/__test/faults');

async function openPanel(app) {
  await app.run('document.querySelector(".launcher-trigger").click(); return true;');
  await waitFor(() => app.run('return !!document.querySelector(".apps-menu")'), { what: 'the Apps menu' });
  await press(app, 'Contacts', 'document.querySelector(".apps-menu")');
  await waitFor(() => app.run('return !!document.querySelector(\'[aria-label="Contacts"][role="dialog"]\')'), {
    what: 'the contacts panel',
  });
}
async function closePanel(app) {
  await press(app, 'Close', 'document.querySelector(".modal-foot")');
  await waitFor(() => app.run('return !document.querySelector(\'[aria-label="Contacts"][role="dialog"]\')'), {
    what: 'the panel to close',
  });
}
async function saveContact(app, { name, email, key = '' }) {
  await press(app, 'New contact');
  await waitFor(() => app.run('return !!document.querySelector(".contact-form")'), { what: 'the form' });
  await fill(app, '.contact-form label:nth-of-type(1) input', name);
  await fill(app, '.contact-form .email-line input', email);
  if (key) await fill(app, '.contact-form textarea[rows="4"]', key);
  await press(app, 'Save');
  await waitFor(() => app.run('return !document.querySelector(".contact-form")'), { what: 'the list again' });
}

test('offline changes stay local until the service is back; a pending edit survives a pull; a gpg key', async () => {
  const app = await openApp(env);
  try {
    await signIn(app, service);
    await openPanel(app);
    await expectText(app, '.contacts-empty', 'No contacts yet.');

    // Created and deleted while the service cannot be reached: nothing ever reaches it.
    await offline('*', '/api/contacts*');
    await saveContact(app, { name: 'Offline Olga', email: 'olga@example.org' });
    assert.deepEqual(await names(app), ['Offline Olga']);
    const queued = await invoke(app, 'store_list_outbox');
    assert.deepEqual(queued.map((r) => r.kind), ['contact_create']);
    await app.run('document.querySelector(\'.contact-row button[title="Delete"]\').click(); return true;');
    await waitFor(async () => (await names(app)).length === 0, { what: 'the deletion' });
    assert.deepEqual(await invoke(app, 'store_list_outbox'), []);
    await online();
    await closePanel(app);
    await openPanel(app);
    assert.deepEqual(await serviceContacts(app), []);

    // Created online: delivered at once and given the service's id.
    await saveContact(app, { name: 'Ann', email: 'ann@example.org' });
    await waitFor(async () => (await serviceContacts(app)).length === 1, { what: 'the delivered contact' });
    const [ann] = await invoke(app, 'store_list_contacts');
    assert.ok(!ann.id.startsWith('local:') && ann.pending === false, 'promoted to the service id');

    // Edited while its update cannot be delivered, then pulled: the local edit stays.
    await offline('PUT', '/api/contacts/*');
    await app.run('document.querySelector(".contact-open").click(); return true;');
    await fill(app, '.contact-form label:nth-of-type(1) input', 'Ann Edited');
    await press(app, 'Save');
    await waitFor(async () => (await names(app))[0] === 'Ann Edited', { what: 'the edit' });
    await closePanel(app);
    await openPanel(app); // loads: the drain fails, the pull runs
    assert.deepEqual(await names(app), ['Ann Edited']);
    assert.equal((await invoke(app, 'store_list_contacts'))[0].pending, true);
    const before = (await serviceContacts(app))[0].blob;
    await online();
    await closePanel(app);
    await openPanel(app);
    await waitFor(async () => (await serviceContacts(app))[0].blob !== before, { what: 'the update delivered' });
    assert.equal((await invoke(app, 'store_list_contacts'))[0].pending, false);

    // A key exported by gpg, pasted with blank lines around it: accepted and marked.
    const gnupg = join(home, 'gnupg');
    await mkdir(gnupg, { mode: 0o700 });
    await writeFile(join(gnupg, 'gpg-agent.conf'), 'allow-loopback-pinentry\n');
    await gpg(gnupg, ['--passphrase', '', '--quick-gen-key', 'Bea <bea@example.org>', 'future-default', 'default', 'never']);
    const exported = (await gpg(gnupg, ['--armor', '--export', 'bea@example.org'])).stdout;
    await run('gpgconf', ['--homedir', gnupg, '--kill', 'gpg-agent']).catch(() => {});
    await press(app, 'New contact');
    await fill(app, '.contact-form label:nth-of-type(1) input', 'Bea');
    await fill(app, '.contact-form .email-line input', ' BEA@example.org ');
    await fill(app, '.contact-form textarea[rows="4"]', `\n${exported}\n`);
    await press(app, 'Save');
    await waitFor(async () => (await names(app)).includes('Bea'), { what: 'the contact with a key' });
    assert.equal(await app.run('return document.querySelectorAll(\'.key-mark[title="Has a public key"]\').length'), 1);
    // The same address again, in another case, is refused.
    await press(app, 'New contact');
    await fill(app, '.contact-form label:nth-of-type(1) input', 'Someone');
    await fill(app, '.contact-form .email-line input', 'bea@EXAMPLE.org');
    await press(app, 'Save');
    assert.equal(
      await waitFor(() => textOf(app, '.contact-form .contacts-error'), { what: 'the refusal' }),
      'bea@example.org is already on the contact “Bea”. An address can belong to only one contact.',
    );
    await expectShot(app, 'contacts-form-refused', [0xdc, 0x26, 0x26], 30, 0, 'the refusal shows in red');
    await press(app, 'Cancel');
    await expectShot(app, 'contacts-list', [0xff, 0xff, 0xff], 1, 0.05, 'the panel shows');
  } finally {
    await app.quit();
  }
});
