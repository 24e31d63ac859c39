// Catches codes that disagree with an independent implementation (oathtool), secrets read
// too strictly or too leniently, wrong period arithmetic at boundaries, and failures that
// throw or leak a character of the secret into the console.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { Secret } from 'otpauth';
import { decodeSecret, formatCode, generateCode, generateNextCode } from './otp';

/** oathtool's codes for a canonical base32 secret at whole numbers of seconds. */
function oathtoolAt(base32: string, times: readonly number[]): string[] {
  // One shell runs every oathtool, rather than one process started from here per time;
  // the secret and the times pass as arguments, never as script text.
  const script = 'for t in "$@"; do oathtool --totp -b -N "@$t" "$0" || exit 1; done';
  return execFileSync('sh', ['-c', script, base32, ...times.map(String)], { encoding: 'utf8' })
    .trim()
    .split('\n');
}

/** oathtool's code for a canonical base32 secret at a whole number of seconds. */
const oathtool = (base32: string, seconds: number): string => oathtoolAt(base32, [seconds])[0];

// Copied into an array of its own: a pooled Buffer shares a larger ArrayBuffer.
const base32Of = (bytes: Uint8Array) =>
  new Secret({ buffer: new Uint8Array(bytes).buffer as ArrayBuffer }).base32;

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  warn.mockRestore();
  vi.useRealTimers();
});

describe('generateCode agrees with oathtool', () => {
  // Canonical secrets: fixed ones of common lengths plus fresh random keys, so a fault
  // that only shows on some byte patterns has a chance to surface.
  const secrets = [
    'JBSWY3DPEHPK3PXP', // 10 bytes, the common sample
    'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', // RFC 6238's 20-byte key
    'JBSWY3D', // 7 characters: 4 bytes with 3 leftover bits dropped
    base32Of(randomBytes(20)),
    base32Of(randomBytes(32)),
    base32Of(randomBytes(64)),
    base32Of(randomBytes(65)), // longer than an HMAC-SHA-1 block: the key is hashed first
  ];
  // The last time has a counter above 2^32: both halves of the counter bytes are used.
  const times = [0, 29, 59, 1_111_111_109, 1_234_567_890, 2_000_000_000, 20_000_000_000, 200_000_000_000];

  it.each(secrets)('secret of %s at every table time', (secret) => {
    const expected = oathtoolAt(secret, times);
    expect(expected).toHaveLength(times.length);
    times.forEach((seconds, i) => {
      expect(generateCode(secret, 30, seconds * 1000), `@${seconds}`).toBe(expected[i]);
    });
  });

  it.each([
    // lenient form, canonical form
    ['jbswy3dpehpk3pxp', 'JBSWY3DPEHPK3PXP'],
    ['JBSW Y3DP EHPK 3PXP', 'JBSWY3DPEHPK3PXP'],
    ['JBSW-Y3DP-EHPK-3PXP', 'JBSWY3DPEHPK3PXP'],
    [' jbSw-y3dP ehpk--3pxp ', 'JBSWY3DPEHPK3PXP'],
    ['JBSWY3DPEHPK3PXP======', 'JBSWY3DPEHPK3PXP'],
    ['JBSWY3D=', 'JBSWY3D'],
    ['JBSWY3D= =-', 'JBSWY3D'], // padding then blanks and dashes: all stripped
    ['gezd gnbv gy3t qojq gezd gnbv gy3t qojq', 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ'],
  ])('lenient %j reads as %s', (lenient, canonical) => {
    const at = 1_700_000_000;
    expect(generateCode(lenient, 30, at * 1000)).toBe(oathtool(canonical, at));
    expect(warn).not.toHaveBeenCalled();
  });

  it('RFC 6238 SHA-1 vectors hold when cut to 6 digits', () => {
    const key = base32Of(new TextEncoder().encode('12345678901234567890'));
    const vectors: [number, string][] = [
      [59, '94287082'],
      [1_111_111_109, '07081804'],
      [1_111_111_111, '14050471'],
      [1_234_567_890, '89005924'],
      [2_000_000_000, '69279037'],
      [20_000_000_000, '65353130'],
    ];
    for (const [seconds, eight] of vectors) {
      expect(generateCode(key, 30, seconds * 1000)).toBe(eight.slice(2));
    }
  });
});

describe('period arithmetic', () => {
  const secret = 'JBSWY3DPEHPK3PXP';

  it.each([
    // timestamp ms, the whole second oathtool sees in the same counter
    [59_999, 59], // counter 1
    [60_000, 60], // counter 2
    [89_999, 89],
    [29_999, 0],
  ])('%i ms falls in the period of %i s', (ms, seconds) => {
    expect(generateCode(secret, 30, ms)).toBe(oathtool(secret, seconds));
  });

  it('59,999 ms and 60,000 ms give different codes', () => {
    expect(generateCode(secret, 30, 59_999)).not.toBe(generateCode(secret, 30, 60_000));
    expect(generateCode(secret, 30, 30_000)).toBe(generateCode(secret, 30, 59_999));
  });

  it('defaults to a 30 s period and the current time', () => {
    vi.useFakeTimers({ now: 1_700_000_012_345, toFake: ['Date'] });
    expect(generateCode(secret)).toBe(oathtool(secret, 1_700_000_012));
  });

  it('the next code is the following period once 21 s have elapsed', () => {
    const periodStart = 1_700_000_010; // a multiple of 30
    vi.useFakeTimers({ now: (periodStart + 21) * 1000 + 1, toFake: ['Date'] });
    const record = { __decrypted: { key: secret } };
    expect(generateNextCode(record)).toBe(oathtool(secret, periodStart + 30));
    expect(generateNextCode(record)).not.toBe(generateCode(secret));
  });

  it('the next code of a record without a key is no code', () => {
    expect(generateNextCode({})).toBeNull();
    expect(generateNextCode({ __decrypted: null })).toBeNull();
    expect(generateNextCode(undefined)).toBeNull();
  });
});

describe('secrets that give no code', () => {
  it.each([
    // Empty or shorter than one byte: quietly no code.
    ['missing', undefined],
    ['null', null],
    ['empty', ''],
    ['only blanks and dashes', ' - -'],
    ['only padding', '===='],
    ['one character', 'J'],
    ['one character among blanks', ' j - '],
  ])('%s', (_label, secret) => {
    expect(generateCode(secret as string | null | undefined, 30, 0)).toBeNull();
    expect(warn).not.toHaveBeenCalled();
  });

  it.each([
    // Unreadable: no code, and the failure logged without the offending character.
    ['digit 1', 'JBSWY3DPEHPK3PX1', '1'],
    ['digit 0', 'JBSWY3DP0HPK3PXP', '0'],
    ['digit 8', 'JBSWY3DP8HPK3PXP', '8'],
    ['digit 9', '9BSWY3DPEHPK3PXP', '9'],
    ['inner =', 'JBSWY3DP=EHPK3PXP', '='],
    ['= between blocks', 'JBSW=Y3DP EHPK 3PXP', '='],
    ['tab', 'JBSWY3DP\tEHPK3PXP', '\t'],
    ['underscore', 'JBSWY3DP_EHPK3PXP', '_'],
    ['non-ASCII letter', 'JBSWY3DPÉHPK3PXP', 'É'],
    ['non-breaking space', 'JBSW\u00a0Y3DP', '\u00a0'],
    ['emoji', 'JBSWY3DP\u{1F511}', '\u{1F511}'],
    // Letters outside the alphabet that upper-case into letters of it.
    ['dotless i (upper-cases to I)', 'JBSWY3DPEHPK3PXı', 'ı'],
    ['long s (upper-cases to S)', 'JBſWY3DPEHPK3PXP', 'ſ'],
    ['sharp s (upper-cases to SS)', 'JBßWY3DPEHPK3PXP', 'ß'],
    ['ff ligature (upper-cases to FF)', 'JBSWY3DPEHPK3Pﬀ', 'ﬀ'],
  ])('%s', (_label, secret, offending) => {
    expect(() => generateCode(secret, 30, 0)).not.toThrow();
    expect(generateCode(secret, 30, 0)).toBeNull();
    expect(warn).toHaveBeenCalled();
    const logged = warn.mock.calls.flat().map(String).join('\n');
    expect(logged).not.toContain(offending);
    expect(logged).not.toContain(secret.slice(0, 4));
  });

  it('a non-text secret is refused, not read', () => {
    expect(generateCode(12345 as unknown as string, 30, 0)).toBeNull();
    expect(generateCode({} as unknown as string, 30, 0)).toBeNull();
  });

  it.each([
    ['zero period', 0, 0],
    ['negative period', -30, 0],
    ['NaN period', NaN, 0],
    ['NaN time', 30, NaN],
    ['infinite time', 30, Infinity],
    ['time before the epoch', 30, -1],
  ])('%s gives no code', (_label, period, time) => {
    expect(generateCode('JBSWY3DPEHPK3PXP', period, time)).toBeNull();
  });
});

describe('decodeSecret', () => {
  it.each([
    ['MY', [0x66]],
    ['MZXQ', [0x66, 0x6f]],
    ['MZXW6', [0x66, 0x6f, 0x6f]],
    ['MZXW6YQ', [0x66, 0x6f, 0x6f, 0x62]],
    ['MZXW6YTB', [0x66, 0x6f, 0x6f, 0x62, 0x61]],
    ['MZXW6YTBOI', [0x66, 0x6f, 0x6f, 0x62, 0x61, 0x72]],
    ['mzxw-6ytb oi======', [0x66, 0x6f, 0x6f, 0x62, 0x61, 0x72]],
    ['77777777', [0xff, 0xff, 0xff, 0xff, 0xff]],
    ['MZ', [0x66]], // leftover bits are dropped without a check
  ])('%s decodes to RFC 4648 bytes', (text, bytes) => {
    expect([...(decodeSecret(text) ?? [])]).toEqual(bytes);
  });
});

describe('formatCode', () => {
  it.each([
    ['012345', '012 345'],
    ['000000', '000 000'],
    ['999999', '999 999'],
    ['', ''],
    [null, ''],
    [undefined, ''],
  ])('%j shows as %j', (code, shown) => {
    expect(formatCode(code)).toBe(shown);
  });
});
