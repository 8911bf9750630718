// The mail list's own measuring page (see ../mail-list.mjs): the real list pane and its state
// over a stand-in back end that answers a folder of N rows, in a real web view.
import '../../app/design/app.css';
import { mount, flushSync } from 'svelte';
import MailListPane from '../../mail/MailListPane.svelte';
import { setTransport } from '../../app/transport.js';
import { mail, listAccounts, selectFolder } from '../../mail/state.svelte.js';
import { toRow } from '../../mail/model.js';
import * as cmd from '../../app/commands.js';

const params = new URLSearchParams(location.search);
const N = Number(params.get('rows') ?? 20000);
const SCROLL_STEP = Number(params.get('step') ?? 600);

// The folder as the store answers it, already as JSON text: each open parses it like a reply.
const start = Date.UTC(2026, 11, 15, 12);
const rows = [];
for (let i = 0; i < N; i++) {
  rows.push({
    id: `msg-${i}`,
    accountId: 'mb',
    folderId: 'mb:inbox',
    receivedAt: new Date(start - i * 60_000).toISOString(),
    isRead: i % 3 !== 0,
    hasAttachments: i % 7 === 0,
    encrypted: true,
    signedOk: i % 2 === 0,
    sigStatus: i % 2 === 0 ? 'good' : 'none',
    fromName: `Sender ${i % 97}`,
    fromEmail: `sender${i % 97}@example.test`,
    subject: `Subject line number ${i} about the quarterly plans`,
    preview: `A preview of message ${i}, long enough to be cut at the edge of the list pane like real mail.`,
    flag: i % 11 === 0 ? 'red' : null,
    answered: i % 5 === 0,
    forwarded: false,
    serverPurgedAt: null,
  });
}
const folderText = JSON.stringify(rows);
const accounts = [
  {
    id: 'mb',
    label: 'me@example.test',
    address: 'me@example.test',
    kind: 'quillmere',
    folders: [
      { id: 'mb:inbox', name: 'Inbox', glyph: 'inbox', kind: 'system', unread: Math.ceil(N / 3) },
      { id: 'mb:sent', name: 'Sent', glyph: 'sent', kind: 'system', unread: 0 },
    ],
  },
];
setTransport({
  label: 'main',
  call(command, args) {
    if (command === 'store_list_folder' && args.folderId === 'mb:sent') return Promise.resolve(rows.slice(0, 12));
    if (command === 'store_list_folder') return Promise.resolve(JSON.parse(folderText));
    if (command === 'store_list_accounts') return Promise.resolve(structuredClone(accounts));
    return Promise.resolve(null);
  },
});

const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
const p = (list, q) => {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

async function main() {
  const target = document.getElementById('app');
  target.style.cssText = 'display:flex;flex-direction:column;width:360px;height:100vh;overflow:hidden';
  mount(MailListPane, { target });
  await listAccounts();
  // The window has shown mail before: a small folder first (fonts and the row's code are warm).
  await selectFolder('mb', 'mb:sent');
  await frame();
  await frame();

  // Open: from the click on the folder to the first painted frame that shows its rows.
  const t0 = performance.now();
  await selectFolder('mb', 'mb:inbox');
  const t1 = performance.now();
  flushSync();
  const t2 = performance.now();
  await frame();
  const openMs = performance.now() - t0;
  const phases = { select: Math.round(t1 - t0), flush: Math.round(t2 - t1), frame: Math.round(performance.now() - t2) };
  const p0 = performance.now();
  const parsed = await cmd.store_list_folder({ accountId: 'mb', folderId: 'mb:inbox' });
  const parseMs = performance.now() - p0;
  const m0 = performance.now();
  parsed.map(toRow);
  const mapMs = performance.now() - m0;
  const rendered = document.querySelectorAll('.message-list .row').length;
  if (mail.messages.length !== N || rendered === 0) throw new Error(`folder not shown: ${mail.messages.length} rows, ${rendered} rendered`);

  // Scrolling from the top to the bottom, one step a frame: the work of each frame (scroll
  // handling, the list's update, style and layout) and the interval between frames.
  const list = document.querySelector('.message-list');
  const work = [];
  const intervals = [];
  let last = await frame();
  let maxRendered = 0;
  for (let y = SCROLL_STEP; y <= list.scrollHeight - list.clientHeight + SCROLL_STEP; y += SCROLL_STEP) {
    const now = await frame();
    intervals.push(now - last);
    last = now;
    const s = performance.now();
    list.scrollTop = y;
    list.dispatchEvent(new Event('scroll'));
    flushSync();
    void list.querySelector('.row:last-child')?.getBoundingClientRect().top;
    work.push(performance.now() - s);
    maxRendered = Math.max(maxRendered, list.querySelectorAll('.row').length);
  }
  const bottom = list.querySelector('.row:last-child')?.dataset.id;
  return {
    rows: N,
    openMs: Math.round(openMs * 10) / 10,
    replyParseMs: Math.round(parseMs * 10) / 10,
    mapMs: Math.round(mapMs * 10) / 10,
    phases,
    frames: work.length,
    scrollStepPx: SCROLL_STEP,
    workP50Ms: Math.round(p(work, 0.5) * 100) / 100,
    workP95Ms: Math.round(p(work, 0.95) * 100) / 100,
    workMaxMs: Math.round(Math.max(...work) * 100) / 100,
    intervalP95Ms: Math.round(p(intervals, 0.95) * 100) / 100,
    maxRenderedRows: maxRendered,
    reachedBottom: bottom === `msg-${N - 1}`,
  };
}

main().then(
  (result) => fetch('/result', { method: 'POST', body: JSON.stringify(result) }),
  (e) => fetch('/result', { method: 'POST', body: JSON.stringify({ error: String(e?.stack ?? e) }) }),
);
