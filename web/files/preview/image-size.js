// The pixel size an image declares in its header, read before anything decodes it: a small file
// can declare a picture far larger than the memory it would take to show (20000 × 20000 pixels
// in a few hundred kilobytes), so an image over the bound is not decoded at all. The check fails
// closed: an image whose size cannot be read here is not decoded either, since the decoder may
// read a size from it all the same (the reader skips what decoders skip, so a real image reads).

import { extensionOf } from './kinds.js';

/** The most pixels a preview decodes (a 48-megapixel photograph is within it). */
export const MAX_IMAGE_PIXELS = 64 * 1024 * 1024;

const u16be = (b, i) => (b[i] << 8) | b[i + 1];
const u16le = (b, i) => b[i] | (b[i + 1] << 8);
const u24le = (b, i) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16);
const u32be = (b, i) => ((b[i] << 24) >>> 0) + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
const u32le = (b, i) => ((b[i + 3] << 24) >>> 0) + ((b[i + 2] << 16) | (b[i + 1] << 8) | b[i]);
const i32le = (b, i) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24);
const ascii = (b, i, n) => String.fromCharCode(...b.subarray(i, i + n));
const size = (width, height) => ({ width, height });

function png(b) {
  if (b.length < 24 || ascii(b, 12, 4) !== 'IHDR') return null;
  return size(u32be(b, 16), u32be(b, 20));
}

// The logical screen, grown by any frame that reaches past it (decoders grow it too).
function gif(b) {
  if (b.length < 13) return null;
  let width = u16le(b, 6);
  let height = u16le(b, 8);
  let i = 13 + (b[10] & 0x80 ? 3 << ((b[10] & 7) + 1) : 0);
  const skipBlocks = () => {
    while (i < b.length && b[i] !== 0) i += b[i] + 1;
    i++;
  };
  while (i < b.length) {
    const kind = b[i];
    if (kind === 0x2c) {
      if (i + 10 > b.length) break;
      width = Math.max(width, u16le(b, i + 1) + u16le(b, i + 5));
      height = Math.max(height, u16le(b, i + 3) + u16le(b, i + 7));
      const flags = b[i + 9];
      i += 10 + (flags & 0x80 ? 3 << ((flags & 7) + 1) : 0) + 1;
      skipBlocks();
    } else if (kind === 0x21) {
      i += 2;
      skipBlocks();
    } else {
      break;
    }
  }
  return size(width, height);
}

const JPEG_FRAMES = new Set([0xc0, 0xc1, 0xc2, 0xc3, 0xc5, 0xc6, 0xc7, 0xc9, 0xca, 0xcb, 0xcd, 0xce, 0xcf]);

// The first frame header; segments before it are skipped by their lengths. Between segments,
// decoders pass over stray bytes and fill bytes (0xFF runs, and 0xFF 0x00) up to the next
// marker, so this reader does too: a stray byte must not hide the frame header from it.
function jpeg(b) {
  let i = 2;
  for (;;) {
    while (i < b.length && b[i] !== 0xff) i++;
    while (i < b.length && b[i] === 0xff) i++;
    if (i >= b.length) return null;
    const marker = b[i];
    const at = i - 1;
    i++;
    if (marker === 0x00 || marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    if (marker === 0xd9 || marker === 0xda) return null;
    if (at + 4 > b.length) return null;
    const length = u16be(b, at + 2);
    if (length < 2) return null;
    if (JPEG_FRAMES.has(marker)) return length >= 7 && at + 9 <= b.length ? size(u16be(b, at + 7), u16be(b, at + 5)) : null;
    i = at + 2 + length;
  }
}

function webp(b) {
  if (b.length < 30 || ascii(b, 8, 4) !== 'WEBP') return null;
  const chunk = ascii(b, 12, 4);
  if (chunk === 'VP8X') return size(u24le(b, 24) + 1, u24le(b, 27) + 1);
  if (chunk === 'VP8L') {
    const bits = u32le(b, 21);
    return size((bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1);
  }
  if (chunk === 'VP8 ') return size(u16le(b, 26) & 0x3fff, u16le(b, 28) & 0x3fff);
  return null;
}

function bmp(b, at = 0, file = true) {
  const dib = at + (file ? 14 : 0);
  if (b.length < dib + 12) return null;
  if (u32le(b, dib) === 12) return size(u16le(b, dib + 4), u16le(b, dib + 6));
  return size(Math.abs(i32le(b, dib + 4)), Math.abs(i32le(b, dib + 8)));
}

// An icon holds several pictures, each a PNG or a headerless bitmap: the largest counts.
function ico(b) {
  const count = u16le(b, 4);
  let best = null;
  for (let n = 0; n < count; n++) {
    const entry = 6 + 16 * n;
    if (entry + 16 > b.length) break;
    const at = u32le(b, entry + 12);
    let s = size(b[entry] || 256, b[entry + 1] || 256);
    if (at + 24 <= b.length && b[at] === 0x89 && ascii(b, at + 1, 3) === 'PNG') s = png(b.subarray(at)) ?? s;
    else if (at + 12 <= b.length) {
      const d = bmp(b, at, false);
      if (d) s = size(Math.max(s.width, d.width), Math.max(s.height, Math.floor(d.height / 2)));
    }
    if (!best || s.width * s.height > best.width * best.height) best = s;
  }
  return best;
}

// The boxes of an ISO media file from `start` to `end`: [type, content start, box end].
function* boxes(b, start, end) {
  let i = start;
  while (i + 8 <= end) {
    let length = u32be(b, i);
    let header = 8;
    if (length === 1 && i + 16 <= end) {
      length = u32be(b, i + 8) * 2 ** 32 + u32be(b, i + 12);
      header = 16;
    } else if (length === 0) {
      length = end - i;
    }
    if (length < header) return;
    yield [ascii(b, i + 4, 4), i + header, Math.min(i + length, end)];
    i += length;
  }
}

// The largest picture size an AVIF file names (its "ispe" properties).
function avif(b) {
  let best = null;
  for (const [type, from, to] of boxes(b, 0, b.length)) {
    if (type !== 'meta') continue;
    for (const [t1, f1, e1] of boxes(b, from + 4, to)) {
      if (t1 !== 'iprp') continue;
      for (const [t2, f2, e2] of boxes(b, f1, e1)) {
        if (t2 !== 'ipco') continue;
        for (const [t3, f3] of boxes(b, f2, e2)) {
          if (t3 !== 'ispe' || f3 + 12 > b.length) continue;
          const s = size(u32be(b, f3 + 4), u32be(b, f3 + 8));
          if (!best || s.width * s.height > best.width * best.height) best = s;
        }
      }
    }
  }
  return best;
}

/**
 * The width and height an image's header declares ({width, height}), or null when the bytes are
 * none of PNG, GIF, JPEG, WebP, BMP, ICO and AVIF or the header is cut short (an SVG has no pixel
 * size of its own).
 * @param {Uint8Array} bytes
 */
export function imageDimensions(bytes) {
  const b = bytes ?? new Uint8Array();
  if (b.length < 4) return null;
  if (b[0] === 0x89 && ascii(b, 1, 3) === 'PNG') return png(b);
  if (ascii(b, 0, 4) === 'GIF8') return gif(b);
  if (b[0] === 0xff && b[1] === 0xd8) return jpeg(b);
  if (ascii(b, 0, 4) === 'RIFF') return webp(b);
  if (b[0] === 0x42 && b[1] === 0x4d) return bmp(b);
  if (b[0] === 0 && b[1] === 0 && (b[2] === 1 || b[2] === 2) && b[3] === 0) return ico(b);
  if (b.length >= 12 && ascii(b, 4, 4) === 'ftyp') return avif(b);
  return null;
}

/** Whether an image is an SVG (by type or name): it has no pixel size and is sanitised instead. */
export function isSvgImage(contentType, filename) {
  return String(contentType ?? '').toLowerCase().startsWith('image/svg') || extensionOf(String(filename ?? '')) === 'svg';
}

/**
 * Whether an image may be decoded: null when it may, else why not: `{ reason: 'large', width,
 * height }` when its header declares more pixels than the bound, `{ reason: 'unreadable' }` when
 * no size can be read from it (cut short, malformed, or no format read here).
 * @param {Uint8Array} bytes
 * @returns {null | { reason: 'large', width: number, height: number } | { reason: 'unreadable' }}
 */
export function refusedImage(bytes, limit = MAX_IMAGE_PIXELS) {
  const d = imageDimensions(bytes);
  if (!d || !(d.width > 0) || !(d.height > 0)) return { reason: 'unreadable' };
  return d.width * d.height > limit ? { reason: 'large', ...d } : null;
}
