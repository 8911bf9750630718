// End to end: the development entry, `scripts/run --fake-service`, as a newcomer runs it. It
// starts the fake service with the demo account and the application pointed at it; the sign-in
// card shows and the demo user signs in with the code the service holds. Needs QM_RUN_SCRIPT
// and QM_BUILD_DIR (the build the entry runs, already built).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor } from './webdriver.mjs';
import { InspectedApp } from './devtools_client.mjs';
import { serviceAt, shot, expectShot, signIn, startHome, endHome } from './harness.mjs';

const RUN = process.env.QM_RUN_SCRIPT;
const CANVAS = [0xf4, 0xf5, 0xf7];
let home, env, app;

before(async () => {
  assert.ok(RUN, 'QM_RUN_SCRIPT names scripts/run');
  assert.ok(process.env.QM_BUILD_DIR, 'QM_BUILD_DIR names the build');
  // The entry starts its own fake service.
  ({ home, env } = await startHome('demo', { service: false }));
});

after(() => endHome({ app, home }));

test('scripts/run --fake-service reaches the sign-in card and signs in the demo user', async () => {
  // The entry keeps the service's state and the application's data and logs in QM_FAKE_STATE.
  const state = join(home, 'fake-state');
  // The entry checks the machine and the build first; with both ready that takes seconds.
  app = await InspectedApp.start(RUN, { ...env, QM_FAKE_STATE: state }, { args: ['--fake-service'], timeoutMs: 180000 });
  await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="Username"]\')'), {
    what: 'the sign-in card',
    timeoutMs: 60000,
  });
  await expectShot(app, 'demo-signin', CANVAS, 3, 0.5, 'the sign-in canvas fills the window');

  const port = Number((await readFile(join(state, 'port'), 'utf8')).trim());
  const service = await serviceAt(port, join(state, 'ca.pem'));
  await signIn(app, service);
  assert.equal(await app.run('return !!document.querySelector(".toolbar")'), true);

  // Quitting the application ends the entry, and with it the fake service.
  const child = app.child;
  const ended = new Promise((r) => child.once('exit', r));
  await app.quit();
  app = null;
  await Promise.race([ended, new Promise((r) => setTimeout(r, 15000))]);
  assert.notEqual(child.exitCode ?? child.signalCode, null, 'the entry ended with the application');
  const gone = await service.get('/__test/codes?username=demo').then(
    () => false,
    () => true,
  );
  assert.ok(gone, 'the fake service stopped with the entry');
});
