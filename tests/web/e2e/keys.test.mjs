// End to end: the application used with the keyboard alone, through the X server (xdotool) as
// a user's keyboard: sign in, open a message, reply, write and send a new message, open a file
// and save a document. The page is only read (where the focus is, what shows); every action is a key. Tab
// counts are bounded, so a screen whose next control is out of the keyboard's reach fails.
// Needs QM_APP_BINARY, QM_FAKE_SERVICE and xdotool.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './webdriver.mjs';
import { DEMO_PASSPHRASE, appEnv, deliverMail, focusXWindow, hasXdotool, invoke, openApp, startHome, endHome, xdo } from './harness.mjs';

const js = JSON.stringify;
let home, service, app;

before(async () => {
  ({ home, service } = await startHome('keys'));
});

after(() => endHome({ app, service, home }));

/** What has the focus: its tag, label and text, for the messages of a failure. */
const FOCUSED = `(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'the page body';
  return [a.tagName.toLowerCase(), a.getAttribute('aria-label') ?? a.getAttribute('placeholder') ?? a.getAttribute('title') ?? '', (a.innerText ?? '').trim().slice(0, 40)].join(' | ');
})()`;

test('sign in, open a message, reply, compose and send, open a file and save a document with keys alone', async (t) => {
  if (!(await hasXdotool())) return t.skip('xdotool is needed to type');
  app = await openApp(appEnv(home, service));
  let win = await focusXWindow('Quillmere');
  const key = async (...names) => {
    await xdo('key', '--window', win, '--clearmodifiers', '--delay', '40', ...names);
  };
  const type = (text) => xdo('type', '--window', win, '--delay', '20', text);
  const focusIs = (check, what, timeoutMs = 30000) =>
    waitFor(() => app.run(`const a = document.activeElement; return !!(a && (${check}))`), { what: `the focus on ${what}`, timeoutMs }).catch(async (e) => {
      throw new Error(`${e.message}; it is on ${await app.run(`return ${FOCUSED}`)}`);
    });
  // Tab (or Shift+Tab) until the focus is where `check` says, at most `max` presses.
  const tabTo = async (check, what, { max = 40, back = false } = {}) => {
    for (let i = 0; i <= max; i++) {
      if (await app.run(`const a = document.activeElement; return !!(a && (${check}))`)) return i;
      await key(back ? 'shift+Tab' : 'Tab');
    }
    throw new Error(`${what} is not reached within ${max} Tabs; the focus is on ${await app.run(`return ${FOCUSED}`)}`);
  };

  // After Send the composer closes, or offers to save the new recipients first (Tab to Done).
  const sentAndClosed = async (what) => {
    const state = await waitFor(() => app.run('return !document.querySelector(".compose-card") ? "closed" : [...document.querySelectorAll(".compose-card button")].some((b) => b.innerText.trim() === "Done") ? "offer" : null'), {
      what: `${what} sent`,
      timeoutMs: 60000,
    });
    if (state === 'offer') {
      await tabTo('a.closest(".compose-card") && a.innerText.trim() === "Done"', 'Done', { max: 12 });
      await key('Return');
      await waitFor(() => app.run('return !document.querySelector(".compose-card")'), { what: `${what}'s composer closed` });
    }
  };

  // Sign in: each step's field has the focus, Return goes on.
  await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="Username"]\')'), { what: 'the sign-in card' });
  await focusIs('a.placeholder === "Username"', 'the user name');
  await type('demo');
  await key('Return');
  await focusIs('a.placeholder === "One-time code"', 'the code');
  await type(await service.signInCode('demo'));
  await key('Return');
  await focusIs('a.placeholder === "Passphrase"', 'the passphrase');
  await type(DEMO_PASSPHRASE);
  await key('Return');
  await waitFor(() => app.run('return !!document.querySelector(".toolbar")'), { what: 'the main window', timeoutMs: 60000 });
  const main = app.current;

  // Open a message from the list: Tab to the list, the arrow keys to the row, Return.
  await deliverMail(app, service, ['Keys only']);
  await invoke(app, 'sync_pull').catch(() => {});
  await waitFor(() => app.run('return !!document.querySelector(\'button[data-folder="mb-demo:inbox"]\')'), { what: 'the inbox in the tree' });
  const toInbox = await tabTo('a.dataset?.folder === "mb-demo:inbox"', 'the inbox');
  await key('Return');
  await waitFor(
    async () => {
      if (await app.run('return [...document.querySelectorAll(".message-list .row .subject")].some((s) => s.textContent.trim() === "Keys only")')) return true;
      await key('F5').catch(() => {});
      return false;
    },
    { what: 'the letter in the inbox', timeoutMs: 60000 },
  );
  const toList = await tabTo('a.classList.contains("message-list")', 'the message list');
  await key('Down');
  await waitFor(() => app.run('return document.querySelector(".reader-subject")?.textContent.trim() === "Keys only"'), { what: 'the message open' });

  // Reply: Tab to Reply, Return; the composer takes the focus at the text (the recipient is there).
  const toReply = await tabTo('a.getAttribute("title") === "Reply"', 'Reply');
  await key('Return');
  await focusIs('a.closest(".compose-card") && (a.matches("textarea") || a.isContentEditable)', 'the reply text');
  await type('Thanks, read it. ');
  const toSendReply = await tabTo('a.closest(".compose-card") && a.innerText.trim() === "Send"', 'Send');
  await key('Return');
  await sentAndClosed('the reply');
  await focusIs('a.getAttribute("title") === "Reply"', 'Reply again, where the composer was opened from');

  // A new message: Tab back to Compose, Return: the focus is at "To".
  const toCompose = await tabTo('a.classList.contains("compose")', 'Compose', { back: true, max: 60 });
  await key('Return');
  await focusIs('a.dataset?.field === "to"', 'To');
  await type('robin@quillmere.com');
  const toSubject = await tabTo('a.getAttribute("aria-label") === "Subject"', 'Subject', { max: 8 });
  await type('Written with keys');
  const toBody = await tabTo('a.closest(".compose-card") && (a.matches("textarea") || a.isContentEditable)', 'the message text', { max: 8 });
  await type('No mouse was used.');
  const toSend = await tabTo('a.closest(".compose-card") && a.innerText.trim() === "Send"', 'Send', { max: 12 });
  await key('Return');
  await sentAndClosed('the message');
  await focusIs('a.classList.contains("compose")', 'Compose, where the composer was opened from');

  // A file: the Apps menu, Files (its window comes up), the Documents folder, note.txt, Open.
  const toApps = await tabTo('a.classList.contains("launcher-trigger")', 'the Apps menu', { max: 60 });
  await key('Return');
  await focusIs('a.getAttribute("role") === "menuitem"', 'the first entry of the Apps menu');
  for (let i = 0; i < 12 && !(await app.run('return document.activeElement?.innerText.trim() === "Files"')); i++) await key('Down');
  await focusIs('a.innerText.trim() === "Files"', 'the Files entry');
  await key('Return');
  const files = await waitFor(async () => (await app.targets()).find((w) => w.url.includes('#fileswindow'))?.path ?? null, { what: 'the files window', timeoutMs: 60000 });
  await app.switchTo(files);
  await waitFor(() => app.run('return document.querySelector(".files-window")?.dataset.phase === "ready" && [...document.querySelectorAll(".files-folder-name")].some((n) => n.textContent === "Documents")'), {
    what: 'the files window with its folders',
    timeoutMs: 60000,
  });
  win = await focusXWindow('Quillmere Files');
  const toFolder = await tabTo('a.classList.contains("files-folder") && a.innerText.includes("Documents")', 'the Documents folder');
  await key('Return');
  const toOpenFolder = await tabTo('a.innerText?.trim() === "Open" && !a.disabled', 'Open', { back: true, max: 30 });
  await key('Return');
  await waitFor(() => app.run('return [...document.querySelectorAll(".files-row .files-name")].some((n) => n.textContent === "note.txt")'), { what: 'note.txt in Documents', timeoutMs: 60000 });
  const toFile = await tabTo('a.classList.contains("files-row") && a.innerText.includes("note.txt")', 'note.txt');
  await key('Return');
  const toOpenFile = await tabTo('a.innerText?.trim() === "Open" && !a.disabled', 'Open', { back: true, max: 30 });
  await key('Return');
  await waitFor(() => app.run('return !!document.querySelector(".files-layer .text-viewer")'), { what: 'note.txt shown', timeoutMs: 60000 });
  await focusIs('a.closest(".files-layer")', 'the preview');
  await key('Escape');
  await focusIs('a.innerText?.trim() === "Open"', 'Open again, where the preview was opened from');
  await app.switchTo(main);
  win = await focusXWindow('Quillmere');

  // A document: the documents window, a new document, its name and text typed, Ctrl+S.
  await invoke(app, 'open_docs_window');
  const docs = await waitFor(async () => (await app.targets()).find((w) => w.url.includes('#docwindow'))?.path ?? null, { what: 'the documents window', timeoutMs: 60000 });
  await app.switchTo(docs);
  await waitFor(() => app.run('return !!document.querySelector(".docs-window .docs-tabbar")'), { what: 'the documents window ready', timeoutMs: 60000 });
  win = await focusXWindow('Quillmere Documents');
  const toNew = await tabTo('a.innerText?.trim() === "New"', 'New');
  await key('Return');
  await focusIs('a.classList.contains("docs-name")', 'the document name');
  await type('Keyboard notes');
  const toEditor = await tabTo('a.isContentEditable', 'the document text', { max: 80 });
  await type('Saved with a key.');
  await key('ctrl+s');
  await waitFor(() => app.run('return document.querySelector(".docs-save")?.textContent.trim() === "Saved"'), { what: 'the document saved', timeoutMs: 60000 });
  assert.ok(await app.run('return [...document.querySelectorAll(".docs-sidebar *")].some((e) => e.textContent.trim() === "Keyboard notes")'), 'the document is listed');

  console.log(`Tabs: Apps ${toApps}, folder ${toFolder}, Open ${toOpenFolder}, file ${toFile}, Open ${toOpenFile}, inbox ${toInbox}, list ${toList}, Reply ${toReply}, Send ${toSendReply}, back to Compose ${toCompose}, Subject ${toSubject}, text ${toBody}, Send ${toSend}, New ${toNew}, editor ${toEditor}`);
});
