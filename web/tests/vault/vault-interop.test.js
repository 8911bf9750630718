// @vitest-environment node
// The vault's files and codes against other programs: keepassxc-cli opens a vault we wrote
// (KDBX 4.1, Argon2d) and lists and shows its entries and code; we open the files it writes, both
// ours after it changed them (its own KDBX 4 writer, Argon2d kept) and a file of its own making;
// the codes equal oathtool's for the same secrets, hashes, lengths, periods and times.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as vdb from '../../vault/database.js';
import { totpCode, parseOtpLink, buildOtpLink } from '../../vault/otp.js';

/** Runs a program with `input` on its standard input; resolves {code, stdout, stderr}. */
function runTool(file, args, input = '') {
  return new Promise((resolve) => {
    const child = execFile(file, args, { timeout: 60000, env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' } }, (err, stdout, stderr) =>
      resolve({ code: err ? (err.code ?? 1) : 0, stdout: String(stdout), stderr: String(stderr) }),
    );
    child.stdin.on('error', () => {}); // a program that reads no input closes its end early
    child.stdin.end(input);
  });
}
const kx = (args, password) => runTool('keepassxc-cli', args, `${password}\n`);
async function kxMust(args, password) {
  const r = await kx(args, password);
  if (r.code !== 0) throw new Error(`keepassxc-cli ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

/** Our code and keepassxc's for one entry, taken in the same period (tried again at a boundary). */
async function codesAgree(path, password, title, link) {
  for (let i = 0; i < 3; i++) {
    const mine = await totpCode(parseOtpLink(link));
    if (mine.secondsLeft < 3) {
      await new Promise((r) => setTimeout(r, 3000));
      continue;
    }
    const theirs = (await kxMust(['show', '-q', '-t', path, title], password)).trim();
    return [mine.code, theirs];
  }
  throw new Error('no quiet moment for a code');
}

let dir;
beforeAll(async () => {
  dir = await mkdtemp(join(tmpdir(), 'qm-vault-interop-'));
});
afterAll(async () => {
  if (dir) await rm(dir, { recursive: true, force: true });
});

const BANK_OTP = 'otpauth://totp/Bank:ann?secret=JBSWY3DPEHPK3PXP&issuer=Bank&digits=8&algorithm=SHA256';

describe('keepassxc-cli and our files', () => {
  it('opens a vault we wrote and shows its groups, entries, fields and code', async () => {
    const db = await vdb.loadVault(await vdb.createVaultBytes('Personal', 'open sesame'), 'open sesame');
    const work = vdb.newGroup(db, db.getDefaultGroup().uuid.id, 'Work');
    const id = vdb.newEntry(db, work);
    vdb.applyEntryChanges(db, id, {
      title: 'Bank', username: 'ann', password: 'pässword €1', url: 'https://bank.example',
      custom: { 'API Key': 'k-123' }, otp: BANK_OTP,
    });
    const path = join(dir, 'ours.kdbx');
    await writeFile(path, new Uint8Array(await vdb.serialiseVault(db)));

    const info = await kxMust(['db-info', '-q', path], 'open sesame');
    expect(info).toMatch(/KDF: Argon2d/);
    expect(info).toMatch(/Cipher: AES 256-bit/);
    expect(await kxMust(['ls', '-q', '-R', '-f', path], 'open sesame')).toMatch(/Work\/Bank/);
    const shown = await kxMust(['show', '-q', '-s', '-a', 'UserName', '-a', 'Password', '-a', 'URL', '-a', 'API Key', path, 'Work/Bank'], 'open sesame');
    expect(shown.trim().split('\n')).toEqual(['ann', 'pässword €1', 'https://bank.example', 'k-123']);
    const [mine, theirs] = await codesAgree(path, 'open sesame', 'Work/Bank', BANK_OTP);
    expect(theirs).toBe(mine);
    expect(mine).toHaveLength(8);
    expect((await kx(['ls', '-q', path], 'wrong')).code).not.toBe(0);
  });

  it('we open our vault after keepassxc-cli changed it, still KDBX 4 with Argon2d', async () => {
    const path = join(dir, 'changed.kdbx');
    await writeFile(path, new Uint8Array(await vdb.createVaultBytes('Shared', 'pw one')));
    await kxMust(['mkdir', '-q', path, 'Servers'], 'pw one');
    await kxMust(['add', '-q', '-u', 'root', '--url', 'ssh://db1', path, 'Servers/db1'], 'pw one');
    const db = await vdb.loadVault(await readFile(path), 'pw one');
    expect(db.versionMajor).toBe(4);
    expect(db.header.kdfParameters.get('M').value).toBe(1048576);
    const entry = vdb.readEntries(db).find((e) => e.title === 'db1');
    expect(entry).toMatchObject({ username: 'root', url: 'ssh://db1', inBin: false });
    expect(vdb.findGroup(db, entry.groupId).name).toBe('Servers');
    await expect(vdb.loadVault(await readFile(path), 'pw two')).rejects.toBeInstanceOf(vdb.VaultUnlockError);
  });

  it('we open a file keepassxc-cli made itself, with its code', async () => {
    const xml = `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile><Meta><DatabaseName>Made elsewhere</DatabaseName></Meta><Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Name>Root</Name>
<Entry><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID><String><Key>Title</Key><Value>Mail</Value></String><String><Key>UserName</Key><Value>bo</Value></String>
<String><Key>Password</Key><Value ProtectAboutMemory="True">hunter2</Value></String>
<String><Key>otp</Key><Value>otpauth://totp/Mail:bo?secret=GEZDGNBVGY3TQOJQ&amp;period=60</Value></String></Entry>
</Group></Root></KeePassFile>`;
    await writeFile(join(dir, 'in.xml'), xml);
    const path = join(dir, 'theirs.kdbx');
    const made = await runTool('keepassxc-cli', ['import', '-q', '-p', join(dir, 'in.xml'), path], 'their pw\ntheir pw\n');
    expect(made.code, made.stderr).toBe(0);
    const db = await vdb.loadVault(await readFile(path), 'their pw');
    const entry = vdb.readEntries(db).find((e) => e.title === 'Mail');
    expect(entry).toMatchObject({ username: 'bo', password: 'hunter2' });
    const [mine, theirs] = await codesAgree(path, 'their pw', 'Mail', entry.otp);
    expect(theirs).toBe(mine);
  });
});

describe('codes equal oathtool', () => {
  const secrets = ['JBSWY3DPEHPK3PXP', 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', 'MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPJQWCYTD'];
  const times = [0, 59, 1111111109, 1234567890, 2000000000, 4102444800];
  const settings = [
    { algorithm: 'SHA-1', digits: 6, period: 30 },
    { algorithm: 'SHA-256', digits: 8, period: 30 },
    { algorithm: 'SHA-512', digits: 7, period: 60 },
    { algorithm: 'SHA-1', digits: 5, period: 30 }, // the older fields' "S"
  ];
  it.each(settings)('%o', async (s) => {
    for (const secret of secrets) {
      for (const t of times) {
        const oathDigits = Math.max(6, s.digits);
        const r = await runTool('oathtool', [
          `--totp=${s.algorithm.replace('-', '')}`, '-b', '-d', String(oathDigits), '-s', String(s.period), '-N', `@${t}`, secret,
        ]);
        expect(r.code, r.stderr).toBe(0);
        const theirs = r.stdout.trim().slice(-s.digits);
        const link = buildOtpLink({ secret, name: 'x', ...s });
        const mine = await totpCode(parseOtpLink(link), t * 1000);
        expect(mine.code, `${secret} at ${t}`).toBe(theirs);
      }
    }
  });
});
