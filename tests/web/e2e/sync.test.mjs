// End to end: the main window's sync passes in the real application under Xvfb, against the fake
// service as its own process over HTTPS on loopback. The service's request log
// (GET /__test/requests) shows what reached it and in which order; a documents window listens to
// "quillmere://sync-done" and records every payload; the files window asks for passes as the
// other windows do. Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor, decodePng } from './webdriver.mjs';
import { SHOTS, openApp, press, invoke, signIn, startHome, endHome, openWindow, openDocsWindow, SERVICE } from './harness.mjs';

let home, env, service;



before(async () => {
  ({ home, service, env } = await startHome('sync'));
});

after(() => endHome({ service, home }));

const js = JSON.stringify;


/** The app's log lines that the sync driver writes. */
async function syncLog(app, main) {
  await app.switchTo(main);
  const path = await invoke(app, 'app_log_path');
  const text = await readFile(path, 'utf8').catch(() => '');
  return text.split('\n').filter((l) => /\[ui\] sync (start|end|error)/.test(l));
}

const CARD_WHITE = [0xff, 0xff, 0xff];
const OFFLINE_NOTE = [0xfb, 0xe9, 0xeb];

/** The share of the sampled pixels of a region near a colour. */
function share(img, colour, { x0 = 0, y0 = 0, x1 = img.width, y1 = img.height } = {}, tol = 2) {
  let near = 0;
  let all = 0;
  for (let y = y0; y < y1; y += 3) {
    for (let x = x0; x < x1; x += 3) {
      all++;
      if (img.pixel(x, y).every((v, i) => Math.abs(v - colour[i]) <= tol)) near++;
    }
  }
  return near / all;
}

test('sync passes: order of one pass, outcomes, push warning, two windows, offline and back', async (t) => {
  const app = await openApp(env);
  try {
    const main = await app.currentHandle();
    await signIn(app, service);
    // The first pass runs as the last step of getting ready.
    await waitFor(async () => (await syncLog(app, main)).some((l) => l.includes('sync end')), {
      what: 'the first pass',
      timeoutMs: 60000,
    });

    // The documents window only listens: it records every sync-done payload.
    const docs = await openDocsWindow(app, main);
    await app.run(`
      window.__done = [];
      window.__QM_HOST__.setEventSink((event, payload) => { if (event === 'quillmere://sync-done') window.__done.push(payload); });
      await window.__QM_HOST__.invoke('plugin:event|listen', { event: 'quillmere://sync-done' });
      return true;
    `);
    const files = await openWindow(app, main, 'open_files_window', '#fileswindow');
    const request = (handle, times = 1) =>
      app.switchTo(handle).then(() =>
        app.run(`
          const all = [];
          for (let i = 0; i < ${times}; i++) all.push(window.__QM_HOST__.invoke('plugin:event|emit', { event: 'quillmere://sync-request', payload: null }));
          await Promise.all(all);
          return true;
        `),
      );
    const doneCount = async () => {
      await app.switchTo(docs);
      return app.run('return window.__done.length');
    };
    const nextDone = async (after) => {
      const payload = await waitFor(
        async () => {
          await app.switchTo(docs);
          return app.run(`return window.__done[${after}] ?? null`);
        },
        { what: `sync-done #${after + 1}`, timeoutMs: 60000 },
      );
      return payload;
    };
    const chip = async () => {
      await app.switchTo(main);
      return app.run('const c = document.querySelector(".toolbar .chip"); return c ? { text: c.textContent.trim(), title: c.title } : null');
    };
    const outbox = async () => {
      await app.switchTo(main);
      return invoke(app, 'store_list_outbox');
    };

    // A queued contact and a queued read mark: one pass, its requests in the pass's order.
    await app.switchTo(main);
    const blob = '-----BEGIN PGP MESSAGE-----\n\nwcBMA0contact\n-----END PGP MESSAGE-----\n';
    await invoke(app, 'store_upsert_contact', { id: 'local:c1', blob, updatedAt: new Date().toISOString(), pending: true });
    const contactOp = await invoke(app, 'outbox_enqueue', { kind: 'contact_create', payloadJson: js({ id: 'local:c1', blob }) });
    await invoke(app, 'outbox_enqueue', { kind: 'mark_read', payloadJson: js({ id: 'msg-e2e-1' }) });
    await service.clearServed();
    let seen = await doneCount();
    await request(files);
    const first = await nextDone(seen);
    assert.equal(first.ok, true, js(first));
    assert.equal(first.error, '');
    assert.match(first.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const order = (await service.served()).map((r) => `${r.method} ${r.target.split('?')[0]}`);
    t.diagnostic(`one pass: ${order.join(', ')}`);
    const at = (what) => {
      const i = order.findIndex((x) => x === what || x.startsWith(what));
      assert.ok(i >= 0, `${what} reached the service: ${order.join(', ')}`);
      return i;
    };
    const steps = [
      'POST /api/mailbox/messages/msg-e2e-1/mark-read', // sync_push
      'GET /api/mailboxes/overview', // the mailbox structure
      'GET /api/mailbox/folders',
      'GET /api/sync/changes', // sync_pull
      'POST /api/contacts', // the contact drain
    ].map(at);
    assert.deepEqual([...steps].sort((a, b) => a - b), steps, `the order of one pass: ${order.join(', ')}`);
    const delivered = (await service.served()).find((r) => r.method === 'POST' && r.target === '/api/contacts');
    assert.equal(delivered.idempotencyKey, contactOp, 'the contact goes with its operation id');
    assert.deepEqual(await outbox(), []);
    assert.equal(await chip(), null);

    // A change the service cannot take yet: the pass succeeds with the push warning, shown.
    await service.fault({ method: 'POST', path: '/api/mailbox/messages/*', status: 503 });
    await invoke(app, 'outbox_enqueue', { kind: 'mark_read', payloadJson: js({ id: 'msg-e2e-2' }) });
    seen = await doneCount();
    await request(files);
    const warned = await nextDone(seen);
    assert.equal(warned.ok, true, js(warned));
    assert.notEqual(warned.error, '', 'the warning travels with the outcome');
    const pending = await waitFor(async () => {
      const c = await chip();
      return c?.text === 'Some changes pending' ? c : null;
    }, { what: 'the changes-pending chip' });
    assert.equal(pending.title, warned.error);
    // The window that asked shows the outcome with the warning.
    await app.switchTo(files);
    const note = await waitFor(
      () => app.run('const n = document.querySelector(".sync-note")?.textContent.trim() ?? ""; return n.includes("(") ? n : null'),
      { what: 'the files window note' },
    );
    assert.match(note, /^Synced \d\d:\d\d \(.+\)$/);
    assert.ok(note.includes(warned.error));
    await service.clearFaults();

    // A pass the service refuses fails: the header says so, with the error as its tooltip.
    await service.fault({ method: 'GET', path: '/api/mailboxes/overview', status: 500, times: 1 });
    seen = await doneCount();
    await request(files);
    const refused = await nextDone(seen);
    assert.deepEqual({ ok: refused.ok, error: refused.error }, { ok: false, error: 'Mailbox API error (500)' });
    const failedChip = await waitFor(async () => {
      const c = await chip();
      return c?.text === 'Sync failed' ? c : null;
    }, { what: 'the sync-failed chip' });
    assert.equal(failedChip.title, 'Mailbox API error (500)');
    assert.ok((await syncLog(app, main)).some((l) => l.includes('sync error: Mailbox API error (500)')));
    // Its retry comes on the back-off and clears the chip.
    await waitFor(async () => (await chip()) === null, { what: 'the retried pass', timeoutMs: 60000 });

    // Two windows asking at once, the main window too, with more queued deliveries: every row
    // reaches the service exactly once.
    await app.switchTo(main);
    // What is still queued goes first (a pass of the window's own may be on its way), and the
    // service's record starts before the new rows are queued, so that a pass starting at once
    // (the tick, the focus) is counted too.
    if ((await outbox()).length) await request(files);
    await waitFor(async () => (await outbox()).length === 0, { what: 'the earlier outbox to drain', timeoutMs: 60000 });
    await app.switchTo(main);
    await service.clearServed();
    const ids = ['local:c2', 'local:c3', 'local:c4'];
    for (const id of ids) {
      await invoke(app, 'store_upsert_contact', { id, blob, updatedAt: new Date().toISOString(), pending: true });
      await invoke(app, 'outbox_enqueue', { kind: 'contact_create', payloadJson: js({ id, blob }) });
    }
    await invoke(app, 'outbox_enqueue', { kind: 'mark_read', payloadJson: js({ id: 'msg-e2e-3' }) });
    await Promise.all([
      request(files, 3),
      request(docs, 3),
      app.switchTo(main).then(() => app.run("window.dispatchEvent(new Event('focus')); return true;")),
    ]);
    await waitFor(async () => (await outbox()).length === 0, { what: 'the outbox to drain', timeoutMs: 60000 });
    await request(files);
    await waitFor(async () => !(await syncLog(app, main)).at(-1)?.includes('sync start'), { what: 'the passes to end' });
    const log = await service.served();
    const posts = log.filter((r) => r.method === 'POST' && r.target === '/api/contacts');
    t.diagnostic(`two windows: ${posts.length} contact deliveries, ${log.filter((r) => r.target.endsWith('/mark-read')).length} read marks`);
    assert.equal(posts.length, ids.length, 'each queued contact is delivered once');
    assert.equal(new Set(posts.map((r) => r.idempotencyKey)).size, ids.length);
    // The read mark held back by the refusal may have gone with the retried pass already.
    const reads = log.filter((r) => r.method === 'POST' && r.target.endsWith('/mark-read')).map((r) => r.target);
    assert.equal(reads.filter((x) => x.includes('msg-e2e-3')).length, 1, `read marks: ${reads}`);
    assert.ok(reads.filter((x) => x.includes('msg-e2e-2')).length <= 1, `read marks: ${reads}`);
    const contacts = await app.run(`
      const r = await window.__QM_HOST__.invoke('http_request', { req: { method: 'GET', url: ${JSON.stringify(SERVICE)} + '/api/contacts', headers: [] } });
      return JSON.parse(r.body).contacts.length;
    `);
    assert.equal(contacts, 1 + ids.length, 'the service holds each contact once');

    // Offline: the pass fails at its first network step, the Offline chip shows, the failure is
    // retried on a back-off; queued work waits in the outbox view; back online it goes.
    await app.switchTo(main);
    await invoke(app, 'store_upsert_contact', { id: 'local:c5', blob, updatedAt: new Date().toISOString(), pending: true });
    await invoke(app, 'outbox_enqueue', { kind: 'contact_create', payloadJson: js({ id: 'local:c5', blob }) });
    const mail = await invoke(app, 'outbox_enqueue', {
      kind: 'compose',
      payloadJson: js({ to: ['robin@quillmere.com', 'ann@example.org'], subject: 'queued' }),
    });
    const mailRow = (await outbox()).find((r) => r.opId === mail);
    await invoke(app, 'outbox_bump', { id: mailRow.id });
    await service.fault({ path: '/api/*', drop: 'before-head' });
    await service.clearServed();
    seen = await doneCount();
    const offlineFrom = Date.now();
    await request(files);
    const failed = await nextDone(seen);
    assert.equal(failed.ok, false, js(failed));
    assert.notEqual(failed.error, '');
    assert.equal((await waitFor(async () => ((await chip())?.text === 'Offline' ? chip() : null), { what: 'the Offline chip' })).text, 'Offline');

    await app.switchTo(main);
    await app.run('[...document.querySelectorAll("button")].find((b) => b.textContent.trim().startsWith("Outbox")).click(); return true;');
    await waitFor(() => app.run('return !!document.querySelector(".outbox-row")'), { what: 'the outbox rows' });
    const view = await app.run(`
      return {
        title: document.querySelector('.modal-title')?.textContent.trim(),
        hint: document.querySelector('.modal-hint')?.textContent.trim(),
        note: document.querySelector('.outbox-offline')?.textContent.trim() ?? null,
        rows: [...document.querySelectorAll('.outbox-row')].map((r) => [r.querySelector('.what').textContent.trim(), r.querySelector('.status').textContent.trim(), r.classList.contains('failing')]),
        card: (() => { const b = document.querySelector('.modal-card').getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom].map(Math.round); })(),
        note_box: (() => { const b = document.querySelector('.outbox-offline').getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom].map(Math.round); })(),
        retry: [...document.querySelectorAll('.modal-foot button')].map((b) => [b.textContent.trim(), b.disabled]),
      };
    `);
    assert.equal(view.title, 'Outbox');
    assert.equal(view.hint, 'queued + retrying sends/actions');
    assert.equal(view.note, "You're offline. These will send automatically when you reconnect.");
    assert.deepEqual(view.rows, [
      ['contact_create', 'Queued', false],
      ['Send → robin@quillmere.com, ann@example.org', 'Retrying (attempt 2)', true],
    ]);
    assert.deepEqual(view.retry, [['Close', false], ['Retry now', false]]);
    const png = await app.screenshot();
    if (SHOTS) await writeFile(join(SHOTS, 'sync-outbox-offline.png'), png);
    const img = decodePng(png);
    const [l, tp, r, b] = view.card;
    assert.ok(share(img, CARD_WHITE, { x0: l + 8, y0: tp + 8, x1: r - 8, y1: b - 8 }) > 0.5, 'the card is drawn white');
    assert.ok(share(img, CARD_WHITE, { x0: 0, y0: 60, x1: Math.max(1, l - 20), y1: img.height }) < 0.05, 'the window behind is dimmed');
    const [nl, nt, nr, nb] = view.note_box;
    assert.ok(share(img, OFFLINE_NOTE, { x0: nl + 4, y0: nt + 2, x1: nr - 4, y1: nb - 2 }, 3) > 0.5, 'the offline note is drawn on its tint');

    // Back online: the next retry delivers what waited; the driver never retried in a tight loop.
    // The service still refuses sends for now, so the mail stays queued.
    await service.clearFaults();
    await service.fault({ method: 'POST', path: '/api/mailbox/send', status: 503 });
    const back = await waitFor(
      async () => {
        await app.switchTo(docs);
        return app.run('return window.__done.slice(' + seen + ').find((d) => d.ok) ?? null');
      },
      { what: 'a pass after the connection came back', timeoutMs: 60000 },
    );
    assert.equal(back.ok, true);
    const offline = await app.run('return window.__done.slice(' + seen + ').filter((d) => !d.ok).map((d) => Date.parse(d.at))');
    t.diagnostic(`offline for ${Date.now() - offlineFrom} ms, ${offline.length} failed passes`);
    for (let i = 1; i < offline.length; i++) assert.ok(offline[i] - offline[i - 1] >= 4500, `retries are spaced: ${offline}`);
    assert.ok(offline.length <= 3, `no tight loop: ${offline.length} failed passes`);
    await waitFor(async () => (await chip()) === null, { what: 'the chip to clear' });
    const left = await outbox();
    assert.deepEqual(left.map((x) => x.kind), ['compose'], 'the queued contact went; the mail waits while sends are refused');
    assert.equal((await service.served()).filter((x) => x.method === 'POST' && x.target === '/api/contacts').length, 1);
    // The open view follows a "Retry now".
    await app.switchTo(main);
    await press(app, 'Retry now');
    await waitFor(() => app.run('return document.querySelectorAll(".outbox-row").length === 1'), { what: 'the view to read the rows again' });
    await press(app, 'Close');
    await invoke(app, 'outbox_remove', { id: mailRow.id });
    await service.clearFaults();

    // Locked: a request is answered at once, and no pass runs.
    await app.run('document.querySelector(\'button[aria-label="Lock now"]\').click(); return true;');
    await waitFor(() => app.run('return !!document.querySelector(".lock-screen")'), { what: 'the lock screen' });
    await service.clearServed();
    seen = await doneCount();
    await request(files);
    assert.deepEqual({ ...(await nextDone(seen)), at: undefined }, { ok: false, error: 'Unlock the app first.', at: undefined });
    assert.deepEqual((await service.served()).filter((x) => x.target.startsWith('/api/mailboxes')), []);
  } finally {
    await app.quit();
  }
});
