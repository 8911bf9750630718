// @vitest-environment node
// The vault file's inner stream made in bulk and the compression of its content: the same
// bytes as the engine's generator and as zlib, and damaged content refused.
import { describe, it, expect } from 'vitest';
import { gunzipSync, gzipSync } from 'node:zlib';
import { Worker as NodeWorker } from 'node:worker_threads';
import * as vdb from '../../vault/database.js';
import { Keystream } from '../../vault/keystream.js';
import { gunzipBytes, gzipBytes } from '../../vault/gzip.js';
import { installDamagingCompressor } from '../support/damaging-compressor.js';

describe('the inner stream', () => {
  it("continues the engine's ChaCha20 byte for byte, across blocks and the counter's carry", async () => {
    const { ChaCha20, Salsa20 } = await vdb.loadVaultEngine();
    const key = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 1);
    const nonce = Uint8Array.from({ length: 12 }, (_, i) => 200 - i);
    const theirs = new ChaCha20(key, nonce);
    const ours = new ChaCha20(key, nonce);
    // A counter a few blocks short of 2^32: the engine carries it into the next word.
    theirs._input[12] = 0xfffffffd;
    ours._input[12] = 0xfffffffd;
    const stream = Keystream.continuing(ours, ChaCha20);
    // Lengths that end inside a block, on a block's end, and past a whole refill (4 KiB).
    for (const n of [0, 1, 63, 64, 65, 5, 4096, 300, 9000, 17]) {
      expect(stream.take(n)).toEqual(theirs.getBytes(n));
    }
    const into = Uint8Array.from({ length: 40 }, (_, i) => i);
    const expected = theirs.getBytes(40).map((b, i) => b ^ i);
    stream.xorInto(into, 0, 40);
    expect(into).toEqual(expected);

    // A generator already used, or another cipher, is left to the engine.
    expect(Keystream.continuing(theirs, ChaCha20)).toBeNull();
    expect(Keystream.continuing(new Salsa20(key, nonce.subarray(0, 8)), ChaCha20)).toBeNull();
  });
});

describe('compressing and decompressing a content', () => {
  const content = new TextEncoder().encode('<KeePassFile>' + 'entry ü '.repeat(5000) + '</KeePassFile>');
  const member = new Uint8Array(gzipSync(content));

  it('gives what zlib compressed, with or without a name in the header, and zlib reads what it compresses', async () => {
    expect(await gunzipBytes(member)).toEqual(content);
    expect(new Uint8Array(gunzipSync(await gzipBytes(content)))).toEqual(content);
    // FNAME and FEXTRA set, as other writers may.
    const extra = new Uint8Array([31, 139, 8, 4 | 8, 0, 0, 0, 0, 0, 3, 2, 0, 9, 9, 110, 97, 109, 101, 0]);
    const named = new Uint8Array(extra.length + member.length - 10);
    named.set(extra);
    named.set(member.subarray(10), extra.length);
    expect(await gunzipBytes(named)).toEqual(content);
  });

  it('refuses a damaged member, a wrong checksum, a wrong or impossible length and a bad header', async () => {
    const with_ = (at, xor) => {
      const b = member.slice();
      b[at < 0 ? b.length + at : at] ^= xor;
      return b;
    };
    const cases = [
      ['data', with_(member.length >> 1, 0xff)],
      ['checksum', with_(-8, 1)],
      ['length one less', with_(-4, 1)],
      ['length beyond any ratio', with_(-1, 0x40)],
      ['magic', with_(0, 1)],
      ['truncated', member.subarray(0, member.length - 20)],
      ['too short', member.subarray(0, 12)],
    ];
    for (const [what, bytes] of cases) await expect(gunzipBytes(bytes), what).rejects.toThrow();
  });
});

// The page's Worker over a Node thread: the worker script runs as in the web view, with its
// scope's onmessage and postMessage on the thread's port.
const THREAD = `
  const { parentPort, workerData } = require('node:worker_threads');
  globalThis.self = globalThis;
  Object.defineProperty(globalThis, 'onmessage', { set(f) { parentPort.onmessage = f; } });
  globalThis.postMessage = (message, transfer) => parentPort.postMessage(message, transfer);
  if (workerData.damage) (${installDamagingCompressor.toString()})();
  import(workerData.url);
`;
let started = 0;
class ThreadWorker {
  static damage = false;
  constructor(url) {
    started++;
    this.thread = new NodeWorker(THREAD, { eval: true, workerData: { url: String(url), damage: ThreadWorker.damage } });
    this.thread.unref();
    this.thread.on('message', (data) => this.onmessage?.({ data }));
    this.thread.on('error', (e) => this.onerror?.(e));
  }
  postMessage(message, transfer) {
    this.thread.postMessage(message, transfer);
  }
  terminate() {
    this.thread.terminate();
  }
}
// A worker that fails to start, as one whose script cannot be loaded.
class BrokenWorker {
  constructor() {
    started++;
    setTimeout(() => this.onerror?.(new Error('no script')), 0);
  }
  postMessage() {}
  terminate() {}
}

describe('a save compressed beside its writing', () => {
  const password = 'pw';
  /** A vault large enough to be handed over in several pieces. */
  async function bigVault() {
    const db = await vdb.loadVault(await vdb.createVaultBytes('Workers', password), password);
    for (let i = 0; i < 8; i++) {
      const id = vdb.newEntry(db, db.getDefaultGroup().uuid.id);
      vdb.applyEntryChanges(db, id, { title: `Entry ${i}`, password: `pw ${i}`, notes: `${i} ü `.repeat(30000) });
    }
    return db;
  }
  const withWorkers = async (Worker, fn) => {
    const own = globalThis.Worker;
    globalThis.Worker = Worker;
    started = 0;
    try {
      await fn();
    } finally {
      globalThis.Worker = own;
    }
  };

  it('is compressed and checked on workers that serve the next save too, and by the page when they fail', async () => {
    // Workers that fail are not kept: the save is written again and compressed here.
    await withWorkers(BrokenWorker, async () => {
      const db = await bigVault();
      started = 0;
      const again = await vdb.loadVault(await vdb.serialiseVault(db), password);
      expect(vdb.readEntries(again).map((e) => e.notes)).toEqual(vdb.readEntries(db).map((e) => e.notes));
      expect(started).toBe(2);
    });
    // A worker whose compressor damages its output fails the save it served, and is not kept.
    const db = await bigVault();
    ThreadWorker.damage = true;
    await withWorkers(ThreadWorker, () => expect(vdb.serialiseVault(db)).rejects.toThrow(/compressed/));
    ThreadWorker.damage = false;
    await withWorkers(ThreadWorker, async () => {
      const db = await bigVault();
      for (const notes of ['first', 'second']) {
        vdb.applyEntryChanges(db, vdb.readEntries(db)[0].id, { notes });
        const again = await vdb.loadVault(await vdb.serialiseVault(db), password);
        expect(vdb.readEntries(again).map((e) => [e.title, e.notes])).toEqual(vdb.readEntries(db).map((e) => [e.title, e.notes]));
      }
      // One pair for the new vault's save and the two after it.
      expect(started).toBe(2);
    });
  });
});
