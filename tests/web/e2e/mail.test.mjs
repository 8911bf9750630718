// End to end: the mail view of the real application under Xvfb against the fake service as its
// own process over HTTPS on loopback: the mailbox tree from the service's structure, a folder
// made on the service, folder changes, range and keyboard selection, actions queued in order
// and delivered to the service, search, and the unread counts after actions, with screenshots
// checked against what the page draws. Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor, decodePng } from './webdriver.mjs';
import { SHOTS, openApp, fill, press, signIn, startHome, endHome, SERVICE, actWhenThere, deliverMail } from './harness.mjs';

let home, env, service;

before(async () => {
  ({ home, service, env } = await startHome('mail'));
});

after(() => endHome({ service, home }));

const js = JSON.stringify;
const until = (app, condition, what, timeoutMs = 30000) =>
  waitFor(() => app.run(`return (${condition}) || null`), { what, timeoutMs });
const folderButton = (name) =>
  `[...document.querySelectorAll('.mailbox-tree .folder')].find((b) => b.querySelector('.name')?.textContent === ${js(name)})`;
const openFolder = (app, name) =>
  actWhenThere(app, `const b = ${folderButton(name)}; if (!b) return 'no folder'; b.click(); return true;`, `the folder ${name}`);
const rowIds = (app) => app.run('return [...document.querySelectorAll(".message-list .row")].map((r) => r.dataset.id)');
const clickRow = (app, id, mods = {}) =>
  actWhenThere(
    app,
    `
    const r = document.querySelector('.message-list .row[data-id=${js(id)}]');
    if (!r) return 'no row';
    r.dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: ${!!mods.shift}, ctrlKey: ${!!mods.ctrl} }));
    return true;
  `,
    `the row ${id}`,
  );
const key = (app, k, shift = false) =>
  app.run(`window.dispatchEvent(new KeyboardEvent('keydown', { key: ${js(k)}, shiftKey: ${shift}, bubbles: true })); return true;`);
const listState = (app) =>
  app.run(`return {
    title: document.querySelector('.list-title')?.textContent.trim(),
    context: document.querySelector('.list-context')?.textContent.trim() ?? '',
    checked: [...document.querySelectorAll('.message-list .row.checked')].map((r) => r.dataset.id),
    active: document.querySelector('.message-list .row.active')?.dataset.id ?? null,
    unread: [...document.querySelectorAll('.message-list .row.unread')].map((r) => r.dataset.id),
    empty: document.querySelector('.message-list .empty')?.textContent.trim() ?? null,
  }`);
const badgeOf = (app, selector) => app.run(`return document.querySelector(${js(selector)})?.textContent.trim() ?? null`);
const inboxBadge = (app) =>
  app.run(`return ${folderButton('Inbox')}?.querySelector('.badge')?.textContent.trim() ?? null`);
const allInboxesBadge = (app) =>
  app.run(`return [...document.querySelectorAll('.sidebar .view')].find((b) => b.textContent.includes('All Inboxes'))?.querySelector('.badge')?.textContent.trim() ?? null`);

/** A request through the application's own client (its session, its tokens). */
const serviceCall = (app, method, path, token = null) =>
  app.run(`
    const host = window.__QM_HOST__;
    const headers = [];
    if (${js(token)}) {
      const tokens = JSON.parse((await host.invoke('http_request', { req: { method: 'GET', url: ${js(SERVICE)} + '/api/auth/csrf-token', headers: [] } })).body);
      headers.push(['X-CSRF-Token', tokens[${js(token)}]]);
    }
    const r = await host.invoke('http_request', { req: { method: ${js(method)}, url: ${js(SERVICE)} + ${js(path)}, headers } });
    return { status: r.status, body: r.body ? JSON.parse(r.body) : null };
  `);

/**
 * Screenshot check: the page's own colour for an element (its computed background) must be
 * what the screen shows inside that element's box.
 */
async function shows(app, name, selector) {
  const probe = await app.run(`
    const el = document.querySelector(${js(selector)});
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const c = getComputedStyle(el).backgroundColor.match(/\\d+/g).map(Number);
    return { x: Math.round(r.left + r.width - 6), y: Math.round(r.top + r.height / 2), colour: c.slice(0, 3), dpr: devicePixelRatio };
  `);
  assert.ok(probe, `${selector} is on the page`);
  const png = await app.screenshot();
  if (SHOTS) await writeFile(join(SHOTS, `mail-${name}.png`), png);
  const img = decodePng(png);
  const p = img.pixel(Math.round(probe.x * probe.dpr), Math.round(probe.y * probe.dpr));
  const near = p.slice(0, 3).every((v, i) => Math.abs(v - probe.colour[i]) <= 6);
  assert.ok(near, `${name}: the screen shows ${p.slice(0, 3)} where ${selector} draws ${probe.colour}`);
}

const deliverLetters = (app, subjects) => deliverMail(app, service, subjects);

async function syncNow(app) {
  await until(app, 'document.querySelector(\'button[title="Sync with the server"]\')', 'the refresh button');
  await app.run('document.querySelector(\'button[title="Sync with the server"]\').click(); return true;');
}

test('the mail view on the real back end: tree, folders, selection, queued actions, search and counts', async (t) => {
  const app = await openApp(env);
  try {
    await signIn(app, service);

    // The tree comes from the service's structure once the first pass stored it.
    await until(app, folderButton('Inbox'), 'the own mailbox with its folders', 60000);
    const tree = await app.run(`return {
      heads: [...document.querySelectorAll('.mbox-head .label')].map((l) => l.textContent),
      folders: [...document.querySelectorAll('.mailbox-tree .folder .name')].map((n) => n.textContent),
    }`);
    assert.deepEqual(tree.heads, ['demo@quillmere.com']);
    // Blocked is listed only with the profile's permission for it.
    const me = await serviceCall(app, 'GET', '/api/auth/me');
    const blocked = me.body?.permissions?.blocked_senders === true ? ['Blocked'] : [];
    assert.deepEqual(tree.folders, ['Inbox', 'Unread', 'Flagged', 'Sent', 'Drafts', 'Junk', ...blocked, 'Trash']);
    // Signed in, the All Inboxes pane shows robin's two letters.
    assert.equal(await badgeOf(app, '.all-inboxes h2'), 'All Inboxes');
    await until(app, 'document.querySelectorAll(".all-inboxes .row").length === 2', 'the unread letters in All Inboxes');

    await deliverLetters(app, ['Batch one', 'Batch two', 'Batch three', 'Batch four', 'Batch five']);
    await openFolder(app, 'Inbox');
    await syncNow(app);
    await until(app, 'document.querySelectorAll(".message-list .row").length === 7', 'seven letters in the inbox', 60000);
    assert.equal(await inboxBadge(app), '7');
    assert.equal(await allInboxesBadge(app), '7');
    let s = await listState(app);
    assert.equal(s.title, 'Inbox');
    assert.equal(s.context, 'demo@quillmere.com · 7 unread');

    // A folder made on the service: its name travels encrypted and comes back in the tree.
    await app.run('[...document.querySelectorAll(".new-folder")][0].click(); return true;');
    await until(app, 'document.querySelector(".prompt-input")', 'the folder name prompt');
    await fill(app, '.prompt-input', 'Projects');
    await press(app, 'OK');
    await until(app, folderButton('Projects'), 'the new folder in the tree', 30000);
    const folders = await serviceCall(app, 'GET', '/api/mailbox/folders?mailbox=mb-demo');
    assert.equal(folders.body.folders.length, 1);
    assert.match(folders.body.folders[0].headersBlob, /^-----BEGIN PGP MESSAGE-----/);
    const projectsId = folders.body.folders[0].id;

    // Range selection: open the second row, shift-click the fifth.
    const ids = await rowIds(app);
    assert.equal(ids.length, 7);
    await clickRow(app, ids[1]);
    await until(app, `document.querySelector('.message-list .row.active')?.dataset.id === ${js(ids[1])}`, 'the second row open');
    await clickRow(app, ids[4], { shift: true });
    await until(app, 'document.querySelectorAll(".message-list .row.checked").length === 4', 'rows two to five selected');
    s = await listState(app);
    assert.deepEqual(s.checked, ids.slice(1, 5));
    assert.equal(s.active, ids[4]);
    assert.equal(await badgeOf(app, '.reader-bar .count'), '4 selected');
    await shows(app, '1-range', '.message-list .row.checked:not(.active)');
    // Opening marked the two open letters read, in the list and in the counts.
    await until(app, 'document.querySelectorAll(".message-list .row.unread").length === 5', 'two letters read');
    await until(app, `(${folderButton('Inbox')}?.querySelector('.badge')?.textContent.trim()) === '5'`, 'the inbox count after reading');

    // Keyboard: Escape collapses to the open row; Down opens the next, Shift+Up extends.
    await key(app, 'Escape');
    await until(app, 'document.querySelectorAll(".message-list .row.checked").length === 1', 'the selection collapsed');
    await key(app, 'ArrowDown');
    await until(app, `document.querySelector('.message-list .row.active')?.dataset.id === ${js(ids[5])}`, 'the sixth row open');
    await key(app, 'ArrowUp', true);
    await until(app, 'document.querySelectorAll(".message-list .row.checked").length === 2', 'two rows selected');
    s = await listState(app);
    assert.deepEqual(s.checked, [ids[4], ids[5]]);

    // Delete both: the rows go at once, the next row opens, the service receives the trash.
    await press(app, 'Delete', 'document.querySelector(".reader-bar")');
    await until(app, 'document.querySelectorAll(".message-list .row").length === 5', 'the rows removed');
    s = await listState(app);
    assert.equal(s.active, ids[6]);
    for (const id of [ids[4], ids[5]]) {
      await waitFor(async () => (await serviceCall(app, 'GET', `/api/mailbox/messages/${id}`)).body?.folder === 'Trash', {
        what: `${id} in the service's trash`,
        timeoutMs: 60000,
      });
    }

    // Out of the trash: the selection offers Restore (no Move there), the letters go back to the
    // inbox, and from there into the new folder.
    await openFolder(app, 'Trash');
    await until(app, 'document.querySelectorAll(".message-list .row").length === 2', 'two letters in the trash');
    assert.equal((await listState(app)).title, 'Trash');
    const trashed = await rowIds(app);
    await clickRow(app, trashed[0]);
    await until(app, '!!document.querySelector(".reader-bar button[title=\'Restore to its folder\']")', 'one trashed letter open');
    assert.deepEqual(
      await app.run('return [...document.querySelectorAll(".reader-bar button")].map((b) => b.textContent.trim())'),
      ['Restore', 'Delete forever', 'Empty trash', 'Empty local trash', 'Focus'],
    );
    await clickRow(app, trashed[1], { ctrl: true });
    await until(app, 'document.querySelectorAll(".message-list .row.checked").length === 2', 'both trashed letters selected');
    assert.deepEqual(
      await app.run('return [...document.querySelectorAll(".reader-bar button")].map((b) => b.textContent.trim())'),
      ['Restore', 'Delete forever', 'Cancel', 'Focus'],
    );
    await press(app, 'Restore', 'document.querySelector(".reader-bar")');
    await until(app, 'document.querySelector(".message-list .empty")?.textContent.trim() === "Trash is empty."', 'the trash emptied in the list');
    for (const id of trashed) {
      await waitFor(async () => {
        const m = (await serviceCall(app, 'GET', `/api/mailbox/messages/${id}`)).body;
        return m && m.folder !== 'Trash' ? m : null;
      }, {
        what: `${id} restored on the service`,
        timeoutMs: 60000,
      });
    }
    await openFolder(app, 'Inbox');
    await until(app, `${js(trashed)}.every((id) => document.querySelector('.message-list .row[data-id="' + id + '"]'))`, 'the restored letters in the inbox', 30000);
    await clickRow(app, trashed[0]);
    await clickRow(app, trashed[1], { ctrl: true });
    await until(app, 'document.querySelectorAll(".message-list .row.checked").length === 2', 'both restored letters selected');
    await press(app, 'Move', 'document.querySelector(".reader-bar")');
    await until(app, 'document.querySelector(".modal-card .choice")', 'the move dialog');
    await app.run(`[...document.querySelectorAll('.modal-card .choice')].find((c) => c.textContent.includes('Projects')).click(); return true;`);
    await press(app, 'Move', 'document.querySelector(".modal-card")');
    await until(app, `${js(trashed)}.every((id) => !document.querySelector('.message-list .row[data-id="' + id + '"]'))`, 'the letters moved out of the inbox');
    for (const id of trashed) {
      await waitFor(async () => {
        const m = (await serviceCall(app, 'GET', `/api/mailbox/messages/${id}`)).body;
        return m?.parentId === projectsId && m?.deletedAt == null ? m : null;
      }, { what: `${id} in Projects on the service`, timeoutMs: 60000 });
    }
    await syncNow(app);
    await openFolder(app, 'Projects');
    await until(app, 'document.querySelectorAll(".message-list .row").length === 2', 'the two letters in Projects', 30000);

    // Search over every folder of this device; opening a hit from another folder reads it.
    await fill(app, 'input[type="search"]', 'Batch');
    await until(app, 'document.querySelector(".list-title")?.textContent.trim() === "Search: Batch" && !document.querySelector(".list-context")?.textContent.startsWith("Searching")', 'the search results');
    s = await listState(app);
    assert.equal(s.context, '5 results · this device only · external mail matches on subject and sender only · trash excluded');
    const hits = await rowIds(app);
    const unreadHit = (await listState(app)).unread.find((id) => !trashed.includes(id));
    assert.ok(unreadHit, 'an unread hit outside Projects');
    const before = Number(await allInboxesBadge(app));
    await clickRow(app, unreadHit);
    await until(app, `!document.querySelector('.message-list .row[data-id=${js(unreadHit)}]').classList.contains('unread')`, 'the hit read');
    await until(app, `Number([...document.querySelectorAll('.sidebar .view')].find((b) => b.textContent.includes('All Inboxes'))?.querySelector('.badge')?.textContent ?? 0) === ${before - 1}`, 'All Inboxes counts one less');
    assert.equal(hits.length, 5);
    await waitFor(async () => (await serviceCall(app, 'GET', `/api/mailbox/messages/${unreadHit}`)).body?.isRead === true, {
      what: 'the read mark delivered',
      timeoutMs: 60000,
    });
    await shows(app, '2-search', '.message-list .row.active');
    // Escape in the box clears the search: the folder's rows come back.
    await app.run(`document.querySelector('input[type="search"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;`);
    await until(app, 'document.querySelector(".list-title")?.textContent.trim() === "Projects"', 'the folder after the search');

    // Mark as unread from the toolbar: the counts rise again and the service hears of it.
    await openFolder(app, 'Inbox');
    await until(app, 'document.querySelectorAll(".message-list .row").length === 5', 'the inbox without the moved letters');
    const inboxNow = await rowIds(app);
    await clickRow(app, inboxNow[0]);
    await until(app, `!document.querySelector('.message-list .row[data-id=${js(inboxNow[0])}]')?.classList.contains('unread')`, 'the first letter read');
    await press(app, 'Mark as unread', 'document.querySelector(".reader-bar")');
    await until(app, `document.querySelector('.message-list .row[data-id=${js(inboxNow[0])}]')?.classList.contains('unread')`, 'the letter unread again');
    await waitFor(async () => (await serviceCall(app, 'GET', `/api/mailbox/messages/${inboxNow[0]}`)).body?.isRead === false, {
      what: 'the unread mark delivered',
      timeoutMs: 60000,
    });
    const outbox = await app.run("return window.__QM_HOST__.invoke('store_list_outbox')");
    assert.deepEqual(outbox, [], 'every queued action was delivered');
    await shows(app, '3-inbox', '.message-list .row.active');
    t.diagnostic(`inbox badge at the end: ${await inboxBadge(app)}`);
  } finally {
    await app.quit();
  }
});
