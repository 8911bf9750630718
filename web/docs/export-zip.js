// The archive writer of the document exports: a ZIP without compression (entries stored), UTF-8
// names, one fixed date, CRC-32 per entry, no ZIP64 (the document cap keeps every size small).

const DOS_DATE = 23585; // 1 January 2026
const UTF8_NAMES = 0x0800;

let table = null;
function crcTable() {
  if (table) return table;
  table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
}

/** The standard CRC-32 of some bytes. */
export function crc32(bytes) {
  const t = crcTable();
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = t[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const toBytes = (data) => (typeof data === 'string' ? new TextEncoder().encode(data) : data);

/**
 * Packs entries {name, data} (bytes or text, written as UTF-8) in their order.
 * @param {{name: string, data: Uint8Array | string}[]} entries
 * @returns {Uint8Array}
 */
export function zipStored(entries) {
  const enc = new TextEncoder();
  const items = entries.map((e) => {
    const data = toBytes(e.data);
    return { name: enc.encode(e.name), data, crc: crc32(data), offset: 0 };
  });
  let local = 0;
  for (const it of items) local += 30 + it.name.length + it.data.length;
  let central = 0;
  for (const it of items) central += 46 + it.name.length;
  const out = new Uint8Array(local + central + 22);
  const view = new DataView(out.buffer);
  let p = 0;
  const u16 = (v) => {
    view.setUint16(p, v, true);
    p += 2;
  };
  const u32 = (v) => {
    view.setUint32(p, v >>> 0, true);
    p += 4;
  };
  for (const it of items) {
    it.offset = p;
    u32(0x04034b50);
    u16(20);
    u16(UTF8_NAMES);
    u16(0);
    u16(0);
    u16(DOS_DATE);
    u32(it.crc);
    u32(it.data.length);
    u32(it.data.length);
    u16(it.name.length);
    u16(0);
    out.set(it.name, p);
    p += it.name.length;
    out.set(it.data, p);
    p += it.data.length;
  }
  const centralStart = p;
  for (const it of items) {
    u32(0x02014b50);
    u16(20);
    u16(20);
    u16(UTF8_NAMES);
    u16(0);
    u16(0);
    u16(DOS_DATE);
    u32(it.crc);
    u32(it.data.length);
    u32(it.data.length);
    u16(it.name.length);
    u16(0);
    u16(0);
    u16(0);
    u16(0);
    u32(0);
    u32(it.offset);
    out.set(it.name, p);
    p += it.name.length;
  }
  const centralSize = p - centralStart;
  u32(0x06054b50);
  u16(0);
  u16(0);
  u16(items.length);
  u16(items.length);
  u32(centralSize);
  u32(centralStart);
  u16(0);
  return out;
}
