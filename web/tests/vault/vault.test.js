// @vitest-environment node
// (Node environment: the test DOM reads XML poorly; the web view and xmldom read it properly.)
// The vault's database: a new file's format, opening with the right and a wrong password, what
// the screens read from it, every change they make, the preparation for saving, the password
// generator and strength score.
import { describe, it, expect, beforeAll } from 'vitest';
import * as kdbxweb from 'kdbxweb';
import * as vdb from '../../vault/database.js';
import { generatePassword, generatorAlphabet, passwordScore } from '../../vault/passwords.js';

let bytes;
beforeAll(async () => {
  bytes = await vdb.createVaultBytes('Personal', 'correct horse');
});

const open = () => vdb.loadVault(bytes, 'correct horse');
const byTitle = (db, title) => vdb.readEntries(db).find((e) => e.title === title);

describe('a new vault file', () => {
  it('is KDBX 4.1 with Argon2d (1 MiB, 2 passes, 1 lane, 32-byte salt), AES-256, GZip, ChaCha20 and a recycle bin', async () => {
    const db = await open();
    expect([db.versionMajor, db.versionMinor]).toEqual([4, 1]);
    const kdf = db.header.kdfParameters;
    expect(kdbxweb.ByteUtils.bytesToBase64(kdf.get('$UUID'))).toBe(kdbxweb.Consts.KdfId.Argon2d);
    expect(kdf.get('M').value).toBe(1048576);
    expect(kdf.get('I').value).toBe(2);
    expect(kdf.get('P')).toBe(1);
    expect(kdf.get('V')).toBe(0x13);
    expect(kdf.get('S').byteLength).toBe(32);
    expect(db.header.dataCipherUuid.id).toBe(kdbxweb.Consts.CipherId.Aes);
    expect(db.header.compression).toBe(kdbxweb.Consts.CompressionAlgorithm.GZip);
    expect(db.header.crsAlgorithm).toBe(kdbxweb.Consts.CrsAlgorithm.ChaCha20);
    expect(db.meta.name).toBe('Personal');
    const [top] = vdb.readGroups(db);
    expect(top.name).toBe('Personal');
    expect(top.children.map((g) => g.isRecycleBin)).toEqual([true]);
  });

  it('opens only with its master password; a wrong one and a damaged file are VaultUnlockErrors', async () => {
    await expect(vdb.loadVault(bytes, 'wrong')).rejects.toBeInstanceOf(vdb.VaultUnlockError);
    const damaged = new Uint8Array(bytes.slice(0));
    damaged[200] ^= 0xff;
    await expect(vdb.loadVault(damaged, 'correct horse')).rejects.toBeInstanceOf(vdb.VaultUnlockError);
    await expect(vdb.loadVault(new Uint8Array([1, 2, 3]), 'x')).rejects.toBeInstanceOf(vdb.VaultUnlockError);
  });
});

describe('names', () => {
  it.each([
    ['Passwords.KDBX', true, 'Passwords'],
    ['work.kdbx', true, 'work'],
    ['notes.kdbx.txt', false, 'notes.kdbx.txt'],
    ['kdbx', false, 'kdbx'],
  ])('%s', (name, vault, shown) => {
    expect(vdb.isVaultFile(name)).toBe(vault);
    expect(vdb.vaultDisplayName(name)).toBe(shown);
  });
});

describe('entries as the screens read them', () => {
  it('maps the standard fields, custom fields, one-time fields, times and the bin', async () => {
    const db = await open();
    const g = db.createGroup(db.getDefaultGroup(), 'Web');
    const e = db.createEntry(g);
    e.fields.set('Title', 'Shop');
    e.fields.set('Password', kdbxweb.ProtectedValue.fromString('pw'));
    e.fields.set('API Key', kdbxweb.ProtectedValue.fromString('k'));
    e.fields.set('Server', 'db1');
    e.fields.set('TOTP Seed', 'JBSWY3DPEHPK3PXP');
    e.fields.set('TOTP Settings', '30;S');
    e.tags = ['a', 'b'];
    e.times.expires = true;
    e.times.expiryTime = new Date(Date.now() - 1000);
    const v = byTitle(db, 'Shop');
    expect(v).toMatchObject({ username: '', password: 'pw', custom: { 'API Key': 'k', Server: 'db1' }, groupId: g.uuid.id });
    expect(v).toMatchObject({ tags: ['a', 'b'], expires: true, expired: true, inBin: false, historyCount: 0 });
    expect(v.otp).toBe('otpauth://totp/Shop?secret=JBSWY3DPEHPK3PXP&digits=5');
    vdb.deleteGroup(db, g.uuid.id);
    expect(byTitle(db, 'Shop').inBin).toBe(true);
  });

  it('searches title, user name, URL, notes, custom names and values and tags', async () => {
    const entry = { title: 'Mail', username: 'ann', url: 'https://mail.example', notes: 'backup codes', custom: { Region: 'eu-west' }, tags: ['Work'] };
    for (const q of ['MAIL', ' ann ', 'example', 'backup', 'region', 'west', 'work', '']) expect(vdb.matchesSearch(entry, q)).toBe(true);
    expect(vdb.matchesSearch(entry, 'bank')).toBe(false);
  });
});

describe('changes', () => {
  it('applies edits once (history first), keeps protection, drops removed custom fields and replaces the seed fields', async () => {
    const db = await open();
    const id = vdb.newEntry(db, null);
    const raw = vdb.findEntry(db, id);
    raw.fields.set('PIN', kdbxweb.ProtectedValue.fromString('1234'));
    raw.fields.set('Old', 'x');
    raw.fields.set('TOTP Seed', 'AB');
    const changes = {
      title: 'Bank', username: 'ann', url: '', password: 'new', notes: '',
      custom: { PIN: '9999', Branch: 'north' }, tags: ['money'], otp: 'otpauth://totp/Bank?secret=JBSWY3DP',
      expires: true, expiryTime: '2030-01-01T00:00:00.000Z',
    };
    expect(vdb.applyEntryChanges(db, id, changes)).toBe(true);
    expect(vdb.applyEntryChanges(db, id, { ...changes, otp: ' otpauth://totp/Bank?secret=JBSWY3DP ' })).toBe(false);
    const v = vdb.entryView(db, raw);
    expect(v).toMatchObject({ title: 'Bank', custom: { PIN: '9999', Branch: 'north' }, tags: ['money'], historyCount: 1 });
    expect(v.expiryTime).toBe('2030-01-01T00:00:00.000Z');
    expect(raw.fields.get('PIN')).toBeInstanceOf(kdbxweb.ProtectedValue);
    expect(raw.fields.get('Branch')).toBe('north');
    expect(raw.fields.get('Password')).toBeInstanceOf(kdbxweb.ProtectedValue);
    expect(raw.fields.has('TOTP Seed')).toBe(false);
    expect(raw.fields.get('otp')).toBeInstanceOf(kdbxweb.ProtectedValue);
    // An expiry time without the flag sets the flag; null clears it.
    vdb.applyEntryChanges(db, id, { expiryTime: null });
    expect(vdb.entryView(db, raw).expires).toBe(false);
  });

  it('places a new entry in the selected group, or the default group for all entries and the bin', async () => {
    const db = await open();
    const g = vdb.newGroup(db, db.getDefaultGroup().uuid.id, 'Work');
    const top = db.getDefaultGroup().uuid.id;
    expect(byGroup(db, vdb.newEntry(db, g))).toBe(g);
    expect(byGroup(db, vdb.newEntry(db, null))).toBe(top);
    expect(byGroup(db, vdb.newEntry(db, 'bin'))).toBe(top);
  });

  it('restores from the bin: to the earlier group, to the top when that is gone, and a deleted group whole', async () => {
    const db = await open();
    const top = db.getDefaultGroup().uuid.id;
    const work = vdb.newGroup(db, top, 'Work');
    const home = vdb.newGroup(db, top, 'Home');
    const a = vdb.newEntry(db, work);
    const b = vdb.newEntry(db, home);
    const c = vdb.newEntry(db, home);
    vdb.deleteEntry(db, a);
    vdb.deleteEntry(db, b);
    expect(vdb.restoreFromBin(db, a)).toBe(true);
    expect(byGroup(db, a)).toBe(work);
    // b's group goes to the bin after b: b restores to the top.
    vdb.deleteGroup(db, home);
    expect(vdb.restoreFromBin(db, b)).toBe(true);
    expect(byGroup(db, b)).toBe(top);
    // c lies inside the deleted group: restoring c brings Home back with it.
    expect(vdb.restoreFromBin(db, c)).toBe(true);
    expect(byGroup(db, c)).toBe(home);
    expect(vdb.findGroup(db, home).parentGroup.uuid.id).toBe(top);
    // A top group and the bin are never deleted.
    expect(vdb.deleteGroup(db, top)).toBe(false);
    expect(vdb.deleteGroup(db, vdb.recycleBin(db).uuid.id)).toBe(false);
  });

  it('deletes forever only what lies in the bin, records the deletion, and empties the bin', async () => {
    const db = await open();
    const a = vdb.newEntry(db, null);
    const b = vdb.newEntry(db, null);
    const g = vdb.newGroup(db, db.getDefaultGroup().uuid.id, 'Old');
    vdb.newEntry(db, g);
    expect(vdb.deleteForever(db, a)).toBe(false);
    vdb.deleteEntry(db, a);
    vdb.deleteEntry(db, b);
    vdb.deleteGroup(db, g);
    expect(vdb.deleteForever(db, a)).toBe(true);
    expect(vdb.findEntry(db, a)).toBeNull();
    expect(db.deletedObjects.some((d) => d.uuid.id === a)).toBe(true);
    expect(vdb.emptyBin(db)).toBe(true);
    const bin = vdb.recycleBin(db);
    expect([bin.entries.length, bin.groups.length]).toEqual([0, 0]);
    expect(vdb.emptyBin(db)).toBe(false);
    expect(vdb.readEntries(db)).toHaveLength(0);
  });

  it('restores a history version keeping the current one in the history, and drops a version', async () => {
    const db = await open();
    const id = vdb.newEntry(db, null);
    vdb.applyEntryChanges(db, id, { title: 'one', password: 'p1' });
    vdb.applyEntryChanges(db, id, { title: 'two', password: 'p2' });
    const history = vdb.entryHistory(db, id);
    expect(history.map((h) => h.title)).toEqual(['one', '']);
    expect(vdb.restoreHistory(db, id, history[0].index)).toBe(true);
    const raw = vdb.findEntry(db, id);
    expect(vdb.entryView(db, raw)).toMatchObject({ id, title: 'one', password: 'p1', historyCount: 3 });
    expect(raw.fields.get('Password')).toBeInstanceOf(kdbxweb.ProtectedValue);
    expect(vdb.dropHistory(db, id, 0)).toBe(true);
    expect(vdb.entryHistory(db, id).map((h) => h.title)).toEqual(['two', 'one']);
  });
});

const byGroup = (db, id) => vdb.findEntry(db, id).parentGroup.uuid.id;

describe('saving', () => {
  it('sets the history limits when unset, trims histories to 10 and round-trips the changes', async () => {
    const db = await open();
    db.meta.historyMaxItems = undefined;
    db.meta.historyMaxSize = undefined;
    const bare = vdb.newGroup(db, db.getDefaultGroup().uuid.id, 'Bare');
    vdb.findGroup(db, bare).icon = undefined;
    const id = vdb.newEntry(db, null);
    for (let i = 0; i < 14; i++) vdb.applyEntryChanges(db, id, { title: `v${i}` });
    const again = await vdb.loadVault(await vdb.serialiseVault(db), 'correct horse');
    expect([again.meta.historyMaxItems, again.meta.historyMaxSize]).toEqual([10, 6291456]);
    const entry = vdb.findEntry(again, id);
    expect(entry.history).toHaveLength(10);
    expect(vdb.entryView(again, entry.history[9]).title).toBe('v12');
    expect(vdb.entryView(again, entry).title).toBe('v13');
    expect(vdb.findGroup(again, bare).icon).toBe(48);
  });
});

describe('password generator', () => {
  it('uses the chosen classes without look-alikes, clamps the length, and gives nothing for no classes', () => {
    const pw = generatePassword({ length: 64 });
    expect(pw).toHaveLength(64);
    expect(pw).not.toMatch(/[O0oIl1|`]/);
    expect(generatePassword({ length: 1, upper: false, digits: false, symbols: false })).toMatch(/^[a-km-z]{4}$/);
    expect(generatePassword({ length: 999 })).toHaveLength(256);
    expect(generatePassword({ upper: false, lower: false, digits: false, symbols: false })).toBeNull();
    expect(generatorAlphabet({ digits: true, excludeAmbiguous: false })).toBe('0123456789');
  });

  it('draws again for values at or above the largest multiple of the alphabet size', () => {
    // 10 digits: 4294967290 is the first value refused.
    const values = [4294967295, 4294967290, 4294967289, 7];
    const random = (a) => { a[0] = values.shift(); };
    expect(generatePassword({ length: 4, upper: false, lower: false, symbols: false, excludeAmbiguous: false, digits: true }, (a) => {
      if (values.length === 0) values.push(3);
      random(a);
    })).toBe('9733');
  });
});

describe('password strength', () => {
  it.each([
    ['', 0],
    ['abc', 0],
    ['123456789', 0],
    ['zebrafly', 1],
    ['Password1234', 2],
    ['correcthorse', 2],
    ['aaaBBB111!!!', 3],
    ['Tr0ub4dor&3-Quill-m3re', 4],
  ])('%j scores %i', (pw, score) => expect(passwordScore(pw)).toBe(score));
});
