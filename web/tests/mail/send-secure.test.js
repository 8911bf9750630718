// Passphrase-protected messages: the form's checks and limits, the message that OpenPGP.js reads
// back only with the passphrase, the verifier against the reference Argon2 tool, and the request.
import { describe, it, expect } from 'vitest';
import { execFileSync } from 'node:child_process';
import * as openpgp from 'openpgp';
import {
  secureFormError,
  addSecureAttachments,
  encryptWithPassphrase,
  passphraseVerifier,
  sendSecureMessage,
  secureSizeText,
  SECURE_TEXTS,
  SECURE_LIMIT_BYTES,
  VERIFIER_SALT,
} from '../../mail/send-secure.js';

const bytes = (n) => new Uint8Array(n);
const form = (over = {}) => ({ recipient: 'sam@outside.test', text: 'hello', attachments: [], passphrase: 'correct horse', confirmation: 'correct horse', hint: '', ttlDays: 7, ...over });

describe('the form', () => {
  const file = (n) => ({ name: 'f.bin', mime: 'application/octet-stream', bytes: bytes(n) });
  // Each case: what differs from a good form, and the first failure (null: accepted).
  const cases = [
    ['good', {}, null],
    ['no domain dot', { recipient: 'sam@outside' }, SECURE_TEXTS.badRecipient],
    ['dot at the end', { recipient: 'sam@outside.' }, SECURE_TEXTS.badRecipient],
    ['two @', { recipient: 'sam@x@y.test' }, SECURE_TEXTS.badRecipient],
    ['white space inside', { recipient: 'sam smith@x.test' }, SECURE_TEXTS.badRecipient],
    ['trimmed recipient', { recipient: '  sam@x.test ' }, null],
    ['nothing to send', { text: '  ' }, SECURE_TEXTS.empty],
    ['attachment alone', { text: '', attachments: [file(3)] }, null],
    ['seven characters', { passphrase: 'abcdefg', confirmation: 'abcdefg' }, SECURE_TEXTS.shortPassphrase],
    ['confirmation differs', { confirmation: 'correct horsE' }, SECURE_TEXTS.mismatch],
    ['exactly 2 MiB', { text: '', attachments: [file(SECURE_LIMIT_BYTES)] }, null],
    ['one byte more', { text: 'x', attachments: [file(SECURE_LIMIT_BYTES)] }, SECURE_TEXTS.tooLarge],
    ['UTF-8 size counts', { text: 'é', attachments: [file(SECURE_LIMIT_BYTES - 1)] }, SECURE_TEXTS.tooLarge],
  ];
  it.each(cases)('%s', (_n, over, expected) => {
    expect(secureFormError(form(over))).toBe(expected);
  });
  it('keeps the first ten files and writes the size line', () => {
    const twelve = Array.from({ length: 12 }, (_, i) => ({ name: `f${i}`, mime: 'x', bytes: bytes(1) }));
    expect(addSecureAttachments([], twelve).map((a) => a.name)).toEqual(twelve.slice(0, 10).map((a) => a.name));
    expect(secureSizeText(1572864)).toBe('1.50 MB of 2 MB');
  });
  it('a short passphrase is refused before anything is encrypted or sent', async () => {
    const calls = [];
    const fetch = async (...a) => (calls.push(a), Response.json({}));
    await expect(sendSecureMessage(form({ passphrase: 'short', confirmation: 'short' }), { fetch })).rejects.toThrow(SECURE_TEXTS.shortPassphrase);
    expect(calls).toEqual([]);
  });
});

describe('encryption and verifier', () => {
  it('the message opens with the passphrase only, with AEAD and the Argon2 string-to-key', async () => {
    const payload = { body: 'secret text', attachments: [{ name: 'a.txt', mime: 'text/plain', data: 'aGk=' }] };
    const armored = await encryptWithPassphrase('correct horse', payload);
    const message = await openpgp.readMessage({ armoredMessage: armored });
    const skesk = message.packets.filterByTag(openpgp.enums.packet.symEncryptedSessionKey)[0];
    expect(skesk.s2k.type).toBe('argon2');
    const seipd = message.packets.filterByTag(openpgp.enums.packet.symEncryptedIntegrityProtectedData)[0];
    expect(seipd.version).toBe(2);
    expect(message.packets.filterByTag(openpgp.enums.packet.publicKeyEncryptedSessionKey)).toHaveLength(0);
    const { data } = await openpgp.decrypt({ message, passwords: ['correct horse'], format: 'binary' });
    expect(JSON.parse(new TextDecoder().decode(data))).toEqual(payload);
    await expect(openpgp.decrypt({ message: await openpgp.readMessage({ armoredMessage: armored }), passwords: ['wrong horse'] })).rejects.toThrow();
  });

  it('the verifier is the reference Argon2id of the passphrase, the same for every message', async () => {
    expect(VERIFIER_SALT).toHaveLength(38);
    for (const passphrase of ['correct horse', 'päss wörd ✓ 1234']) {
      const hex = execFileSync('argon2', [VERIFIER_SALT, '-id', '-t', '3', '-k', '19456', '-p', '1', '-l', '32', '-r'], { input: passphrase }).toString().trim();
      const ours = await passphraseVerifier(passphrase);
      expect(Buffer.from(ours, 'base64').toString('hex')).toBe(hex);
      expect(await passphraseVerifier(passphrase)).toBe(ours);
    }
  });
});

describe('the request', () => {
  const csrf = async () => ({ externalMessageMutate: 'ext-token' });
  it('sends the ciphertext, the verifier, the trimmed fields and the token', async () => {
    let seen;
    const fetch = async (path, init) => ((seen = { path, init }), Response.json({ expiresAt: '2026-12-22T10:00:00Z' }));
    const r = await sendSecureMessage(form({ recipient: ' sam@outside.test ', hint: '  ', ttlDays: 3 }), { fetch, csrf });
    expect(r.expiresAt).toBe('2026-12-22T10:00:00Z');
    expect(seen.path).toBe('/api/external-messages');
    expect(seen.init.headers).toMatchObject({ 'X-CSRF-Token': 'ext-token', 'Content-Type': 'application/json' });
    const body = JSON.parse(seen.init.body);
    expect(body).toMatchObject({ recipientEmail: 'sam@outside.test', hint: null, ttlDays: 3, verifier: await passphraseVerifier('correct horse') });
    expect(body.ciphertext).toMatch(/^-----BEGIN PGP MESSAGE-----/);
  });

  const answers = [
    [400, { error: 'too_large' }, 'The message is too large to send.'],
    [429, { error: 'rate_limited' }, "You've reached your sending limit for now. Try again later."],
    [429, { error: 'recipient_busy' }, 'Too many messages to this address right now. Try again later.'],
    [400, { error: 'invalid_recipient' }, 'The recipient email address was rejected.'],
    [500, {}, SECURE_TEXTS.sendFailed],
  ];
  it.each(answers)('%i %j', async (status, body, text) => {
    const fetch = async () => Response.json(body, { status });
    await expect(sendSecureMessage(form(), { fetch, csrf })).rejects.toThrow(text);
  });

  it('without the token nothing is sent', async () => {
    await expect(sendSecureMessage(form(), { fetch: async () => Response.json({}), csrf: async () => null })).rejects.toThrow(SECURE_TEXTS.noToken);
  });
});
