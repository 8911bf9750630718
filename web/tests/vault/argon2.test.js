// @vitest-environment node
// (Node environment: the test DOM reads XML poorly; the web view and xmldom read it properly.)
// The password vault's KDBX engine, loaded when a vault is first used, comes with a real Argon2:
// a KDBX 4 file keyed with Argon2d and one with Argon2id are written and read back, and the wrong
// password is refused.
import { describe, it, expect, beforeAll } from 'vitest';
import * as kdbxweb from 'kdbxweb';
import { loadVaultEngine } from '../../vault/database.js';

const password = (text) => new kdbxweb.Credentials(kdbxweb.ProtectedValue.fromString(text));

beforeAll(async () => {
  const [first, second] = await Promise.all([loadVaultEngine(), loadVaultEngine()]);
  // The engine the vault loads is the one the page imports, loaded once.
  expect(first).toBe(second);
  expect(first.Kdbx).toBe(kdbxweb.Kdbx);
});

describe('Argon2 for the vault', () => {
  it.each([
    ['Argon2d', kdbxweb.Consts.KdfId.Argon2d],
    ['Argon2id', kdbxweb.Consts.KdfId.Argon2id],
  ])('a KDBX 4 file keyed with %s reads back only with its password', async (_, kdf) => {
    const db = kdbxweb.Kdbx.create(password('correct horse'), 'Vault');
    db.setKdf(kdf);
    const entry = db.createEntry(db.getDefaultGroup());
    entry.fields.set('Title', 'mail');
    const bytes = await db.save();
    const back = await kdbxweb.Kdbx.load(bytes, password('correct horse'));
    expect(back.meta.name).toBe('Vault');
    expect(back.getDefaultGroup().entries[0].fields.get('Title')).toBe('mail');
    await expect(kdbxweb.Kdbx.load(bytes, password('wrong horse'))).rejects.toMatchObject({
      code: kdbxweb.Consts.ErrorCodes.InvalidKey,
    });
  });

  // The reference implementation's outputs for "password", salt "somesalt", v=19, m=64 KiB, t=2, p=1.
  it.each([
    ['Argon2d', 0, 'f920d95538648465abeeba6ae06ea532ed26df314aff60150237d8fe116f62cd'],
    ['Argon2id', 2, '16a1a498734609dd01456da406de9f3d9da93e6c86c300a12fc1465214ce4922'],
  ])('%s matches the reference implementation', async (_, type, hex) => {
    const bytes = (t) => new TextEncoder().encode(t);
    const out = await kdbxweb.CryptoEngine.argon2(bytes('password'), bytes('somesalt'), 64, 2, 32, 1, type, 0x13);
    expect(Buffer.from(out).toString('hex')).toBe(hex);
    await expect(kdbxweb.CryptoEngine.argon2(bytes('password'), bytes('somesalt'), 64, 2, 32, 1, type, 0x10))
      .rejects.toThrow('unsupported argon2 version 16');
  });
});
