// End to end: the Mail accounts settings page in the real application under Xvfb, against the
// fake service and a real Dovecot on loopback whose certificate no authority signed. The failed
// test, the certificate's fingerprint next to openssl's, trusting it, the test again, the first
// fetch, and the account's folders and letters in the mail view. Needs QM_APP_BINARY,
// QM_FAKE_SERVICE and QM_MAIL_SERVER.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './webdriver.mjs';
import { fill, invoke, openApp, press, run, shot, expectShot, signIn, textOf, expectText, startMailServer, startHome, endHome } from './harness.mjs';

const MAIL_SERVER = process.env.QM_MAIL_SERVER;
let home, service, env, mail;

before(async () => {
  assert.ok(MAIL_SERVER, 'QM_MAIL_SERVER names the mail server');
  ({ home, service, env } = await startHome('mailaccounts'));
  mail = await startMailServer(home, ['--seed', '3']);
});

after(async () => {
  await mail?.stop();
  await endHome({ service, home });
});

const status = (app) => textOf(app, '.account-status');

test('an account on a server with its own certificate: refused, checked, trusted, connected, fetched', async () => {
  const app = await openApp(env);
  try {
    await signIn(app, service);
    await app.run('document.querySelector("button.avatar").click(); return true;');
    // The settings open a moment after the click, the more so on a busy machine.
    await waitFor(() => app.run('return !!document.querySelector(".settings .rail")'), { what: 'the settings', timeoutMs: 60000 });
    await press(app, 'Mail accounts', 'document.querySelector(".rail")');
    await waitFor(() => textOf(app, '.mail-accounts .hint'), { what: 'the page' });
    await expectText(app, '.mail-accounts .hint', 'No external accounts yet.');

    await press(app, 'Add account');
    await fill(app, '.account-form input[placeholder="Work (Gmail)"]', 'Dovecot');
    await fill(app, '.account-form input[type="email"]', 'alice@localhost');
    // The address filled in the server names; the test server is reached by its address.
    assert.equal(await app.run('return document.querySelector(\'.account-form input[placeholder="imap.example.com"]\').value'), 'imap.localhost');
    await fill(app, '.account-form input[placeholder="imap.example.com"]', mail.info.host);
    await fill(app, '.account-form input[type="number"]', String(mail.info.imaps));
    await fill(app, '.account-form input[autocomplete="off"][type="text"]', mail.info.user);
    await fill(app, '.account-form input[type="password"]', mail.info.password);
    await press(app, 'Save account');
    await waitFor(() => app.run('return !document.querySelector(".account-form") && !!document.querySelector(".account")'), {
      what: 'the saved account',
    });
    await expectText(app, '.account .hint', `alice@localhost · IMAP ${mail.info.host}`);

    // The server's certificate is refused, and the check is offered.
    await press(app, 'Test');
    const refused = await waitFor(async () => {
      const s = await status(app);
      return s && s !== 'Testing…' ? s : null;
    }, { what: 'the test', timeoutMs: 60000 });
    assert.notEqual(refused, 'Connected');
    await press(app, "Check this server's certificate…");
    const fingerprint = await waitFor(() => textOf(app, '.fingerprint'), { what: 'the fingerprint' });
    const { stdout } = await run('openssl', ['x509', '-in', mail.info.cert, '-noout', '-fingerprint', '-sha256']);
    assert.equal(fingerprint, stdout.trim().split('=')[1]);
    await expectShot(app, 'mail-accounts-certificate', [0xff, 0xff, 0xff], 1, 0.05, 'the settings show');

    await press(app, 'Trust this certificate');
    await waitFor(async () => (await status(app)) === 'Connected', { what: 'the test after trusting', timeoutMs: 60000 });
    await press(app, 'Fetch');
    await waitFor(async () => (await status(app)) === '3 messages fetched', { what: 'the first fetch', timeoutMs: 60000 });

    // The password went to the back end only.
    const kept = await app.run('return JSON.stringify(localStorage) + document.body.innerHTML');
    assert.ok(!kept.includes(mail.info.password), 'the password is kept nowhere in the page');
    const [account] = await invoke(app, 'store_list_external_accounts');
    assert.equal(account.inPassword ?? '', '');

    // The account in the mail view: its head and its server's folders in the tree, its inbox
    // with the three letters and their count, a letter read from the server.
    await app.run('document.querySelector(".modal-close").click(); return true;');
    const tree = await waitFor(
      () =>
        app.run(`
          const heads = [...document.querySelectorAll('.mbox-head .label')].map((l) => l.textContent);
          const folders = [...document.querySelectorAll('.mailbox-tree .folder')]
            .filter((b) => (b.dataset.folder ?? '').includes(${JSON.stringify(account.id)}))
            .map((b) => ({ id: b.dataset.folder, name: b.querySelector('.name')?.textContent, badge: b.querySelector('.badge')?.textContent.trim() ?? null }));
          return heads.length > 1 && folders.length ? { heads, folders } : null;
        `),
      { what: 'the outside account in the tree', timeoutMs: 60000 },
    );
    assert.deepEqual(tree.heads, ['demo@quillmere.com', 'Dovecot']);
    assert.deepEqual(tree.folders.map((f) => f.name), ['Inbox', 'Sent', 'Trash']);
    const inbox = tree.folders[0];
    assert.equal(inbox.badge, '3');
    await app.run(`document.querySelector('.mailbox-tree .folder[data-folder=${JSON.stringify(inbox.id)}]').click(); return true;`);
    await waitFor(() => app.run('return document.querySelectorAll(".message-list .row").length === 3 || null'), {
      what: 'the three letters in the list',
    });
    await app.run('document.querySelector(".message-list .row").click(); return true;');
    await waitFor(() => app.run('return document.querySelectorAll(".message-list .row.unread").length === 2 || null'), {
      what: 'the open letter read',
    });
    await waitFor(
      () => app.run(`return document.querySelector('.mailbox-tree .folder[data-folder=${JSON.stringify(inbox.id)}] .badge')?.textContent.trim() === '2' || null`),
      { what: 'the inbox count after reading' },
    );
    await expectShot(app, 'mail-accounts-inbox', [0xff, 0xff, 0xff], 1, 0.05, 'the mail view shows');
  } finally {
    await app.quit();
  }
});
