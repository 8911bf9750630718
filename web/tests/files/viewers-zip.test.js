import { describe, it, expect } from 'vitest';
import { zipSync } from 'fflate';
import { listZip, extractZipEntry, checkZipExpansion } from '../../files/viewers/zip.js';

const enc = (s) => new TextEncoder().encode(s);

/** A ZIP made by an independent writer; `level` 0 stores. */
function makeZip(files, level = 6, comment) {
  const opts = comment === undefined ? { level } : { level, comment };
  return zipSync(Object.fromEntries(Object.entries(files).map(([k, v]) => [k, [v, { level }]])), opts);
}

const view = (bytes) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
const eocdAt = (bytes) => {
  for (let i = bytes.length - 22; i >= 0; i--) if (view(bytes).getUint32(i, true) === 0x06054b50) return i;
  return -1;
};
/** Patches the first central record: a 32-bit value at `field` (or 16-bit with `bits` 16). */
function patchCentral(bytes, field, value, bits = 32) {
  const out = bytes.slice();
  const cd = view(out).getUint32(eocdAt(out) + 16, true);
  if (bits === 32) view(out).setUint32(cd + field, value, true);
  else view(out).setUint16(cd + field, value, true);
  return out;
}

/** An archive with a comment of `n` bytes written by hand after a writer's end record. */
function withComment(n) {
  const base = makeZip({ 'a.txt': enc('hi') });
  const out = new Uint8Array(base.length + n);
  out.set(base);
  view(out).setUint16(eocdAt(out) + 20, n & 0xffff, true);
  return out;
}

describe('ZIP listing', () => {
  it('lists entries in directory order with their sizes, directories marked', () => {
    const zip = zipSync({ 'docs/': [new Uint8Array(0), { level: 0 }], 'docs/ä.txt': [enc('hello'), { level: 0 }], 'b.bin': new Uint8Array(1000) });
    const list = listZip(zip);
    expect(list.map((e) => [e.name, e.sizeBytes, e.method, e.isDir])).toEqual([
      ['docs/', 0, 0, true],
      ['docs/ä.txt', 5, 0, false],
      ['b.bin', 1000, 8, false],
    ]);
    expect(list[2].compressedBytes).toBeLessThan(1000);
  });

  it.each([
    ['a comment of 65,535 bytes', () => withComment(65535), null],
    ['a longer comment', () => withComment(65536), 'not a ZIP archive (no end record)'],
    ['bytes that are no archive', () => enc('just text, no archive at all'), 'not a ZIP archive (no end record)'],
    ['an entry count of 0xFFFF', () => { const z = makeZip({ 'a': enc('x') }); view(z).setUint16(eocdAt(z) + 10, 0xffff, true); return z; }, 'ZIP64 archives are not supported'],
    ['an entry size of 0xFFFFFFFF', () => patchCentral(makeZip({ a: enc('x') }), 24, 0xffffffff), 'ZIP64 archives are not supported'],
    ['a directory offset past the end', () => { const z = makeZip({ a: enc('x') }); view(z).setUint32(eocdAt(z) + 16, 1 << 30, true); return z; }, 'corrupt ZIP central directory'],
  ])('%s', (_, make, error) => {
    if (error) expect(() => listZip(make())).toThrow(error);
    else expect(listZip(make()).map((e) => e.name)).toEqual(['a.txt']);
  });
});

describe('ZIP extraction', () => {
  const payload = new Uint8Array(70000).map((_, i) => (i * 7919) % 251);

  it.each([['stored', 0], ['deflated', 9]])('a %s entry comes back byte for byte', async (_, level) => {
    const zip = makeZip({ 'p.bin': payload }, level);
    const [entry] = listZip(zip);
    expect(entry.method).toBe(level === 0 ? 0 : 8);
    expect(await extractZipEntry(zip, entry)).toEqual(payload);
  });

  it.each([
    ['a directory', () => zipSync({ 'd/': new Uint8Array(0) }), 'not a file'],
    ['an inflated length above the directory size', () => patchCentral(makeZip({ p: payload }), 24, 69999), 'ZIP entry size mismatch'],
    ['an inflated length below the directory size', () => patchCentral(makeZip({ p: payload }), 24, 70001), 'ZIP entry size mismatch'],
    ['a truncated stored entry', () => patchCentral(makeZip({ p: payload }, 0), 24, 70001), 'ZIP entry size mismatch'],
    ['another method', () => patchCentral(makeZip({ p: payload }), 10, 12, 16), 'unsupported compression method 12'],
    ['a bad local header', () => patchCentral(makeZip({ p: payload }), 42, 1), 'corrupt ZIP local header'],
  ])('%s fails', async (_, make, error) => {
    const zip = make();
    await expect(extractZipEntry(zip, listZip(zip)[0])).rejects.toThrow(error);
  });
});

describe('zip bombs', () => {
  // 64 MiB of zeros deflate to about 64 KB.
  const zeros = new Uint8Array(64 << 20);
  const bomb = makeZip({ 'zeros.bin': zeros }, 9);

  it('an entry that claims more than 600 MiB is refused before anything is inflated', async () => {
    const claimed = patchCentral(bomb, 24, 700 << 20);
    const entry = listZip(claimed)[0];
    await expect(extractZipEntry(claimed, entry)).rejects.toThrow('entry too large');
    await expect(checkZipExpansion(claimed)).rejects.toThrow('This file unpacks to more than 300 MB, too much to preview.');
  });

  it('an entry that claims little and unpacks to much is stopped at its claim', async () => {
    const lying = patchCentral(bomb, 24, 1000);
    await expect(extractZipEntry(lying, listZip(lying)[0])).rejects.toThrow('ZIP entry size mismatch');
    await expect(checkZipExpansion(lying)).rejects.toThrow('ZIP entry size mismatch');
  });

  it('many honest entries that together pass the limit are refused; a small document passes', async () => {
    const parts = makeZip({ a: new Uint8Array(3 << 20), b: new Uint8Array(3 << 20) }, 9);
    await expect(checkZipExpansion(parts, 5 << 20)).rejects.toThrow('This file unpacks to more than 5 MB, too much to preview.');
    expect((await checkZipExpansion(parts, 6 << 20)).length).toBe(2);
  });
});

