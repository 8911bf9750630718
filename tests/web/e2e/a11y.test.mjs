// End to end: the accessibility checker (axe-core) on the five screens a new user meets first,
// in the real application under Xvfb against the fake service: sign-in, the mail list with a
// message open, the composer, the settings and the files window. Serious and critical
// violations fail; every violation is logged, and written as JSON beside the screenshots.
// Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './webdriver.mjs';
import { appEnv, axeViolations, deliverMail, openApp, openComposer, openFilesWindow, signIn, startHome, endHome, SHOTS } from './harness.mjs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';

let home, service, app;

before(async () => {
  ({ home, service } = await startHome('a11y'));
});

after(() => endHome({ app, service, home }));

test('sign-in, mail with a message open, compose, settings and the files window have no serious accessibility violations', async () => {
  const found = {};
  const check = async (screen) => {
    const all = await axeViolations(app);
    found[screen] = all;
    for (const v of all) console.log(`axe ${screen}: ${v.impact} ${v.id} ${v.help} — ${v.nodes.join(' | ')}`);
  };
  app = await openApp(appEnv(home, service));
  await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="Username"]\')'), { what: 'the sign-in card' });
  await check('sign-in');

  await signIn(app, service, 'demo');
  const main = app.current;
  await deliverMail(app, service, ['A letter to read']);
  await waitFor(() => app.run('const b = document.querySelector(\'button[data-folder="mb-demo:inbox"]\'); b?.click(); return !!b;'), { what: 'the inbox' });
  await waitFor(
    () =>
      app.run(`
        const row = document.querySelector(".message-list .row");
        if (row) row.click();
        else document.querySelector('button[title="Sync with the server"]')?.click();
        return !!row;
      `),
    { what: 'a message row', timeoutMs: 60000 },
  );
  await waitFor(() => app.run('return !!document.querySelector(".reader-subject")'), { what: 'the reader', timeoutMs: 60000 });
  await check('mail-reader');

  await openComposer(app);
  await check('compose');
  await app.run('document.querySelector(\'.compose-card button[aria-label="Close"]\').click(); return true;');
  await waitFor(() => app.run('return !document.querySelector(".compose-card")'), { what: 'the composer closed' });

  await app.run('document.querySelector(".toolbar .avatar").click(); return true');
  await waitFor(() => app.run('return !!document.querySelector(".settings .rail")'), { what: 'the settings' });
  await check('settings');
  await app.run('document.querySelector(\'.settings button[aria-label="Close"]\')?.click(); return true');

  await openFilesWindow(app, main, 'return document.querySelector(".files-window")?.dataset.phase === "ready" && !!document.querySelector(".files-row, .files-empty, .files-grid")');
  await check('files-window');

  if (SHOTS) await writeFile(join(SHOTS, 'axe-violations.json'), JSON.stringify(found, null, 2));
  const bad = Object.entries(found).flatMap(([screen, list]) =>
    list.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${screen}: ${v.impact} ${v.id}: ${v.help} (${v.nodes.join(' | ')})`),
  );
  assert.deepEqual(bad, [], 'serious or critical accessibility violations');
});
