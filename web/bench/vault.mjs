// The password vault with a large file: 2,000 entries in 20 groups, each with custom fields and
// a one-time link, a quarter with 10 earlier versions. Times the save (serialise and read back),
// the open (Argon2d 1 MiB x 2 and the XML), reading the lists the screens show, a search over all
// entries and a one-time code, as the median of a few runs.
//
//   cd web && npx vite-node bench/vault.mjs [entries, default 2000] [runs, default 5] [out.kdbx]
//
// With a third argument the file is also written there (its master password is printed), for
// the web view's figures (vault-webview.mjs).
// (Under Node the KDBX engine parses XML with xmldom; the web view uses its own DOM parser.)

import * as vdb from '../vault/database.js';
import { totpCode, parseOtpLink } from '../vault/otp.js';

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

const db = await vdb.loadVault(await vdb.createVaultBytes('Bench', password), password);
const top = db.getDefaultGroup().uuid.id;
const groups = Array.from({ length: 20 }, (_, i) => vdb.newGroup(db, top, `Group ${i}`));
for (let i = 0; i < entries; i++) {
  const id = vdb.newEntry(db, groups[i % groups.length]);
  const changes = {
    title: `Entry ${i}`, username: `user${i}@example.org`, password: `pw-${i}-${'x'.repeat(16)}`,
    url: `https://site${i}.example`, notes: `notes for entry ${i}`,
    custom: { 'API Key': `key-${i}`, Region: 'eu-west' }, tags: ['bench', `t${i % 7}`],
    otp: 'otpauth://totp/Bench?secret=JBSWY3DPEHPK3PXP',
  };
  vdb.applyEntryChanges(db, id, changes);
  if (i % 4 === 0) for (let v = 0; v < 10; v++) vdb.applyEntryChanges(db, id, { title: `Entry ${i} v${v}` });
}

const save = [];
const open = [];
const read = [];
const search = [];
let bytes;
for (let r = 0; r < runs; r++) {
  let ms;
  [ms, bytes] = await time(() => vdb.serialiseVault(db));
  save.push(ms);
  let opened;
  [ms, opened] = await time(() => vdb.loadVault(bytes, password));
  open.push(ms);
  let list;
  [ms, list] = await time(() => ({ entries: vdb.readEntries(opened), groups: vdb.readGroups(opened) }));
  read.push(ms);
  [ms] = await time(() => list.entries.filter((e) => vdb.matchesSearch(e, 'site1999')));
  search.push(ms);
}
const link = parseOtpLink('otpauth://totp/Bench?secret=JBSWY3DPEHPK3PXP');
const codes = [];
for (let i = 0; i < 200; i++) codes.push((await time(() => totpCode(link)))[0]);

if (out) {
  const { writeFileSync } = await import('node:fs');
  writeFileSync(out, new Uint8Array(bytes));
  console.log(`written to ${out} (master password "${password}")`);
}
console.log(`vault of ${entries} entries, file ${(bytes.byteLength / 1024).toFixed(0)} KiB, median of ${runs} runs`);
console.log(`  save (serialise + read back): ${median(save).toFixed(0)} ms`);
console.log(`  open (Argon2d + XML):         ${median(open).toFixed(0)} ms`);
console.log(`  read entries and groups:      ${median(read).toFixed(1)} ms`);
console.log(`  search all entries:           ${median(search).toFixed(2)} ms`);
console.log(`  one-time code:                ${median(codes).toFixed(3)} ms`);
