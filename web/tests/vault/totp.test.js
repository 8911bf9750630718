// @vitest-environment node
// One-time codes: the published test vectors for the three hashes, links read and written, the
// older seed fields, and the split the screen shows. (The comparison with oathtool for more
// secrets and times is in vault-interop.test.js.)
import { describe, it, expect } from 'vitest';
import { totpCode, parseOtpLink, buildOtpLink, linkFromSeed, otpFromInput, splitCode, base32Decode } from '../../vault/otp.js';

// The RFC 6238 keys "12345678901234567890" repeated to 20, 32 and 64 bytes, in Base32.
const b32 = (ascii) => {
  const bytes = new TextEncoder().encode(ascii);
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const b of bytes) bits += b.toString(2).padStart(8, '0');
  let out = '';
  for (let i = 0; i < bits.length; i += 5) out += alphabet[parseInt(bits.slice(i, i + 5).padEnd(5, '0'), 2)];
  return out;
};
const KEYS = {
  'SHA-1': b32('12345678901234567890'),
  'SHA-256': b32('12345678901234567890123456789012'),
  'SHA-512': b32('1234567890123456789012345678901234567890123456789012345678901234'),
};

describe('time-based codes', () => {
  it.each([
    [59, 'SHA-1', '94287082'],
    [59, 'SHA-256', '46119246'],
    [59, 'SHA-512', '90693936'],
    [1111111109, 'SHA-1', '07081804'],
    [1111111109, 'SHA-256', '68084774'],
    [1234567890, 'SHA-512', '93441116'],
    [20000000000, 'SHA-1', '65353130'],
  ])('at %i s with %s the code is %s', async (t, algorithm, code) => {
    const r = await totpCode({ secret: KEYS[algorithm], digits: 8, period: 30, algorithm }, t * 1000);
    expect(r.code).toBe(code);
    expect(r.secondsLeft).toBe(30 - (t % 30));
  });

  it('refuses a secret with a character outside Base32, and ignores blanks, "=" and "-"', () => {
    expect(() => base32Decode('JBSW Y3DP 1')).toThrow();
    expect([...base32Decode('jbsw-y3dp ehpk3pxp==')]).toEqual([...base32Decode('JBSWY3DPEHPK3PXP')]);
  });
});

describe('links', () => {
  it.each([
    ['otpauth://totp/Bank:ann?secret=jbsw%20y3dp&issuer=Bank', { secret: 'JBSWY3DP', digits: 6, period: 30, algorithm: 'SHA-1', issuer: 'Bank' }],
    ['OTPAUTH://TOTP/Shop:bo?secret=AB&digits=8&period=60&algorithm=sha-256', { digits: 8, period: 60, algorithm: 'SHA-256', issuer: 'Shop' }],
    ['otpauth://totp/x?secret=AB&digits=12&period=-5&algorithm=MD5', { digits: 6, period: 30, algorithm: 'SHA-1', issuer: '' }],
    ['otpauth://totp/x?secret=AB&algorithm=SHA512&period=abc', { algorithm: 'SHA-512', period: 30 }],
  ])('reads %s', (link, want) => {
    expect(parseOtpLink(link)).toMatchObject(want);
  });

  it.each(['otpauth://hotp/x?secret=AB', 'otpauth://totp/x', 'otpauth://totp/x?secret=', 'https://totp/x?secret=AB', 'not a link'])(
    'does not read %s',
    (link) => expect(parseOtpLink(link)).toBeNull(),
  );

  it('writes only the settings that differ from the defaults, and reads them back', () => {
    expect(buildOtpLink({ secret: 'ab cd=', name: 'ann' })).toBe('otpauth://totp/ann?secret=ABCD');
    const link = buildOtpLink({ secret: 'ABCD', name: 'ann', issuer: 'Big Bank', digits: 8, period: 60, algorithm: 'SHA-512' });
    expect(link).toBe('otpauth://totp/Big%20Bank%3Aann?secret=ABCD&issuer=Big%20Bank&digits=8&period=60&algorithm=SHA512');
    expect(parseOtpLink(link)).toMatchObject({ secret: 'ABCD', issuer: 'Big Bank', digits: 8, period: 60, algorithm: 'SHA-512', label: 'Big Bank:ann' });
  });

  it('turns a bare secret into a link named after the title, or Quillmere', () => {
    expect(otpFromInput(' jbsw y3dp ', ' Mail ')).toBe('otpauth://totp/Mail?secret=JBSWY3DP');
    expect(otpFromInput('JBSWY3DP', '  ')).toBe('otpauth://totp/Quillmere?secret=JBSWY3DP');
    expect(otpFromInput('  otpauth://totp/x?secret=AB ', 'T')).toBe('otpauth://totp/x?secret=AB');
    expect(otpFromInput('   ', 'T')).toBe('');
  });

  it.each([
    ['30;S', 5, 30],
    ['60;8', 8, 60],
    ['', 6, 30],
    ['0;11', 6, 30],
    ['x;7', 7, 30],
  ])('the seed settings "%s" give %i digits every %i s', (settings, digits, period) => {
    expect(parseOtpLink(linkFromSeed('JBSWY3DP', settings, 'Old'))).toMatchObject({ digits, period, algorithm: 'SHA-1' });
  });
});

describe('the code as shown', () => {
  it.each([
    ['123456', '123 456'],
    ['12345', '123 45'],
    ['12345678', '1234 5678'],
    ['1234', '1234'],
  ])('%s shows as "%s"', (code, shown) => expect(splitCode(code)).toBe(shown));
});
