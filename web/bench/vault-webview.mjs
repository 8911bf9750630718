// The password vault's open and save in the application's own web view: a large vault (made
// by vault.mjs) is imported through the vault list, then unlocked and saved a few times; each
// time runs from the click to the screen showing the result. Each window's first unlock is
// counted apart from the later ones (it waits for what the window has not loaded yet), and for
// several of them the whole run is repeated in fresh windows (a fresh home and service each).
// With several builds, a window of each is open at once and they take each round in turn (in
// the other order every other round), so that both meet the machine's load alike.
// keepassxc-cli, when installed, is the peer, in rounds interleaved with ours (keepass-peer.mjs):
// its open is `ls -R` of its copy of the file, one process each, and its save is an `edit` of one
// entry's notes in its own shell (`open`), which has opened the file once: the time from the
// command to the shell's next prompt is its change and its write of the whole file alone.
//
//   cd web && npx vite-node bench/vault.mjs 2000 1 /tmp/bench.kdbx
//   QM_APP_BINARY=build/src/app/quillmere QM_FAKE_SERVICE=build/tests/fakes/fake-service \
//     xvfb-run -a -s "-screen 0 1280x900x24" node web/bench/vault-webview.mjs /tmp/bench.kdbx [rounds] [windows]
//
// QM_APP_BINARY may name several builds, separated by commas ("old,new"): the figures are printed
// for each. With QM_BENCH_TRACE=1 the bridge calls of the
// last save of each window are printed (start and end, from the click), and the page's marks
// named "qm:..." of the first and last unlock and save, if a build sets some.

import { copyFile, mkdtemp, mkdir, readFile } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { waitFor } from '../../tests/web/e2e/webdriver.mjs';
import { InspectedApp } from '../../tests/web/e2e/devtools_client.mjs';
import { appEnv, fill, press, removeHome, signIn, startService } from '../../tests/web/e2e/harness.mjs';
import { peerOpen, peerShell, peerVersion } from './keepass-peer.mjs';

const [file, roundsArg, windowsArg] = process.argv.slice(2);
if (!file) {
  console.error('usage: vault-webview.mjs <vault.kdbx> [rounds per window] [windows]');
  process.exit(2);
}
const rounds = Number(roundsArg ?? 5);
const windows = Number(windowsArg ?? 3);
const binaries = String(process.env.QM_APP_BINARY ?? '').split(',').filter(Boolean);
if (binaries.length === 0) {
  console.error('QM_APP_BINARY names the application');
  process.exit(2);
}
const trace = process.env.QM_BENCH_TRACE === '1';
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');
const loadBefore = load();
const password = 'bench master password';
const median = (xs) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] : NaN);
const range = (xs) => (xs.length ? `${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)}` : '-');
const list = (xs) => xs.map((x) => x.toFixed(0)).join(', ');

const name = basename(file);
const b64 = (await readFile(file)).toString('base64');
const peer = peerVersion();
const peerDir = await mkdtemp(join(tmpdir(), 'qm-vault-peer-'));
const peerFile = join(peerDir, 'peer.kdbx');
let shell = null;
let first = null;
if (peer) {
  await copyFile(file, peerFile);
  first = (await peerOpen(peerFile, password)).first;
  shell = await peerShell(peerFile, password);
}
const peerOpens = [];
const peerSaves = [];
let peerRound = 0;

/** One round of the peer's: its open of the file, then a save in its shell. */
async function peerRoundTrip() {
  if (!peer) return;
  peerOpens.push((await peerOpen(peerFile, password)).ms);
  peerSaves.push(await shell.save(first, `round ${peerRound++}`));
}

// The bridge calls of a save, recorded by a wrapper of the message handler the host's invoke
// posts to (the host object itself is frozen): each call's command, start and end.
const TRACE_ON = `
  const hd = window.webkit.messageHandlers.qm;
  if (!hd.__benchPost) {
    hd.__benchPost = hd.postMessage;
    hd.postMessage = function (message) {
      const text = String(message);
      const c = JSON.parse(text.slice(0, text.indexOf('\\n'))).c;
      const rec = { c, t0: performance.now(), t1: null, n: text.length };
      window.__benchCalls?.push(rec);
      const p = hd.__benchPost.call(this, message);
      p.then(() => (rec.t1 = performance.now()), () => (rec.t1 = performance.now()));
      return p;
    };
  }
  window.__benchCalls = [];
  return true;`;

/**
 * A window of one build, signed in and with the vault imported and picked; `round(i)` unlocks
 * and saves it once, `close()` ends it. The windows of every build are open side by side and
 * take their rounds in turn, so that each round of one build meets the machine as the other's.
 */
async function openWindow(binary) {
  const home = await mkdtemp(join(tmpdir(), 'qm-vault-bench-'));
  await mkdir(join(home, 'service'));
  const service = await startService(join(home, 'service'));
  const app = await InspectedApp.start(binary, appEnv(home, service));
  const opens = [];
  const saves = [];
  let calls = null;
  const marks = [];
  // The page's marks since the click at `since`, as [name, ms after it], then forgotten.
  const takeMarks = (since) =>
    app.run(`const t0 = ${since}; const m = performance.getEntriesByType('mark').filter((e) => e.name.startsWith('qm:'))
      .map((e) => [e.name, e.startTime - t0]); performance.clearMarks(); return m;`);
  const close = async () => {
    await app.quit();
    await service.stop();
    await removeHome(home);
  };
  try {
    await waitFor(() => app.run('return document.readyState === "complete" && !!document.querySelector(".signin, .toolbar")'), {
      what: 'the main window to mount',
    });
    await signIn(app, service);
    await app.run('document.querySelector(".launcher-trigger").click(); return true;');
    await waitFor(() => app.run('return !!document.querySelector(".apps-menu")'), { what: 'the Apps menu' });
    await press(app, 'Vault', 'document.querySelector(".apps-menu")');
    await waitFor(() => app.run('return !!document.querySelector(\'input[type=file][accept=".kdbx"]\')'), { what: 'the vault list' });
    // Handed over in pieces: the inspector takes no script of this size in one message.
    await app.run('window.__vaultBench = []; return true;');
    for (let i = 0; i < b64.length; i += 65536) {
      await app.run(`window.__vaultBench.push(${JSON.stringify(b64.slice(i, i + 65536))}); return true;`);
    }
    await app.run(`
      const bin = Uint8Array.from(atob(window.__vaultBench.join('')), (c) => c.charCodeAt(0));
      delete window.__vaultBench;
      const input = document.querySelector('input[type=file][accept=".kdbx"]');
      const dt = new DataTransfer();
      dt.items.add(new File([bin], ${JSON.stringify(name)}));
      input.files = dt.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    `);
    await waitFor(() => app.run('return document.querySelectorAll(".vault-row").length === 1'), { what: 'the imported vault', timeoutMs: 120000 });
    await app.run('document.querySelector(".vault-row").click(); return true;');
  } catch (e) {
    await close();
    throw e;
  }
  async function round(i) {
    await waitFor(() => app.run('return !!document.querySelector(".unlock-form input")'), { what: 'the unlock form', timeoutMs: 60000 });
    await fill(app, '.unlock-form input', password);
    const unlocked = await app.run(`
        performance.clearMarks();
        const t0 = performance.now();
        window.__benchT0 = t0;
        document.querySelector('.unlock-form button[type=submit]').click();
        while (!document.querySelector('.vault-panes .row-main')) await new Promise((r) => setTimeout(r, 5));
        return performance.now() - t0;
      `);
    opens.push(unlocked);
    if (trace && (i === 0 || i === rounds - 1)) marks.push([`unlock ${i + 1}`, unlocked, await takeMarks('window.__benchT0')]);
    if (trace) await app.run(TRACE_ON);
    saves.push(
      await app.run(`
        const t0 = performance.now();
        window.__benchT0 = t0;
        const save = document.querySelector('.vault-head .btn-primary');
        save.click();
        while (save.textContent.trim() !== 'Saving…') await new Promise((r) => setTimeout(r, 1));
        while (save.textContent.trim() !== 'Save') await new Promise((r) => setTimeout(r, 5));
        return performance.now() - t0;
      `),
    );
    if (trace && (i === 0 || i === rounds - 1)) marks.push([`save ${i + 1}`, saves.at(-1), await takeMarks('window.__benchT0')]);
    if (trace) {
      calls = await app.run(
        'const t0 = window.__benchT0; return window.__benchCalls.map((r) => [r.c, r.t0 - t0, r.t1 == null ? null : r.t1 - t0, r.n]);',
      );
    }
    // A save that failed is not a figure.
    const status = await app.run('return document.querySelector(".vault-status")?.textContent ?? ""');
    if (status.trim() !== 'Saved.') throw new Error(`the save ended with "${status}"`);
    await press(app, 'Lock now');
  }
  return { binary, round, close, figures: () => ({ opens, saves, calls, marks }) };
}

const byBinary = new Map(binaries.map((b) => [b, { firsts: [], later: [], saves: [], rounds: [] }]));
try {
  for (let w = 0; w < windows; w++) {
    const open = [];
    try {
      for (const binary of binaries) open.push(await openWindow(binary));
      for (let i = 0; i < rounds; i++) {
        await peerRoundTrip();
        // Every other round the builds go in the other order.
        for (const win of i % 2 ? [...open].reverse() : open) await win.round(i);
      }
    } finally {
      for (const win of open) await win.close();
    }
    for (const win of open) {
      const { binary } = win;
      const { opens, saves, calls, marks } = win.figures();
      const f = byBinary.get(binary);
      f.firsts.push(opens[0]);
      f.later.push(...opens.slice(1));
      f.saves.push(...saves);
      f.rounds.push({ opens, saves });
      console.log(`  window ${w + 1} (${binary}): unlocks ${list(opens)} ms; saves ${list(saves)} ms; load ${load()}`);
      for (const [what, ms, m] of marks) {
        if (m.length) console.log(`    ${what} (${ms.toFixed(0)} ms): ${m.map(([n, t]) => `${n.slice(3)} ${t.toFixed(0)}`).join(', ')}`);
      }
      if (calls) {
        for (const [c, t0, t1, n] of calls) {
          console.log(`    ${t0.toFixed(1).padStart(7)} -> ${t1 == null ? '   open' : t1.toFixed(1).padStart(7)} ms  ${c}${n > 65536 ? ` (${(n / 1024).toFixed(0)} KiB)` : ''}`);
        }
      }
    }
  }
  const peerOpen = median(peerOpens);
  const peerSave = median(peerSaves);
  console.log(`${name}: ${windows} window(s) per build, ${rounds} rounds each; medians`);
  console.log(`  load average (1, 5, 15 min): ${loadBefore} before, ${load()} after`);
  if (peer) {
    console.log(`  peer keepassxc-cli ${peer}, rounds interleaved with ours: open (ls -R, a process) ${peerOpen.toFixed(0)} ms`
      + ` (${range(peerOpens)}), save (edit in its open shell) ${peerSave.toFixed(0)} ms (${range(peerSaves)}); ${peerSaves.length} rounds`);
  }
  for (const [binary, f] of byBinary) {
    const ratio = (a, b) => (peer ? ` (${(a / b).toFixed(2)}x)` : '');
    console.log(`  ${binary}:`);
    console.log(`    first unlock of a window ${median(f.firsts).toFixed(0)} ms${ratio(median(f.firsts), peerOpen)} [${list(f.firsts)}]`);
    console.log(`    later unlocks            ${median(f.later).toFixed(0)} ms${ratio(median(f.later), peerOpen)} (${range(f.later)})`);
    console.log(`    save (serialise, check, encrypt, store, send) ${median(f.saves).toFixed(0)} ms${ratio(median(f.saves), peerSave)} (${range(f.saves)})`);
    // Against the first build, round by round (the same round of windows open side by side).
    const first = byBinary.get(binaries[0]);
    if (f !== first) {
      const diff = (pick) => f.rounds.flatMap((r, w) => pick(r).map((x, i) => x - pick(first.rounds[w])[i]));
      const d = (xs) => `${median(xs) >= 0 ? '+' : ''}${median(xs).toFixed(0)} ms (${xs.filter((x) => x < 0).length} of ${xs.length} faster)`;
      console.log(`    paired with ${binaries[0]}, median difference: first unlock ${d(diff((r) => r.opens.slice(0, 1)))},`
        + ` later unlocks ${d(diff((r) => r.opens.slice(1)))}, saves ${d(diff((r) => r.saves))}`);
    }
  }
} finally {
  await shell?.close();
  await removeHome(peerDir);
}
