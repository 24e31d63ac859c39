// Base32 (RFC 4648, upper-case alphabet, no padding) between stored secrets and the raw
// secret bytes that a transfer payload carries.
import { decodeSecret } from '../../tokens/otp';

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

/**
 * The bytes a stored secret stands for: read exactly as the code generator reads it (blanks,
 * dashes, trailing padding and case do not matter), so another device gets the codes this
 * one shows. A secret the generator cannot read fails, rather than travelling with
 * characters silently dropped.
 */
export function base32ToBytes(secret: string): Uint8Array {
  const bytes = typeof secret === 'string' ? decodeSecret(secret) : null;
  // The text names the check only: never a character of the secret.
  if (bytes === null) throw new Error('Invalid secret');
  return bytes;
}

/** 5 bits a character, most significant first; the last character is filled with zero bits. */
export function bytesToBase32(bytes: Uint8Array): string {
  let out = '';
  let buffer = 0;
  let bits = 0;
  for (const byte of bytes) {
    buffer = ((buffer << 8) | byte) & 0xfff; // never more than 12 live bits
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += ALPHABET[(buffer >>> bits) & 31];
    }
  }
  if (bits > 0) out += ALPHABET[(buffer << (5 - bits)) & 31];
  return out;
}
