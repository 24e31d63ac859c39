// Catches a base32 writer that pads, drops or mis-fills the last character, and a reader for
// export that reads secrets otherwise than the code generator does (so the phone would get
// other codes), or that quotes a secret in its error.
import { describe, expect, it } from 'vitest';
import { randomBytes } from 'node:crypto';
import { Secret } from 'otpauth';
import { base32ToBytes, bytesToBase32 } from './base32';

const utf8 = (text: string) => new TextEncoder().encode(text);
const HELLO = Uint8Array.from([...utf8('Hello!'), 0xde, 0xad, 0xbe, 0xef]);

describe('bytesToBase32', () => {
  it.each([
    ['', ''],
    ['f', 'MY'],
    ['fo', 'MZXQ'],
    ['foo', 'MZXW6'],
    ['foob', 'MZXW6YQ'],
    ['fooba', 'MZXW6YTB'],
    ['foobar', 'MZXW6YTBOI'],
  ])('writes the RFC 4648 vector %j as %j, without padding', (text, expected) => {
    expect(bytesToBase32(utf8(text))).toBe(expected);
  });

  it('fills the last character with zero bits', () => {
    expect(bytesToBase32(Uint8Array.of(0xff))).toBe('74');
    expect(bytesToBase32(Uint8Array.of(0xff, 0xff, 0xff, 0xff, 0xff, 0xff))).toBe('7777777774');
  });

  it('agrees with an independent encoder and reads back through base32ToBytes at every length', () => {
    for (let length = 0; length <= 41; length++) {
      const bytes = new Uint8Array(randomBytes(length));
      const text = bytesToBase32(bytes);
      expect(text).toBe(new Secret({ buffer: bytes.buffer as ArrayBuffer }).base32.replace(/=+$/, ''));
      expect(text).toHaveLength(Math.ceil((length * 8) / 5));
      expect(base32ToBytes(text)).toEqual(bytes);
    }
  });
});

describe('base32ToBytes reads a stored secret as the code generator does', () => {
  it.each([
    ['JBSWY3DPEHPK3PXP'],
    ['jbswy3dpehpk3pxp'],
    ['jbsw y3dp ehpk 3pxp'],
    ['JBSW-Y3DP-EHPK-3PXP'],
    ['JBSWY3DPEHPK3PXP===='],
  ])('%j gives the same 10 bytes', (secret) => {
    expect(base32ToBytes(secret)).toEqual(HELLO);
  });

  it.each([
    [26, 16],
    [32, 20],
    [1, 0],
    [0, 0],
  ])('%i characters give %i bytes, leftover bits dropped', (characters, bytes) => {
    expect(base32ToBytes('B'.repeat(characters))).toHaveLength(bytes);
  });

  it.each([['JBSWY3DP1HPK3PXP'], ['JBSW=Y3DP'], ['JBSW\tY3DP'], ['JBSWY3DPÉ'], ['JBSWY3DP0']])(
    'refuses %j rather than dropping the characters the generator cannot read',
    (secret) => {
      expect(() => base32ToBytes(secret)).toThrowError(/^Invalid secret$/);
    },
  );
});
