// The authenticator transfer format: "otpauth-migration://offline?data=<base64 payload>",
// the way Google Authenticator moves accounts between phones. Writing turns account entries
// into such a URI; reading turns one back into an account URI per account. Pure: texts and
// bytes in, texts and bytes out. Every failure is an Error whose text names the reason only,
// never a name or a secret.
import { fromBase64, toBase64 } from '../../vault/bytes';
import { base32ToBytes, bytesToBase32 } from './base32';
import {
  Algorithm,
  DigitCount,
  OtpType,
  isUint64,
  readPayload,
  writePayload,
  type MigrationPayload,
  type OtpParameters,
} from './payload';

export const TRANSFER_URI_PREFIX = 'otpauth-migration://offline';

export type AlgorithmName = 'SHA1' | 'SHA256' | 'SHA512' | 'MD5';

/** What the export side is given for one account. */
export interface TransferAccount {
  type: string;
  name?: string;
  issuer?: string;
  algorithm?: string;
  digits?: number;
  counter?: number | bigint;
  /** Base32 text, as stored. */
  secret: string;
}

/** What the import side makes of one account before it becomes an account URI. */
export interface OtpauthParams {
  type: 'totp' | 'hotp';
  name: string;
  issuer: string;
  algorithm: AlgorithmName;
  digits: 6 | 8;
  secret: string;
  /** Counter-based accounts only. */
  counter?: number | bigint;
}

const ALGORITHM_OF_NAME: Record<string, number> = {
  SHA1: Algorithm.ALGORITHM_SHA1,
  SHA256: Algorithm.ALGORITHM_SHA256,
  SHA512: Algorithm.ALGORITHM_SHA512,
  MD5: Algorithm.ALGORITHM_MD5,
};
const NAME_OF_ALGORITHM: Record<number, AlgorithmName> = {
  [Algorithm.ALGORITHM_SHA1]: 'SHA1',
  [Algorithm.ALGORITHM_SHA256]: 'SHA256',
  [Algorithm.ALGORITHM_SHA512]: 'SHA512',
  [Algorithm.ALGORITHM_MD5]: 'MD5',
};

const absent = (value: unknown): value is undefined | null => value === undefined || value === null;
const own = (table: object, key: PropertyKey) => Object.prototype.hasOwnProperty.call(table, key);

// ---------------------------------------------------------------------------------------------
// Writing

/** One account entry as payload fields; the first failing field ends the conversion. */
export function toOtpParameters(entry: TransferAccount): OtpParameters {
  const p: OtpParameters = { secret: base32ToBytes(entry.secret) };
  if (!absent(entry.name)) p.name = entry.name;
  if (!absent(entry.issuer)) p.issuer = entry.issuer;

  if (absent(entry.algorithm)) p.algorithm = Algorithm.ALGORITHM_SHA1;
  else if (typeof entry.algorithm === 'string' && own(ALGORITHM_OF_NAME, entry.algorithm)) {
    p.algorithm = ALGORITHM_OF_NAME[entry.algorithm];
  } else throw new Error('Unknown algorithm');

  if (absent(entry.digits) || entry.digits === 6) p.digits = DigitCount.DIGIT_COUNT_SIX;
  else if (entry.digits === 8) p.digits = DigitCount.DIGIT_COUNT_EIGHT;
  else throw new Error('Unsupported digits');

  if (entry.type === 'totp') p.type = OtpType.OTP_TYPE_TOTP;
  else if (entry.type === 'hotp') p.type = OtpType.OTP_TYPE_HOTP;
  else throw new Error('Unknown type');

  if (!absent(entry.counter)) {
    if (!isUint64(entry.counter)) throw new Error('Invalid counter');
    p.counter = entry.counter;
  }
  return p;
}

/**
 * The payload around accounts already converted; no batch id. Every code says it is index 0
 * of a batch of 1, also when the accounts fill several codes: each code is taken by itself.
 */
export function transferPayloadOf(otpParameters: OtpParameters[]): MigrationPayload {
  return { otpParameters, version: 1, batchSize: 1, batchIndex: 0 };
}

/** The payload in standard base64, form-encoded ("+" as %2B, "/" as %2F, "=" as %3D). */
export function buildTransferUri(payload: Uint8Array): string {
  return `${TRANSFER_URI_PREFIX}?${new URLSearchParams({ data: toBase64(payload) })}`;
}

/** The transfer URI of accounts already converted, in the order given. */
export function transferUriOf(otpParameters: OtpParameters[]): string {
  return buildTransferUri(writePayload(transferPayloadOf(otpParameters)));
}

// ---------------------------------------------------------------------------------------------
// Reading

// Forgiving base64 drops ASCII whitespace: an unescaped "+" has become a blank by now.
const ASCII_WHITESPACE = /[\t\n\f\r ]/g;

/** The payload bytes of a transfer URI. */
export function readTransferData(uri: string): Uint8Array {
  if (typeof uri !== 'string' || !uri.startsWith(TRANSFER_URI_PREFIX)) throw new Error('Invalid protocol');
  // The query runs from the first "?" to a fragment; a "?" inside the fragment starts nothing.
  const hash = uri.indexOf('#');
  const beforeFragment = hash < 0 ? uri : uri.slice(0, hash);
  const start = beforeFragment.indexOf('?');
  const query = start < 0 ? '' : beforeFragment.slice(start + 1);
  const data = new URLSearchParams(query).get('data');
  if (!data) throw new Error('Invalid data');
  return fromBase64(data.replace(ASCII_WHITESPACE, ''));
}

/** One decoded account as URI parameters; the checks run in this order. */
export function transferEntryToUriParams(p: OtpParameters): OtpauthParams {
  let type: OtpauthParams['type'];
  if (p.type === OtpType.OTP_TYPE_HOTP) type = 'hotp';
  else if (p.type === OtpType.OTP_TYPE_TOTP) type = 'totp';
  else throw new Error('Unknown type');

  const name = p.name ?? '';
  const issuer = p.issuer ?? '';

  if (absent(p.algorithm) || !own(NAME_OF_ALGORITHM, p.algorithm)) throw new Error('Unknown algorithm');
  const algorithm = NAME_OF_ALGORITHM[p.algorithm];

  let digits: OtpauthParams['digits'];
  if (p.digits === DigitCount.DIGIT_COUNT_SIX) digits = 6;
  else if (p.digits === DigitCount.DIGIT_COUNT_EIGHT) digits = 8;
  else throw new Error('Unknown digits');

  if (!p.secret || p.secret.length === 0) throw new Error('Missing secret');
  const params: OtpauthParams = { type, name, issuer, algorithm, digits, secret: bytesToBase32(p.secret) };
  if (type === 'hotp') params.counter = p.counter ?? 0;
  return params;
}

/** Every account of a transfer URI, in payload order; one bad account fails them all. */
export function decodeTransferPayload(uri: string): OtpauthParams[] {
  return readPayload(readTransferData(uri)).otpParameters.map(transferEntryToUriParams);
}

/**
 * "otpauth://<type>/<label>?..." with the label percent-encoded as a URI component and the
 * parameters issuer, algorithm, digits, counter (counter-based, when not 0) and secret, last.
 */
export function buildOtpauthUri(params: OtpauthParams): string {
  const label = params.issuer ? `${params.issuer}:${params.name}` : params.name;
  const query = new URLSearchParams();
  if (params.issuer) query.append('issuer', params.issuer);
  if (params.algorithm) query.append('algorithm', params.algorithm);
  if (params.digits) query.append('digits', String(params.digits));
  if (params.type === 'hotp' && params.counter) query.append('counter', String(params.counter));
  query.append('secret', params.secret);
  return `otpauth://${params.type}/${encodeURIComponent(label)}?${query}`;
}

/** One account URI per account of a transfer URI, in payload order. */
export function importTransferUris(uri: string): string[] {
  return decodeTransferPayload(uri).map(buildOtpauthUri);
}
