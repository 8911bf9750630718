// The large-folder open, the whole road: the real list pane and mail state in the application's
// own web view, over the real bridge to the real back end and its store (see
// bench/mail_open/). Each round clicks a small folder, then the large one, and times the large
// one from the click to the first frame painted with its rows (its first screen), and to the
// frame painted once the whole folder is in the list; then it scrolls the large folder over its
// length (the frame interval and the page's work a frame); the figures go to the log. Before the
// rounds it starts as the application does after sign-in (the accounts, the first folder listed)
// and logs when that list was painted (the wall clock), for the start-up figures.
import '../../app/design/app.css';
import { mount, flushSync } from 'svelte';
import MailListPane from '../../mail/MailListPane.svelte';
import { hostTransport, setTransport } from '../../app/transport.js';
import { mail, loadAfterSignIn, selectFolder, FIRST_SCREEN_ROWS } from '../../mail/state.svelte.js';

const ROUNDS = 7;
const ACCOUNT = 'box0';
const BIG = 'box0:big';
const SMALL = 'box0:c1';

// The host's own transport, noting when each answer reached the page (parsed).
const host = hostTransport();
let answeredAt = 0;
setTransport({
  label: host.label,
  subscribe: host.subscribe,
  call: (command, args) =>
    host.call(command, args).then((v) => {
      answeredAt = performance.now();
      return v;
    }),
});
const log = (line) => host.call('app_log', { line });

// When the whole folder's listing was posted, when its reply (the names of its parts) came, and
// when the last of its parts came (the wall clock, ms): the host's share of an answer against
// the page's. Seen on the web view's message handler, which the bridge calls for every message.
const wall = () => performance.timeOrigin + performance.now();
const seen = { posted: 0, envelope: 0, lastPart: 0, parts: 0 };
const handler = window.webkit?.messageHandlers?.qm;
if (handler) {
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (text) => {
    const head = String(text).slice(0, String(text).indexOf('\n'));
    const whole = head.includes('"c":"store_list_folder"') && String(text).includes('"previews"');
    const part = head.includes('"c":"__part"');
    if (whole) {
      seen.posted = wall();
      seen.parts = 0;
    }
    // A part's text comes as the message of its reply's refusal: it counts as having come either way.
    const came = () => {
      if (whole) seen.envelope = wall();
      if (part) {
        seen.lastPart = wall();
        seen.parts++;
      }
    };
    return post(text).then(
      (r) => {
        came();
        return r;
      },
      (e) => {
        came();
        throw e;
      },
    );
  };
}

// After the next frame's rendering steps: a task queued from the frame's callback runs once the
// frame has been painted.
const painted = () =>
  new Promise((resolve) =>
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => resolve(performance.now());
      ch.port2.postMessage(null);
    }),
  );

async function open(folderId) {
  const button = document.getElementById('open');
  let done;
  const finished = new Promise((r) => (done = r));
  button.onclick = () => {
    const t0 = performance.now();
    const t0Wall = wall();
    // The first frame that paints rows of the folder: the list shows the folder's first screen
    // from then on, while the rest of it may still be on its way.
    const firstPainted = new Promise((resolve) => {
      const watch = () => {
        if (mail.messages[0]?.folderId === folderId && document.querySelector('.message-list .row')) {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => resolve(performance.now());
          ch.port2.postMessage(null);
        } else requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    });
    selectFolder(ACCOUNT, folderId).then(async () => {
      const answered = answeredAt;
      flushSync();
      const rendered = performance.now();
      const end = await painted();
      const first = await firstPainted;
      const since = (w) => (w ? w - t0Wall : -1);
      done({
        first: first - t0,
        total: end - t0,
        answer: answered - t0,
        render: rendered - answered,
        paint: end - rendered,
        wall: t0Wall,
        posted: since(seen.posted),
        envelope: since(seen.envelope),
        lastPart: since(seen.lastPart),
        parts: seen.parts,
      });
    });
  };
  button.click();
  return finished;
}

// Scrolling the large folder one step a frame, in runs spread evenly from its top to its bottom
// (as the list bench does): the interval between frames and the page's work in each (the list's
// update, then the style and layout of the page), with the previews of the rows that come into
// view asked for over the bridge as the list does.
async function scrollFrames({ step = 600, segments = 8, frames = 60 } = {}) {
  const list = document.querySelector('.message-list');
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const end = list.scrollHeight - list.clientHeight;
  const intervals = [];
  const work = [];
  for (let seg = 0; seg < segments; seg++) {
    const from = Math.max(0, Math.round(((end - frames * step) * seg) / Math.max(1, segments - 1)));
    list.scrollTop = from;
    let last = await frame();
    for (let f = 1; f <= frames; f++) {
      const now = await frame();
      intervals.push(now - last);
      last = now;
      const s = performance.now();
      list.scrollTop = Math.min(end, from + f * step);
      list.dispatchEvent(new Event('scroll'));
      flushSync();
      void list.querySelector('.row:last-child')?.getBoundingClientRect().top;
      document.elementFromPoint(1, 1);
      work.push(performance.now() - s);
    }
  }
  const q = (v, k) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(k * v.length))];
  return { frames: intervals.length, iv50: q(intervals, 0.5), iv95: q(intervals, 0.95), w50: q(work, 0.5), w95: q(work, 0.95) };
}

async function main() {
  const app = document.getElementById('app');
  app.style.cssText = 'display:flex;flex-direction:column;width:360px;height:100vh;overflow:hidden';
  const button = document.createElement('button');
  button.id = 'open';
  button.textContent = 'open';
  document.body.append(button);
  mount(MailListPane, { target: app });
  await host.call('store_open', { username: 'bench' });
  await loadAfterSignIn();
  flushSync();
  await painted();
  await log(`bench startup listed_wall_ms=${wall().toFixed(1)} accounts=${mail.accounts.length} rows=${mail.messages.length}`);
  // Three seconds of nothing: the host's stalls then are the machine's own (its load), the floor
  // of those in the rounds.
  await log('bench mail-open idle start');
  await new Promise((r) => setTimeout(r, 3000));
  await log('bench mail-open idle end');
  const rounds = [];
  // The host's main-thread stalls between these two lines are those of the rounds.
  await log('bench mail-open rounds start');
  for (let i = 0; i < ROUNDS; i++) {
    await open(SMALL);
    await painted();
    const r = await open(BIG);
    const shown = document.querySelectorAll('.message-list .row').length;
    if (mail.messages.length === 0 || shown === 0) throw new Error(`folder not shown: ${mail.messages.length} rows, ${shown} drawn`);
    rounds.push({ ...r, rows: mail.messages.length });
  }
  await log('bench mail-open rounds end');
  await log('bench mail-open scroll start');
  const sc = await scrollFrames();
  await log(
    `bench mail-open scroll frames=${sc.frames} interval_p50_ms=${sc.iv50.toFixed(2)} interval_p95_ms=${sc.iv95.toFixed(2)} ` +
      `work_p50_ms=${sc.w50.toFixed(2)} work_p95_ms=${sc.w95.toFixed(2)}`,
  );
  await log('bench mail-open scroll end');
  // How much of the answer is the page's own reading of the reply text: the same text parsed
  // again here, asked as the list asks (the rest of the answer is the back end and the bridge's
  // carrying of it).
  const replyText = JSON.stringify(
    await host.call('store_list_folder', { accountId: ACCOUNT, folderId: BIG, compact: true, previews: FIRST_SCREEN_ROWS }),
  );
  const p0 = performance.now();
  JSON.parse(replyText);
  await log(`bench mail-open parse_ms=${(performance.now() - p0).toFixed(1)} chars=${replyText.length}`);
  for (const r of rounds)
    await log(
      `bench mail-open rows=${r.rows} first_ms=${r.first.toFixed(1)} total_ms=${r.total.toFixed(1)} answer_ms=${r.answer.toFixed(1)} ` +
        `render_ms=${r.render.toFixed(1)} paint_ms=${r.paint.toFixed(1)} wall_ms=${r.wall.toFixed(1)} ` +
        `posted_ms=${r.posted.toFixed(1)} envelope_ms=${r.envelope.toFixed(1)} last_part_ms=${r.lastPart.toFixed(1)} parts=${r.parts}`,
    );
}

main().then(
  () => log('bench done'),
  (e) => log(`bench failed: ${String(e?.stack ?? e).replace(/\s+/g, ' ')}`).then(() => log('bench done')),
);
