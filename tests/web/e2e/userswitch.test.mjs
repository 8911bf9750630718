// End to end: a change of user with the documents, files and chat windows open. demo types into
// a document, locks, and signs out from the lock screen: the sign-out first asks about the
// unsaved document ("Keep editing" keeps everything, "Discard all" goes on); robin signs in and
// every window has started again from nothing (the page loaded anew, nothing of demo's on it),
// while a lock alone keeps the windows as they were. Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './webdriver.mjs';
import { DEMO_PASSPHRASE, appEnv, fill, invoke, openApp, openComposer, press, signIn, startHome, endHome } from './harness.mjs';

let home, service, app;

before(async () => {
  ({ home, service } = await startHome('switch'));
});

after(() => endHome({ app, service, home }));

/** Opens a secondary window by its command and answers its handle once `ready` holds in it. */
async function openWindow(main, command, fragment, ready) {
  await app.switchTo(main);
  await invoke(app, command);
  return waitFor(
    async () => {
      const h = (await app.targets()).find((w) => w.url.endsWith(fragment))?.path;
      if (!h) return null;
      await app.switchTo(h);
      return (await app.run(`return ${ready}`).catch(() => false)) ? h : null;
    },
    { what: `the ${fragment} window`, timeoutMs: 90000 },
  );
}

const READY = {
  docs: '!!document.querySelector(".docs-window .docs-tabbar")',
  files: 'document.querySelector(".files-window")?.dataset.phase === "ready"',
  chat: '!!document.querySelector(".chat-view")',
};
const LOCKED = '!!document.querySelector(".secondary-locked")';

test('a sign-out and another user leave nothing of the first in any window; a lock keeps them', async () => {
  app = await openApp(appEnv(home, service));
  await signIn(app, service, 'demo');
  const main = app.current;
  const windows = {
    docs: await openWindow(main, 'open_docs_window', '#docwindow', READY.docs),
    files: await openWindow(main, 'open_files_window', '#fileswindow', READY.files),
    chat: await openWindow(main, 'open_chat_window', '#chatwindow', READY.chat),
  };

  // demo's unsaved document, and a mark on every window's page.
  await app.switchTo(windows.docs);
  await press(app, 'New');
  await waitFor(() => app.run('return !!document.querySelector("input.docs-name")'), { what: 'the name field' });
  await fill(app, 'input.docs-name', 'Demo private draft');
  await app.run(`
    const body = document.querySelector('.doc-editor-region');
    body.focus();
    body.insertAdjacentHTML('beforeend', '<p>words only demo should see</p>');
    body.dispatchEvent(new InputEvent('input', { bubbles: true }));
    return true;
  `);
  await app.switchTo(windows.files);
  await waitFor(() => app.run('return [...document.querySelectorAll(".files-sidebar .files-folder-name")].some((n) => n.textContent === "Documents")'), {
    what: "demo's folder in the files window",
    timeoutMs: 60000,
  });
  for (const h of Object.values(windows)) {
    await app.switchTo(h);
    await app.run('window.__firstUser = "demo"; return true');
  }
  // demo's message being written, minimised, and a search in the main window.
  await app.switchTo(main);
  await waitFor(() => app.run('const b = document.querySelector(\'button[data-folder="mb-demo:inbox"]\'); b?.click(); return !!b;'), { what: "demo's inbox" });
  await fill(app, 'input[placeholder="Search mail"]', 'demo only search');
  await openComposer(app);
  await fill(app, '.compose-card input[aria-label="Subject"]', 'Demo secret subject');
  await app.run('document.querySelector(".compose-card button[title^=\\"Minimize\\"]").click(); return true;');
  await waitFor(() => app.run('return !!document.querySelector(".minibar")'), { what: 'the minimised composer' });

  // A lock keeps every window as it was.
  await app.switchTo(main);
  await app.run('document.querySelector(\'button[aria-label="Lock now"]\').click(); return true;');
  await waitFor(() => app.run('return !!document.querySelector(".lock-screen")'), { what: 'the lock screen' });
  for (const [name, h] of Object.entries(windows)) {
    await app.switchTo(h);
    await waitFor(() => app.run(`return ${LOCKED}`), { what: `the ${name} window locked` });
    assert.equal(await app.run('return window.__firstUser ?? null'), 'demo', `${name}: a lock keeps the page`);
  }
  await app.switchTo(windows.docs);
  assert.equal(await app.run('return document.querySelector("input.docs-name")?.value ?? null'), 'Demo private draft');

  // Signing out from the lock screen with demo's document unsaved: the main window asks about
  // it first. "Keep editing" keeps the session and the document as they were.
  const QUESTION = '[...document.querySelectorAll(".modal-card")].find((c) => c.getAttribute("aria-label") === "Unsaved documents")';
  await app.switchTo(main);
  await press(app, 'Sign out', 'document.querySelector(".lock-screen")');
  await waitFor(() => app.run(`return !!${QUESTION}`), { what: 'the unsaved-documents question' });
  assert.match(await app.run(`return ${QUESTION}.innerText`), /Some open documents have unsaved changes\./);
  await press(app, 'Keep editing', QUESTION);
  await waitFor(() => app.run(`return !${QUESTION}`), { what: 'the question gone' });
  assert.ok(await app.run('return !!document.querySelector(".lock-screen")'), 'still signed in, locked');
  await app.switchTo(windows.docs);
  assert.equal(await app.run('return document.querySelector("input.docs-name")?.value ?? null'), 'Demo private draft');
  assert.equal(await app.run('return window.__firstUser ?? null'), 'demo', 'the documents window kept its page');

  // Asked again, "Discard all": the sign-out goes on, and every window starts again, locked,
  // with none of it.
  await app.switchTo(main);
  await press(app, 'Sign out', 'document.querySelector(".lock-screen")');
  await waitFor(() => app.run(`return !!${QUESTION}`), { what: 'the question again' });
  await press(app, 'Discard all', QUESTION);
  // Then the message: locked, its draft cannot be saved, so the composer's close question asks.
  const MESSAGE = '[...document.querySelectorAll(".modal-card")].find((c) => c.getAttribute("aria-label") === "Close this message?")';
  await waitFor(() => app.run(`return !!${MESSAGE}`), { what: 'the question about the message' });
  const asked = await app.run(`return ${MESSAGE}.innerText`);
  assert.match(asked, /Save it as a draft, or discard it\?/);
  assert.match(asked, /locked/, 'why the draft was not saved is said');
  await press(app, 'Discard', MESSAGE);
  await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="Username"]\')'), { what: 'the sign-in card' });
  for (const [name, h] of Object.entries(windows)) {
    await app.switchTo(h);
    await waitFor(() => app.run(`return document.readyState === "complete" && window.__firstUser === undefined && ${LOCKED}`), {
      what: `the ${name} window started again`,
      timeoutMs: 60000,
    });
  }

  // robin signs in: each window loads robin's own, and nothing of demo's shows anywhere.
  await app.switchTo(main);
  await signIn(app, service, 'robin', DEMO_PASSPHRASE);
  for (const [name, h] of Object.entries(windows)) {
    await app.switchTo(h);
    await waitFor(() => app.run(`return ${READY[name]}`), { what: `the ${name} window ready for robin`, timeoutMs: 60000 });
  }
  // Nothing of demo's session in the main window: no composer (its draft was saved at the
  // service before the sign-out), no text of demo's.
  await app.switchTo(main);
  await waitFor(() => app.run('return !!document.querySelector(".sidebar .compose")'), { what: "robin's mail view" });
  assert.equal(await app.run('return !!document.querySelector(".minibar, .compose-card")'), false, "demo's composer is gone");
  const mainText = await app.run('return document.body.innerText + [...document.querySelectorAll("input")].map((i) => i.value).join(" ")');
  assert.ok(!mainText.includes('Demo secret subject'), "no trace of demo's message in robin's window");
  assert.ok(!mainText.includes('demo only search'), "demo's search is gone");
  await app.switchTo(windows.docs);
  assert.deepEqual(await app.run('return [...document.querySelectorAll(".docs-tabbar .tab .tab-name")].map((e) => e.textContent.trim())'), []);
  const docsText = await app.run('return document.body.innerText + [...document.querySelectorAll("input")].map((i) => i.value).join(" ")');
  assert.ok(!docsText.includes('Demo private draft') && !docsText.includes('words only demo'), 'no trace of demo in the documents window');
  await app.switchTo(windows.files);
  assert.ok(
    !(await app.run('return [...document.querySelectorAll(".files-sidebar .files-folder-name")].some((n) => n.textContent === "Documents")')),
    "demo's own folder is not in robin's files window",
  );

  // robin's own unsaved document and a sign-out from the settings: "Save all" saves it before
  // the session ends, and robin finds it on signing in again.
  await app.switchTo(windows.docs);
  await press(app, 'New');
  await waitFor(() => app.run('return !!document.querySelector("input.docs-name")'), { what: "robin's new document" });
  await fill(app, 'input.docs-name', 'Robin keeps this');
  await app.switchTo(main);
  await app.run('document.querySelector(".toolbar .avatar").click(); return true');
  await waitFor(() => app.run('return !!document.querySelector(".settings .rail")'), { what: 'the settings' });
  await press(app, 'Sign out', 'document.querySelector(".settings .rail")');
  await waitFor(() => app.run(`return !!${QUESTION}`), { what: "the question about robin's document" });
  await press(app, 'Save all', QUESTION);
  await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="Username"]\')'), { what: 'signed out after saving', timeoutMs: 90000 });
  // This device is trusted for robin now: the passphrase alone opens the account.
  await fill(app, 'input[placeholder="Username"]', 'robin');
  await press(app, 'Continue');
  await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="Passphrase"]\')'), { what: "robin's passphrase step" });
  await fill(app, 'input[placeholder="Passphrase"]', DEMO_PASSPHRASE);
  await press(app, 'Unlock');
  await waitFor(() => app.run('return !!document.querySelector(".toolbar")'), { what: "robin's main window again", timeoutMs: 60000 });
  await app.switchTo(windows.docs);
  await waitFor(() => app.run('return [...document.querySelectorAll(".docs-sidebar *")].some((e) => e.textContent.trim() === "Robin keeps this")'), {
    what: "robin's saved document after signing in again",
    timeoutMs: 60000,
  });
});
