// Argon2 for the password vault's KDBX engine, on the WebAssembly build of hash-wasm.

import { argon2d, argon2id } from 'hash-wasm';
import { CryptoEngine } from 'kdbxweb';

const ARGON2_VERSION_13 = 0x13;

/**
 * The engine's Argon2 call: memory in KiB, type Argon2d (0) or Argon2id (2), version 0x13;
 * resolves to the raw hash bytes.
 * @returns {Promise<ArrayBuffer>}
 */
export async function kdbxArgon2(password, salt, memory, iterations, length, parallelism, type, version) {
  if (version !== ARGON2_VERSION_13) throw new Error(`unsupported argon2 version ${version}`);
  const hash = type === CryptoEngine.Argon2TypeArgon2d ? argon2d
    : type === CryptoEngine.Argon2TypeArgon2id ? argon2id : null;
  if (!hash) throw new Error(`unsupported argon2 type ${type}`);
  const out = await hash({
    password: new Uint8Array(password),
    salt: new Uint8Array(salt),
    memorySize: memory,
    iterations,
    parallelism,
    hashLength: length,
    outputType: 'binary',
  });
  const bytes = new ArrayBuffer(out.byteLength);
  new Uint8Array(bytes).set(out);
  return bytes;
}

let registered = false;

/** Registers Argon2 with the KDBX engine, once per window. */
export function registerArgon2() {
  if (registered) return;
  CryptoEngine.setArgon2Impl(kdbxArgon2);
  registered = true;
}
