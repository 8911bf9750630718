import { describe, it, expect, beforeEach } from 'vitest';
import { createCryptoProvider, createShareRefresh, decryptAttachment } from '../../app/crypto.js';
import { base64ToBytes } from '../../app/base64.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { createBus, createHostWindow } from '../support/fake-host.js';

function scripted(answers) {
  const calls = [];
  const invoke = async (cmd, args = {}) => {
    calls.push([cmd, args]);
    const a = answers[cmd];
    if (typeof a === 'function') return a(args);
    if (a instanceof Error) throw a.message;
    return a ?? null;
  };
  return { invoke, calls };
}

describe('crypto provider', () => {
  it.each([
    [[], 'good', 'unchecked'],
    [null, 'good', 'unchecked'],
    ['KEY', 'good', 'valid'],
    [['K1', 'K2'], 'failed', 'invalid'],
    [['K1'], 'none', 'unsigned'],
    [['K1'], undefined, 'unsigned'],
  ])('signers %j with back-end verdict %j reads %s', async (signers, sig, verdict) => {
    const { invoke, calls } = scripted({ crypto_decrypt_text_verified: { text: 'hello', sig } });
    const r = await createCryptoProvider(invoke).decryptTextVerified('ARMOR', signers);
    expect(r).toEqual({ text: 'hello', signature: verdict });
    const sent = calls[0][1].signers;
    expect(Array.isArray(sent)).toBe(true);
    expect(sent).toEqual(signers == null ? [] : typeof signers === 'string' ? [signers] : signers);
  });

  it('sends bytes as Base64 and answers bytes', async () => {
    const { invoke, calls } = scripted({
      crypto_encrypt: 'ARMORED',
      crypto_encrypt_binary_b64: 'AQID',
      crypto_decrypt_binary_b64: 'BAU=',
    });
    const c = createCryptoProvider(invoke);
    await c.encryptToKeys(new Uint8Array([1, 2]), ['K'], { sign: true });
    await c.encryptToKeys('text', ['K']);
    expect(calls[0]).toEqual(['crypto_encrypt', { plaintext: 'AQI=', isBinary: true, recipients: ['K'], sign: true, wildcard: false }]);
    expect(calls[1][1]).toEqual({ plaintext: 'text', isBinary: false, recipients: ['K'], sign: false, wildcard: false });
    expect([...(await c.encryptToKeysBinary(new Uint8Array([9]), ['K']))]).toEqual([1, 2, 3]);
    expect(calls[2][1]).toEqual({ plaintextB64: 'CQ==', recipients: ['K'] });
    expect([...(await c.decryptBytesBinary(base64ToBytes('AA==')))]).toEqual([4, 5]);
  });

  // What the back end got, read as the host reads it, and the bytes as the caller left them.
  it.each([
    ['unlock', (c) => c.unlock('BLOB', 'pässword'), 'crypto_unlock', ['passphrase']],
    ['unlockCached', (c) => c.unlockCached('ann', 'pässword'), 'crypto_unlock_cached', ['passphrase']],
    ['rewrapKey', (c) => c.rewrapKey('BLOB', 'pässword', 'new one'), 'crypto_rewrap_key', ['oldPassphrase', 'newPassphrase']],
  ])('%s sends each passphrase as its UTF-8 bytes and zeroes them once answered, failed or not', async (_, run, command, keys) => {
    for (const fails of [false, true]) {
      const seen = [];
      const { invoke, calls } = scripted({
        [command]: (args) => {
          for (const k of keys) seen.push(new TextDecoder().decode(args[k]));
          if (fails) throw 'wrong passphrase';
          return 'FPR';
        },
      });
      const settled = run(createCryptoProvider(invoke));
      await (fails ? expect(settled).rejects.toBe('wrong passphrase') : settled);
      expect(seen).toEqual(['pässword', 'new one'].slice(0, keys.length));
      for (const k of keys) {
        expect(calls[0][1][k]).toBeInstanceOf(Uint8Array);
        expect(calls[0][1][k].every((b) => b === 0)).toBe(true);
      }
    }
  });

  it('follows the key state: unlock sets the flag, a failed unlock and lock clear it', async () => {
    let unlockAnswer = 'FPR';
    const { invoke } = scripted({
      crypto_unlock: () => (unlockAnswer instanceof Error ? Promise.reject(unlockAnswer.message) : unlockAnswer),
      crypto_lock: null,
      crypto_is_unlocked: false,
    });
    const c = createCryptoProvider(invoke);
    expect(c.isUnlocked()).toBe(false);
    await c.unlock('BLOB', 'pw');
    expect(c.isUnlocked()).toBe(true);
    await c.lock();
    expect(c.isUnlocked()).toBe(false);
    unlockAnswer = new Error('wrong passphrase');
    await expect(c.unlock('BLOB', 'bad')).rejects.toBe('wrong passphrase');
    expect(c.isUnlocked()).toBe(false);
    await c.refreshUnlocked();
    expect(c.isUnlocked()).toBe(false);
  });
});

describe('share-key refresh', () => {
  it('keeps the failed keys of the latest refresh only', async () => {
    let results = [
      { shareId: 's1', version: 1, ok: true },
      { shareId: 's2', version: 3, ok: false, owner: 'bob', reason: 'signer mismatch' },
      { shareId: 's3', version: 1, ok: false },
    ];
    const { invoke } = scripted({ share_refresh: () => results });
    const r = createShareRefresh(invoke);
    await r.refresh();
    expect(r.failedShareKeys()).toEqual([
      { shareId: 's2', version: 3, owner: 'bob', reason: 'signer mismatch' },
      { shareId: 's3', version: 1, owner: '', reason: 'unknown' },
    ]);
    results = [{ shareId: 's2', version: 3, ok: true }];
    await r.refresh();
    expect(r.failedShareKeys()).toEqual([]);
  });
});

describe('attachments', () => {
  // The stand-in key commands: binary ciphertext is the Base64 text reversed, an inline one is
  // the JSON text itself.
  beforeEach(() => {
    const win = createHostWindow('main', createBus(), {
      crypto_decrypt_text: ({ armored }) => armored,
      crypto_decrypt_binary_b64: ({ ciphertextB64 }) => ciphertextB64.split('').reverse().join(''),
    });
    setTransport(hostTransport(win.host));
  });

  it.each([
    [{ format: 'binary', ciphertextBase64: '' }, 'Binary attachment response carried no ciphertext.'],
    [{ format: 'inline' }, 'Inline attachment response carried no ciphertext.'],
  ])('an answer without ciphertext fails: %j', async (answer, text) => {
    await expect(decryptAttachment(answer, {})).rejects.toThrow(text);
  });

  it('binary and inline answers give bytes, name and type', async () => {
    // "=8GbhR2Y" reversed is "Y2RhbG8=" ("cdalo").
    const bin = await decryptAttachment({ format: 'binary', ciphertextBase64: '=8GbhR2Y' }, { filename: '', contentType: '' });
    expect([new TextDecoder().decode(bin.bytes), bin.filename, bin.contentType]).toEqual(['cdalo', 'attachment.bin', 'application/octet-stream']);
    const inline = await decryptAttachment(
      { format: 'inline', ciphertextBlob: JSON.stringify({ filename: 'a.txt', contentType: 'text/plain', contentBase64: 'aGk=' }) },
      { filename: 'ignored' },
    );
    expect([new TextDecoder().decode(inline.bytes), inline.filename, inline.contentType]).toEqual(['hi', 'a.txt', 'text/plain']);
  });
});
