// Time-based one-time passwords (RFC 6238 over RFC 4226): HMAC-SHA-1, 6 digits, T0 = 0,
// the device clock uncorrected. Every account uses the same parameters.
import { appConfig } from '../core/appConfig';
import { hmacSha1 } from './hmacSha1';
import { log } from '../core/log';

/** A code: exactly 6 decimal digits. `null` stands for "no code". */
export type Code = string;

/** How far ahead the next code is taken. */
export const NEXT_CODE_OFFSET_MS = 10_000;

const DIGITS = 6;
const MODULUS = 10 ** DIGITS;
const BASE32_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// Character code -> 5-bit value, or -1 outside the alphabet. Lower-case ASCII letters are
// looked up here rather than upper-cased first: upper-casing turns letters from outside
// the alphabet into letters of it ("ı" into "I", "ſ" into "S", "ß" into "SS").
const BASE32_VALUE = new Int8Array(128).fill(-1);
for (let i = 0; i < BASE32_ALPHABET.length; i++) {
  BASE32_VALUE[BASE32_ALPHABET.charCodeAt(i)] = i;
  BASE32_VALUE[BASE32_ALPHABET.toLowerCase().charCodeAt(i)] = i;
}

/**
 * Reads a stored secret the lenient way users type it: blanks and dashes anywhere,
 * any case, trailing "=" padding. Bits left over after the last whole byte are dropped.
 * Returns null when a character is outside the base32 alphabet (an inner "=" included).
 */
export function decodeSecret(secret: string): Uint8Array | null {
  const text = secret.replace(/[ -]/g, '').replace(/=+$/, '');
  const out = new Uint8Array(Math.floor((text.length * 5) / 8));
  let buffer = 0;
  let bits = 0;
  let index = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    const value = c < 128 ? BASE32_VALUE[c] : -1;
    if (value < 0) {
      out.fill(0);
      return null;
    }
    buffer = ((buffer << 5) | value) & 0xfff; // never more than 12 live bits
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[index++] = (buffer >>> bits) & 0xff;
    }
  }
  return out;
}

/** RFC 4226: HMAC-SHA-1 of the 8-byte big-endian counter, dynamically truncated. */
function hotp(key: Uint8Array, counter: number): Code {
  const message = new Uint8Array(8);
  // The counter is a safe integer: written as two 32-bit halves.
  const high = Math.floor(counter / 0x1_0000_0000);
  const low = counter - high * 0x1_0000_0000;
  for (let i = 0; i < 4; i++) {
    message[3 - i] = high >>> (8 * i);
    message[7 - i] = low >>> (8 * i);
  }
  const digest = hmacSha1(key, message);
  const offset = digest[digest.length - 1] & 0x0f;
  const binary =
    ((digest[offset] & 0x7f) << 24) |
    (digest[offset + 1] << 16) |
    (digest[offset + 2] << 8) |
    digest[offset + 3];
  digest.fill(0);
  return String(binary % MODULUS).padStart(DIGITS, '0');
}

function logFailure(reason: string): void {
  // Never the secret, nor a library message that could quote part of it.
  log.warn(`generateCode: no code (${reason})`);
}

/**
 * The code of `secret` for the period holding `timestamp` (ms since the epoch), or null.
 * Never throws. An empty secret (or one shorter than a byte) gives no code.
 */
export function generateCode(
  secret: string | null | undefined,
  period: number = appConfig.otpCycleDuration,
  timestamp: number = Date.now(),
): Code | null {
  try {
    if (secret === null || secret === undefined || secret === '') return null;
    if (typeof secret !== 'string') {
      logFailure('secret is not text');
      return null;
    }
    if (!(Number.isFinite(period) && period > 0)) {
      logFailure('invalid period');
      return null;
    }
    const counter = Math.floor(timestamp / 1000 / period);
    if (!(Number.isSafeInteger(counter) && counter >= 0)) {
      logFailure('invalid time');
      return null;
    }
    const key = decodeSecret(secret);
    if (key === null) {
      logFailure('secret is not base32');
      return null;
    }
    if (key.length === 0) return null;
    const code = hotp(key, counter);
    key.fill(0);
    return code;
  } catch (error) {
    logFailure(error instanceof Error ? error.name : 'unexpected error');
    return null;
  }
}

/** The record shape this module needs: the clear part's secret. */
export interface KeyedRecord {
  __decrypted?: { key?: string | null } | null;
}

/** The code 10 s ahead of now: the next period's code once more than 20 s have elapsed. */
export function generateNextCode(record: KeyedRecord | null | undefined): Code | null {
  return generateCode(
    record?.__decrypted?.key,
    appConfig.otpCycleDuration,
    Date.now() + NEXT_CODE_OFFSET_MS,
  );
}

/** Display form "012 345"; no code gives the empty text. */
export function formatCode(code: Code | null | undefined): string {
  if (!code) return '';
  return `${code.slice(0, 3)} ${code.slice(3)}`;
}
