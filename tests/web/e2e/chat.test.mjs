// End to end: two users, each with a real application under Xvfb, chatting through the fake
// service. The first message makes the board's share; the other user opens its wrap and reads
// it. A key the service swaps for a member is not used to wrap the board's key, and a swapped
// signer key makes the other device refuse the wrap. Files handed to the chat window are
// checked before anything is sent; stored files attach through the Files picker, attachments
// open in the preview, and a board passed from the main window opens. The chat's dialogs:
// forwarding a message, adding someone (a group needs a name), leaving a group (it does not come
// back) and blocking a stranger who started a chat. Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor } from './webdriver.mjs';
import { appEnv, fill, invoke, openApp, press, run, shot, expectShot, signIn, startService, textOf, expectText, serviceRequest, answerNative, startHome, endHome, clickText } from './harness.mjs';

let home, service;
const js = JSON.stringify;

before(async () => {
  ({ home, service } = await startHome('chat'));
});

after(() => endHome({ service, home }));

const api = serviceRequest;

/** The user's public key as the service hands it out. */
const publicKey = async (app, username) => (await api(app, 'GET', `/api/keys/${username}/public`)).body.publicKeyArmored;

/** Puts a contact with this address on the list of the user whose own key is `ownKey`. */
async function addContact(app, ownKey, name, email) {
  const blob = await invoke(app, 'crypto_encrypt', {
    plaintext: js({ name, emails: [email] }),
    isBinary: false,
    recipients: [ownKey],
    sign: false,
    wildcard: false,
  });
  assert.equal((await api(app, 'POST', '/api/contacts', { blob }, 'contactsMutate')).status, 200);
}

/** Starts a chat from the chat window with the contacts of these usernames. */
async function startChat(app, usernames, name = '') {
  await press(app, 'New chat');
  await waitFor(() => app.run('return document.querySelectorAll(".chat-person input").length > 0'), { what: 'the contacts to pick', timeoutMs: 60000 });
  await app.run(`
    for (const l of document.querySelectorAll('.modal-card .chat-person')) {
      if (${js(usernames)}.some((u) => l.textContent.includes('(' + u + ')'))) l.querySelector('input').click();
    }
    return true;
  `);
  if (name) await fill(app, '.modal-card .chat-name', name);
  await press(app, 'Start chat');
  await waitFor(() => app.run('return !document.querySelector(".modal-card") && !!document.querySelector(".chat-composer textarea")'), { what: 'the chat started', timeoutMs: 60000 });
}

/** Opens the chat window from the main one and answers its inspector handle. */
async function openChat(app) {
  const main = await app.currentHandle();
  await invoke(app, 'open_chat_window');
  const handle = await waitFor(
    async () => {
      const h = (await app.targets()).find((w) => w.url.endsWith('#chatwindow'))?.path;
      if (!h) return null;
      await app.switchTo(h);
      return (await app.run('return !!document.querySelector(".chat-view")').catch(() => false)) ? h : null;
    },
    { what: 'the chat window', timeoutMs: 90000 },
  );
  return { main, chat: handle };
}

const bodies = (app) => app.run('return [...document.querySelectorAll(".chat-message .chat-body")].map((e) => e.textContent)');

test('two users chat: the first message makes the share, the other reads it; swapped keys are not trusted', async () => {
  const demo = await openApp(appEnv(join(home, 'demo'), service));
  const robin = await openApp(appEnv(join(home, 'robin'), service));
  try {
    await signIn(demo, service, 'demo');
    await signIn(robin, service, 'robin');
    const robinKey = await publicKey(demo, 'robin');
    const demoKey = await publicKey(demo, 'demo');

    // Robin is on demo's contact list with a service address.
    await addContact(demo, demoKey, 'Robin Ash', 'robin@quillmere.com');

    // Demo starts the chat; the pull keeps robin's key with the board.
    const d = await openChat(demo);
    assert.equal(
      await waitFor(async () => ((t) => (t && t !== 'Loading…' ? t : null))(await textOf(demo, '.chat-list .chat-note')), { what: 'the chat list loaded', timeoutMs: 60000 }),
      'No chats yet. Start one with a contact.',
    );
    await press(demo, 'New chat');
    await waitFor(() => demo.run('return !!document.querySelector(".chat-person input")'), { what: 'the contact to pick' });
    await demo.run('document.querySelector(".chat-person input").click(); return true;');
    await press(demo, 'Start chat');
    await waitFor(() => textOf(demo, '.chat-head-title'), { what: 'the new chat open' });
    await expectText(demo, '.chat-head-title', 'robin');
    const [board] = (await api(demo, 'GET', '/api/boards')).body.boards;
    assert.equal(board.share, null, 'no share before the first message');
    await waitFor(async () => {
      const rows = await invoke(demo, 'store_list_boards');
      return JSON.parse(rows[0]?.membersJson ?? '{}').members?.some((m) => m.username === 'robin' && m.publicKeyArmored);
    }, { what: "robin's key kept with the board" });

    // The service now hands out another key for robin: the board's key still goes to the kept one.
    await service.call('PUT', '/__test/public-key', { username: 'robin', publicKeyArmored: demoKey });
    await fill(demo, '.chat-composer textarea', 'Hello Robin');
    await press(demo, 'Send');
    await waitFor(async () => (await bodies(demo)).includes('Hello Robin'), { what: 'the sent message' });
    const shared = (await api(demo, 'GET', '/api/boards')).body.boards[0].share;
    assert.ok(shared?.id && shared.version === 1, 'the first message made the share');
    assert.deepEqual(await invoke(demo, 'store_list_outbox'), []);
    await expectShot(demo, 'chat-sent', [0xe8, 0xf0, 0xfe], 2, 0.002, 'the own message shows');
    await service.call('PUT', '/__test/public-key', { username: 'robin', publicKeyArmored: robinKey });

    // Robin's main window counts the unread message after a pass; reading it in the chat window
    // takes the count away again.
    await robin.run('window.__QM_HOST__.invoke("plugin:event|emit", { event: "quillmere://sync-request", payload: null }); return true;');
    const badge = () => robin.run('return document.querySelector(".launcher-trigger .launcher-badge")?.textContent ?? null');
    assert.equal(await waitFor(badge, { what: 'the unread badge', timeoutMs: 60000 }), '1');

    // Robin's device opens the wrap and reads the message, signed by demo.
    const r = await openChat(robin);
    await waitFor(() => robin.run('return !!document.querySelector(".chat-row")'), { what: "robin's chat list" });
    await clickText(robin, '.chat-row', 'demo');
    await waitFor(async () => (await bodies(robin)).includes('Hello Robin'), { what: 'the message at robin', timeoutMs: 60000 });
    await expectText(robin, '.chat-verified', 'Sender verified');
    await robin.switchTo(r.main);
    await waitFor(async () => (await badge()) === null, { what: 'the badge to go', timeoutMs: 60000 });
    assert.equal((await api(robin, 'GET', '/api/boards')).body.boards[0].unread, 0, 'the read mark reached the service');
    // Demo's next pull marks the message as read by everyone else in the chat.
    await demo.switchTo(d.chat);
    await demo.run('window.dispatchEvent(new Event("focus")); return true;');
    assert.equal(await waitFor(() => demo.run('return document.querySelector(".chat-receipt.read")?.title ?? null'), { what: 'the read receipt', timeoutMs: 60000 }), 'Read');
    await robin.switchTo(r.chat);
    await expectShot(robin, 'chat-received', [0xff, 0xff, 0xff], 1, 0.2, 'the conversation shows');

    // A file handed over: a vault and a file over the limit are refused and open no dialog; a
    // small file goes out as a message with one attachment.
    // Files of demo's own in the store, made in the page so that big contents stay there.
    const put = (id, name, size, text = null) =>
      demo.run(`
        const h = window.__QM_HOST__;
        const key = ${js(demoKey)};
        const bytes = ${text === null ? `new Uint8Array(${size}).fill(65)` : `new TextEncoder().encode(${js(text)})`};
        let bin = '';
        for (let i = 0; i < bytes.length; i += 32768) bin += String.fromCharCode(...bytes.subarray(i, i + 32768));
        const contentB64 = await h.invoke('crypto_encrypt_binary_b64', { plaintextB64: btoa(bin), recipients: [key] });
        const headersBlob = await h.invoke('crypto_encrypt', {
          plaintext: JSON.stringify({ filename: ${js(name)}, contentType: 'text/plain', sizeBytes: bytes.length }),
          isBinary: false, recipients: [key], sign: false, wildcard: false,
        });
        await h.invoke('store_insert_local_file', { id: ${js(id)}, parentId: null, headersBlob, sizeBytes: bytes.length,
          createdAt: new Date().toISOString(), contentB64 });
        return { id: ${js(id)}, headersBlob };
      `);
    const refusedFiles = [await put('local:v1', 'vault.kdbx', 100), await put('local:b1', 'big.bin', 13 * 1024 * 1024)];
    const hand = async (files) => {
      await demo.switchTo(d.main);
      await invoke(demo, 'handoff_set', { key: 'chat-send', json: js({ files }) });
      await demo.run('window.__QM_HOST__.invoke("plugin:event|emit", { event: "quillmere://chat-send", payload: null }); return true;');
      await demo.switchTo(d.chat);
    };
    await hand(refusedFiles);
    assert.equal(
      await waitFor(() => textOf(demo, '.chat-refusals'), { what: 'the refusals' }),
      'vault.kdbx: A password vault can only leave through the Vault’s own export. big.bin: Over the 12 MB attachment limit.',
    );
    assert.equal(await demo.run('return !!document.querySelector(".modal-card")'), false, 'no dialog opens');
    await expectShot(demo, 'chat-refused', [0xb4, 0x23, 0x18], 40, 0, 'the refusals show');
    await hand([await put('local:n1', 'notes.txt', 12)]);
    await waitFor(() => demo.run('return document.querySelector(".modal-title")?.textContent === "Send in chat"'), { what: 'the send dialog' });
    await demo.run('document.querySelector(".modal-card input[type=radio]").click(); return true;');
    await press(demo, 'Send', 'document.querySelector(".modal-foot")');
    await waitFor(() => demo.run('return !document.querySelector(".modal-card")'), { what: 'the dialog to close' });
    const messages = (await api(robin, 'GET', `/api/boards/${board.id}/messages`)).body.messages;
    assert.equal(messages.length, 2, (await readFile(await invoke(demo, 'app_log_path'), 'utf8')).split('\n').filter((l) => l.includes('chat:')).join('\n'));
    assert.equal(messages[1].attachments.length, 1);
    await waitFor(() => robin.run('return [...document.querySelectorAll(".chat-chip")].some((c) => c.textContent.includes("notes.txt"))'), {
      what: 'the attachment at robin',
      timeoutMs: 60000,
    });

    // Robin opens it (listed with the file's own size): the text shows in the preview, inside the
    // application.
    await expectText(robin, '.chat-chip', 'notes.txt · 12 B');
    await clickText(robin, '.chat-chip', 'notes.txt');
    assert.equal(await waitFor(() => textOf(robin, '.chat-preview pre.text-viewer'), { what: 'the preview', timeoutMs: 60000 }), 'AAAAAAAAAAAA');
    await expectText(robin, '.modal-title', 'notes.txt');
    await expectShot(robin, 'chat-preview', [0xb7, 0xb8, 0xb8], 3, 0.05, 'the preview covers the conversation');
    await press(robin, 'Close', 'document.querySelector(".modal-foot")');
    await waitFor(() => robin.run('return !document.querySelector(".chat-preview")'), { what: 'the preview to close' });

    // Demo attaches a stored file through the Files picker: the file over the cap is not offered.
    await demo.run('document.querySelector(\'[title="Attach from your Files"]\').click(); return true;');
    const pickerRow = (name) => `[...document.querySelectorAll(".modal-card li.file")].find((li) => li.textContent.includes(${js(name)}))`;
    await waitFor(() => demo.run(`return !!${pickerRow('notes.txt')}`), { what: 'the Files picker' });
    assert.ok((await demo.run(`return ${pickerRow('big.bin')}.textContent`)).includes('Too big for the attachment cap'));
    await demo.run(`${pickerRow('notes.txt')}.querySelector('button').click(); return true;`);
    await waitFor(() => demo.run(`return ${pickerRow('notes.txt')}.textContent.includes('Attached')`), { what: 'the file attached' });
    await press(demo, 'Done', 'document.querySelector(".modal-foot")');
    await expectText(demo, '.chat-pending', 'notes.txt · 12 B Remove');
    await fill(demo, '.chat-composer textarea', 'From my files');
    await press(demo, 'Send', 'document.querySelector(".chat-composer")');
    await waitFor(async () => (await bodies(demo)).includes('From my files'), { what: 'the message with the picked file' });
    const picked = (await api(robin, 'GET', `/api/boards/${board.id}/messages`)).body.messages;
    assert.equal(picked.length, 3);
    assert.equal(picked[2].attachments.length, 1);

    // A document handed over goes out as its Word form, named by its title.
    const qdoc = [
      '<qdoc version="1">', '<meta>', '<title>Plan a/b</title>', '<created>2026-03-01T08:00:00Z</created>',
      '<modified>2026-03-01T08:00:00Z</modified>', '<page margin="20mm" size="a4"/>', '</meta>',
      '<body><p>Hello Word</p></body>', '</qdoc>',
    ].join('\n');
    await hand([await put('local:d1', 'plan.qdoc', 0, qdoc)]);
    await waitFor(() => demo.run('return document.querySelector(".modal-title")?.textContent === "Send in chat"'), { what: 'the send dialog for the document' });
    await expectText(demo, '.modal-card .chat-dialog-text strong', 'Plan a b.docx');
    await demo.run('document.querySelector(".modal-card input[type=radio]").click(); return true;');
    await press(demo, 'Send', 'document.querySelector(".modal-foot")');
    await waitFor(() => robin.run('return [...document.querySelectorAll(".chat-chip")].some((c) => c.textContent.includes("Plan a b.docx"))'), {
      what: 'the Word file at robin',
      timeoutMs: 60000,
    });

    // The service swaps demo's key for one it holds the secret of (here robin's) and hands robin a
    // board key wrapped and signed with it in demo's name: robin's device keeps demo's first key
    // and refuses the wrap; the genuine board key stays open.
    await robin.switchTo(r.main);
    const forged = '0f0f0f0f-1111-4222-8333-444455556666';
    const fake = await invoke(robin, 'share_generate_key', { shareId: forged, version: 1 });
    const wrapped = await invoke(robin, 'share_wrap', {
      shareId: forged, version: 1, kind: 'chat', member: 'robin', memberPublicKeyArmored: robinKey, signer: 'demo',
    });
    const memberFingerprint = (await invoke(robin, 'crypto_parse_public_key', { armored: robinKey })).fingerprint;
    const second = (await api(demo, 'POST', '/api/boards', { members: [{ username: 'robin' }] }, 'boardMutate')).body;
    const posted = await api(demo, 'POST', `/api/boards/${second.id}/share`, {
      id: forged, publicKey: fake.publicKeyArmored, wraps: [{ member: 'robin', version: 1, memberFingerprint, wrapped }],
    }, 'sharesMutate');
    assert.equal(posted.status, 200);
    await service.call('PUT', '/__test/public-key', { username: 'demo', publicKeyArmored: robinKey });
    const checked = await invoke(robin, 'share_refresh');
    assert.equal(checked.find((x) => x.shareId === forged)?.ok, false, js(checked));
    assert.equal(checked.find((x) => x.shareId === shared.id)?.ok, true, js(checked));
    assert.ok(!(await invoke(robin, 'share_fingerprints')).some((f) => f.shareId === forged), 'the forged key is not held');
    await service.call('PUT', '/__test/public-key', { username: 'demo', publicKeyArmored: demoKey });

    // Robin leaves: demo's conversation is closed, without a way to leave it.
    assert.equal((await api(robin, 'POST', `/api/boards/${board.id}/leave`, undefined, 'boardMutate')).status, 200);
    await demo.run('window.dispatchEvent(new Event("focus")); return true;');
    assert.equal(
      await waitFor(() => textOf(demo, '.chat-closed'), { what: 'the closed chat', timeoutMs: 60000 }),
      'This chat is closed. You left it or everyone else has.',
    );
    assert.equal(await demo.run('return !!document.querySelector(\'[title="Leave group"]\')'), false);

    // The main window passes a board to open (here the second one, not on this device yet): the
    // chat window pulls it in and opens it.
    await demo.switchTo(d.main);
    await invoke(demo, 'handoff_set', { key: 'chat-open', json: js({ boardId: second.id }) });
    await demo.run('window.__QM_HOST__.invoke("plugin:event|emit", { event: "quillmere://chat-open", payload: null }); return true;');
    await demo.switchTo(d.chat);
    assert.equal(
      await waitFor(() => demo.run('return document.querySelector(".chat-row.on")?.dataset.board ?? null').then((id) => (id === second.id ? id : null)), {
        what: 'the passed board open',
        timeoutMs: 60000,
      }),
      second.id,
    );
    await expectText(demo, '.chat-messages .chat-note', 'No messages yet. Say hello.');

    // Rename: the name is demo's own; an empty one goes back to the default.
    await demo.run('document.querySelector(\'.chat-head button[aria-label="Rename"]\').click(); return true;');
    await waitFor(() => demo.run('return document.querySelector(".modal-title")?.textContent === "Rename this chat"'), { what: 'the rename dialog' });
    assert.equal(await demo.run('return document.querySelector(".modal-card .chat-name").placeholder'), 'robin');
    await fill(demo, '.modal-card .chat-name', 'Plans with Robin');
    await press(demo, 'Save', 'document.querySelector(".modal-foot")');
    await waitFor(async () => (await textOf(demo, '.chat-head-title')) === 'Plans with Robin', { what: 'the renamed chat', timeoutMs: 60000 });
    assert.ok((await textOf(demo, '.chat-row.on')).includes('Plans with Robin'), 'the list shows the new name');

    // Delete: the native question, then the chat goes from the list.
    await demo.run('document.querySelector(\'.chat-head button[aria-label="Delete"]\').click(); return true;');
    await answerNative('Delete chat');
    await waitFor(() => demo.run(`return !document.querySelector('.chat-row[data-board=${js(second.id)}]')`), { what: 'the deleted chat gone', timeoutMs: 60000 });
  } finally {
    await demo.quit();
    await robin.quit();
  }
});

test("the chat's dialogs: forward a message, add someone, leave a group, block a stranger", async () => {
  // A service of its own: the boards of the test before are not in the way.
  const svc = await startService(join(home, 'service-dialogs'));
  const demo = await openApp(appEnv(join(home, 'demo-dialogs'), svc));
  const robin = await openApp(appEnv(join(home, 'robin-dialogs'), svc));
  try {
    await signIn(demo, svc, 'demo');
    await signIn(robin, svc, 'robin');
    // Two more users with keys of their own; demo knows them, robin knows demo, demo not robin.
    for (const name of ['sam', 'kim']) {
      const made = await invoke(demo, 'crypto_generate_key', { userId: `${name} <${name}@quillmere.com>`, passphrase: 'pass of ' + name });
      const added = await svc.call('POST', '/__test/users', { username: name, publicKeyArmored: made.publicKeyArmored });
      assert.equal(added.status, 200, added.body);
    }
    const demoKey = await publicKey(demo, 'demo');
    await addContact(demo, demoKey, 'Sam Vale', 'sam@quillmere.com');
    await addContact(demo, demoKey, 'Kim Lee', 'kim@quillmere.com');
    await addContact(robin, await publicKey(robin, 'robin'), 'Demo User', 'demo@quillmere.com');

    // Robin, a stranger to demo, starts a chat and writes.
    await openChat(robin);
    await startChat(robin, ['demo']);
    await fill(robin, '.chat-composer textarea', 'Hi from Robin');
    await press(robin, 'Send');
    await waitFor(async () => (await bodies(robin)).includes('Hi from Robin'), { what: "robin's message sent", timeoutMs: 60000 });

    // Demo reads it, with the offer to block robin.
    await openChat(demo);
    await waitFor(() => demo.run('return !!document.querySelector(".chat-row")'), { what: "demo's chat list", timeoutMs: 60000 });
    await clickText(demo, '.chat-list .chat-row', 'robin');
    await waitFor(async () => (await bodies(demo)).includes('Hi from Robin'), { what: 'the message at demo', timeoutMs: 60000 });
    await expectText(demo, '.chat-head .btn-danger', 'Block robin');

    // Forward: robin's message goes into a new chat with sam, marked as robin's.
    await startChat(demo, ['sam']);
    await expectText(demo, '.chat-head-title', 'sam');
    await clickText(demo, '.chat-list .chat-row', 'robin');
    await waitFor(async () => (await bodies(demo)).includes('Hi from Robin'), { what: "robin's chat again" });
    await demo.run(`
      const m = [...document.querySelectorAll('.chat-message')].find((a) => a.querySelector('.chat-body')?.textContent === 'Hi from Robin');
      [...m.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Forward').click();
      return true;
    `);
    await waitFor(() => demo.run('return document.querySelector(".modal-title")?.textContent === "Forward to…"'), { what: 'the forward dialog' });
    assert.deepEqual(await demo.run('return [...document.querySelectorAll(".modal-card .chat-row")].map((b) => b.textContent.trim())'), ['sam'], 'every other open chat, not this one');
    await clickText(demo, '.modal-card .chat-row', 'sam');
    await waitFor(() => demo.run('return !document.querySelector(".modal-card")'), { what: 'the forward done', timeoutMs: 60000 });
    await clickText(demo, '.chat-list .chat-row', 'sam');
    await waitFor(async () => (await bodies(demo)).includes('Hi from Robin'), { what: 'the forwarded message', timeoutMs: 60000 });
    await expectText(demo, '.chat-forwarded', 'Forwarded, originally from robin');
    const samBoard = await demo.run('return document.querySelector(".chat-row.on")?.dataset.board ?? null');
    assert.ok(samBoard);

    // Add: kim joins the chat with sam; with two others it is a group, which needs a name.
    await demo.run('document.querySelector(\'.chat-head button[aria-label="Add someone"]\').click(); return true;');
    await waitFor(() => demo.run('return !!document.querySelector(\'.modal-card select option[value="kim"]\')'), { what: 'kim to pick', timeoutMs: 60000 });
    assert.deepEqual(await demo.run('return [...document.querySelectorAll(".modal-card select option")].map((o) => o.value)'), ['', 'kim'], 'sam is already there');
    await demo.run('const s = document.querySelector(".modal-card select"); s.value = "kim"; s.dispatchEvent(new Event("change", { bubbles: true })); return true;');
    await press(demo, 'Add', 'document.querySelector(".modal-card")');
    await expectText(demo, '.modal-card .chat-error', 'A group chat needs a name.');
    await fill(demo, '.modal-card .chat-name', 'Trip');
    await press(demo, 'Add', 'document.querySelector(".modal-card")');
    await waitFor(() => demo.run('return !document.querySelector(".modal-card")'), { what: 'kim added', timeoutMs: 60000 });
    await expectText(demo, '.chat-head-title', 'Trip');
    const onService = async () => (await api(demo, 'GET', '/api/boards')).body.boards.find((b) => b.id === samBoard);
    assert.deepEqual((await onService()).members.map((m) => [m.username, m.state]).sort(), [['demo', 'active'], ['kim', 'active'], ['sam', 'active']]);

    // Leave: the group has its share, so one question and it is gone for demo; the others keep it.
    await demo.run('document.querySelector(\'.chat-head button[aria-label="Leave group"]\').click(); return true;');
    await answerNative('Leave group');
    await waitFor(() => demo.run(`return !document.querySelector('.chat-row[data-board=${js(samBoard)}]')`), { what: 'the group gone for demo', timeoutMs: 60000 });
    // The service no longer lists it for demo, so no later pull brings it back.
    await waitFor(async () => (await onService()) === undefined, { what: "the group off demo's list on the service", timeoutMs: 60000 });

    // Block: robin's chat goes, and the service hears of the block.
    await svc.call('DELETE', '/__test/requests');
    await clickText(demo, '.chat-list .chat-row', 'robin');
    await waitFor(() => demo.run('return !!document.querySelector(".chat-head .btn-danger:not([disabled])")'), { what: 'the block offer' });
    await demo.run('document.querySelector(".chat-head .btn-danger").click(); return true;');
    await answerNative('Block');
    await waitFor(() => demo.run('return ![...document.querySelectorAll(".chat-list .chat-row")].some((r) => r.textContent.includes("robin"))'), { what: "robin's chat gone", timeoutMs: 60000 });
    const served = JSON.parse((await svc.get('/__test/requests')).body);
    assert.ok(served.some((r) => r.method === 'POST' && r.target === '/api/boards/blocks'), js(served.map((r) => r.target)));
  } finally {
    await demo.quit();
    await robin.quit();
    await svc.stop();
  }
});
