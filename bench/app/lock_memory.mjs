// What is left of the passphrase in the application's memory after a lock: the real application
// under Xvfb against the fake service signs in with the passphrase, locks, and then every
// readable and writable mapping of its main process and of its web processes is searched for
// the passphrase (as Latin-1 / UTF-8 and as UTF-16, the two forms of the page's engine). Run by
// hand (as root, or with ptrace allowed), from the source tree:
//   QM_APP_BINARY=build/src/app/quillmere QM_FAKE_SERVICE=build/tests/fakes/fake-service \
//     xvfb-run -a node bench/app/lock_memory.mjs
// QM_SHOW_HITS=1 prints each copy with the bytes around it.
import { openSync, readSync, closeSync, readFileSync, readdirSync } from 'node:fs';
import { waitFor } from '../../tests/web/e2e/webdriver.mjs';
import { DEMO_PASSPHRASE, actWhenThere, fill, openApp, press, startHome, endHome } from '../../tests/web/e2e/harness.mjs';

/**
 * Types the passphrase into a field the way a user's typing leaves it: the driving script holds
 * it only as Base64, so that what is found is the application's, not the driver's.
 */
const fillSecret = (app, selector) =>
  actWhenThere(
    app,
    `const el = document.querySelector(${JSON.stringify(selector)});
     if (!el) return 'no field';
     el.focus();
     el.value = atob(${JSON.stringify(Buffer.from(DEMO_PASSPHRASE).toString('base64'))});
     el.dispatchEvent(new Event('input', { bubbles: true }));
     return true;`,
    `the field ${selector}`,
  );

const PAGE = 4096;

/**
 * The runs [start, end) of the mapping's pages that hold memory (resident or swapped), from the
 * process's page map: the engine reserves tens of GiB that are never touched.
 */
function touchedRuns(pagemap, start, end) {
  const runs = [];
  const entries = Buffer.alloc(8 * 65536);
  let runStart = null;
  for (let page = start / PAGE; page < end / PAGE; page += 65536) {
    const count = Math.min(65536, end / PAGE - page);
    const n = readSync(pagemap, entries, 0, 8 * count, page * 8) / 8;
    for (let i = 0; i < count; i++) {
      const held = i < n && (entries[i * 8 + 7] & 0xc0) !== 0;
      const at = (page + i) * PAGE;
      if (held && runStart === null) runStart = at;
      if (!held && runStart !== null) {
        runs.push([runStart, at]);
        runStart = null;
      }
    }
  }
  if (runStart !== null) runs.push([runStart, end]);
  return runs;
}

/** Occurrences of each needle in the process's writable memory. */
function copiesIn(pid, needles) {
  const counts = needles.map(() => 0);
  const longest = Math.max(...needles.map((n) => n.length));
  const mem = openSync(`/proc/${pid}/mem`, 'r');
  const pagemap = openSync(`/proc/${pid}/pagemap`, 'r');
  const chunk = Buffer.alloc(8 << 20);
  // Reads overlap by the longest needle less one byte; a hit in the overlap is counted in the
  // next read.
  const step = chunk.length - (longest - 1);
  try {
    for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
      const m = /^([0-9a-f]+)-([0-9a-f]+) rw/.exec(line);
      if (!m) continue;
      for (const [start, end] of touchedRuns(pagemap, parseInt(m[1], 16), parseInt(m[2], 16))) {
        for (let at = start; at < end; at += step) {
          const size = Math.min(end - at, chunk.length);
          let n = 0;
          try {
            n = readSync(mem, chunk, 0, size, at);
          } catch {
            break;
          }
          const last = at + step >= end || n < size;
          const seen = chunk.subarray(0, n);
          needles.forEach((needle, i) => {
            for (let k = seen.indexOf(needle); k !== -1; k = seen.indexOf(needle, k + 1)) {
              if (last || k < step) {
                counts[i]++;
                if (process.env.QM_SHOW_HITS)
                  console.log(`  ${pid} ${line.slice(0, 60)} +${(at + k).toString(16)}: ${JSON.stringify(seen.subarray(Math.max(0, k - 48), k + 64).toString('latin1').replace(/[^\x20-\x7e]/g, '.'))}`);
              }
            }
          });
          if (n < size) break;
        }
      }
    }
  } finally {
    closeSync(mem);
    closeSync(pagemap);
  }
  return counts;
}

/** The process's descendants named `comm` (the web processes). */
function descendants(pid, comm) {
  const parent = new Map();
  for (const p of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      parent.set(Number(p), { ppid: Number(stat.slice(close + 2).split(' ')[1]), comm: stat.slice(stat.indexOf('(') + 1, close) });
    } catch {
      // gone
    }
  }
  const out = [];
  for (const [p, info] of parent) {
    for (let up = info.ppid; up > 1; up = parent.get(up)?.ppid ?? 0) {
      if (up === pid) {
        if (info.comm === comm) out.push(p);
        break;
      }
    }
  }
  return out;
}

const { home, service, env } = await startHome('lock-memory');
const app = await openApp(env);
try {
  await fill(app, 'input[placeholder="Username"]', 'demo');
  await press(app, 'Continue');
  await waitFor(() => app.run('return !!document.querySelector(\'input[placeholder="One-time code"]\')'), { what: 'the code step' });
  await fill(app, 'input[placeholder="One-time code"]', await service.signInCode('demo'));
  await press(app, 'Verify');
  await fillSecret(app, 'input[placeholder="Passphrase"]');
  await press(app, 'Unlock');
  await waitFor(() => app.run('return !!document.querySelector(".toolbar")'), { what: 'the main window', timeoutMs: 60000 });
  // Signed in with the passphrase, locked, unlocked again on the lock screen, locked again.
  const lock = async () => {
    await app.run('document.querySelector(\'button[aria-label="Lock now"]\').click(); return true;');
    await waitFor(() => app.run('return !!document.querySelector(".lock-screen")'), { what: 'the lock screen', timeoutMs: 60000 });
  };
  await lock();
  await fillSecret(app, '.lock-screen input');
  await press(app, 'Unlock');
  await waitFor(() => app.run('return !document.querySelector(".lock-screen")'), { what: 'the unlock', timeoutMs: 60000 });
  await lock();
  const needles = [Buffer.from(DEMO_PASSPHRASE, 'latin1'), Buffer.from(DEMO_PASSPHRASE, 'utf16le')];
  const load = readFileSync('/proc/loadavg', 'utf8').trim();
  const main = copiesIn(app.child.pid, needles);
  console.log(`main process: ${main[0]} copies (8-bit), ${main[1]} (UTF-16)   [goal: 0 in what the host holds]`);
  for (const web of descendants(app.child.pid, 'WebKitWebProces')) {
    const c = copiesIn(web, needles);
    console.log(`web process ${web}: ${c[0]} copies (8-bit), ${c[1]} (UTF-16)   [goal: at most the engine's own, none the page holds]`);
  }
  console.log(`load: ${load}`);
} finally {
  await endHome({ app, service, home });
}
