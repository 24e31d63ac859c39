// Catches secrets or names let through (or refused) wrongly by the entry checks, account
// URIs read with the wrong decoding ("+" and escapes), a wrong order of the three checks,
// and error texts that would quote the URI or its secret.
import { describe, expect, it } from 'vitest';
import { TOTP, Secret } from 'otpauth';
import { cutToLength, isValidName, isValidSecret, parseOtpauthUri } from './otpauth';

describe('isValidSecret', () => {
  it.each([
    ['jbsw y3dp-ehpk 3pxp', true],
    ['JBSWY3DPEHPK3PXP', true],
    ['ab', true],
    ['', false],
    // Nothing, or too little for one whole byte of key.
    ['a', false],
    ['A', false],
    ['-', false],
    ['- - -', false],
    [' a - ', false],
    ['a-b', true],
    ['JBSWY3DP====', false],
    ['JBSW0', false],
    ['JBSW1', false],
    ['JBSW8', false],
    ['JBSW9', false],
    ["JBSW'", false],
    ['JBSW\tY3DP', false],
    ['JBSW\nY3DP', false],
    ['JBSWÉ', false],
    ['ＪBSW', false], // full-width letter
  ])('%j -> %s', (text, expected) => {
    expect(isValidSecret(text)).toBe(expected);
  });

  it('refuses what is not text', () => {
    for (const value of [null, undefined, 12, ['A']]) expect(isValidSecret(value)).toBe(false);
  });
});

describe('isValidName', () => {
  it.each([
    ['x'.repeat(50), true],
    ['x'.repeat(51), false],
    ['', false],
    // Blanks only: nothing left once trimmed as the name is stored.
    [' ', false],
    ['   ', false],
    ['\t\u00a0', false],
    [' x ', true],
    // An emoji counts as two code units.
    ['😀'.repeat(25), true],
    ['😀'.repeat(25) + 'x', false],
  ])('%j -> %s', (text, expected) => {
    expect(isValidName(text, 50)).toBe(expected);
  });
});

describe('parseOtpauthUri', () => {
  it.each([
    ['a percent-escaped colon and a plus between words', 'otpauth://totp/Acme%3Ajohn+doe?secret=JBSW-y3dp', 'Acme:john doe', 'JBSW-y3dp'],
    ['an escaped plus stays a plus', 'otpauth://totp/a%2Bb?secret=JBSW', 'a+b', 'JBSW'],
    ['the secret is form-decoded', 'otpauth://totp/x?secret=JBSW+Y3DP%20EHPK', 'x', 'JBSW Y3DP EHPK'],
    ['the first secret wins', 'otpauth://totp/x?secret=AAAA&secret=BBBB', 'x', 'AAAA'],
    ['dot segments resolve', 'otpauth://totp/a/../b?secret=JBSW', 'b', 'JBSW'],
    ['a backslash counts as a slash', 'otpauth://totp/a\\b?secret=JBSW', 'a/b', 'JBSW'],
    ['a fragment is ignored', 'otpauth://totp/name?secret=JBSW#frag', 'name', 'JBSW'],
    ['blanks in the label are kept', 'otpauth://totp/my bank?secret=JBSW', 'my bank', 'JBSW'],
    ['non-ASCII labels', 'otpauth://totp/Caf%C3%A9%20%E2%82%AC?secret=JBSW', 'Café €', 'JBSW'],
  ])('%s', (_what, uri, name, key) => {
    expect(parseOtpauthUri(uri, 50)).toEqual({ name, key });
  });

  it('ignores the issuer, and takes the parameters every account uses, written out or left empty', () => {
    for (const query of ['issuer=Other', 'algorithm=SHA1&digits=6&period=30', 'algorithm=sha1&digits=06', 'algorithm=&digits=&period=']) {
      expect(parseOtpauthUri(`otpauth://totp/n?secret=JBSW&${query}`, 50)).toEqual({ name: 'n', key: 'JBSW' });
    }
  });

  it('cuts a 60-character label to its first 50, never splitting a surrogate pair', () => {
    const label = 'abcdefghij'.repeat(6);
    expect(parseOtpauthUri(`otpauth://totp/${label}?secret=JBSW`, 50).name).toBe(label.slice(0, 50));
    const emoji = 'x'.repeat(49) + '😀';
    expect(parseOtpauthUri(`otpauth://totp/${encodeURIComponent(emoji)}?secret=JBSW`, 50).name).toBe('x'.repeat(49));
    expect(cutToLength('ab', 5)).toBe('ab');
  });

  it.each([
    ['capital scheme', 'OTPAUTH://totp/x?secret=JBSW', 'Invalid protocol'],
    ['capital type', 'otpauth://TOTP/x?secret=JBSW', 'Invalid protocol'],
    ['counter-based type', 'otpauth://hotp/x?secret=JBSW&counter=1', 'Invalid protocol'],
    ['another scheme', 'https://totp/x?secret=JBSW', 'Invalid protocol'],
    ['a bad scheme is reported before a bad secret', 'otpauth://hotp/x?secret=0000', 'Invalid protocol'],
    ['empty label', 'otpauth://totp/?secret=JBSW', 'Invalid name'],
    ['label of dot segments only', 'otpauth://totp/..?secret=JBSW', 'Invalid name'],
    ['malformed escape', 'otpauth://totp/a%ZZb?secret=JBSW', 'Invalid name'],
    ['escape of a broken UTF-8 sequence', 'otpauth://totp/a%C3?secret=JBSW', 'Invalid name'],
    ['a bad name is reported before a bad secret', 'otpauth://totp/?secret=', 'Invalid name'],
    ['no secret', 'otpauth://totp/x', 'Invalid secret'],
    ['empty secret', 'otpauth://totp/x?secret=', 'Invalid secret'],
    ['secret with padding', 'otpauth://totp/x?secret=JBSWY3DP%3D%3D', 'Invalid secret'],
    ['secret with a digit outside base32', 'otpauth://totp/x?secret=JBSW1', 'Invalid secret'],
    ['label of pluses only (blanks once decoded)', 'otpauth://totp/+++?secret=JBSW', 'Invalid name'],
    ['label of escaped blanks only', 'otpauth://totp/%20%20?secret=JBSW', 'Invalid name'],
    ['secret of dashes only', 'otpauth://totp/x?secret=---', 'Invalid secret'],
    ['secret of one character', 'otpauth://totp/x?secret=A', 'Invalid secret'],
    // Codes of another algorithm, length or period would never match the site's.
    ['SHA-256', 'otpauth://totp/x?secret=JBSW&algorithm=SHA256', 'Unsupported algorithm'],
    ['SHA-512', 'otpauth://totp/x?secret=JBSW&algorithm=SHA512', 'Unsupported algorithm'],
    ['8 digits', 'otpauth://totp/x?secret=JBSW&digits=8', 'Unsupported digits'],
    ['digits not a number', 'otpauth://totp/x?secret=JBSW&digits=six', 'Unsupported digits'],
    ['60 s period', 'otpauth://totp/x?secret=JBSW&period=60', 'Unsupported period'],
    ['period with a fraction', 'otpauth://totp/x?secret=JBSW&period=30.5', 'Unsupported period'],
    ['a bad secret is reported before a bad algorithm', 'otpauth://totp/x?secret=A&algorithm=MD5', 'Invalid secret'],
  ])('%s fails with %s', (_what, uri, message) => {
    expect(() => parseOtpauthUri(uri, 50)).toThrowError(new Error(message));
  });

  it('never quotes the URI, its label or its secret in the error', () => {
    const uri = 'otpauth://totp/SecretLabel?secret=ABCDEFG1HIJ';
    try {
      parseOtpauthUri(uri, 50);
      expect.unreachable();
    } catch (error) {
      const text = String(error) + JSON.stringify(error) + String((error as Error).stack).split('\n')[0];
      expect(text).not.toMatch(/SecretLabel|ABCDEFG/);
    }
  });

  it('reads the URIs another authenticator library writes', () => {
    const cases = [
      { issuer: 'ACME Co', label: 'john.doe@example.com' },
      { issuer: '', label: 'plain + label & more?' },
      { issuer: 'Über', label: 'ünïcødé / slash' },
    ];
    for (const { issuer, label } of cases) {
      const secret = new Secret({ size: 20 });
      const uri = new TOTP({ issuer, label, secret, issuerInLabel: issuer !== '' }).toString();
      const parsed = parseOtpauthUri(uri, 50);
      expect(parsed.key).toBe(secret.base32);
      expect(parsed.name).toBe(issuer ? `${issuer}:${label}` : label);
    }
  });
});
