// The password vault with a large file: 2,000 entries in 20 groups, each with custom fields and
// a one-time link, a quarter with 10 earlier versions; and a small vault of 5 entries. Times the
// save (serialise and check that it opens), the open (Argon2d 1 MiB x 2 and the XML), a one-entry change
// saved, reading the lists the screens show, a search over all entries and a one-time code.
// keepassxc-cli is the peer when installed: in each round it opens the file we just wrote (so a
// file of ours it cannot read stops the run) and makes a one-entry change of its own copy, in
// rounds interleaved with ours; medians and the ratios ours / peer are printed.
//
//   cd web && npx vite-node bench/vault.mjs [entries, default 2000] [runs, default 5] [out.kdbx]
//
// With a third argument the file is also written there (its master password is printed), for
// the web view's figures (vault-webview.mjs).
// (Under Node the KDBX engine runs in V8; in the application it runs in the web view's engine.)

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import * as vdb from '../vault/database.js';
import { totpCode, parseOtpLink } from '../vault/otp.js';
import { peerEdit, peerOpen, peerShell, peerVersion } from './keepass-peer.mjs';

const entries = Number(process.argv[2] ?? 2000);
const runs = Number(process.argv[3] ?? 5);
const out = process.argv[4];
const password = 'bench master password';

async function time(fn) {
  const t0 = performance.now();
  const out = await fn();
  return [performance.now() - t0, out];
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function makeVault(count, histories) {
  const db = await vdb.loadVault(await vdb.createVaultBytes('Bench', password), password);
  const top = db.getDefaultGroup().uuid.id;
  const groups = Array.from({ length: Math.min(20, count) }, (_, i) => vdb.newGroup(db, top, `Group ${i}`));
  for (let i = 0; i < count; i++) {
    const id = vdb.newEntry(db, groups[i % groups.length]);
    const changes = {
      title: `Entry ${i}`, username: `user${i}@example.org`, password: `pw-${i}-${'x'.repeat(16)}`,
      url: `https://site${i}.example`, notes: `notes for entry ${i}`,
      custom: { 'API Key': `key-${i}`, Region: 'eu-west' }, tags: ['bench', `t${i % 7}`],
      otp: 'otpauth://totp/Bench?secret=JBSWY3DPEHPK3PXP',
    };
    vdb.applyEntryChanges(db, id, changes);
    if (histories && i % 4 === 0) for (let v = 0; v < 10; v++) vdb.applyEntryChanges(db, id, { title: `Entry ${i} v${v}` });
  }
  return db;
}

const peer = peerVersion();
const dir = mkdtempSync(join(tmpdir(), 'qm-vault-bench-'));

/** Rounds of ours and the peer's, interleaved; resolves the medians. */
async function measure(db, label) {
  const firstTitle = vdb.readEntries(db).find((e) => !e.inBin).title;
  const ours = join(dir, `${label}-ours.kdbx`);
  const theirs = join(dir, `${label}-peer.kdbx`);
  let bytes = await vdb.serialiseVault(db);
  const shelled = join(dir, `${label}-peer-shell.kdbx`);
  writeFileSync(theirs, new Uint8Array(bytes));
  writeFileSync(shelled, new Uint8Array(bytes));
  const t = { save: [], open: [], change: [], read: [], search: [], peerOpen: [], peerSave: [], peerChange: [] };
  // The peer's save alone: a change of one entry and the write, in its shell on a copy of its own.
  const shell = peer ? await peerShell(shelled, password) : null;
  try {
    for (let r = 0; r < runs; r++) {
      let ms;
      [ms, bytes] = await time(() => vdb.serialiseVault(db));
      t.save.push(ms);
      writeFileSync(ours, new Uint8Array(bytes));
      if (peer) {
        const opened = await peerOpen(ours, password);
        if (opened.entries < 1) throw new Error('keepassxc-cli found no entries in our file');
        t.peerOpen.push(opened.ms);
      }
      let opened;
      [ms, opened] = await time(() => vdb.loadVault(bytes, password));
      t.open.push(ms);
      let list;
      [ms, list] = await time(() => ({ entries: vdb.readEntries(opened), groups: vdb.readGroups(opened) }));
      t.read.push(ms);
      [ms] = await time(() => list.entries.filter((e) => vdb.matchesSearch(e, 'site1999')));
      t.search.push(ms);
      if (peer) {
        t.peerSave.push(await shell.save(`Group 0/${firstTitle}`, `shell round ${r}`));
        t.peerChange.push(await peerEdit(theirs, password, `Group 0/${firstTitle}`, `round ${r}`));
      }
      // Open, change one entry, save: what the peer's edit does in one process.
      [ms] = await time(async () => {
        const db2 = await vdb.loadVault(bytes, password);
        vdb.applyEntryChanges(db2, vdb.readEntries(db2).find((e) => e.title === firstTitle).id, { notes: `round ${r}` });
        await vdb.serialiseVault(db2);
      });
      t.change.push(ms);
    }
  } finally {
    await shell?.close();
  }
  const m = Object.fromEntries(Object.entries(t).map(([k, v]) => [k, v.length ? median(v) : NaN]));
  m.kib = bytes.byteLength / 1024;
  if (out && label === 'large') {
    writeFileSync(out, new Uint8Array(bytes));
    console.log(`written to ${out} (master password "${password}")`);
  }
  return m;
}

// Open and save of the large vault: at most the peer's time, measured in the same rounds.
const ratio = (a, b, goal = false) =>
  (Number.isFinite(b) ? ` (${(a / b).toFixed(2)}x the peer's ${b.toFixed(0)} ms${goal ? '; goal <= 1.00x' : ''})` : '');
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');
function report(label, m, goal = false) {
  console.log(`${label}, file ${m.kib.toFixed(0)} KiB, median of ${runs} interleaved rounds`);
  console.log(`  open (Argon2d + XML):             ${m.open.toFixed(0)} ms${ratio(m.open, m.peerOpen, goal)}`);
  console.log(`  save (serialise + check):         ${m.save.toFixed(0)} ms${ratio(m.save, m.peerSave, goal)}`);
  console.log(`  open, change one entry, save:     ${m.change.toFixed(0)} ms${ratio(m.change, m.peerChange)}`);
  console.log(`  read entries and groups:          ${m.read.toFixed(1)} ms`);
  console.log(`  search all entries:               ${m.search.toFixed(2)} ms`);
}

const loadBefore = load();
try {
  const large = await measure(await makeVault(entries, true), 'large');
  const small = await measure(await makeVault(5, false), 'small');
  const link = parseOtpLink('otpauth://totp/Bench?secret=JBSWY3DPEHPK3PXP');
  const codes = [];
  for (let i = 0; i < 200; i++) codes.push((await time(() => totpCode(link)))[0]);
  console.log(peer ? `peer: ${peer} (ls -R in a process of its own to open; its save is an edit --notes of one entry in its`
    + ' shell (open), which has opened the file once; edit --notes in a process of its own to open, change and save)'
    : 'peer: keepassxc-cli not installed, no peer figures');
  console.log(`load average (1, 5, 15 min): ${loadBefore} before, ${load()} after`);
  report(`vault of ${entries} entries with histories`, large, true);
  report('vault of 5 entries', small);
  console.log(`  one-time code:                    ${median(codes).toFixed(3)} ms`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
