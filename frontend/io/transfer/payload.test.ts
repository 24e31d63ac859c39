// Catches payload bytes that differ from what protoc writes for the same accounts (a set 0 or
// an empty text dropped, fields out of order, a batch id written), a reader that disagrees
// with protoc on what it accepts, and hostile bytes that crash, hang or slip past the reader.
import { describe, expect, it } from 'vitest';
import {
  buildTransferUri,
  decodeTransferPayload,
  importTransferUris,
  type TransferAccount,
  toOtpParameters,
  transferPayloadOf,
} from './transferCodec';
import { readPayload, writePayload } from './payload';
import { protocDecode, protocEncode } from './testing/peers';

const payloadBytesOf = (entries: TransferAccount[]) => writePayload(transferPayloadOf(entries.map(toOtpParameters)));

/** Bytes in text format, every byte an octal escape. */
const quoted = (bytes: Uint8Array) => `"${[...bytes].map((b) => `\\${b.toString(8).padStart(3, '0')}`).join('')}"`;
const utf8 = (text: string) => new TextEncoder().encode(text);
const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString('hex');

// "JBSWY3DPEHPK3PXP" is the 10 bytes "Hello!" DE AD BE EF.
const HELLO = Uint8Array.from([...utf8('Hello!'), 0xde, 0xad, 0xbe, 0xef]);

describe('the payload writer writes the bytes protoc writes', () => {
  const cases: { what: string; entries: TransferAccount[]; text: string }[] = [
    {
      what: 'two accounts without issuers, one with an empty secret and an empty name',
      entries: [
        { type: 'totp', name: 'alice', secret: 'JBSWY3DPEHPK3PXP' },
        { type: 'totp', name: '', secret: '' },
      ],
      text: `otp_parameters { secret: ${quoted(HELLO)} name: "alice" algorithm: ALGORITHM_SHA1 digits: DIGIT_COUNT_SIX type: OTP_TYPE_TOTP }
             otp_parameters { secret: "" name: "" algorithm: ALGORITHM_SHA1 digits: DIGIT_COUNT_SIX type: OTP_TYPE_TOTP }
             version: 1 batch_size: 1 batch_index: 0`,
    },
    {
      what: 'every field set: issuer, a name outside ASCII, SHA512, 8 digits, counter-based with counter 0',
      entries: [
        { type: 'hotp', name: 'Zoë 日本', issuer: 'Example', algorithm: 'SHA512', digits: 8, counter: 0, secret: 'jbsw y3dp-ehpk 3pxp' },
      ],
      text: `otp_parameters { secret: ${quoted(HELLO)} name: ${quoted(utf8('Zoë 日本'))} issuer: "Example"
               algorithm: ALGORITHM_SHA512 digits: DIGIT_COUNT_EIGHT type: OTP_TYPE_HOTP counter: 0 }
             version: 1 batch_size: 1 batch_index: 0`,
    },
    {
      what: 'a counter beyond 2^53, an absent name and MD5',
      entries: [{ type: 'hotp', algorithm: 'MD5', counter: 18446744073709551615n, secret: 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ' }],
      text: `otp_parameters { secret: "12345678901234567890" algorithm: ALGORITHM_MD5 digits: DIGIT_COUNT_SIX
               type: OTP_TYPE_HOTP counter: 18446744073709551615 }
             version: 1 batch_size: 1 batch_index: 0`,
    },
    { what: 'no accounts', entries: [], text: 'version: 1 batch_size: 1 batch_index: 0' },
  ];

  it.each(cases)('$what', ({ entries, text }) => {
    expect(hex(payloadBytesOf(entries))).toBe(hex(protocEncode(text)));
  });

  it('ends on version 1, batch size 1, batch index 0 and writes no batch id', () => {
    const bytes = payloadBytesOf(cases[0].entries);
    expect(hex(bytes.subarray(-6))).toBe('100118012000');
    expect(protocDecode(bytes)).not.toMatch(/batch_id/);
  });
});

describe('the payload reader reads what protoc writes', () => {
  it('reads every field, a counter beyond 2^53 exactly', () => {
    const text = `otp_parameters { secret: ${quoted(HELLO)} name: ${quoted(utf8('Zoë'))} issuer: "Example"
                    algorithm: ALGORITHM_SHA256 digits: DIGIT_COUNT_EIGHT type: OTP_TYPE_HOTP counter: 18446744073709551615 }
                  otp_parameters { secret: "\\001" type: OTP_TYPE_TOTP counter: 7 }
                  version: 1 batch_size: 2 batch_index: 1 batch_id: -5`;
    expect(readPayload(protocEncode(text))).toEqual({
      otpParameters: [
        { secret: HELLO, name: 'Zoë', issuer: 'Example', algorithm: 2, digits: 2, type: 1, counter: 18446744073709551615n },
        { secret: Uint8Array.of(1), type: 2, counter: 7 },
      ],
      version: 1,
      batchSize: 2,
      batchIndex: 1,
      batchId: -5,
    });
  });

  it('skips fields it does not know, of every wire type, as protoc does', () => {
    const account = protocEncode('otp_parameters { secret: "\\001" type: OTP_TYPE_TOTP }');
    const unknown = [
      0x48, 0x96, 0x01, // field 9, varint
      0x52, 0x02, 0xaa, 0xbb, // field 10, 2 bytes
      0x5d, 1, 2, 3, 4, // field 11, fixed32
      0x61, 1, 2, 3, 4, 5, 6, 7, 8, // field 12, fixed64
      0x6b, 0x08, 0x01, 0x6c, // field 13, a group holding a varint
    ];
    const bytes = Uint8Array.from([...unknown, ...account, ...unknown]);
    expect(protocDecode(bytes)).not.toBeNull();
    expect(readPayload(bytes).otpParameters).toEqual([{ secret: Uint8Array.of(1), type: 2 }]);
  });

  it('keeps the last value of a scalar that occurs twice, as protoc does', () => {
    const bytes = Uint8Array.from([0x0a, 0x0a, 0x12, 0x03, ...utf8('one'), 0x12, 0x03, ...utf8('two')]);
    expect(protocDecode(bytes)).toMatch(/name: "two"/);
    expect(readPayload(bytes).otpParameters[0].name).toBe('two');
  });

  it('writes back what it read', () => {
    const bytes = protocEncode(`otp_parameters { secret: ${quoted(HELLO)} name: "" counter: 0 } version: 0`);
    expect(hex(writePayload(readPayload(bytes)))).toBe(hex(bytes));
  });
});

describe('hostile payloads fail with a plain error and never get past the reader', () => {
  const account = (...fields: number[]) => [0x0a, fields.length, ...fields];
  // A valid time-based account: secret 01, SHA1, six digits, time-based.
  const totp = account(0x0a, 0x01, 0x01, 0x20, 0x01, 0x28, 0x01, 0x30, 0x02);
  const nestedGroups = (depth: number) => [...Array(depth).fill(0x0b), ...Array(depth).fill(0x0c)];

  const cases: { what: string; bytes: number[]; error: RegExp | string; protocAccepts: boolean }[] = [
    { what: 'a tag cut off in its varint', bytes: [0x80], error: /^index out of range/, protocAccepts: false },
    { what: 'a value cut off in its varint', bytes: [0x10, 0x80], error: /^index out of range/, protocAccepts: false },
    { what: 'a varint of more than ten bytes', bytes: [0x10, ...Array(10).fill(0xff), 0x01], error: 'invalid varint encoding', protocAccepts: false },
    { what: 'an account whose length runs past the end', bytes: [0x0a, 0x05, 0x01], error: /^index out of range/, protocAccepts: false },
    { what: 'a length of 2^31 - 1 bytes', bytes: [0x0a, 0xff, 0xff, 0xff, 0xff, 0x07, 0x01], error: /^index out of range/, protocAccepts: false },
    { what: 'a length beyond 32 bits', bytes: [0x0a, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x01], error: 'invalid length encoding', protocAccepts: false },
    { what: 'a field inside an account that runs past the account', bytes: [0x0a, 0x02, 0x0a, 0x05, 1, 2, 3, 4, 5], error: /^index out of range/, protocAccepts: false },
    { what: 'wire type 6', bytes: [0x0e], error: /^invalid wire type 6/, protocAccepts: false },
    { what: 'wire type 7', bytes: [0x0f, 0x00], error: /^invalid wire type 7/, protocAccepts: false },
    { what: 'field number 0', bytes: [0x00, 0x00], error: 'illegal tag: field number 0', protocAccepts: false },
    { what: 'an end of group with no group', bytes: [0x0c], error: /^invalid wire type 4/, protocAccepts: false },
    { what: 'a group that never ends', bytes: [0x0b], error: /^index out of range/, protocAccepts: false },
    { what: 'a group ended by another field number', bytes: [0x0b, 0x14], error: 'invalid end group tag', protocAccepts: false },
    { what: 'groups nested 200 deep', bytes: nestedGroups(200), error: 'max depth exceeded', protocAccepts: false },
    // Known fields with another wire type are unknown fields to protoc: skipped, then judged.
    { what: 'accounts written as a varint', bytes: [0x08, 0x01], error: 'no accounts', protocAccepts: true },
    { what: 'a secret written as a varint', bytes: account(0x08, 0x01, 0x20, 0x01, 0x28, 0x01, 0x30, 0x02), error: 'Missing secret', protocAccepts: true },
    { what: 'a type written as bytes', bytes: account(0x0a, 0x01, 0x01, 0x20, 0x01, 0x28, 0x01, 0x32, 0x00), error: 'Unknown type', protocAccepts: true },
    { what: 'an algorithm written as fixed32', bytes: account(0x0a, 0x01, 0x01, 0x25, 1, 0, 0, 0, 0x28, 0x01, 0x30, 0x02), error: 'Unknown algorithm', protocAccepts: true },
    { what: 'a type of -1', bytes: account(0x0a, 0x01, 0x01, 0x20, 0x01, 0x28, 0x01, 0x30, ...Array(9).fill(0xff), 0x01), error: 'Unknown type', protocAccepts: true },
    { what: 'a digit count of 2^31 - 1', bytes: account(0x0a, 0x01, 0x01, 0x20, 0x01, 0x28, 0xff, 0xff, 0xff, 0xff, 0x07, 0x30, 0x02), error: 'Unknown digits', protocAccepts: true },
    { what: 'an empty account', bytes: [0x0a, 0x00], error: 'Unknown type', protocAccepts: true },
    { what: 'a good account, then a bad one', bytes: [...totp, 0x0a, 0x00], error: 'Unknown type', protocAccepts: true },
    { what: 'a count of 50,000 empty accounts', bytes: Array(50_000).fill([0x0a, 0x00]).flat(), error: 'Unknown type', protocAccepts: true },
  ];

  it.each(cases)('$what', ({ bytes, error, protocAccepts }) => {
    const payload = Uint8Array.from(bytes);
    expect(protocDecode(payload) !== null, 'protoc accepts').toBe(protocAccepts);
    let failure: unknown;
    let result: unknown;
    try {
      result = decodeTransferPayload(buildTransferUri(payload));
    } catch (caught) {
      failure = caught;
    }
    if (error === 'no accounts') {
      expect(result).toEqual([]);
      return;
    }
    expect(failure, 'fails').toBeInstanceOf(Error);
    // An Error or the wire reader's RangeError; no TypeError from reading past a guard.
    expect(['Error', 'RangeError']).toContain((failure as Error).name);
    expect((failure as Error).message).toMatch(error);
  });

  it('fails only with plain errors on every cut and on damaged bytes of a good payload', () => {
    const good = payloadBytesOf([
      { type: 'totp', name: 'alice', secret: 'JBSWY3DPEHPK3PXP' },
      { type: 'hotp', name: 'bob', issuer: 'Example', counter: 300, secret: 'GEZDGNBVGY3TQOJQ' },
    ]);
    const variants: Uint8Array[] = [];
    for (let length = 1; length < good.length; length++) variants.push(good.subarray(0, length));
    // A fixed sequence, so a failure shows the same bytes every run.
    let seed = 12345;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31);
    for (let i = 0; i < 500; i++) {
      const damaged = Uint8Array.from(good);
      for (let j = 0; j < 1 + (i % 3); j++) damaged[next() % damaged.length] = next() % 256;
      variants.push(damaged);
    }
    for (const bytes of variants) {
      try {
        importTransferUris(buildTransferUri(bytes));
      } catch (caught) {
        expect(['Error', 'RangeError'], hex(bytes)).toContain((caught as Error).name);
      }
    }
  });
});
