// Idle cost of the real application, signed in: the application (built with the test hooks)
// signs in against the fake service as the end-to-end tests do, its first pass ends, and then
// the processor time and wake-ups of it and its web view's processes are read over 60 s of
// nothing (QM_IDLE_SECONDS), beside the same at the sign-in card in the same harness (the
// inspector connection the harness drives the page through is open in both).
//
//   xvfb-run -a -s "-screen 0 1280x900x24" node bench/app/idle_signed_in.mjs
// with QM_APP_BINARY=build/src/app/quillmere QM_FAKE_SERVICE=build/tests/fakes/fake-service.
import { readFileSync, readdirSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { openApp, signIn, startHome, endHome, appProcesses } from '../../tests/web/e2e/harness.mjs';

const SECONDS = Math.max(5, Number(process.env.QM_IDLE_SECONDS ?? 60));
const TICK = 100; // USER_HZ on Linux

/** Processor ticks and context switches of every thread of `pids`, by thread id. */
function threads(pids) {
  const out = new Map();
  for (const pid of pids) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
        const sw = [...status.matchAll(/ctxt_switches:\s+(\d+)/g)].reduce((a, m) => a + Number(m[1]), 0);
        const name = `${readFileSync(`/proc/${pid}/comm`, 'utf8').trim()}/${readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim()}`;
        out.set(tid, { ticks: Number(f[11]) + Number(f[12]), sw, name });
      } catch {
        // The thread ended meanwhile.
      }
    }
  }
  return out;
}

async function idle(app) {
  // The first seconds still settle (layout, the pass's last replies).
  await sleep(5000);
  const pids = (await appProcesses(app)).map((p) => p.pid);
  const a = threads(pids);
  const t0 = performance.now();
  await sleep(SECONDS * 1000);
  const b = threads(pids);
  const s = (performance.now() - t0) / 1000;
  let ticks = 0;
  let sw = 0;
  const by = [];
  for (const [tid, v] of b) {
    const d = v.sw - (a.get(tid)?.sw ?? 0);
    ticks += v.ticks - (a.get(tid)?.ticks ?? 0);
    sw += d;
    by.push([v.name, d / s]);
  }
  // Where the wake-ups come from: the threads that woke most, process/thread.
  const top = by
    .sort((x, y) => y[1] - x[1])
    .slice(0, 5)
    .map(([n, r]) => `${n} ${r.toFixed(1)}/s`)
    .join(', ');
  return { percent: (100 * ticks) / TICK / s, wakeups: sw / s, top };
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const ctx = await startHome('idle');
let app;
try {
  app = await openApp(ctx.env);
  const loadCard = load();
  const card = await idle(app);
  await signIn(app, ctx.service);
  // The first pass done: the refresh button stops spinning.
  for (let i = 0; i < 600 && (await app.run('return !!document.querySelector(".refresh.spinning")')); i++) await sleep(100);
  const loadIn = load();
  const signedIn = await idle(app);
  console.log(`idle ${SECONDS} s with the window open, the application and its web view's processes:`);
  console.log(`  at the sign-in card: ${card.percent.toFixed(2)} % of a core, ${card.wakeups.toFixed(0)} wake-ups/s (load ${loadCard})`);
  console.log(`    most: ${card.top}`);
  console.log(
    `  signed in, the first pass done: ${signedIn.percent.toFixed(2)} % of a core, ${signedIn.wakeups.toFixed(0)} wake-ups/s ` +
      `(load ${loadIn}) (goal: no wake-ups beyond the timers asked for: the sync tick every 60 s, the automatic-lock ` +
      `check every 15 s, the device check)`,
  );
  console.log(`    most: ${signedIn.top}`);
} finally {
  await endHome({ app, service: ctx.service, home: ctx.home });
}
