// The crypto provider: every operation with the user's key is done by the back end. One
// provider per window; its `unlocked` flag is this window's view of the key state. Beside it, the
// decryption of an attachment as the service hands it out.

import { bytesToBase64, base64ToBytes } from './base64.js';
import * as cmd from './commands.js';

function signatureVerdict(signers, sig) {
  if (signers.length === 0) return 'unchecked';
  if (sig === 'good') return 'valid';
  if (sig === 'failed') return 'invalid';
  return 'unsigned';
}

function signerList(signers) {
  if (signers == null) return [];
  if (typeof signers === 'string') return [signers];
  return [...signers];
}

export function createCryptoProvider(invoke) {
  let unlocked = false;

  return {
    isUnlocked: () => unlocked,

    decryptText: (armored) => cmd.crypto_decrypt_text({ armored }, invoke),

    async decryptTextVerified(armored, signers) {
      const list = signerList(signers);
      const r = await cmd.crypto_decrypt_text_verified({ armored, signers: list }, invoke);
      return { text: r?.text ?? '', signature: signatureVerdict(list, r?.sig) };
    },

    async decryptBytesBinary(bytes) {
      const b64 = await cmd.crypto_decrypt_binary_b64({ ciphertextB64: bytesToBase64(bytes) }, invoke);
      return base64ToBytes(b64);
    },

    async encryptToKeysBinary(bytes, recipients) {
      const b64 = await cmd.crypto_encrypt_binary_b64({
        plaintextB64: bytesToBase64(bytes),
        recipients,
      }, invoke);
      return base64ToBytes(b64);
    },

    encryptToKeys(plaintext, recipients, options = {}) {
      const isBinary = typeof plaintext !== 'string';
      return cmd.crypto_encrypt({
        plaintext: isBinary ? bytesToBase64(plaintext) : plaintext,
        isBinary,
        recipients,
        sign: options.sign ?? false,
        wildcard: options.wildcard ?? false,
      }, invoke);
    },

    signDetachedText: (content) => cmd.crypto_sign_detached({ content }, invoke),

    parsePublicKey: (armored) => cmd.crypto_parse_public_key({ armored }, invoke),

    generateShareKey: (shareId, version) => cmd.share_generate_key({ shareId, version }, invoke),

    wrapShareKey: (shareId, version, kind, member, memberPublicKeyArmored, signer) =>
      cmd.share_wrap({ shareId, version, kind, member, memberPublicKeyArmored, signer }, invoke),

    shareFingerprints: () => cmd.share_fingerprints({}, invoke),

    async unlock(blob, passphrase) {
      const r = await cmd.withSecretBytes([passphrase], (p) => cmd.crypto_unlock({ blob, passphrase: p }, invoke));
      unlocked = true;
      return r;
    },

    async unlockCached(username, passphrase) {
      const r = await cmd.withSecretBytes([passphrase], (p) =>
        cmd.crypto_unlock_cached({ username, passphrase: p }, invoke),
      );
      unlocked = true;
      return r;
    },

    async refreshUnlocked() {
      const r = await cmd.crypto_is_unlocked({}, invoke);
      unlocked = r === true;
      return r;
    },

    /** Locks the key in the back end; this window's flag follows at once. */
    async lock() {
      unlocked = false;
      return cmd.crypto_lock({}, invoke);
    },

    rewrapKey: (blob, oldPassphrase, newPassphrase) =>
      cmd.withSecretBytes([oldPassphrase, newPassphrase], (o, n) =>
        cmd.crypto_rewrap_key({ blob, oldPassphrase: o, newPassphrase: n }, invoke),
      ),
  };
}

/**
 * Share-key refresh through the back end. Keeps the window's list of share keys that failed to
 * open; each refresh replaces it.
 */
export function createShareRefresh(invoke) {
  let failed = [];
  return {
    async refresh() {
      const results = (await cmd.share_refresh({}, invoke)) ?? [];
      failed = results
        .filter((r) => r && r.ok === false)
        .map((r) => ({
          shareId: r.shareId,
          version: r.version,
          owner: r.owner ?? '',
          reason: r.reason ?? 'unknown',
        }));
      return results;
    },
    failedShareKeys: () => failed,
  };
}

/**
 * The bytes, name and type of an attachment answer of the service (a mail or a chat message's
 * attachment): binary ciphertext takes its name and type from the entry, an inline one carries
 * its own.
 * @param {any} answer
 * @param {{ filename?: string, contentType?: string }} [entry]
 */
export async function decryptAttachment(answer, { filename = '', contentType = '' } = {}) {
  if (answer?.format === 'binary') {
    const b64 = answer.ciphertextBase64;
    if (typeof b64 !== 'string' || b64 === '') throw new Error('Binary attachment response carried no ciphertext.');
    const plain = await cmd.crypto_decrypt_binary_b64({ ciphertextB64: b64 });
    return {
      bytes: base64ToBytes(plain),
      filename: filename || 'attachment.bin',
      contentType: contentType || 'application/octet-stream',
    };
  }
  const armored = answer?.ciphertextBlob;
  if (typeof armored !== 'string' || armored === '') throw new Error('Inline attachment response carried no ciphertext.');
  const inner = JSON.parse(await cmd.crypto_decrypt_text({ armored }));
  return {
    bytes: base64ToBytes(String(inner?.contentBase64 ?? '')),
    filename: String(inner?.filename ?? ''),
    contentType: String(inner?.contentType ?? ''),
  };
}
