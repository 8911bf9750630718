// Password generation and the strength estimate the vault's editor shows.

export const GENERATOR_DEFAULTS = Object.freeze({
  length: 20,
  upper: true,
  lower: true,
  digits: true,
  symbols: true,
  excludeAmbiguous: true,
});

const LOWER = 'abcdefghijklmnopqrstuvwxyz';
const UPPER = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';
const DIGITS = '0123456789';
const SYMBOLS = '!@#$%^&*()-_=+[]{};:,.?';
const LOOK_ALIKES = 'O0oIl1|`';

/** The characters the options draw from, in the generator's order. */
export function generatorAlphabet(options) {
  let alphabet = '';
  if (options.lower) alphabet += LOWER;
  if (options.upper) alphabet += UPPER;
  if (options.digits) alphabet += DIGITS;
  if (options.symbols) alphabet += SYMBOLS;
  if (options.excludeAmbiguous) alphabet = [...alphabet].filter((c) => !LOOK_ALIKES.includes(c)).join('');
  return alphabet;
}

/**
 * A new password, or null when the options leave no characters. Each character is drawn
 * uniformly: 32-bit random values at or above the largest multiple of the alphabet's size are
 * drawn again. `random` fills a Uint32Array (the Web Crypto source by default).
 */
export function generatePassword(options = GENERATOR_DEFAULTS, random = (a) => crypto.getRandomValues(a)) {
  const alphabet = generatorAlphabet({ ...GENERATOR_DEFAULTS, ...options });
  if (!alphabet) return null;
  const length = Math.min(256, Math.max(4, Math.floor(Number(options.length ?? GENERATOR_DEFAULTS.length)) || 4));
  const size = alphabet.length;
  const limit = Math.floor(4294967296 / size) * size;
  const buf = new Uint32Array(1);
  let out = '';
  while (out.length < length) {
    random(buf);
    if (buf[0] >= limit) continue;
    out += alphabet[buf[0] % size];
  }
  return out;
}

const WEAK_RUNS = ['0123', '1234', '2345', 'abcd', 'qwer', 'asdf', 'password', 'admin', 'letmein'];

/** Strength score 0 (very weak) to 4 (very strong). */
export function passwordScore(password) {
  const text = String(password ?? '');
  if (!text) return 0;
  let pool = 0;
  if (/[a-z]/.test(text)) pool += 26;
  if (/[A-Z]/.test(text)) pool += 26;
  if (/[0-9]/.test(text)) pool += 10;
  if (/[^a-zA-Z0-9]/u.test(text)) pool += 33;
  const length = [...text].length;
  let bits = length * Math.log2(pool);
  if (/(.)\1\1/u.test(text)) bits -= 10;
  if (/^[0-9]+$/.test(text)) bits -= 10;
  const lower = text.toLowerCase();
  if (WEAK_RUNS.some((w) => lower.includes(w))) bits -= 20;
  bits = Math.max(0, bits);
  if (bits < 28) return 0;
  if (bits < 40) return 1;
  if (bits < 60) return 2;
  if (bits < 80) return 3;
  return 4;
}

/** The catalogue key of a score's label. */
export const STRENGTH_KEYS = ['very_weak', 'weak', 'fair', 'strong', 'very_strong'];
