// Properties of the readers of account text that arrives from outside (account URIs
// scanned or pasted, secrets typed or imported): a throw that escapes with a text of its
// own (or one quoting the secret), a URI written from a valid account that does not read
// back to it, a secret accepted that decodes to nothing or to other bytes than base32
// says, and codes that differ from the reference HMAC-SHA-1 (node's crypto).
import { createHmac } from 'node:crypto';
import { describe, expect, vi } from 'vitest';
import fc from 'fast-check';
import { propertyParameters, testProp } from '../testing/propertyRuns';
import { decodeSecret, generateCode } from './otp';
import { isValidName, isValidSecret, parseOtpauthUri } from './otpauth';

const PARSE_ERRORS = [
  'Invalid protocol',
  'Invalid name',
  'Invalid secret',
  'Unsupported algorithm',
  'Unsupported digits',
  'Unsupported period',
];
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// Base32 read bit by bit, independently of the code under test.
function referenceDecode(secret: string): Uint8Array {
  const bits = [...secret.replace(/[ -]/g, '').replace(/=+$/, '').toUpperCase()]
    .map((c) => ALPHABET.indexOf(c).toString(2).padStart(5, '0'))
    .join('');
  const out = new Uint8Array(Math.floor(bits.length / 8));
  for (let i = 0; i < out.length; i++) out[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);
  return out;
}

function referenceCode(key: Uint8Array, counter: number): string {
  const message = Buffer.alloc(8);
  message.writeBigUInt64BE(BigInt(counter));
  const digest = createHmac('sha1', key).update(message).digest();
  const offset = digest[19] & 0x0f;
  return String((digest.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, '0');
}

const base32Char = fc.constantFrom(...ALPHABET, ...ALPHABET.toLowerCase(), ' ', '-');
const acceptedSecret = fc.string({ unit: base32Char, minLength: 2, maxLength: 80 }).filter(isValidSecret);
// Texts near the grammar: URI pieces, escapes, dot segments, long and odd characters.
const uriPiece = fc.oneof(
  fc.string({ unit: 'grapheme', maxLength: 12 }),
  fc.string({ unit: 'binary', maxLength: 8 }),
  fc.constantFrom('/', '?', '#', '&', '=', '+', '%', '%2B', '%zz', '%C3%28', '%00', '.', '..', '%2e', '\\', ':', 'secret=', 'secret=JBSWY3DP', 'algorithm=', 'digits=', 'period=', 'SHA1', 'sha256', '6', '06', '30', '8'),
);
const uriLike = fc.tuple(fc.constantFrom('otpauth://totp/', 'otpauth://hotp/', 'OTPAUTH://totp/', ''), fc.array(uriPiece, { maxLength: 12 }))
  .map(([prefix, pieces]) => prefix + pieces.join(''));
const accountName = fc.string({ unit: 'grapheme', minLength: 1, maxLength: 30 })
  .filter((name) => isValidName(name, 50) && name !== '.' && name !== '..');

describe('account URIs', () => {
  testProp([fc.oneof(uriLike, fc.string())], propertyParameters())(
    'any text reads as a valid account or fails with one of the documented texts, never quoting the secret',
    (uri) => {
      let account;
      try {
        account = parseOtpauthUri(uri);
      } catch (error) {
        expect(error).toBeInstanceOf(Error);
        expect(PARSE_ERRORS).toContain((error as Error).message);
        return;
      }
      expect(isValidSecret(account.key)).toBe(true);
      expect(isValidName(account.name)).toBe(true);
    },
  );

  testProp([accountName, acceptedSecret, fc.constantFrom('', '&algorithm=SHA1', '&digits=6&period=30', '&issuer=x')], propertyParameters())(
    'a URI written from a valid name and secret reads back to them',
    (name, secret, extra) => {
      const uri = `otpauth://totp/${encodeURIComponent(name)}?secret=${encodeURIComponent(secret)}${extra}`;
      expect(parseOtpauthUri(uri)).toEqual({ key: secret, name });
    },
  );
});

describe('secrets and codes', () => {
  testProp([fc.oneof(acceptedSecret, fc.string({ maxLength: 40 }), fc.string({ unit: 'binary', maxLength: 40 }))], propertyParameters())(
    'an accepted secret decodes to at least one byte, exactly as base32 says; a refused one never throws',
    (secret) => {
      const decoded = decodeSecret(secret);
      if (!isValidSecret(secret)) return;
      expect(decoded).not.toBeNull();
      expect(decoded!.length).toBeGreaterThan(0);
      expect([...decoded!]).toEqual([...referenceDecode(secret)]);
    },
  );

  testProp([acceptedSecret, fc.integer({ min: 0, max: 2 ** 41 })], propertyParameters())(
    'the code of an accepted secret agrees with the reference HMAC-SHA-1 at any time',
    (secret, timestamp) => {
      expect(generateCode(secret, 30, timestamp)).toBe(referenceCode(referenceDecode(secret), Math.floor(timestamp / 30_000)));
    },
  );

  testProp([fc.anything(), fc.anything(), fc.oneof(fc.double(), fc.integer())], propertyParameters())(
    'generateCode never throws and never logs a secret, whatever it is given',
    (secret, period, timestamp) => {
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      try {
        const code = generateCode(secret as string, period as number, timestamp);
        expect(code === null || /^\d{6}$/.test(code)).toBe(true);
        for (const [line] of warn.mock.calls) {
          if (typeof secret === 'string' && secret.length >= 4) expect(String(line)).not.toContain(secret);
        }
      } finally {
        warn.mockRestore();
      }
    },
  );
});
