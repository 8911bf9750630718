import { describe, it, expect } from 'vitest';
import { bytesToBase64, base64ToBytes, base64DecodedLength } from '../../app/base64.js';

describe('base64', () => {
  it.each([
    ['', 0],
    ['AA==', 1],
    ['AAA=', 2],
    ['AAAA', 3],
  ])('%j decodes to %i bytes', (text, n) => {
    expect(base64DecodedLength(text)).toBe(n);
    expect(base64ToBytes(text)).toHaveLength(n);
  });

  it('encodes 0 bytes as the empty text', () => {
    expect(bytesToBase64(new Uint8Array())).toBe('');
  });

  it('round-trips every byte value across the slice boundary', () => {
    const bytes = new Uint8Array(32768 * 2 + 5).map((_, i) => (i * 7) & 255);
    const text = bytesToBase64(bytes);
    expect(base64DecodedLength(text)).toBe(bytes.length);
    expect(base64ToBytes(text)).toEqual(bytes);
  });

  it('encodes a typed-array view over part of a buffer, not the whole buffer', () => {
    const buf = new Uint8Array([9, 1, 2, 9]);
    expect(bytesToBase64(buf.subarray(1, 3))).toBe('AQI=');
  });
});
