// The password vault's open and save in the application's own web view: a large vault (made
// by vault.mjs) is imported through the vault list, then unlocked and saved a few times; each
// time runs from the click to the screen showing the result. keepassxc-cli, when installed,
// opens and changes a copy of the same file between our rounds (keepass-peer.mjs).
//
//   cd web && npx vite-node bench/vault.mjs 2000 1 /tmp/bench.kdbx
//   QM_APP_BINARY=build/src/app/quillmere QM_FAKE_SERVICE=build/tests/fakes/fake-service \
//     xvfb-run -a -s "-screen 0 1280x900x24" node web/bench/vault-webview.mjs /tmp/bench.kdbx [runs]

import { copyFile, mkdtemp, mkdir, readFile } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { waitFor } from '../../tests/web/e2e/webdriver.mjs';
import { appEnv, fill, openApp, press, removeHome, signIn, startService } from '../../tests/web/e2e/harness.mjs';
import { peerEdit, peerOpen, peerSaveMs, peerVersion } from './keepass-peer.mjs';

const [file, runsArg] = process.argv.slice(2);
if (!file) {
  console.error('usage: vault-webview.mjs <vault.kdbx> [runs]');
  process.exit(2);
}
const runs = Number(runsArg ?? 3);
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');
const loadBefore = load();
const password = 'bench master password';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const home = await mkdtemp(join(tmpdir(), 'qm-vault-bench-'));
await mkdir(join(home, 'service'));
const service = await startService(join(home, 'service'));
const app = await openApp(appEnv(home, service));
try {
  await signIn(app, service);
  await app.run('document.querySelector(".launcher-trigger").click(); return true;');
  await waitFor(() => app.run('return !!document.querySelector(".apps-menu")'), { what: 'the Apps menu' });
  await press(app, 'Vault', 'document.querySelector(".apps-menu")');
  await waitFor(() => app.run('return !!document.querySelector(\'input[type=file][accept=".kdbx"]\')'), { what: 'the vault list' });
  const name = basename(file);
  // Handed over in pieces: the inspector takes no script of this size in one message.
  const b64 = (await readFile(file)).toString('base64');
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
  const opens = [];
  const saves = [];
  const peer = peerVersion();
  const peerFile = join(home, 'peer.kdbx');
  if (peer) await copyFile(file, peerFile);
  const peerOpens = [];
  const peerChanges = [];
  for (let i = 0; i < runs; i++) {
    if (peer) {
      const opened = await peerOpen(peerFile, password);
      peerOpens.push(opened.ms);
      peerChanges.push(await peerEdit(peerFile, password, opened.first, `round ${i}`));
    }
    await waitFor(() => app.run('return !!document.querySelector(".unlock-form input")'), { what: 'the unlock form', timeoutMs: 60000 });
    await fill(app, '.unlock-form input', password);
    opens.push(
      await app.run(`
        const t0 = performance.now();
        document.querySelector('.unlock-form button[type=submit]').click();
        while (!document.querySelector('.vault-panes .row-main')) await new Promise((r) => setTimeout(r, 5));
        return performance.now() - t0;
      `),
    );
    saves.push(
      await app.run(`
        const t0 = performance.now();
        const save = document.querySelector('.vault-head .btn-primary');
        save.click();
        while (save.textContent.trim() !== 'Saving…') await new Promise((r) => setTimeout(r, 1));
        while (save.textContent.trim() !== 'Save') await new Promise((r) => setTimeout(r, 5));
        return performance.now() - t0;
      `),
    );
    // A save that failed is not a figure.
    const status = await app.run('return document.querySelector(".vault-status")?.textContent ?? ""');
    if (status.trim() !== 'Saved.') throw new Error(`the save ended with "${status}"`);
    await press(app, 'Lock now');
  }
  console.log(`${name}: unlock to the first row ${median(opens).toFixed(0)} ms (the first ${opens[0].toFixed(0)}), save (serialise, check, encrypt, store, send) ${median(saves).toFixed(0)} ms; median of ${runs}`);
  console.log(`  load average (1, 5, 15 min): ${loadBefore} before, ${load()} after`);
  console.log(`  unlocks ${opens.map((x) => x.toFixed(0)).join(', ')} ms; saves ${saves.map((x) => x.toFixed(0)).join(', ')} ms`);
  if (peer) {
    const o = median(peerOpens);
    const s = peerSaveMs(peerOpens, peerChanges);
    console.log(`  peer keepassxc-cli ${peer}, rounds interleaved with ours: open (ls -R) ${o.toFixed(0)} ms, save (edit less ls) ${s.toFixed(0)} ms;`
      + ` ours / peer: unlock ${(median(opens) / o).toFixed(2)}x (first ${(opens[0] / o).toFixed(2)}x), save ${(median(saves) / s).toFixed(2)}x`);
  }
} finally {
  await app.quit();
  await service.stop();
  await removeHome(home);
}
