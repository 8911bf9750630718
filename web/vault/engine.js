// Faster forms of the KDBX engine's steps that a large vault spends its time in. The engine calls
// its XML and value helpers through its XmlUtils module object, so each is replaced there with
// one that gives the same result; the engine's own reading, writing and cryptography are
// unchanged, and whatever a fast form does not recognise goes to the engine's own helper.
//
// - XML: the light document of xml.js in place of the web view's DOM (see there why).
// - Times and UUIDs: a large vault holds tens of thousands of binary times and UUIDs in Base64;
//   the engine decoded each through atob, typed arrays, a DataView and an Int64 object, and
//   turned each UUID into bytes and back into the same text when writing. Its Base64 helpers
//   (every UUID and protected value) are replaced by ones that give the same text and bytes.
// - Entries: written straight into the streamed XML (see speedUpEntryWrites), their times as
//   Base64 bytes without a text in between, and read by the engine as the parser ends them
//   (see speedUpEntryReads).
// - Protected values: salted from the inner stream made in bulk (keystream.js) and written as
//   Base64 bytes, on save and on load.
// - Format 4 files: the XML is written straight to UTF-8 bytes as the engine builds it, without
//   a tree (which cost more than the writing: hundreds of thousands of elements, all kept until
//   the end), after room for the inner header; the content is compressed and decompressed by
//   the platform's gzip streams where there are some (gzip.js; the engine's own deflate and
//   inflate run in script and were a large part of a save and of an open), and on a save it is
//   compressed, and decompressed again to check it, on workers' threads while the XML is
//   written, with the keys derived meanwhile.
//   The header, keys, HMACs and encryption are the engine's own.

import {
  LeafProbe,
  isProtectedElement,
  XmlOrderError,
  createDocument,
  createStreamDocument,
  parseXml,
  serializeXml,
  serializeXmlBytes,
  streamWriterOf,
} from './xml.js';
import { Keystream } from './keystream.js';
import { gunzipBytes, gzipInPieces, hasGzipStreams, sameBytes } from './gzip.js';

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const DECODE = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) DECODE[ALPHABET.charCodeAt(i)] = i;
// Seconds from 0001-01-01 to 1970-01-01: binary KDBX times count from the former.
const EPOCH_SECONDS = 62135596800;
const MAX_SAFE = 0x1fffffffffffff;
// An 8-byte time in canonical Base64, and a 16-byte UUID (its last digit carries no spare bits).
const TIME_TEXT = /^[A-Za-z0-9+/]{10}[AEIMQUYcgkosw048]=$/;
const UUID_TEXT = /^[A-Za-z0-9+/]{21}[AQgw]==$/;

const ZERO_UUID = 'AAAAAAAAAAAAAAAAAAAAAA==';
function isZero16(b) {
  for (let i = 0; i < 16; i++) if (b[i] !== 0) return false;
  return true;
}

function sextet(text, i) {
  return DECODE[text.charCodeAt(i)];
}

/** The 8 little-endian bytes of a canonical time text as a number (null when too large). */
function decodeTime(text) {
  let lo = 0;
  let hi = 0;
  // 11 digits carry 66 bits: bytes 0..7 and two spare bits.
  let acc = 0;
  let bits = 0;
  let byte = 0;
  for (let i = 0; i < 11; i++) {
    acc = (acc << 6) | sextet(text, i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      const b = (acc >>> bits) & 0xff;
      if (byte < 4) lo |= b << (8 * byte);
      else hi |= b << (8 * (byte - 4));
      byte++;
      acc &= (1 << bits) - 1;
    }
  }
  lo >>>= 0;
  hi >>>= 0;
  if (hi >= 0x200000) return null;
  return hi * 0x100000000 + lo;
}

function encodeTime(seconds) {
  const lo = seconds >>> 0;
  const hi = ((seconds - lo) / 0x100000000) >>> 0;
  const bytes = [lo & 0xff, (lo >>> 8) & 0xff, (lo >>> 16) & 0xff, lo >>> 24, hi & 0xff, (hi >>> 8) & 0xff, (hi >>> 16) & 0xff, hi >>> 24];
  let out = '';
  for (let i = 0; i < 6; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += ALPHABET[n >>> 18] + ALPHABET[(n >>> 12) & 63] + ALPHABET[(n >>> 6) & 63] + ALPHABET[n & 63];
  }
  const n = (bytes[6] << 16) | (bytes[7] << 8);
  return out + ALPHABET[n >>> 18] + ALPHABET[(n >>> 12) & 63] + ALPHABET[(n >>> 6) & 63] + '=';
}

/** Base64 of bytes, as the engine's helper writes it (padded), without a string per byte. */
function toBase64(bytes) {
  const n = bytes.length;
  let out = '';
  let i = 0;
  for (; i + 2 < n; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += ALPHABET[v >>> 18] + ALPHABET[(v >>> 12) & 63] + ALPHABET[(v >>> 6) & 63] + ALPHABET[v & 63];
  }
  if (i + 1 === n) {
    const v = bytes[i] << 16;
    out += ALPHABET[v >>> 18] + ALPHABET[(v >>> 12) & 63] + '==';
  } else if (i + 2 === n) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += ALPHABET[v >>> 18] + ALPHABET[(v >>> 12) & 63] + ALPHABET[(v >>> 6) & 63] + '=';
  }
  return out;
}

/** The bytes of padded Base64 text, or null for any other text (the engine's helper takes it). */
function fromBase64(text) {
  const len = text.length;
  if ((len & 3) !== 0) return null;
  let pad = 0;
  if (len > 0 && text.charCodeAt(len - 1) === 61) pad = text.charCodeAt(len - 2) === 61 ? 2 : 1;
  const out = new Uint8Array((len / 4) * 3 - pad);
  let o = 0;
  for (let i = 0; i < len; i += 4) {
    const a = DECODE[text.charCodeAt(i) & 127];
    const b = DECODE[text.charCodeAt(i + 1) & 127];
    const last = i + 4 === len;
    const c = last && pad === 2 ? 0 : DECODE[text.charCodeAt(i + 2) & 127];
    const d = last && pad > 0 ? 0 : DECODE[text.charCodeAt(i + 3) & 127];
    if ((a | b | c | d) < 0 || text.charCodeAt(i) > 127 || text.charCodeAt(i + 1) > 127 || text.charCodeAt(i + 2) > 127 || text.charCodeAt(i + 3) > 127) return null;
    const v = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = v >>> 16;
    if (o < out.length) out[o++] = (v >>> 8) & 255;
    if (o < out.length) out[o++] = v & 255;
  }
  return out;
}

const utf8Text = new TextDecoder('utf-8');
const asciiText = new TextDecoder('latin1');

/**
 * The text of a file's XML. Nearly all of a vault's XML is ASCII (protected values are Base64),
 * and for ASCII bytes one byte is one character: the web view's UTF-8 decoder took a tenth of an
 * open for what its single-byte decoder gives at once.
 */
function xmlText(bytes) {
  const words = bytes.byteOffset % 4 === 0 ? new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.length >> 2) : null;
  let high = 0;
  if (words) for (let i = 0; i < words.length; i++) high |= words[i];
  for (let i = words ? words.length * 4 : 0; i < bytes.length; i++) high |= bytes[i];
  return (high & 0x80808080) === 0 ? asciiText.decode(bytes) : utf8Text.decode(bytes);
}

// Room kept before a save's XML for the inner header (without attachments it is under 100 bytes).
const HEAD_ROOM = 256;

/**
 * The XML of the database a format writes, as UTF-8 bytes, with every protected value salted
 * from the inner stream in document order: streamed as the engine builds it, or from the
 * engine's tree with its own salting (with `tree`, or should the build ever do what a stream
 * cannot take). A streamed XML is handed to `pieces` (gzipInPieces) as it is written, and is
 * null when they take it whole (see their `takes`); one from the tree abandons them. The same
 * database and format give the same bytes again (the inner stream starts afresh each time).
 */
// The size of the last XML written: the next is written into a buffer of about that size.
let lastXmlSize = 1 << 20;

export async function databaseXmlBytes(kdbx, format, { tree = false, headRoom = 0, pieces = null } = {}) {
  const bytes = await buildXmlBytes(kdbx, format, tree, lastXmlSize + (lastXmlSize >> 3), headRoom, pieces);
  if (bytes !== null) lastXmlSize = bytes.byteLength;
  return bytes;
}

async function buildXmlBytes(kdbx, format, tree, sizeHint, headRoom, pieces) {
  const { XmlUtils } = kdbx;
  if (!tree) {
    const create = XmlUtils.create;
    const gen = await format.getProtectSaltGenerator();
    // The salted bytes of a value: its text XORed with the stream's next bytes, made in a scratch
    // buffer (the value itself keeps its own salt); the engine's generator when the stream is
    // one this cannot continue.
    const stream = Keystream.continuing(gen._algo, kdbx.ChaCha20);
    let scratch = new Uint8Array(256);
    const protect = (value) => {
      const n = value.byteLength;
      if (stream === null) {
        value.setSalt(gen.getSalt(n));
        return value.value;
      }
      if (scratch.length < n) {
        scratch.fill(0);
        scratch = new Uint8Array(n * 2);
      }
      const v = value.value;
      for (let i = 0; i < n; i++) scratch[i] = v[i];
      stream.xorInto(scratch, 0, n);
      const salt = value.salt;
      for (let i = 0; i < n; i++) scratch[i] ^= salt[i];
      return scratch.subarray(0, n);
    };
    /** @type {any} */
    let doc = null;
    const takes = pieces?.takes === true;
    const sink = pieces ? (takes ? (bytes) => pieces.give(bytes) : (bytes) => pieces.push(bytes)) : null;
    XmlUtils.create = (rootName) => (doc = createStreamDocument(rootName, protect, sizeHint, headRoom, sink, takes));
    try {
      format.kdbx.buildXml(format.ctx);
      return doc.finish();
    } catch (e) {
      if (!(e instanceof XmlOrderError)) throw e;
    } finally {
      XmlUtils.create = create;
      format.cleanXml();
      scratch.fill(0);
      stream?.clear();
    }
  }
  pieces?.abandon();
  format.kdbx.buildXml(format.ctx);
  const gen = await format.getProtectSaltGenerator();
  XmlUtils.updateProtectedValuesSalt(format.kdbx.xml.documentElement, gen);
  const bytes = serializeXmlBytes(format.kdbx.xml, sizeHint);
  format.cleanXml();
  return bytes;
}

/**
 * What a format 4 file's keys are derived from besides the credentials: its master seed and its
 * key derivation parameters, as bytes. The check of a save reads them back from the written
 * file; when they are the ones the save derived its keys from, it takes the save's keys instead
 * of running the derivation (Argon2) again, which with the same inputs gives the same keys.
 */
function keyInputs(BinaryStream, header) {
  const params = new BinaryStream();
  header.kdfParameters.write(params);
  return { seed: new Uint8Array(header.masterSeed.slice(0)), kdf: new Uint8Array(params.getWrittenBytes()) };
}

function sameKeyInputs(BinaryStream, known, header) {
  if (!known || !header.masterSeed || !header.kdfParameters) return false;
  const read = keyInputs(BinaryStream, header);
  return sameBytes(read.seed, known.seed) && sameBytes(read.kdf, known.kdf);
}

/**
 * A save's content: the inner header, then the XML. The header goes into the room the XML's
 * buffer keeps before it, when it fits (a file with attachments carries them there), so that a
 * large vault's content is not copied again; else both are copied and the XML is zeroed.
 */
function joinContent(innerBytes, xml) {
  if (xml.byteOffset >= innerBytes.byteLength) {
    const content = new Uint8Array(xml.buffer, xml.byteOffset - innerBytes.byteLength, innerBytes.byteLength + xml.byteLength);
    content.set(innerBytes);
    return content;
  }
  const content = new Uint8Array(innerBytes.byteLength + xml.byteLength);
  content.set(innerBytes);
  content.set(xml, innerBytes.byteLength);
  xml.fill(0);
  return content;
}

/** Format 4 reading and writing with the faster steps (see the top of this file). */
function speedUpFormat4(kdbx) {
  const { KdbxFormat, KdbxError, Consts, HmacBlockTransform, BinaryStream, ByteUtils, XmlUtils, ProtectedValue } = kdbx;
  if (!hasGzipStreams || KdbxFormat.prototype.saveV4.fastForm) return;
  const gunzip = async (bytes) => {
    try {
      return await gunzipBytes(bytes);
    } catch (e) {
      throw new KdbxError(Consts.ErrorCodes.FileCorrupt, `bad compressed data: ${e?.message ?? e}`);
    }
  };
  const compressed = (format) => format.kdbx.header.compression === Consts.CompressionAlgorithm.GZip;

  /** @this {any} */
  async function saveV4(stm) {
    // The keys are derived from the header's new seeds while the XML is built (the derivation
    // waits on the platform's digests between its steps). It zeroes the header's seed: what a
    // check compares is taken before.
    const derivedFrom = this.keepContent ? keyInputs(BinaryStream, this.kdbx.header) : null;
    const deriving = this.computeKeysV4();
    deriving.catch(() => {});
    // The content (the inner header, then the XML) is compressed on a worker's thread while the
    // XML is written, where there is a worker; when the workers take the pieces whole, nothing
    // here keeps the content.
    const pieces = compressed(this) ? gzipInPieces() : null;
    let innerBytes = new Uint8Array(0);
    let xml;
    try {
      const inner = new BinaryStream();
      this.kdbx.header.writeInnerHeader(inner, this.ctx);
      innerBytes = new Uint8Array(inner.getWrittenBytes());
      pieces?.push(innerBytes);
      xml = await databaseXmlBytes(kdbx, this, { headRoom: HEAD_ROOM, pieces });
    } catch (e) {
      pieces?.cancel();
      innerBytes.fill(0);
      // Keys no write will use are forgotten once they are made.
      deriving.then((k) => [k.cipherKey, k.hmacKey].forEach((b) => ByteUtils.zeroBuffer(b)), () => {});
      throw e;
    }
    let content = xml === null ? null : joinContent(innerBytes, xml);
    const headerSha = await this.getHeaderHash(stm);
    stm.writeBytes(headerSha);
    const keys = await deriving;
    if (derivedFrom) this.writtenKeys = { ...derivedFrom, cipherKey: keys.cipherKey.slice(0), hmacKey: keys.hmacKey.slice(0) };
    stm.writeBytes(await this.getHeaderHmac(stm, keys.hmacKey));
    // What is encrypted: the compressed content, which is decompressed to check that it gives the
    // content back (beside what follows, where the workers do it), or the content itself. Should
    // the worker that took the content fail, the content is written again (the same bytes) and
    // compressed here.
    const corrupt = (e) => new KdbxError(Consts.ErrorCodes.FileCorrupt, `bad compressed data: ${e?.message ?? e}`);
    let data = null;
    let checked = null;
    try {
      const compress = async () => {
        try {
          return await pieces.finish(content);
        } catch (e) {
          throw corrupt(e);
        }
      };
      let packed = pieces ? await compress() : { member: content.slice(), checked: Promise.resolve() };
      if (packed === null) {
        content = joinContent(innerBytes, await databaseXmlBytes(kdbx, this, { headRoom: HEAD_ROOM }));
        packed = await compress();
      }
      data = packed.member;
      checked = packed.checked.catch((e) => {
        throw corrupt(e);
      });
      checked.catch(() => {});
    } finally {
      content?.fill(0);
      innerBytes.fill(0);
      if (data === null) [keys.cipherKey, keys.hmacKey].forEach((b) => ByteUtils.zeroBuffer(b));
    }
    const encrypted = await this.encryptData(ByteUtils.arrayToBuffer(data), keys.cipherKey);
    ByteUtils.zeroBuffer(keys.cipherKey);
    stm.writeBytes(await HmacBlockTransform.encrypt(encrypted, keys.hmacKey));
    ByteUtils.zeroBuffer(keys.hmacKey);
    // A save that is checked keeps what it encrypted for the check (a file that decrypts to it
    // gives back the content), and hands on the check of the compression, which its caller
    // awaits with its own; others wait for that check and forget what they encrypted.
    if (this.keepContent) {
      this.writtenData = data;
      this.compressionChecked = checked;
    } else {
      data.fill(0);
      await checked;
    }
    return stm.getWrittenBytes();
  }
  saveV4.fastForm = true;

  /** @this {any} */
  async function loadV4(stm) {
    const headerSha = await this.getHeaderHash(stm);
    if (!ByteUtils.arrayBufferEquals(stm.readBytes(headerSha.byteLength), headerSha)) {
      throw new KdbxError(Consts.ErrorCodes.FileCorrupt, 'header hash mismatch');
    }
    const keys = this.expectedData && sameKeyInputs(BinaryStream, this.knownKeys, this.kdbx.header)
      ? { cipherKey: this.knownKeys.cipherKey.slice(0), hmacKey: this.knownKeys.hmacKey.slice(0) }
      : await this.computeKeysV4();
    const headerHmac = await this.getHeaderHmac(stm, keys.hmacKey);
    if (!ByteUtils.arrayBufferEquals(stm.readBytes(headerHmac.byteLength), headerHmac)) {
      throw new KdbxError(Consts.ErrorCodes.InvalidKey);
    }
    const blocks = await HmacBlockTransform.decrypt(stm.readBytesToEnd(), keys.hmacKey);
    ByteUtils.zeroBuffer(keys.hmacKey);
    const decrypted = await this.decryptData(blocks, keys.cipherKey);
    ByteUtils.zeroBuffer(keys.cipherKey);
    if (this.expectedData) {
      // The check of a save: the file decrypts to exactly what the save encrypted.
      const plain = new Uint8Array(decrypted);
      const same = sameBytes(plain, this.expectedData);
      plain.fill(0);
      if (!same) throw new KdbxError(Consts.ErrorCodes.FileCorrupt, 'the file does not give back what was written');
      return this.kdbx;
    }
    const content = compressed(this) ? await gunzip(new Uint8Array(decrypted)) : new Uint8Array(decrypted);
    const inner = new BinaryStream(ByteUtils.arrayToBuffer(content));
    this.kdbx.header.readInnerHeader(inner, this.ctx);
    // The XML is read where it lies in the content, not from a copy of it.
    const xt = xmlText(content.subarray(inner.pos));
    // The salts of the protected values are the inner stream's next bytes in the order the
    // engine's walk of the whole tree finds them (the parser lists them so), made in bulk where
    // the stream can be continued (keystream.js), else taken from the generator's stream as
    // bytes (its getSalt makes each a buffer of its own first, and the value copies them anyway).
    // The generator is asked for before the parse; should it fail, that failure is answered
    // where it was before, after the parse.
    const generating = this.getProtectSaltGenerator();
    generating.catch(() => {});
    const gen = await generating.catch(() => null);
    const stream = gen ? Keystream.continuing(gen._algo, kdbx.ChaCha20) : null;
    const salt = stream
      ? (n) => stream.take(n)
      : gen && gen._algo && typeof gen._algo.getBytes === 'function' ? (n) => gen._algo.getBytes(n) : (n) => gen.getSalt(n);
    // Salted elements leave the parser's list, which would otherwise keep every entry read early
    // (through their parents) until the end of the load.
    let salted = 0;
    const saltProtected = (nodes) => {
      for (; salted < nodes.length; salted++) {
        const node = nodes[salted];
        try {
          const value = ByteUtils.base64ToBytes(node.textContent || '');
          if (value.byteLength) node.protectedValue = new ProtectedValue(value, salt(value.byteLength));
        } catch (e) {
          throw new KdbxError(Consts.ErrorCodes.FileCorrupt, `bad protected value: ${e}`);
        }
      }
      nodes.length = 0;
      salted = 0;
    };
    const early = gen ? entryReader(kdbx, this.ctx, saltProtected) : null;
    try {
      const doc = parseDocument(xt, KdbxError, Consts, early?.closing);
      this.kdbx.xml = doc;
      await generating;
      saltProtected(doc.protectedNodes);
      stream?.clear();
      await this.kdbx.loadFromXml(this.ctx);
    } finally {
      early?.forget();
    }
    this.cleanXml();
    return this.kdbx;
  }

  KdbxFormat.prototype.saveV4 = saveV4;
  KdbxFormat.prototype.loadV4 = loadV4;
}

/**
 * Entries written straight into a streamed document. Entries and their histories are nearly all
 * of a vault's elements, and the engine builds each element through a chain of calls and a new
 * object before it is written. This writes the same elements in the same order, each leaf's text
 * made by the engine's own setter (on a probe), protected values salted in document order as the
 * stream does; an entry with attachments or custom data, or written into a tree, is the engine's.
 */
function speedUpEntryWrites(kdbx) {
  const { KdbxEntry, KdbxTimes, XmlUtils, Consts } = kdbx;
  const own = KdbxEntry.prototype.write;
  const probe = new LeafProbe();
  const plain = (e) => e.binaries.size === 0 && !e.customData && e.times instanceof KdbxTimes;

  // A binary time is written as its 8 bytes in Base64, as the engine's setter makes its text.
  const timeBytes = new Uint8Array(8);
  function time(out, name, date, ctx) {
    if (date instanceof Date && ctx.kdbx.versionMajor >= 4 && !ctx.exportXml) {
      const seconds = Math.floor(date.getTime() / 1000) + EPOCH_SECONDS;
      if (Number.isSafeInteger(seconds) && seconds >= 0) {
        const lo = seconds >>> 0;
        const hi = (seconds - lo) / 0x100000000;
        const b = timeBytes;
        b[0] = lo; b[1] = lo >>> 8; b[2] = lo >>> 16; b[3] = lo >>> 24;
        b[4] = hi; b[5] = hi >>> 8; b[6] = hi >>> 16; b[7] = hi >>> 24;
        out.base64Leaf(name, b, 8);
        return;
      }
    }
    ctx.setXmlDate(probe.reset(), date);
    out.leaf(name, probe);
  }
  function leafText(out, name, set, value) {
    set(probe.reset(), value);
    out.leaf(name, probe);
  }
  function writeEntry(out, e, ctx, inHistory) {
    const v41 = ctx.kdbx.versionIsAtLeast(4, 1);
    out.open('Entry');
    leafText(out, 'UUID', XmlUtils.setUuid, e.uuid);
    leafText(out, 'IconID', XmlUtils.setNumber, e.icon || Consts.Icons.Key);
    if (e.customIcon) leafText(out, 'CustomIconUUID', XmlUtils.setUuid, e.customIcon);
    leafText(out, 'ForegroundColor', XmlUtils.setText, e.fgColor);
    leafText(out, 'BackgroundColor', XmlUtils.setText, e.bgColor);
    leafText(out, 'OverrideURL', XmlUtils.setText, e.overrideUrl);
    leafText(out, 'Tags', XmlUtils.setTags, e.tags);
    if (typeof e.qualityCheck === 'boolean' && v41) leafText(out, 'QualityCheck', XmlUtils.setBoolean, e.qualityCheck);
    if (e.previousParentGroup !== undefined && v41) leafText(out, 'PreviousParentGroup', XmlUtils.setUuid, e.previousParentGroup);
    const t = e.times;
    out.open('Times');
    time(out, 'CreationTime', t.creationTime, ctx);
    time(out, 'LastModificationTime', t.lastModTime, ctx);
    time(out, 'LastAccessTime', t.lastAccessTime, ctx);
    time(out, 'ExpiryTime', t.expiryTime, ctx);
    leafText(out, 'Expires', XmlUtils.setBoolean, t.expires);
    leafText(out, 'UsageCount', XmlUtils.setNumber, t.usageCount);
    time(out, 'LocationChanged', t.locationChanged, ctx);
    out.close('Times');
    // In insertion order, as iterating the map gives them (forEach makes no pair per field).
    e.fields.forEach((value, field) => {
      if (value === undefined || value === null) return;
      out.open('String');
      leafText(out, 'Key', XmlUtils.setText, field);
      leafText(out, 'Value', XmlUtils.setProtectedText, value);
      out.close('String');
    });
    const at = e.autoType;
    out.open('AutoType');
    leafText(out, 'Enabled', XmlUtils.setBoolean, at.enabled);
    leafText(out, 'DataTransferObfuscation', XmlUtils.setNumber, at.obfuscation || Consts.AutoTypeObfuscationOptions.None);
    if (at.defaultSequence) leafText(out, 'DefaultSequence', XmlUtils.setText, at.defaultSequence);
    for (const item of at.items) {
      out.open('Association');
      leafText(out, 'Window', XmlUtils.setText, item.window);
      leafText(out, 'KeystrokeSequence', XmlUtils.setText, item.keystrokeSequence);
      out.close('Association');
    }
    out.close('AutoType');
    if (!inHistory) {
      if (e.history.length === 0) {
        out.leaf('History', probe.reset());
      } else {
        out.open('History');
        for (const h of e.history) writeEntry(out, h, ctx, true);
        out.close('History');
      }
    }
    out.close('Entry');
  }

  /** @this {any} */
  function write(parentNode, ctx) {
    const out = plain(this) && this.history.every(plain) ? streamWriterOf(parentNode) : null;
    if (out === null) return own.call(this, parentNode, ctx);
    writeEntry(out, this, ctx, parentNode.tagName === 'History');
  }
  KdbxEntry.prototype.write = write;
}

/**
 * The engine's parse of a file's XML, with the light document; `closing` as parseXml takes it.
 * Control characters XML cannot carry are dropped first, as the engine's own parse does; its
 * parse dropped tabs too, which lost every tab in a note at each load: tabs are kept.
 */
function parseDocument(xml, KdbxError, Consts, closing = null) {
  // eslint-disable-next-line no-control-regex
  const text = String(xml).replace(/[\x00-\x08\x0B\x0C\x0E-\x1F]/g, '');
  try {
    return parseXml(text, closing);
  } catch (e) {
    throw new KdbxError(Consts.ErrorCodes.FileCorrupt, `bad xml: ${e?.message ?? e}`);
  }
}

// The entries read while the file's XML was parsed, by the context of the load: its element to
// the entry the engine's own read made of it.
const readEarly = new WeakMap();

/**
 * Entries read by the engine as the parser ends them (each entry of a group), so that their
 * elements, with their histories most of a large vault's, are not all kept until the whole tree
 * is read: a tree of hundreds of thousands of elements living through the whole load made the
 * garbage collector copy it again and again, more than the parse itself cost, and the parser
 * now holds the next entry in the same objects (see parseXml). Each is read exactly as the
 * engine reads it later (its own read, on the same elements, with its protected values salted
 * first in document order), and the engine's walk takes it when it reaches the element. An entry
 * is left to the engine's walk when it carries attachments (they are found by hashes made after
 * the meta data is read), a protected element around it is not yet ended, or its read fails
 * (the walk fails at it then, as before).
 */
function speedUpEntryReads(kdbx) {
  const { KdbxEntry } = kdbx;
  const own = KdbxEntry.read;
  KdbxEntry.read = function read(node, ctx, parentGroup) {
    const entry = readEarly.get(ctx)?.get(node);
    if (entry === undefined) return own.call(this, node, ctx, parentGroup);
    readEarly.get(ctx).delete(node);
    entry.parentGroup = parentGroup;
    return entry;
  };
  KdbxEntry.read.own = own;
}

const holdsBinary = (entry) =>
  entry.childNodes.some((c) => c.tagName === 'Binary' || (c.tagName === 'History' && c.childNodes.some((h) => h.tagName === 'Entry' && holdsBinary(h))));

/**
 * The parser's hook that reads a load's entries early (see speedUpEntryReads); `saltProtected`
 * salts the protected elements the parser has listed so far, in order. `forget` drops what the
 * load did not take.
 */
function entryReader(kdbx, ctx, saltProtected) {
  const { KdbxEntry } = kdbx;
  const read = new Map();
  readEarly.set(ctx, read);
  let reading = true;
  const fn = (el) => {
    if (!reading || holdsBinary(el)) return false;
    for (let p = el.parentNode; p !== null; p = p.parentNode) {
      if (isProtectedElement(p)) {
        reading = false;
        return false;
      }
    }
    try {
      saltProtected(el.ownerDocument.protectedNodes);
    } catch {
      // The walk meets the same value again after the parse and fails there.
      reading = false;
      return false;
    }
    try {
      read.set(el, KdbxEntry.read.own.call(KdbxEntry, el, ctx, undefined));
      return true;
    } catch {
      return false;
    }
  };
  return {
    closing: { name: 'Entry', under: 'Group', fn },
    forget() {
      reading = false;
      read.clear();
      readEarly.delete(ctx);
    },
  };
}

/** Replaces the engine's slow helpers, once per engine. */
export function speedUpEngine(kdbx) {
  const { XmlUtils, ByteUtils, KdbxError, Consts, KdbxUuid } = kdbx;
  if (XmlUtils.parse.fastForm) return;
  const own = { ...XmlUtils };
  speedUpFormat4(kdbx);
  speedUpEntryWrites(kdbx);
  speedUpEntryReads(kdbx);

  const parse = (xml) => parseDocument(xml, KdbxError, Consts);
  parse.fastForm = true;
  // UUIDs and protected values are Base64: the engine's helpers go through a string of one
  // character per byte and the platform's atob and btoa, a large part of an open in the web view.
  const ownToBase64 = ByteUtils.bytesToBase64;
  const ownFromBase64 = ByteUtils.base64ToBytes;
  // Every entry and history version the engine reads is first given an empty UUID (16 zero
  // bytes), whose text is always the same.
  const base64 = (bytes) => (bytes.length === 16 && isZero16(bytes) ? ZERO_UUID : toBase64(bytes));
  ByteUtils.bytesToBase64 = (arr) =>
    arr instanceof ArrayBuffer ? base64(new Uint8Array(arr)) : arr instanceof Uint8Array ? base64(arr) : ownToBase64(arr);
  ByteUtils.base64ToBytes = (text) => (typeof text === 'string' && fromBase64(text)) || ownFromBase64(text);
  XmlUtils.parse = parse;
  XmlUtils.create = (rootName) => createDocument(rootName);
  XmlUtils.serialize = (doc) => serializeXml(doc);

  // Flags and tags are read for every entry and history version: the common forms without a
  // lower-cased copy or a regular expression, anything else by the engine's helpers.
  XmlUtils.getBoolean = (node) => {
    const text = XmlUtils.getText(node);
    if (text === 'True') return true;
    if (text === 'False') return false;
    return own.getBoolean(node);
  };
  XmlUtils.getTags = (node) => {
    const text = XmlUtils.getText(node);
    if (!text) return [];
    // The engine splits at ";", "," and ":" with the blanks around them and drops empty tags.
    const tags = [];
    let from = 0;
    for (let i = 0; i <= text.length; i++) {
      const c = i < text.length ? text.charCodeAt(i) : 59;
      if (c === 59 || c === 44 || c === 58) {
        const tag = text.slice(from, i).trim();
        if (tag) tags.push(tag);
        from = i + 1;
      }
    }
    return tags;
  };
  XmlUtils.getDate = (node) => {
    const text = node && !node.protectedValue && node.childNodes ? node.textContent : null;
    if (text && TIME_TEXT.test(text)) {
      const seconds = decodeTime(text);
      if (seconds !== null) return new Date((seconds - EPOCH_SECONDS) * 1000);
    }
    return own.getDate(node);
  };
  XmlUtils.setDate = (node, date, binary = false) => {
    if (binary && date) {
      const seconds = Math.floor(date.getTime() / 1000) + EPOCH_SECONDS;
      if (Number.isSafeInteger(seconds) && seconds >= 0 && seconds <= MAX_SAFE) {
        XmlUtils.setText(node, encodeTime(seconds));
        return;
      }
    }
    own.setDate(node, date, binary);
  };
  XmlUtils.getUuid = (node) => {
    const text = node && !node.protectedValue && node.childNodes ? node.textContent : null;
    if (text && UUID_TEXT.test(text)) {
      const uuid = Object.create(KdbxUuid.prototype);
      uuid.id = text;
      uuid.empty = text === 'AAAAAAAAAAAAAAAAAAAAAA==';
      return uuid;
    }
    return own.getUuid(node);
  };
  XmlUtils.setUuid = (node, uuid) => {
    // A UUID's text is the canonical Base64 of its bytes: writing the bytes gives it back.
    if (uuid instanceof KdbxUuid && UUID_TEXT.test(uuid.id)) XmlUtils.setText(node, uuid.id);
    else own.setUuid(node, uuid);
  };
}
