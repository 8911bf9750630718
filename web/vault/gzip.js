// Decompression of a vault file's content (one gzip member). The web view's DecompressionStream
// took most of a second for the content of a large vault (several megabytes), longer than all
// the rest of the decryption; fflate's inflate, in script, gives the same bytes in a fraction of
// that. The member's trailer is checked as a gzip reader checks it: its length and its CRC-32.

import { inflateSync } from 'fflate';

const CRC_TABLE = new Int32Array(256);
for (let n = 0; n < 256; n++) {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  CRC_TABLE[n] = c;
}

/** The CRC-32 of the bytes (as gzip's trailer holds it, unsigned). */
export function crc32(bytes) {
  let c = -1;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

// Deflate expands at most about 1032 to 1: a larger length in the trailer is not a real one.
const MAX_RATIO = 1032;

/** Where a gzip member's compressed data starts (after its header); throws on a bad header. */
function dataStart(d) {
  if (d.length < 18 || d[0] !== 31 || d[1] !== 139 || d[2] !== 8) throw new Error('not gzip data');
  const flags = d[3];
  if (flags & 0xe0) throw new Error('reserved gzip flags set');
  let at = 10;
  if (flags & 4) at += 2 + (d[10] | (d[11] << 8));
  for (const bit of [8, 16]) {
    if (!(flags & bit)) continue;
    while (at < d.length && d[at] !== 0) at++;
    at++;
  }
  if (flags & 2) at += 2;
  if (at > d.length - 8) throw new Error('truncated gzip header');
  return at;
}

/**
 * The bytes a single gzip member holds. With `verify` (the default) the trailer's CRC-32 must
 * match; a caller that compares the result with what it compressed itself may skip that. Any
 * damage throws.
 */
export function gunzipBytes(data, { verify = true } = {}) {
  const from = dataStart(data);
  const end = data.length - 8;
  const size = (data[end + 4] | (data[end + 5] << 8) | (data[end + 6] << 16) | (data[end + 7] << 24)) >>> 0;
  if (size > (end - from) * MAX_RATIO + 1024) throw new Error('bad gzip length');
  const out = inflateSync(data.subarray(from, end), new Uint8Array(size));
  if (out.length !== size) throw new Error('gzip length does not match');
  if (verify) {
    const crc = (data[end] | (data[end + 1] << 8) | (data[end + 2] << 16) | (data[end + 3] << 24)) >>> 0;
    if (crc32(out) !== crc) throw new Error('gzip checksum does not match');
  }
  return out;
}
