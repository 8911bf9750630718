// A reader of ZIP archives held in memory: the central directory as it is written (no ZIP64),
// and entries extracted one at a time. Inflation never goes past the size the directory gives,
// so an entry that claims little and unpacks to much is stopped as soon as it says more.

export const MAX_ENTRY_BYTES = 629145600; // 600 MiB

const EOCD = 0x06054b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;

// Inflation is fed in small slices so that no single output chunk can grow large.
const FEED_BYTES = 16384;

/** Little-endian readers where a read past the end counts as 0. */
function readers(bytes) {
  const at = (i) => (i >= 0 && i < bytes.length ? bytes[i] : 0);
  const u16 = (i) => at(i) | (at(i + 1) << 8);
  const u32 = (i) => (u16(i) + u16(i + 2) * 65536) >>> 0;
  return { u16, u32 };
}

/**
 * The entries of the central directory, in directory order.
 * @param {Uint8Array} bytes
 * @returns {{ name: string, sizeBytes: number, compressedBytes: number, method: number,
 *             isDir: boolean, headerOffset: number }[]}
 */
export function listZip(bytes) {
  const { u16, u32 } = readers(bytes);
  let end = -1;
  const lowest = Math.max(0, bytes.length - 22 - 65535);
  for (let i = bytes.length - 22; i >= lowest; i--) {
    if (u32(i) === EOCD) {
      end = i;
      break;
    }
  }
  if (end < 0) throw new Error('not a ZIP archive (no end record)');
  const count = u16(end + 10);
  let at = u32(end + 16);
  if (count === 0xffff || at === 0xffffffff) throw new Error('ZIP64 archives are not supported');
  const names = new TextDecoder('utf-8', { fatal: false });
  const entries = [];
  for (let n = 0; n < count; n++) {
    if (u32(at) !== CENTRAL) throw new Error('corrupt ZIP central directory');
    const compressedBytes = u32(at + 20);
    const sizeBytes = u32(at + 24);
    const headerOffset = u32(at + 42);
    if (compressedBytes === 0xffffffff || sizeBytes === 0xffffffff || headerOffset === 0xffffffff) {
      throw new Error('ZIP64 archives are not supported');
    }
    const nameLength = u16(at + 28);
    const name = names.decode(bytes.subarray(at + 46, at + 46 + nameLength));
    entries.push({ name, sizeBytes, compressedBytes, method: u16(at + 10), isDir: name.endsWith('/'), headerOffset });
    at += 46 + nameLength + u16(at + 30) + u16(at + 32);
  }
  return entries;
}

/** The entry's stored bytes (a view, not a copy), after checking its local header. */
function entryData(bytes, entry) {
  const { u16, u32 } = readers(bytes);
  const at = entry.headerOffset;
  if (u32(at) !== LOCAL) throw new Error('corrupt ZIP local header');
  const start = at + 30 + u16(at + 26) + u16(at + 28);
  return bytes.subarray(start, start + entry.compressedBytes);
}

function sizeCheck(entry) {
  if (entry.isDir) throw new Error('not a file');
  if (entry.sizeBytes > MAX_ENTRY_BYTES) throw new Error('entry too large');
}

/**
 * Inflates raw deflate data, handing each piece to `take`; stops with "ZIP entry size mismatch"
 * the moment the output passes `expected`, and when it ends short of it.
 */
async function inflate(data, expected, take) {
  let fed = 0;
  const input = new ReadableStream({
    pull(controller) {
      if (fed >= data.length) {
        controller.close();
        return;
      }
      controller.enqueue(data.slice(fed, fed + FEED_BYTES));
      fed += FEED_BYTES;
    },
  });
  const reader = input.pipeThrough(new DecompressionStream('deflate-raw')).getReader();
  let total = 0;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      if (total + value.length > expected) throw new Error('ZIP entry size mismatch');
      take(value, total);
      total += value.length;
    }
  } catch (e) {
    reader.cancel().catch(() => {});
    throw e;
  }
  if (total !== expected) throw new Error('ZIP entry size mismatch');
}

/**
 * One entry's content.
 * @param {Uint8Array} bytes
 * @param {{ name: string, sizeBytes: number, compressedBytes: number, method: number,
 *           isDir: boolean, headerOffset: number }} entry
 * @returns {Promise<Uint8Array>}
 */
export async function extractZipEntry(bytes, entry) {
  sizeCheck(entry);
  const data = entryData(bytes, entry);
  if (entry.method === 0) {
    if (data.length !== entry.sizeBytes) throw new Error('ZIP entry size mismatch');
    return data.slice();
  }
  if (entry.method !== 8) throw new Error(`unsupported compression method ${entry.method}`);
  const out = new Uint8Array(entry.sizeBytes);
  await inflate(data, entry.sizeBytes, (piece, offset) => out.set(piece, offset));
  return out;
}

export const EXPANSION_LIMIT_BYTES = 300 * 1048576;

/**
 * Checks, before a library unpacks a ZIP-based document in memory, that it is one and that its
 * entries together unpack to at most `limit` bytes: the sizes the directory claims first, then
 * each entry inflated and counted (nothing kept), so an entry that claims less than it holds is
 * caught too. Fails with a text to show.
 */
export async function checkZipExpansion(bytes, limit = EXPANSION_LIMIT_BYTES) {
  const entries = listZip(bytes);
  const tooMuch = `This file unpacks to more than ${Math.round(limit / 1048576)} MB, too much to preview.`;
  let claimed = 0;
  for (const e of entries) {
    if (e.isDir) continue;
    claimed += e.sizeBytes;
    if (e.sizeBytes > MAX_ENTRY_BYTES || claimed > limit) throw new Error(tooMuch);
  }
  for (const e of entries) {
    if (e.isDir || e.method !== 8) continue;
    await inflate(entryData(bytes, e), e.sizeBytes, () => {});
  }
  return entries;
}
