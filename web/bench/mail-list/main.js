// The mail list's own measuring page (see ../mail-list.mjs): the real list pane and its state
// over a stand-in back end that answers a folder of N rows, in a real web view.
import '../../app/design/app.css';
import { mount, flushSync } from 'svelte';
import MailListPane from '../../mail/MailListPane.svelte';
import { setTransport } from '../../app/transport.js';
import { mail, listAccounts, selectFolder } from '../../mail/state.svelte.js';
import { toListRow } from '../../mail/model.js';
import { asListing } from '../../tests/support/listing.js';
import * as cmd from '../../app/commands.js';

const params = new URLSearchParams(location.search);
const N = Number(params.get('rows') ?? 20000);
const SCROLL_STEP = Number(params.get('step') ?? 600);
const SEGMENTS = Number(params.get('segments') ?? 8);
const SEGMENT_FRAMES = Number(params.get('frames') ?? 100);

// The folder as the store answers it (the listing's row arrays), already as JSON text: each open
// parses it like a reply.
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
const folderText = JSON.stringify(asListing(rows));
// The whole folder as the list asks for it: the previews of its first screen only, the others
// answered by id as their rows come into view, each answer a task of its own as the bridge's are.
const folderTexts = new Map();
const byId = new Map(rows.map((r) => [r.id, r]));
// Each answer's handling (the list taking in the previews and updating) is timed from its
// arrival to the next task, by which all it started in the same turn has run.
const fills = [];
const later = (value) =>
  new Promise((resolve) =>
    setTimeout(() => {
      const t = performance.now();
      setTimeout(() => fills.push(performance.now() - t), 0);
      resolve(value);
    }, 0),
  );
let previewCalls = 0;
let previewsAnswered = 0;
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
// The back end answers the record form unless the compact one is asked for; the list must ask.
let fullFormAsked = 0;
setTransport({
  label: 'main',
  call(command, args) {
    if (command === 'store_list_folder' && !args.compact) {
      fullFormAsked++;
      return Promise.resolve(structuredClone(args.limit != null ? rows.slice(0, args.limit) : rows));
    }
    if (command === 'store_list_folder' && args.folderId === 'mb:sent') return Promise.resolve(asListing(rows.slice(0, 12)));
    if (command === 'store_list_folder' && args.limit != null) return Promise.resolve(asListing(rows.slice(0, args.limit)));
    if (command === 'store_list_folder' && args.previews != null) {
      if (!folderTexts.has(args.previews)) folderTexts.set(args.previews, JSON.stringify(asListing(rows, { previews: args.previews })));
      return Promise.resolve(JSON.parse(folderTexts.get(args.previews)));
    }
    if (command === 'store_list_folder') return Promise.resolve(JSON.parse(folderText));
    if (command === 'store_list_previews') {
      previewCalls++;
      previewsAnswered += args.ids.length;
      return later(args.ids.map((id) => byId.get(id)?.preview ?? null));
    }
    if (command === 'store_list_accounts') return Promise.resolve(structuredClone(accounts));
    return Promise.resolve(null);
  },
});

// Tells the runner the page is still working (its time-out counts from the last sign of life).
const alive = (what) => fetch('/alive', { method: 'POST', body: what }).then(
  (r) => r.text(),
  () => {},
);
const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
const p = (list, q) => {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// The frame interval of the same web view scrolling a plain painted box of the list's size by
// the same step: what painting and compositing a frame costs this web view, whatever the page.
async function bareIntervals(frames) {
  const box = document.createElement('div');
  // Fixed where the list will be: in the flow it would sit below the empty #app, out of view.
  box.style.cssText = 'position:fixed;left:0;top:0;width:360px;height:100vh;overflow-y:auto;background:#fff';
  const tall = document.createElement('div');
  tall.style.cssText = `height:${N * 68}px;background:repeating-linear-gradient(#fff 0 67px,#ddd 67px 68px)`;
  box.append(tall);
  document.body.append(box);
  const intervals = [];
  let last = await frame();
  for (let f = 1; f <= frames; f++) {
    box.scrollTop = (f * SCROLL_STEP) % Math.max(1, N * 68 - box.clientHeight);
    const now = await frame();
    intervals.push(now - last);
    last = now;
  }
  box.remove();
  return intervals;
}

async function main() {
  await alive('bare-start');
  const bare = await bareIntervals(SEGMENT_FRAMES * 2);
  await alive('bare-end');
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
  const parsed = await cmd.store_list_folder({ accountId: 'mb', folderId: 'mb:inbox', compact: true });
  const parseMs = performance.now() - p0;
  const m0 = performance.now();
  parsed.map((r) => toListRow(r, 'mb'));
  const mapMs = performance.now() - m0;
  alive('opened');
  const rendered = document.querySelectorAll('.message-list .row').length;
  if (mail.messages.length !== N || rendered === 0) throw new Error(`folder not shown: ${mail.messages.length} rows, ${rendered} rendered`);
  if (fullFormAsked) throw new Error(`the list asked for the folder's record form ${fullFormAsked} times, not the compact one`);

  // Scrolling one step a frame, in SEGMENTS runs of SEGMENT_FRAMES frames spread evenly from the
  // top to the bottom (the last run ends at the bottom): the work of each frame (the web view's
  // own scroll, the list's update in script, then style and layout) and the interval between
  // frames. The number of
  // frames is the same for every folder size, so a large folder is measured over its whole
  // length in a bounded time.
  const list = document.querySelector('.message-list');
  const work = [];
  const script = [];
  const scroll = [];
  const update = [];
  const layout = [];
  const intervals = [];
  let maxRendered = 0;
  await alive('scroll-start');
  const end = list.scrollHeight - list.clientHeight;
  const runLength = SEGMENT_FRAMES * SCROLL_STEP;
  for (let seg = 0; seg < SEGMENTS; seg++) {
    const from = Math.max(0, Math.round(((end - runLength) * seg) / Math.max(1, SEGMENTS - 1)));
    list.scrollTop = from;
    list.dispatchEvent(new Event('scroll'));
    flushSync();
    let last = await frame();
    for (let f = 1; f <= SEGMENT_FRAMES; f++) {
      const now = await frame();
      intervals.push(now - last);
      last = now;
      const s = performance.now();
      list.scrollTop = Math.min(end, from + f * SCROLL_STEP);
      const u = performance.now();
      list.dispatchEvent(new Event('scroll'));
      flushSync();
      const m = performance.now();
      // Style and layout of the whole page, not only what one row's box needs: a row's box can
      // be brought up to date alone while the other rows' layout waits for the paint, which
      // this frame's figure would then miss.
      void list.querySelector('.row:last-child')?.getBoundingClientRect().top;
      document.elementFromPoint(1, 1);
      const e = performance.now();
      work.push(e - s);
      script.push(m - s);
      scroll.push(u - s);
      update.push(m - u);
      layout.push(e - m);
      maxRendered = Math.max(maxRendered, list.querySelectorAll('.row').length);
    }
    alive(`segment ${seg + 1} of ${SEGMENTS}`);
  }
  await alive('scroll-end');
  // The row placed lowest (the list may keep its rows' elements in any order).
  const placed = [...list.querySelectorAll('.row')].sort((a, b) => b.getBoundingClientRect().top - a.getBoundingClientRect().top);
  const bottom = placed[0]?.dataset.id;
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
    scriptP95Ms: Math.round(p(script, 0.95) * 100) / 100,
    layoutP95Ms: Math.round(p(layout, 0.95) * 100) / 100,
    // Where the median frame's time goes.
    p50Parts: {
      scroll: Math.round(p(scroll, 0.5) * 100) / 100,
      update: Math.round(p(update, 0.5) * 100) / 100,
      layout: Math.round(p(layout, 0.5) * 100) / 100,
    },
    p95Parts: {
      scroll: Math.round(p(scroll, 0.95) * 100) / 100,
      update: Math.round(p(update, 0.95) * 100) / 100,
      layout: Math.round(p(layout, 0.95) * 100) / 100,
    },
    intervalP50Ms: Math.round(p(intervals, 0.5) * 100) / 100,
    intervalP95Ms: Math.round(p(intervals, 0.95) * 100) / 100,
    bareFrames: bare.length,
    bareIntervalP50Ms: Math.round(p(bare, 0.5) * 100) / 100,
    bareIntervalP95Ms: Math.round(p(bare, 0.95) * 100) / 100,
    previewCalls,
    previewsAnswered,
    previewFillP95Ms: fills.length ? Math.round(p(fills, 0.95) * 100) / 100 : 0,
    previewFillMaxMs: fills.length ? Math.round(Math.max(...fills) * 100) / 100 : 0,
    maxRenderedRows: maxRendered,
    reachedBottom: bottom === `msg-${N - 1}`,
  };
}

main().then(
  (result) => fetch('/result', { method: 'POST', body: JSON.stringify(result) }),
  (e) => fetch('/result', { method: 'POST', body: JSON.stringify({ error: String(e?.stack ?? e) }) }),
);
