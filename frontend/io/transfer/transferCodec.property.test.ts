// Properties of the transfer codec: a scanned code is outside input, so any text or
// payload must either read as accounts or fail with one of the codec's own texts (or
// protobufjs's, which give positions only), never quoting a name or a secret; and
// accounts written to a transfer URI read back exactly, names in any script included.
import { afterAll, describe, expect } from 'vitest';
import fc from 'fast-check';
import { toBase64 } from '../../vault/bytes';
import { propertyParameters, testProp } from '../../testing/propertyRuns';
import { bytesToBase32 } from './base32';
import { writePayload, type OtpParameters } from './payload';
import {
  buildTransferUri,
  decodeTransferPayload,
  importTransferUris,
  toOtpParameters,
  TRANSFER_URI_PREFIX,
  transferUriOf,
  type TransferAccount,
} from './transferCodec';

const READ_ERROR =
  /^(Invalid protocol|Invalid data|Invalid base64 text|Unknown type|Unknown algorithm|Unknown digits|Missing secret|index out of range(: \d+ \+ \d+ > \d+)?|invalid wire type \d+ at offset \d+|illegal tag: field number 0|invalid end group tag|max depth exceeded|invalid (varint|tag|length) encoding)$/;

// Payload fields of every kind: known and unknown enum values, empty and long secrets.
const anyParameters: fc.Arbitrary<OtpParameters> = fc.record(
  {
    secret: fc.uint8Array({ maxLength: 40 }),
    name: fc.string({ unit: 'grapheme', maxLength: 20 }),
    issuer: fc.string({ unit: 'grapheme', maxLength: 20 }),
    algorithm: fc.integer({ min: -1, max: 6 }),
    digits: fc.integer({ min: -1, max: 3 }),
    type: fc.integer({ min: -1, max: 3 }),
    counter: fc.oneof(fc.nat(), fc.bigInt({ min: 0n, max: 2n ** 64n - 1n })),
  },
  { requiredKeys: [] },
);
const secretMarker = 'QSECRETQ';

// Raw protobuf messages, field by field: known fields with the wire type they must have or
// another one, unknown fields, bytes that are no UTF-8, and lengths that lie.
function varint(value: number): number[] {
  const out: number[] = [];
  let rest = value;
  while (rest > 0x7f) {
    out.push((rest % 0x80) | 0x80);
    rest = Math.floor(rest / 0x80);
  }
  out.push(rest);
  return out;
}
type RawField = [number, number, number[] | number];
function encodeFields(fields: RawField[]): number[] {
  return fields.flatMap(([field, wireType, content]) => {
    const tag = varint(field * 8 + wireType);
    if (typeof content === 'number') return [...tag, ...varint(content)];
    if (wireType === 2) return [...tag, ...varint(content.length), ...content];
    return [...tag, ...content];
  });
}
const rawBytes = fc.array(fc.integer({ min: 0, max: 255 }), { maxLength: 12 });
const rawField = (known: fc.Arbitrary<RawField>) =>
  fc.oneof(
    { weight: 4, arbitrary: known },
    fc.tuple(fc.integer({ min: 0, max: 20 }), fc.integer({ min: 0, max: 7 }), fc.oneof(rawBytes, fc.nat())) as fc.Arbitrary<RawField>,
  );
const rawAccount = fc
  .array(
    rawField(
      fc.oneof(
        fc.tuple(fc.constantFrom(1, 2, 3), fc.constant(2), rawBytes),
        fc.tuple(fc.constantFrom(4, 5, 6, 7), fc.constant(0), fc.oneof(fc.integer({ min: 0, max: 4 }), fc.nat())),
      ) as fc.Arbitrary<RawField>,
    ),
    { maxLength: 8 },
  )
  .map(encodeFields);
const rawPayload = fc
  .array(
    rawField(
      fc.oneof(
        fc.tuple(fc.constant(1), fc.constant(2), rawAccount),
        fc.tuple(fc.constantFrom(2, 3, 4, 5), fc.constant(0), fc.nat()),
      ) as fc.Arbitrary<RawField>,
    ),
    { maxLength: 4 },
  )
  .map((fields) => new Uint8Array(encodeFields(fields)));

const transferText = fc.oneof(
  fc.string(),
  fc.uint8Array({ maxLength: 64 }).map((bytes) => buildTransferUri(bytes)),
  rawPayload.map((bytes) => buildTransferUri(bytes)),
  fc.array(anyParameters, { maxLength: 4 }).map((otpParameters) => buildTransferUri(writePayload({ otpParameters }))),
  fc.tuple(fc.constantFrom('?data=', '?x=1&data=', '#?data=', '?data=%2B', '?data= '), fc.string({ maxLength: 20 }), fc.uint8Array({ maxLength: 30 }))
    .map(([query, noise, bytes]) => `${TRANSFER_URI_PREFIX}${query}${toBase64(bytes)}${noise}`),
);

const validAccount: fc.Arbitrary<TransferAccount> = fc.record({
  type: fc.constantFrom('totp', 'hotp'),
  name: fc.string({ unit: 'grapheme', maxLength: 30 }),
  issuer: fc.string({ unit: 'grapheme', maxLength: 30 }),
  algorithm: fc.constantFrom('SHA1', 'SHA256', 'SHA512', 'MD5'),
  digits: fc.constantFrom(6, 8),
  counter: fc.oneof(fc.nat(), fc.bigInt({ min: BigInt(Number.MAX_SAFE_INTEGER) + 1n, max: 2n ** 64n - 1n })),
  secret: fc.uint8Array({ minLength: 1, maxLength: 64 }).map(bytesToBase32),
});

describe('transfer codes', () => {
  // The inputs reach both outcomes, or the property would hold for nothing.
  const outcomes = { read: 0, refused: 0 };
  afterAll(() => {
    expect(outcomes.read).toBeGreaterThan(0);
    expect(outcomes.refused).toBeGreaterThan(0);
  });

  testProp([transferText], propertyParameters())(
    'any text reads as account URIs or fails with one of the codec texts, quoting nothing it carries',
    (uri) => {
      try {
        for (const account of importTransferUris(uri)) expect(account).toMatch(/^otpauth:\/\/(totp|hotp)\//);
        outcomes.read += 1;
      } catch (error) {
        outcomes.refused += 1;
        expect(error).toBeInstanceOf(Error);
        expect((error as Error).message).toMatch(READ_ERROR);
      }
    },
  );

  testProp([fc.array(anyParameters, { minLength: 1, maxLength: 3 })], propertyParameters())(
    'a failure names no secret or name of the payload',
    (otpParameters) => {
      const marked = otpParameters.map((p) => ({ ...p, name: secretMarker, secret: new TextEncoder().encode(secretMarker) }));
      try {
        importTransferUris(buildTransferUri(writePayload({ otpParameters: marked })));
      } catch (error) {
        expect(String((error as Error).message)).not.toContain(secretMarker);
        expect(String((error as Error).message)).not.toContain(bytesToBase32(new TextEncoder().encode(secretMarker)));
      }
    },
  );

  testProp([fc.array(validAccount, { minLength: 1, maxLength: 5 })], propertyParameters())(
    'accounts written to a transfer URI read back with the same name, issuer, secret and parameters',
    (accounts) => {
      const read = decodeTransferPayload(transferUriOf(accounts.map(toOtpParameters)));
      expect(read).toEqual(
        accounts.map((a) => ({
          type: a.type,
          name: a.name,
          issuer: a.issuer,
          algorithm: a.algorithm,
          digits: a.digits,
          secret: a.secret,
          ...(a.type === 'hotp' ? { counter: a.counter } : {}),
        })),
      );
    },
  );
});
