// The KDBX engine's ChaCha20 inner stream, made in bulk. Every protected value of a file is
// salted with the next bytes of this stream, in document order; the engine's own generator makes
// them one byte at a time through typed-array reads of words above 2^31, which the web view's
// engine handles as doubles: salting the values of a large vault took most of a second. This
// continues the same stream from the state of an engine generator that has not been used yet,
// block by block in 32-bit integers, and gives the same bytes (its counter carries into the next
// word as the engine's does).

const BLOCKS = 64; // made at a time: 4 KiB

/** The engine generator's ChaCha20 state when it can be continued here, else null. */
function freshState(algo, ChaCha20) {
  if (!(algo instanceof ChaCha20)) return null;
  const input = algo._input;
  if (!(input instanceof Uint32Array) || input.length !== 16 || algo._blockUsed !== 64) return null;
  return Int32Array.from(input);
}

// Where words are stored little-endian (every platform the web view runs on), a block's words
// are written through a 32-bit view of the buffer, four bytes at once.
const LITTLE_ENDIAN = new Uint8Array(Uint32Array.of(1).buffer)[0] === 1;

/** A 32-bit word as 4 little-endian bytes, at word `i` of `words` or byte `4 * i` of `out`. */
function word(out, words, i, w) {
  if (words !== null) {
    words[i] = w;
    return;
  }
  const o = i * 4;
  out[o] = w;
  out[o + 1] = w >>> 8;
  out[o + 2] = w >>> 16;
  out[o + 3] = w >>> 24;
}

export class Keystream {
  /**
   * A keystream that continues the engine generator `algo` (a ChaCha20 of the engine, `ChaCha20`
   * its class), or null when it cannot (another cipher, or a generator already used).
   */
  static continuing(algo, ChaCha20) {
    const state = freshState(algo, ChaCha20);
    return state ? new Keystream(state) : null;
  }

  constructor(state) {
    this.state = state;
    this.buf = new Uint8Array(64 * BLOCKS);
    this.words = LITTLE_ENDIAN ? new Int32Array(this.buf.buffer) : null;
    this.pos = this.buf.length;
  }

  #refill() {
    const s = this.state;
    const out = this.buf;
    const w = this.words;
    for (let b = 0; b < BLOCKS; b++) {
      let x0 = s[0], x1 = s[1], x2 = s[2], x3 = s[3], x4 = s[4], x5 = s[5], x6 = s[6], x7 = s[7];
      let x8 = s[8], x9 = s[9], x10 = s[10], x11 = s[11], x12 = s[12], x13 = s[13], x14 = s[14], x15 = s[15];
      for (let i = 0; i < 10; i++) {
        x0 = (x0 + x4) | 0; x12 ^= x0; x12 = (x12 << 16) | (x12 >>> 16);
        x8 = (x8 + x12) | 0; x4 ^= x8; x4 = (x4 << 12) | (x4 >>> 20);
        x0 = (x0 + x4) | 0; x12 ^= x0; x12 = (x12 << 8) | (x12 >>> 24);
        x8 = (x8 + x12) | 0; x4 ^= x8; x4 = (x4 << 7) | (x4 >>> 25);
        x1 = (x1 + x5) | 0; x13 ^= x1; x13 = (x13 << 16) | (x13 >>> 16);
        x9 = (x9 + x13) | 0; x5 ^= x9; x5 = (x5 << 12) | (x5 >>> 20);
        x1 = (x1 + x5) | 0; x13 ^= x1; x13 = (x13 << 8) | (x13 >>> 24);
        x9 = (x9 + x13) | 0; x5 ^= x9; x5 = (x5 << 7) | (x5 >>> 25);
        x2 = (x2 + x6) | 0; x14 ^= x2; x14 = (x14 << 16) | (x14 >>> 16);
        x10 = (x10 + x14) | 0; x6 ^= x10; x6 = (x6 << 12) | (x6 >>> 20);
        x2 = (x2 + x6) | 0; x14 ^= x2; x14 = (x14 << 8) | (x14 >>> 24);
        x10 = (x10 + x14) | 0; x6 ^= x10; x6 = (x6 << 7) | (x6 >>> 25);
        x3 = (x3 + x7) | 0; x15 ^= x3; x15 = (x15 << 16) | (x15 >>> 16);
        x11 = (x11 + x15) | 0; x7 ^= x11; x7 = (x7 << 12) | (x7 >>> 20);
        x3 = (x3 + x7) | 0; x15 ^= x3; x15 = (x15 << 8) | (x15 >>> 24);
        x11 = (x11 + x15) | 0; x7 ^= x11; x7 = (x7 << 7) | (x7 >>> 25);
        x0 = (x0 + x5) | 0; x15 ^= x0; x15 = (x15 << 16) | (x15 >>> 16);
        x10 = (x10 + x15) | 0; x5 ^= x10; x5 = (x5 << 12) | (x5 >>> 20);
        x0 = (x0 + x5) | 0; x15 ^= x0; x15 = (x15 << 8) | (x15 >>> 24);
        x10 = (x10 + x15) | 0; x5 ^= x10; x5 = (x5 << 7) | (x5 >>> 25);
        x1 = (x1 + x6) | 0; x12 ^= x1; x12 = (x12 << 16) | (x12 >>> 16);
        x11 = (x11 + x12) | 0; x6 ^= x11; x6 = (x6 << 12) | (x6 >>> 20);
        x1 = (x1 + x6) | 0; x12 ^= x1; x12 = (x12 << 8) | (x12 >>> 24);
        x11 = (x11 + x12) | 0; x6 ^= x11; x6 = (x6 << 7) | (x6 >>> 25);
        x2 = (x2 + x7) | 0; x13 ^= x2; x13 = (x13 << 16) | (x13 >>> 16);
        x8 = (x8 + x13) | 0; x7 ^= x8; x7 = (x7 << 12) | (x7 >>> 20);
        x2 = (x2 + x7) | 0; x13 ^= x2; x13 = (x13 << 8) | (x13 >>> 24);
        x8 = (x8 + x13) | 0; x7 ^= x8; x7 = (x7 << 7) | (x7 >>> 25);
        x3 = (x3 + x4) | 0; x14 ^= x3; x14 = (x14 << 16) | (x14 >>> 16);
        x9 = (x9 + x14) | 0; x4 ^= x9; x4 = (x4 << 12) | (x4 >>> 20);
        x3 = (x3 + x4) | 0; x14 ^= x3; x14 = (x14 << 8) | (x14 >>> 24);
        x9 = (x9 + x14) | 0; x4 ^= x9; x4 = (x4 << 7) | (x4 >>> 25);
      }
      const o = b * 16;
      word(out, w, o, (x0 + s[0]) | 0); word(out, w, o + 1, (x1 + s[1]) | 0); word(out, w, o + 2, (x2 + s[2]) | 0); word(out, w, o + 3, (x3 + s[3]) | 0);
      word(out, w, o + 4, (x4 + s[4]) | 0); word(out, w, o + 5, (x5 + s[5]) | 0); word(out, w, o + 6, (x6 + s[6]) | 0); word(out, w, o + 7, (x7 + s[7]) | 0);
      word(out, w, o + 8, (x8 + s[8]) | 0); word(out, w, o + 9, (x9 + s[9]) | 0); word(out, w, o + 10, (x10 + s[10]) | 0); word(out, w, o + 11, (x11 + s[11]) | 0);
      word(out, w, o + 12, (x12 + s[12]) | 0); word(out, w, o + 13, (x13 + s[13]) | 0); word(out, w, o + 14, (x14 + s[14]) | 0); word(out, w, o + 15, (x15 + s[15]) | 0);
      s[12] = (s[12] + 1) | 0;
      if (s[12] === 0) s[13] = (s[13] + 1) | 0;
    }
    this.pos = 0;
  }

  /** XORs the next `n` bytes of the stream into `dst` from `at`. */
  xorInto(dst, at, n) {
    for (let i = 0; i < n; ) {
      if (this.pos === this.buf.length) this.#refill();
      const take = Math.min(n - i, this.buf.length - this.pos);
      const buf = this.buf;
      let p = this.pos;
      for (let j = 0; j < take; j++) dst[at + i + j] ^= buf[p++];
      this.pos = p;
      i += take;
    }
  }

  /** The next `n` bytes of the stream, in a new array. */
  take(n) {
    const out = new Uint8Array(n);
    for (let i = 0; i < n; ) {
      if (this.pos === this.buf.length) this.#refill();
      const take = Math.min(n - i, this.buf.length - this.pos);
      out.set(this.buf.subarray(this.pos, this.pos + take), i);
      this.pos += take;
      i += take;
    }
    return out;
  }

  /** Forgets the state and what was made from it. */
  clear() {
    this.state.fill(0);
    this.buf.fill(0);
  }
}
