// Catches wrong or misordered failure texts on either side, transfer URIs whose base64 is not
// form-encoded (so "+" turns into a blank on the way back), account URIs with parameters out
// of order or a label left unescaped, and round trips that change an account's name or codes.
import { describe, expect, it } from 'vitest';
import { parseOtpauthUri } from '../../tokens/otpauth';
import { generateCode } from '../../tokens/otp';
import {
  buildOtpauthUri,
  buildTransferUri,
  decodeTransferPayload,
  importTransferUris,
  readTransferData,
  toOtpParameters,
  transferUriOf,
  type OtpauthParams,
  type TransferAccount,
} from './transferCodec';
import { protocEncode } from './testing/peers';

const SECRET = 'JBSWY3DPEHPK3PXP';
const totp = (fields: Partial<TransferAccount> = {}): TransferAccount => ({ type: 'totp', name: 'alice', secret: SECRET, ...fields });

/** A transfer URI of accounts written by protoc in text format. */
const protocUri = (text: string) => buildTransferUri(protocEncode(text));
/** A valid time-based account in text format, with some fields replaced. */
const account = (fields: Record<string, string> = {}) => {
  const all = { secret: '"Hello!"', algorithm: 'ALGORITHM_SHA1', digits: 'DIGIT_COUNT_SIX', type: 'OTP_TYPE_TOTP', ...fields };
  return `otp_parameters { ${Object.entries(all).map(([field, value]) => `${field}: ${value}`).join(' ')} }`;
};

describe('encoding an account fails with the first failing check', () => {
  it.each<[string, Partial<TransferAccount>, string]>([
    ['an algorithm in lower case', { algorithm: 'sha1' }, 'Unknown algorithm'],
    ['an unknown algorithm', { algorithm: 'SHA3' }, 'Unknown algorithm'],
    ['an empty algorithm', { algorithm: '' }, 'Unknown algorithm'],
    ['7 digits', { digits: 7 }, 'Unsupported digits'],
    ['0 digits', { digits: 0 }, 'Unsupported digits'],
    ['digits as text', { digits: '6' as unknown as number }, 'Unsupported digits'],
    ['the type in capitals', { type: 'TOTP' }, 'Unknown type'],
    ['an empty type', { type: '' }, 'Unknown type'],
    ['a negative counter', { type: 'hotp', counter: -1 }, 'Invalid counter'],
    ['a fractional counter', { type: 'hotp', counter: 1.5 }, 'Invalid counter'],
    ['a counter of 2^64', { type: 'hotp', counter: 2n ** 64n }, 'Invalid counter'],
    ['a secret the generator cannot read, before the algorithm', { secret: 'ABC1', algorithm: 'SHA3' }, 'Invalid secret'],
    ['algorithm before digits and type', { algorithm: 'SHA3', digits: 7, type: 'x' }, 'Unknown algorithm'],
    ['digits before type', { digits: 7, type: 'x' }, 'Unsupported digits'],
  ])('%s', (_what, fields, message) => {
    expect(() => toOtpParameters(totp(fields))).toThrowError(new RegExp(`^${message}$`));
  });

  it('fails the whole URI on one bad account', () => {
    expect(() => transferUriOf([totp(), totp({ digits: 7 })].map(toOtpParameters))).toThrowError(/^Unsupported digits$/);
  });

  it('takes an absent algorithm and digits as SHA1 and 6, and leaves absent texts unwritten', () => {
    expect(toOtpParameters({ type: 'hotp', secret: SECRET })).toEqual({
      secret: expect.any(Uint8Array),
      algorithm: 1,
      digits: 1,
      type: 1,
    });
  });
});

describe('reading a transfer URI fails with the first failing check', () => {
  it.each<[string, string, RegExp]>([
    ['an account URI', `otpauth://totp/alice?secret=${SECRET}`, /^Invalid protocol$/],
    ['the scheme in capitals', 'OTPAUTH-MIGRATION://offline?data=CgA%3D', /^Invalid protocol$/],
    ['an empty text', '', /^Invalid protocol$/],
    ['no query', 'otpauth-migration://offline', /^Invalid data$/],
    ['an empty data parameter', 'otpauth-migration://offline?data=', /^Invalid data$/],
    ['another parameter only', 'otpauth-migration://offline?payload=CgA%3D', /^Invalid data$/],
    ['data only in the fragment', 'otpauth-migration://offline#?data=CgA%3D', /^Invalid data$/],
    ['data that is not base64', 'otpauth-migration://offline?data=%40%40%40%40', /^Invalid base64 text$/],
    ['an unspecified type, all else valid', protocUri(account({ type: 'OTP_TYPE_UNSPECIFIED' })), /^Unknown type$/],
    ['an unspecified algorithm', protocUri(account({ algorithm: 'ALGORITHM_UNSPECIFIED' })), /^Unknown algorithm$/],
    ['an unspecified digit count', protocUri(account({ digits: 'DIGIT_COUNT_UNSPECIFIED' })), /^Unknown digits$/],
    ['an empty secret', protocUri(account({ secret: '""' })), /^Missing secret$/],
    ['no secret', protocUri('otp_parameters { algorithm: ALGORITHM_SHA1 digits: DIGIT_COUNT_SIX type: OTP_TYPE_TOTP }'), /^Missing secret$/],
    ['type before algorithm', protocUri('otp_parameters { secret: "x" type: OTP_TYPE_UNSPECIFIED }'), /^Unknown type$/],
    ['algorithm before digits and secret', protocUri('otp_parameters { type: OTP_TYPE_TOTP }'), /^Unknown algorithm$/],
    ['digits before secret', protocUri('otp_parameters { type: OTP_TYPE_TOTP algorithm: ALGORITHM_MD5 }'), /^Unknown digits$/],
    ['a bad account after good ones', protocUri(`${account()} ${account()} otp_parameters { }`), /^Unknown type$/],
  ])('%s', (_what, uri, message) => {
    expect(() => importTransferUris(uri)).toThrowError(message);
  });
});

describe('the transfer URI', () => {
  it('form-encodes the base64 text, so "+", "/" and "=" survive the way back', () => {
    const payload = Uint8Array.of(0xfb, 0xff, 0xfe, 0x00);
    const uri = buildTransferUri(payload);
    expect(uri).toBe('otpauth-migration://offline?data=%2B%2F%2F%2BAA%3D%3D');
    expect(readTransferData(uri)).toEqual(payload);
  });

  it('reads a "+" that was not percent-encoded as a blank that the base64 drops', () => {
    const original = Uint8Array.of(0, 0, 0x3e, 0, 0, 0);
    expect(buildTransferUri(original)).toBe('otpauth-migration://offline?data=AAA%2BAAAA');
    expect(readTransferData('otpauth-migration://offline?data=AAA+AAAA')).not.toEqual(original);
    expect(() => readTransferData('otpauth-migration://offline?data=+%2F8%3D')).toThrowError(/^Invalid base64 text$/);
  });

  it.each([
    ['without padding', 'otpauth-migration://offline?data=AAE'],
    ['with padding', 'otpauth-migration://offline?data=AAE%3D'],
    ['with blanks', 'otpauth-migration://offline?data=A%20AE'],
    ['with other parameters and a fragment', 'otpauth-migration://offline?x=1&data=AAE&data=BBB#data=CCC'],
  ])('reads the data %s', (_what, uri) => {
    expect(readTransferData(uri)).toEqual(Uint8Array.of(0, 1));
  });
});

describe('account URIs from a transfer URI', () => {
  const params = (fields: Partial<OtpauthParams>): OtpauthParams => ({
    type: 'totp',
    name: 'alice',
    issuer: '',
    algorithm: 'SHA1',
    digits: 6,
    secret: SECRET,
    ...fields,
  });

  it.each<[string, Partial<OtpauthParams>, string]>([
    [
      'issuer, algorithm, digits, then the secret',
      { issuer: 'Example', algorithm: 'SHA256', digits: 8 },
      `otpauth://totp/Example%3Aalice?issuer=Example&algorithm=SHA256&digits=8&secret=${SECRET}`,
    ],
    ['no issuer: the name alone as label', {}, `otpauth://totp/alice?algorithm=SHA1&digits=6&secret=${SECRET}`],
    ['a counter of 0 is left out', { type: 'hotp', counter: 0 }, `otpauth://hotp/alice?algorithm=SHA1&digits=6&secret=${SECRET}`],
    ['a counter of 7 comes before the secret', { type: 'hotp', counter: 7 }, `otpauth://hotp/alice?algorithm=SHA1&digits=6&counter=7&secret=${SECRET}`],
    [
      'a counter beyond 2^53 keeps every digit',
      { type: 'hotp', counter: 18446744073709551615n },
      `otpauth://hotp/alice?algorithm=SHA1&digits=6&counter=18446744073709551615&secret=${SECRET}`,
    ],
    [
      'a label escaped as a URI component',
      { name: "a b/c?d#e&f+g%ü-_.!~*'()", issuer: 'A&B' },
      `otpauth://totp/A%26B%3Aa%20b%2Fc%3Fd%23e%26f%2Bg%25%C3%BC-_.!~*'()?issuer=A%26B&algorithm=SHA1&digits=6&secret=${SECRET}`,
    ],
  ])('%s', (_what, fields, expected) => {
    expect(buildOtpauthUri(params(fields))).toBe(expected);
  });

  it('reads the phone app\'s accounts, its issuer inside the name the account parser gives', () => {
    const uri = protocUri(
      `otp_parameters { secret: "Hello!\\336\\255\\276\\357" name: "alice@example.com" issuer: "Example"
         algorithm: ALGORITHM_SHA1 digits: DIGIT_COUNT_SIX type: OTP_TYPE_TOTP }
       otp_parameters { secret: "12345678901234567890" name: "bob" issuer: "" algorithm: ALGORITHM_SHA512
         digits: DIGIT_COUNT_EIGHT type: OTP_TYPE_HOTP counter: 42 }
       version: 1 batch_size: 2 batch_index: 1 batch_id: 123456`,
    );
    expect(importTransferUris(uri)).toEqual([
      `otpauth://totp/Example%3Aalice%40example.com?issuer=Example&algorithm=SHA1&digits=6&secret=${SECRET}`,
      'otpauth://hotp/bob?algorithm=SHA512&digits=8&counter=42&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ',
    ]);
    expect(parseOtpauthUri(importTransferUris(uri)[0])).toEqual({ name: 'Example:alice@example.com', key: SECRET });
  });

  it('round-trips names and secrets: the secret comes back canonical, with the same codes', () => {
    const entries: TransferAccount[] = [
      totp({ name: 'Zoë: 日本 + co', secret: 'jbsw y3dp-ehpk 3pxp' }),
      // 26 characters: the last one's two spare bits are dropped and come back as zeros.
      totp({ name: 'spare bits', secret: 'GEZDGNBVGY3TQOJQGEZDGNBVGZ' }),
      totp({ name: ' x ', secret: 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ===' }),
    ];
    const uris = importTransferUris(transferUriOf(entries.map(toOtpParameters)));
    expect(decodeTransferPayload(transferUriOf(entries.map(toOtpParameters))).map((p) => [p.type, p.algorithm, p.digits, p.issuer])).toEqual(
      Array(3).fill(['totp', 'SHA1', 6, '']),
    );
    const accounts = uris.map((uri) => parseOtpauthUri(uri));
    expect(accounts).toEqual([
      { name: 'Zoë: 日本 + co', key: SECRET },
      { name: 'spare bits', key: 'GEZDGNBVGY3TQOJQGEZDGNBVGY' },
      { name: ' x ', key: 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ' },
    ]);
    const at = Date.UTC(2026, 0, 1);
    accounts.forEach((account, i) => expect(generateCode(account.key, 30, at)).toBe(generateCode(entries[i].secret, 30, at)));
  });
});
