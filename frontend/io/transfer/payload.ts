// The transfer payload, message `migration.Payload`, in the Protocol Buffers wire format
// (proto2: a field is written only when it is set, so a set 0 or an empty text is written).
// The wire primitives are protobufjs's; the two messages are coded here by hand, the way its
// static code generator lays them out, so nothing is compiled at run time.
import protobuf from 'protobufjs/minimal.js';
import type { Long, Reader as WireReader, Writer as WireWriter } from 'protobufjs/minimal.js';

const { Reader, Writer } = protobuf;

export const Algorithm = {
  ALGORITHM_UNSPECIFIED: 0,
  ALGORITHM_SHA1: 1,
  ALGORITHM_SHA256: 2,
  ALGORITHM_SHA512: 3,
  ALGORITHM_MD5: 4,
} as const;

export const DigitCount = {
  DIGIT_COUNT_UNSPECIFIED: 0,
  DIGIT_COUNT_SIX: 1,
  DIGIT_COUNT_EIGHT: 2,
} as const;

export const OtpType = {
  OTP_TYPE_UNSPECIFIED: 0,
  OTP_TYPE_HOTP: 1,
  OTP_TYPE_TOTP: 2,
} as const;

/** One account of a payload. Enumerations hold the number read, known value or not. */
export interface OtpParameters {
  secret?: Uint8Array;
  name?: string;
  issuer?: string;
  algorithm?: number;
  digits?: number;
  type?: number;
  /** uint64: read back as a bigint, so no counter loses digits. */
  counter?: number | bigint;
}

export interface MigrationPayload {
  otpParameters: OtpParameters[];
  version?: number;
  batchSize?: number;
  batchIndex?: number;
  batchId?: number;
}

const VARINT = 0;
const LENGTH_DELIMITED = 2;
const tag = (field: number, wireType: number) => (field << 3) | wireType;

const UINT64_MAX = (1n << 64n) - 1n;

/** A value a uint64 field can carry: a non-negative safe integer or a bigint below 2^64. */
export function isUint64(value: unknown): value is number | bigint {
  if (typeof value === 'bigint') return value >= 0n && value <= UINT64_MAX;
  return Number.isSafeInteger(value) && (value as number) >= 0;
}

/** A uint64 as protobufjs's two 32-bit words, exact beyond 2^53. */
function uint64Words(value: number | bigint): Long {
  if (!isUint64(value)) throw new Error('Invalid counter');
  const big = BigInt(value);
  // The writer takes any object with `low` and `high` words as a Long.
  return { low: Number(big & 0xffff_ffffn) | 0, high: Number(big >> 32n) | 0, unsigned: true } as Long;
}

function writeOtpParameters(p: OtpParameters, writer: WireWriter): void {
  if (p.secret !== undefined) writer.uint32(tag(1, LENGTH_DELIMITED)).bytes(p.secret);
  if (p.name !== undefined) writer.uint32(tag(2, LENGTH_DELIMITED)).string(p.name);
  if (p.issuer !== undefined) writer.uint32(tag(3, LENGTH_DELIMITED)).string(p.issuer);
  if (p.algorithm !== undefined) writer.uint32(tag(4, VARINT)).int32(p.algorithm);
  if (p.digits !== undefined) writer.uint32(tag(5, VARINT)).int32(p.digits);
  if (p.type !== undefined) writer.uint32(tag(6, VARINT)).int32(p.type);
  if (p.counter !== undefined) writer.uint32(tag(7, VARINT)).uint64(uint64Words(p.counter));
}

/** The payload's bytes: fields in number order, each account a length-delimited submessage. */
export function writePayload(payload: MigrationPayload): Uint8Array {
  // The plain writer, not the Node Buffer one, so the bytes are the same kind everywhere.
  const writer = new Writer();
  for (const p of payload.otpParameters) {
    writer.uint32(tag(1, LENGTH_DELIMITED)).fork();
    writeOtpParameters(p, writer);
    writer.ldelim();
  }
  if (payload.version !== undefined) writer.uint32(tag(2, VARINT)).int32(payload.version);
  if (payload.batchSize !== undefined) writer.uint32(tag(3, VARINT)).int32(payload.batchSize);
  if (payload.batchIndex !== undefined) writer.uint32(tag(4, VARINT)).int32(payload.batchIndex);
  if (payload.batchId !== undefined) writer.uint32(tag(5, VARINT)).int32(payload.batchId);
  return writer.finish();
}

// Replacement characters for malformed UTF-8, as protobuf runtimes read proto2 strings.
const utf8 = new TextDecoder('utf-8');

function readUint64(reader: WireReader): bigint {
  const value = reader.uint64() as unknown as number | { low: number; high: number };
  if (typeof value === 'number') return BigInt(value);
  return (BigInt(value.high >>> 0) << 32n) | BigInt(value.low >>> 0);
}

/**
 * Reads one message: `onField` takes the fields it knows with the wire type they must have
 * and returns true; every other field, a known number with another wire type included, is
 * skipped by its wire type, as the reference parser does. Truncated or malformed bytes fail
 * with protobufjs's own messages, which quote positions, never content.
 */
function readFields(bytes: Uint8Array, onField: (field: number, wireType: number, reader: WireReader) => boolean): void {
  const reader = new Reader(bytes);
  while (reader.pos < reader.len) {
    const t = reader.tag();
    const field = t >>> 3;
    const wireType = t & 7;
    if (field === 0 || !onField(field, wireType, reader)) reader.skipType(wireType, 0, field);
  }
}

function readOtpParameters(bytes: Uint8Array): OtpParameters {
  const p: OtpParameters = {};
  readFields(bytes, (field, wireType, reader) => {
    if (field <= 3) {
      if (wireType !== LENGTH_DELIMITED) return false;
      if (field === 1) p.secret = Uint8Array.from(reader.bytes());
      else if (field === 2) p.name = utf8.decode(reader.bytes());
      else p.issuer = utf8.decode(reader.bytes());
      return true;
    }
    if (field <= 7) {
      if (wireType !== VARINT) return false;
      if (field === 4) p.algorithm = reader.int32();
      else if (field === 5) p.digits = reader.int32();
      else if (field === 6) p.type = reader.int32();
      else {
        const counter = readUint64(reader);
        p.counter = counter <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(counter) : counter;
      }
      return true;
    }
    return false;
  });
  return p;
}

/** Decodes a payload; accounts in the order they appear, a repeated scalar keeps its last value. */
export function readPayload(bytes: Uint8Array): MigrationPayload {
  const payload: MigrationPayload = { otpParameters: [] };
  readFields(bytes, (field, wireType, reader) => {
    if (field === 1) {
      if (wireType !== LENGTH_DELIMITED) return false;
      // Sliced first: a submessage never reads past its own length into its parent.
      payload.otpParameters.push(readOtpParameters(reader.bytes()));
      return true;
    }
    if (field <= 5) {
      if (wireType !== VARINT) return false;
      const value = reader.int32();
      if (field === 2) payload.version = value;
      else if (field === 3) payload.batchSize = value;
      else if (field === 4) payload.batchIndex = value;
      else payload.batchId = value;
      return true;
    }
    return false;
  });
  return payload;
}
