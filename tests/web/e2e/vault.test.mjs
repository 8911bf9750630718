// End to end: the password vault in the real application under Xvfb, against the fake service
// as its own process. A vault made by keepassxc-cli is imported (its name in upper case), a new
// vault is made in the application; the imported one is unlocked, its codes, masked fields, groups
// and bin are used, an entry is added and one deleted, and the save is read back from the local
// store by keepassxc-cli; two saves while the service cannot be reached leave one queued
// replacement; a copied password leaves the clipboard after 30 seconds. Needs QM_APP_BINARY and
// QM_FAKE_SERVICE, keepassxc-cli, oathtool and xclip.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { execFile } from 'node:child_process';
import { waitFor } from './webdriver.mjs';
import { fill, invoke, openApp, press, run, shot, expectShot, signIn, textOf, expectText, startHome, endHome, SERVICE, clickText as clickTextIn } from './harness.mjs';

const FIXTURE_PASSWORD = 'fixture master';
const BANK_SECRET = 'JBSWY3DPEHPK3PXP';
const FIXTURE_XML = `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile><Meta><DatabaseName>Fixture</DatabaseName></Meta><Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Name>Fixture</Name>
<Group><UUID>AAAAAAAAAAAAAAAAAAAAAw==</UUID><Name>Work</Name>
<Entry><UUID>AAAAAAAAAAAAAAAAAAAABA==</UUID><String><Key>Title</Key><Value>Mail</Value></String><String><Key>UserName</Key><Value>ann@work.example</Value></String><String><Key>Password</Key><Value>mail pw</Value></String></Entry>
</Group>
<Entry><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID><String><Key>Title</Key><Value>Bank</Value></String><String><Key>UserName</Key><Value>ann</Value></String>
<String><Key>Password</Key><Value>bank pw</Value></String><String><Key>URL</Key><Value>https://bank.example</Value></String>
<String><Key>API Key</Key><Value>k-123</Value></String><String><Key>Server</Key><Value>db1.example</Value></String>
<String><Key>otp</Key><Value>otpauth://totp/Bank:ann?secret=${BANK_SECRET}&amp;issuer=Bank</Value></String></Entry>
<Entry><UUID>AAAAAAAAAAAAAAAAAAAABQ==</UUID><String><Key>Title</Key><Value>Game</Value></String><String><Key>URL</Key><Value>javascript:alert(1)</Value></String>
<String><Key>TOTP Seed</Key><Value>GEZDGNBVGY3TQOJQ</Value></String><String><Key>TOTP Settings</Key><Value>30;S</Value></String></Entry>
</Group></Root></KeePassFile>`;

let home, service, env, fixture;

/** Runs a program with `input` on its standard input; resolves with its output. */
function runWithInput(file, args, input) {
  return new Promise((resolve, reject) => {
    const child = execFile(file, args, { timeout: 60000, env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' } }, (err, stdout, stderr) =>
      err ? reject(new Error(`${file} ${args.join(' ')}: ${stderr}`)) : resolve(String(stdout)),
    );
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

before(async () => {
  ({ home, service, env } = await startHome('vault'));
  await writeFile(join(home, 'fixture.xml'), FIXTURE_XML);
  fixture = join(home, 'Fixture.KDBX');
  await runWithInput('keepassxc-cli', ['import', '-q', '-p', join(home, 'fixture.xml'), fixture], `${FIXTURE_PASSWORD}\n${FIXTURE_PASSWORD}\n`);
});

after(() => endHome({ service, home }));

const vaultNames = (app) => app.run('return [...document.querySelectorAll(".vault-row .vault-name")].map((e) => e.textContent.trim())');
const rowTitles = (app) => app.run('return [...document.querySelectorAll(".entry-pane .row-title")].map((e) => e.textContent.trim())');
const clickText = (app, selector, text) => clickTextIn(app, selector, text, { startsWith: true });
const fieldValue = (app, label) =>
  app.run(`
    const f = [...document.querySelectorAll('.detail-pane .field')].find((x) => x.querySelector('.label')?.textContent.trim() === ${JSON.stringify(label)});
    return f ? f.querySelector('.value').textContent.trim() : null;
  `);

/** The clipboard's text in the test's display, or null when it holds none. */
const clipboard = () => run('xclip', ['-o', '-selection', 'clipboard']).then((r) => r.stdout, () => null);
const offline = () => service.call('POST', '/__test/faults', { method: '*', path: '/api/files*', drop: 'before-head' });
const online = () => service.call('DELETE', '/__test/faults');

async function openVaultList(app) {
  await app.run('document.querySelector(".launcher-trigger").click(); return true;');
  await waitFor(() => app.run('return !!document.querySelector(".apps-menu")'), { what: 'the Apps menu' });
  await press(app, 'Vault', 'document.querySelector(".apps-menu")');
  await waitFor(() => app.run('return !!document.querySelector(\'[aria-label="Vault"][role="dialog"]\')'), { what: 'the vault list' });
}

/** Hands a file to the list's .kdbx input as a picked one. */
async function importFile(app, name, bytes) {
  await app.run(`
    const bin = Uint8Array.from(atob(${JSON.stringify(Buffer.from(bytes).toString('base64'))}), (c) => c.charCodeAt(0));
    const input = document.querySelector('input[type=file][accept=".kdbx"]');
    const dt = new DataTransfer();
    dt.items.add(new File([bin], ${JSON.stringify(name)}, { type: 'application/octet-stream' }));
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  `);
}

test('vaults imported and made here; codes, masks, groups, the bin; a save keepassxc-cli reads', async () => {
  const app = await openApp(env);
  try {
    await signIn(app, service);
    await openVaultList(app);
    await waitFor(async () => (await textOf(app, '.modal-body .note')) === 'No Vault yet. Create or import a kdbx file.', { what: 'the empty list' });

    // Not a vault, then the fixture under an upper-case ending.
    await importFile(app, 'notes.txt', Buffer.from('hello'));
    await waitFor(async () => (await textOf(app, '[role="alert"]')) === 'That is not a .kdbx file.', { what: 'the refusal' });
    await importFile(app, 'Fixture.KDBX', await readFile(fixture));
    await waitFor(async () => (await vaultNames(app)).includes('Fixture'), { what: 'the imported vault', timeoutMs: 60000 });

    // A new vault: empty passwords are refused, then it is made.
    await press(app, 'New vault');
    await waitFor(() => app.run('return !!document.querySelector("#new-vault-form")'), { what: 'the new-vault dialog' });
    await fill(app, '#new-vault-form input[placeholder="e.g. Personal"]', 'Personal');
    await press(app, 'Create');
    await waitFor(async () => (await textOf(app, '#new-vault-form [role="alert"]')) === 'The master passwords don’t match.', { what: 'the refusal' });
    await fill(app, '#new-vault-form label:nth-of-type(2) input', 'personal master');
    await fill(app, '#new-vault-form label:nth-of-type(3) input', 'personal master');
    await press(app, 'Create');
    await waitFor(async () => JSON.stringify(await vaultNames(app)) === '["Fixture","Personal"]', { what: 'both vaults, by name', timeoutMs: 60000 });

    // Unlock the fixture: a wrong password first.
    await clickText(app, '.vault-row', 'Fixture');
    await waitFor(() => app.run('return !!document.querySelector(".unlock-form input[type=password]")'), { what: 'the unlock form' });
    assert.equal(await app.run('return document.activeElement === document.querySelector(".unlock-form input")'), true);
    await fill(app, '.unlock-form input', 'nope');
    await press(app, 'Unlock');
    await waitFor(async () => (await textOf(app, '.unlock-status')) === 'Wrong master password.', { what: 'the refusal' });
    await fill(app, '.unlock-form input', FIXTURE_PASSWORD);
    await press(app, 'Unlock');
    await waitFor(() => app.run('return !!document.querySelector(".vault-panes")'), { what: 'the open vault', timeoutMs: 60000 });
    assert.deepEqual(await rowTitles(app), ['Bank', 'Game', 'Mail']);
    await expectText(app, '.shown', '3 of 3');

    // Bank: a 6-digit code as 3 + 3 equal to oathtool's, the masked password and API Key, Server in the clear.
    await clickText(app, '.row-main', 'Bank');
    await waitFor(() => app.run('return !!document.querySelector(".detail-pane .code")'), { what: 'the code' });
    for (let i = 0; ; i++) {
      const left = Number((await textOf(app, '.detail-pane .seconds')).replace(/\D/g, ''));
      if (left < 4 && i < 3) {
        await new Promise((r) => setTimeout(r, 4500));
        continue;
      }
      const shown = await textOf(app, '.detail-pane .code');
      assert.match(shown, /^\d{3} \d{3}$/);
      const theirs = (await run('oathtool', ['--totp', '-b', BANK_SECRET])).stdout.trim();
      assert.equal(shown.replace(' ', ''), theirs);
      break;
    }
    assert.equal(await fieldValue(app, 'Password'), '••••••••••••');
    assert.equal(await fieldValue(app, 'API Key'), '••••');
    assert.equal(await fieldValue(app, 'Server'), 'db1.example');
    await clickText(app, '.detail-pane .field button', 'Show');
    assert.equal(await fieldValue(app, 'Password'), 'bank pw');
    // A copied password goes through the back end's secret copy, which clears it after 30 seconds.
    // The button says "Copied" for a moment only, which a busy machine may let pass between two
    // looks: the page notes that it came.
    await app.run(`
      window.__copiedShown = false;
      const pane = document.querySelector('.detail-pane');
      const shown = () => [...pane.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Copied');
      const watch = new MutationObserver(() => {
        if (shown()) {
          window.__copiedShown = true;
          watch.disconnect();
        }
      });
      watch.observe(pane, { subtree: true, childList: true, characterData: true });
      const f = [...pane.querySelectorAll('.field')].find((x) => x.querySelector('.label')?.textContent.trim() === 'Password');
      [...f.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Copy').click();
      return true;
    `);
    await waitFor(async () => (await clipboard()) === 'bank pw', { what: 'the password on the clipboard' });
    const copiedAt = Date.now();
    await waitFor(() => app.run('return window.__copiedShown'), { what: 'the button saying "Copied"' });
    // Game: the older seed fields with "S" give 5 digits, as 3 + 2.
    await clickText(app, '.row-main', 'Game');
    await waitFor(async () => /^\d{3} \d{2}$/.test((await textOf(app, '.detail-pane .code')) ?? ''), { what: 'a 5-digit code' });
    // A URL of another scheme from a file made elsewhere is shown, never made a link.
    assert.equal(await fieldValue(app, 'URL'), 'javascript:alert(1)');
    assert.equal(await app.run('return document.querySelectorAll(".detail-pane a").length'), 0);

    // The filter and the chips narrow the list; the count follows.
    await fill(app, '.list-tools .filter', 'BANK.example');
    await waitFor(async () => JSON.stringify(await rowTitles(app)) === '["Bank"]', { what: 'the filtered list' });
    await expectText(app, '.shown', '1 of 3');
    await fill(app, '.list-tools .filter', '');
    await press(app, 'With codes');
    await waitFor(async () => JSON.stringify(await rowTitles(app)) === '["Bank","Game"]', { what: 'the entries with codes' });
    await press(app, 'Expired');
    await waitFor(async () => (await textOf(app, '.entry-pane .empty')) === 'Nothing matches.', { what: 'no expired entries' });
    await press(app, 'All');

    // Groups: a new one under the top group becomes the selected one; a double click renames it.
    await press(app, 'New group', 'document.querySelector(".group-tree .pane-head")');
    await fill(app, '.group-field', 'Travel');
    await app.run(`document.querySelector('.group-field').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true;`);
    await waitFor(async () => (await textOf(app, '.group-row.selected .tree-name')) === 'Travel', { what: 'the new group selected' });
    await expectText(app, '.entry-pane .empty', 'Nothing in this group yet.');
    await app.run(`document.querySelector('.group-row.selected').dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); return true;`);
    await fill(app, '.group-field', '  Trips  ');
    await app.run(`document.querySelector('.group-field').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true;`);
    await waitFor(async () => (await textOf(app, '.group-row.selected .tree-name')) === 'Trips', { what: 'the renamed group' });

    // Move Bank there through the move dialog, where its own group cannot be picked; then back.
    await clickText(app, '.tree-row', 'All entries');
    await clickText(app, '.row-main', 'Bank');
    await press(app, 'Move…');
    await waitFor(() => app.run('return !!document.querySelector(".move-list")'), { what: 'the move dialog' });
    assert.equal(await app.run('return [...document.querySelectorAll(".move-target")].find((b) => b.textContent.trim() === "Fixture").disabled'), true);
    await clickText(app, '.move-target', 'Trips');
    await waitFor(async () => (await textOf(app, '.detail-pane .group-name')) === 'Trips', { what: 'Bank in Trips' });

    // Edits keep the earlier version: the history shows it, and restoring brings the old title back.
    await press(app, 'Edit');
    await waitFor(() => app.run('return !!document.querySelector(".editor")'), { what: 'the editor' });
    await fill(app, '.editor input[name=title]', 'Bank renamed');
    await press(app, 'Generate', 'document.querySelector(".pw-line")');
    await press(app, 'Generate', 'document.querySelector(".generator")');
    const generated = await app.run('return document.querySelector(".editor input[name=password]").value');
    assert.equal(generated.length, 20);
    assert.doesNotMatch(generated, /[O0oIl1|`]/);
    assert.ok(['Strong', 'Very strong'].includes(await textOf(app, '.strength span')));
    await press(app, 'Apply');
    await waitFor(async () => (await textOf(app, '.detail-pane .title')) === 'Bank renamed', { what: 'the applied edit' });
    await expectText(app, '.history .h-title', 'Bank');
    await press(app, 'View', 'document.querySelector(".history")');
    await waitFor(async () => /^Version from /.test((await textOf(app, '.detail-head h3')) ?? ''), { what: 'the version view' });
    await press(app, 'Restore', 'document.querySelector(".detail-head")');
    await waitFor(async () => (await textOf(app, '.detail-pane .title')) === 'Bank', { what: 'the restored version' });
    assert.equal(await app.run('return document.querySelectorAll(".history li").length'), 2);
    await press(app, 'Move…');
    await clickText(app, '.move-target', 'Fixture');
    await waitFor(async () => (await textOf(app, '.detail-pane .group-name')) === 'Fixture', { what: 'Bank back at the top' });

    // An entry added while Work is selected lands in Work; deleting one asks nothing and the bin grows.
    await clickText(app, '.group-row', 'Work');
    assert.deepEqual(await rowTitles(app), ['Mail']);
    await press(app, '+ Add entry');
    await waitFor(() => app.run('return !!document.querySelector(".editor")'), { what: 'the editor' });
    await fill(app, '.editor input[name=title]', 'Added');
    await fill(app, '.editor input[name=password]', 'added pw 1');
    await fill(app, '.editor input[name=otp]', 'gezd gnbv gy3t qojq');
    await press(app, 'Apply');
    await waitFor(async () => JSON.stringify(await rowTitles(app)) === '["Added","Mail"]', { what: 'the new entry in Work' });
    await expectText(app, '.detail-pane .group-name', 'Work');
    await expectText(app, '.unsaved-mark', 'Unsaved changes');
    const binBefore = Number(await textOf(app, '.bin-row .count'));
    await clickText(app, '.row-main', 'Mail');
    await press(app, 'Delete', 'document.querySelector(".detail-pane")');
    await waitFor(async () => Number(await textOf(app, '.bin-row .count')) === binBefore + 1, { what: 'the bin count' });
    await expectText(app, '.detail-pane .empty', 'Pick an entry, or add one.');
    await clickText(app, '.bin-row', 'Recycle Bin');
    await waitFor(async () => (await rowTitles(app)).includes('Mail'), { what: 'the bin listing' });
    await expectText(app, '.entry-pane .row-sub', 'was in Work');
    await expectShot(app, 'vault-bin', [0xff, 0xff, 0xff], 1, 0.2, 'the vault shows');

    // Save: the stored file, decrypted by the back end, is a KDBX that keepassxc-cli reads.
    await press(app, 'Save');
    await waitFor(async () => /^Saved/.test((await textOf(app, '.vault-status')) ?? ''), { what: 'the save', timeoutMs: 60000 });
    assert.equal(await app.run('return !!document.querySelector(".unsaved-mark")'), false);
    const rows = await invoke(app, 'store_list_files', { trashed: false });
    const row = rows.find((r) => r.name === 'Fixture.KDBX');
    assert.ok(row, 'the vault file is listed');
    const bytes = await app.run(`return Array.from(await window.__QM_HOST__.invoke('store_file_decrypt_bin', { id: ${JSON.stringify(row.id)} }))`);
    const saved = join(home, 'saved.kdbx');
    await writeFile(saved, Buffer.from(bytes));
    const listing = await runWithInput('keepassxc-cli', ['ls', '-q', '-R', '-f', saved], `${FIXTURE_PASSWORD}\n`);
    assert.match(listing, /^Work\/Added$/m);
    assert.match(listing, /Recycle Bin\/Mail$/m);
    const shown = await runWithInput('keepassxc-cli', ['show', '-q', '-s', '-a', 'Password', saved, 'Work/Added'], `${FIXTURE_PASSWORD}\n`);
    assert.equal(shown.trim(), 'added pw 1');
    // The master password and the entries never reach the back end's local data in the clear.
    const stored = await invoke(app, 'store_file_content_b64', { id: row.id });
    assert.ok(!Buffer.from(stored, 'base64').includes(Buffer.from('added pw 1')), 'the stored content is encrypted');

    // Offline, two saves leave one queued replacement that still expects the version of the first.
    const version = (await invoke(app, 'store_list_files', { trashed: false })).find((r) => r.id === row.id).version;
    await offline();
    try {
      let current = 'Added';
      for (const title of ['Offline one', 'Offline two']) {
        await clickText(app, '.group-row', 'Work');
        await clickText(app, '.row-main', current);
        current = title;
        await press(app, 'Edit');
        await waitFor(() => app.run('return !!document.querySelector(".editor")'), { what: 'the editor' });
        await fill(app, '.editor input[name=title]', title);
        await press(app, 'Apply');
        await press(app, 'Save');
        await waitFor(() => app.run('return document.querySelector(".vault-head .btn-primary").textContent.trim() === "Saving…"'), {
          what: 'the save to start',
          intervalMs: 20,
        });
        await waitFor(() => app.run('return document.querySelector(".vault-head .btn-primary").textContent.trim() === "Save"'), {
          what: 'the offline save',
          timeoutMs: 60000,
        });
        await expectText(app, '.vault-status', 'Saved locally. It will sync when online.');
      }
      const queued = (await invoke(app, 'store_list_outbox')).filter((r) => r.kind === 'file_blob_replace');
      assert.equal(queued.length, 1);
      assert.equal(JSON.parse(queued[0].payloadJson).expectedVersion, version);
    } finally {
      await online();
    }

    // Changed somewhere else meanwhile (the same content sent once more as a new version): the
    // save is refused, the changes stay marked unsaved, and the saved bytes are kept as a copy
    // that the list shows as another vault.
    const other = await app.run(`
      const H = window.__QM_HOST__;
      const r = await H.invoke('http_request', { req: { method: 'GET', url: ${JSON.stringify(SERVICE)} + '/api/auth/csrf-token', headers: [] } });
      const csrf = JSON.parse(r.body).filesMutate;
      const a = await H.invoke('http_blob_replace_from_store', {
        fileId: ${JSON.stringify(row.id)},
        req: { url: ${JSON.stringify(SERVICE)} + '/api/files/' + ${JSON.stringify(row.id)} + '/blob', csrf, sizeBytes: ${JSON.stringify(row.sizeBytes)}, headersBlob: null, expectedVersion: ${version} },
      });
      return a.status;
    `);
    assert.ok(other >= 200 && other < 300, `the other change went through (${other})`);
    await clickText(app, '.row-main', 'Offline two');
    await press(app, 'Edit');
    await fill(app, '.editor input[name=title]', 'Conflicting');
    await press(app, 'Apply');
    await press(app, 'Save');
    const refused = await waitFor(async () => {
      const text = await textOf(app, '.vault-status');
      return text && /changed somewhere else/.test(text) ? text : false;
    }, { what: 'the refused save', timeoutMs: 60000 });
    const copyName = /“(.+)”/.exec(refused)?.[1];
    assert.match(copyName ?? '', /^Fixture_conflicted_\d{4}_\d{8}\.KDBX$/);
    await expectText(app, '.unsaved-mark', 'Unsaved changes');

    // Neither the log nor the page's local storage holds a master password or a secret.
    const log = await readFile(await invoke(app, 'app_log_path'), 'utf8');
    const local = await app.run('return JSON.stringify(Object.entries(localStorage))');
    for (const secret of [FIXTURE_PASSWORD, 'personal master', 'bank pw', 'added pw 1', 'k-123']) {
      assert.ok(!log.includes(secret), `the log holds no ${secret}`);
      assert.ok(!local.includes(secret), `local storage holds no ${secret}`);
    }

    // Lock now: back to the unlock form, the entries gone from the page.
    await press(app, 'Lock now');
    await waitFor(() => app.run('return !!document.querySelector(".unlock-form")'), { what: 'the unlock form again' });
    assert.equal(await app.run('return document.body.innerText.includes("bank pw") || document.body.innerText.includes("Added")'), false);
    await expectShot(app, 'vault-locked', [0xff, 0xff, 0xff], 1, 0.2, 'the unlock form shows');
    await app.run('document.querySelector(".vault-close").click(); return true;');
    await waitFor(async () => (await vaultNames(app)).includes(copyName.replace(/\.KDBX$/, '')), { what: 'the conflict copy in the list' });
    assert.deepEqual((await vaultNames(app)).filter((n) => !n.includes('conflicted')), ['Fixture', 'Personal']);

    // 30 seconds after the copy the clipboard no longer holds the password (with room for a
    // loaded machine past that).
    await waitFor(async () => (await clipboard()) !== 'bank pw', {
      what: 'the clipboard cleared',
      timeoutMs: Math.max(5000, copiedAt + 90000 - Date.now()),
      intervalMs: 500,
    });
  } finally {
    await app.quit();
  }
});
