// One-time codes of vault entries: otpauth:// links read and written, the older "TOTP Seed" /
// "TOTP Settings" fields turned into a link, and the time-based code itself (HMAC over the count
// of periods since the epoch, with the usual dynamic truncation).

const ALGORITHMS = { 'SHA-1': 'SHA-1', 'SHA-256': 'SHA-256', 'SHA-512': 'SHA-512' };

/** The secret as the link carries it: upper case, without blanks, "=" and "-". */
export function normaliseSecret(secret) {
  return String(secret ?? '').toUpperCase().replace(/[\s=-]/g, '');
}

/** Base32 (RFC 4648) to bytes; any character outside the alphabet fails. */
export function base32Decode(text) {
  const clean = normaliseSecret(text);
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const out = [];
  let bits = 0;
  let value = 0;
  for (const ch of clean) {
    const v = alphabet.indexOf(ch);
    if (v < 0) throw new Error(`invalid base32 character ${ch}`);
    value = (value << 5) | v;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return new Uint8Array(out);
}

function positiveInt(text, fallback) {
  if (text == null || !/^\d+$/.test(String(text).trim())) return fallback;
  const n = Number(String(text).trim());
  return Number.isSafeInteger(n) && n > 0 ? n : fallback;
}

function algorithmOf(text) {
  const a = String(text ?? '').toUpperCase().replace(/-/g, '');
  if (a === 'SHA256') return 'SHA-256';
  if (a === 'SHA512') return 'SHA-512';
  return 'SHA-1';
}

/**
 * Reads an otpauth://totp link: {secret, digits, period, algorithm, issuer, label}, or null when it
 * is not one (wrong scheme or kind, no secret, not a URL).
 */
export function parseOtpLink(link) {
  let url;
  try {
    url = new URL(String(link ?? '').trim());
  } catch {
    return null;
  }
  if (url.protocol.toLowerCase() !== 'otpauth:') return null;
  // "otpauth://totp/..." parses with the kind as host; some engines keep it in the path instead.
  let host = url.host;
  let path = url.pathname;
  if (!host) {
    const m = /^\/\/([^/]*)(.*)$/.exec(path);
    if (m) {
      host = m[1];
      path = m[2];
    }
  }
  if (host.toLowerCase() !== 'totp') return null;
  const secret = url.searchParams.get('secret');
  if (!secret || !normaliseSecret(secret)) return null;
  const digitsRaw = url.searchParams.get('digits');
  // 5 digits are allowed too: that is what the older fields' "S" setting writes into the link.
  let digits = digitsRaw == null ? 6 : positiveInt(digitsRaw, 6);
  if (digits < 5 || digits > 10) digits = 6;
  const period = url.searchParams.get('period') == null ? 30 : positiveInt(url.searchParams.get('period'), 30);
  let label = '';
  try {
    label = decodeURIComponent(path.replace(/^\//, ''));
  } catch {
    label = path.replace(/^\//, '');
  }
  const issuerParam = url.searchParams.get('issuer');
  const issuer = issuerParam ? issuerParam : label.includes(':') ? label.slice(0, label.indexOf(':')).trim() : '';
  return { secret: normaliseSecret(secret), digits, period, algorithm: algorithmOf(url.searchParams.get('algorithm')), issuer, label };
}

/** Writes a link from {secret, name, issuer?, digits?, period?, algorithm?}. */
export function buildOtpLink({ secret, name, issuer = '', digits = 6, period = 30, algorithm = 'SHA-1' }) {
  const label = issuer ? `${issuer}:${name}` : name;
  let link = `otpauth://totp/${encodeURIComponent(label)}?secret=${normaliseSecret(secret)}`;
  if (issuer) link += `&issuer=${encodeURIComponent(issuer)}`;
  if (digits !== 6) link += `&digits=${digits}`;
  if (period !== 30) link += `&period=${period}`;
  if (ALGORITHMS[algorithm] && algorithm !== 'SHA-1') link += `&algorithm=${algorithm.replace(/-/g, '')}`;
  return link;
}

/** The link of the older fields: "TOTP Seed" with "TOTP Settings" ("{period};{digits}", "S" = 5). */
export function linkFromSeed(seed, settings, title) {
  const [periodText = '30', digitsText = '6'] = String(settings || '30;6').split(';');
  const period = positiveInt(periodText, 30);
  let digits = digitsText.trim().toUpperCase() === 'S' ? 5 : positiveInt(digitsText, 6);
  if (digits < 5 || digits > 10) digits = 6;
  return buildOtpLink({ secret: seed, name: title ?? '', digits, period });
}

/** What the editor's one-time field becomes: a link stays (trimmed), a bare secret becomes one. */
export function otpFromInput(text, title) {
  const value = String(text ?? '').trim();
  if (!value) return '';
  if (value.startsWith('otpauth://')) return value;
  return buildOtpLink({ secret: value, name: String(title ?? '').trim() || 'Quillmere' });
}

/** The code of a link's settings at `nowMs`: {code, secondsLeft}. */
export async function totpCode({ secret, digits = 6, period = 30, algorithm = 'SHA-1' }, nowMs = Date.now()) {
  const keyBytes = base32Decode(secret);
  const seconds = Math.floor(nowMs / 1000);
  const counter = Math.floor(seconds / period);
  const msg = new Uint8Array(8);
  let c = counter;
  for (let i = 7; i >= 0; i--) {
    msg[i] = c % 256;
    c = Math.floor(c / 256);
  }
  const key = await crypto.subtle.importKey('raw', keyBytes, { name: 'HMAC', hash: ALGORITHMS[algorithm] ?? 'SHA-1' }, false, ['sign']);
  const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key, msg));
  const offset = mac[mac.length - 1] & 0x0f;
  const bin = ((mac[offset] & 0x7f) * 2 ** 24) + (mac[offset + 1] << 16) + (mac[offset + 2] << 8) + mac[offset + 3];
  const code = String(bin % 10 ** digits).padStart(digits, '0');
  return { code, secondsLeft: period - (seconds % period) };
}

/** The code as shown: split in two with a blank when it is longer than 4 digits, the first half the longer. */
export function splitCode(code) {
  if (code.length <= 4) return code;
  const head = Math.ceil(code.length / 2);
  return `${code.slice(0, head)} ${code.slice(head)}`;
}
