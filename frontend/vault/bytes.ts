// Byte helpers of the vault: random values, standard base64, hex, and the two byte
// encodings that stored data uses (objects keyed "0".."n-1" and arrays of numbers).

const subtle = (): SubtleCrypto => globalThis.crypto.subtle;
export { subtle };

/** `n` bytes from the cryptographic random source. */
export function randomBytes(n: number): Uint8Array<ArrayBuffer> {
  if (!Number.isInteger(n) || n < 0) throw new Error('Invalid byte count');
  const out = new Uint8Array(n);
  // getRandomValues fills at most 65,536 bytes per call.
  for (let offset = 0; offset < n; offset += 65_536) {
    globalThis.crypto.getRandomValues(out.subarray(offset, Math.min(n, offset + 65_536)));
  }
  return out;
}

/** A fresh IV: 12 random bytes unless told otherwise. */
export function randomIv(n = 12): Uint8Array<ArrayBuffer> {
  return randomBytes(n);
}

const ID_ALPHABET = 'abcdefghijklmnopqrstuvwxyz0123456789';
// Every identifier starts with this letter, so it never starts with a digit.
const ID_LEAD = 'q';

/** A short random identifier: the fixed letter, then `length` - 2 characters of a-z0-9 (length at least 5). */
export function randomId(length = 12): string {
  const size = Math.max(5, Math.floor(Number.isFinite(length) ? length : 12));
  const drawn = randomBytes(size - 2);
  let id = ID_LEAD;
  for (const byte of drawn) id += ID_ALPHABET[byte % ID_ALPHABET.length];
  return id;
}

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const B64_INDEX = new Int16Array(128).fill(-1);
for (let i = 0; i < B64.length; i++) B64_INDEX[B64.charCodeAt(i)] = i;

// The engine's own base64 (Uint8Array.fromBase64 and toBase64) where it has one: a list of
// thousands of envelopes is encoded and decoded in one pass each, without building strings
// a character at a time.
type Base64Native = {
  fromBase64?: (text: string) => Uint8Array<ArrayBuffer>;
};
const nativeFromBase64 = (Uint8Array as unknown as Base64Native).fromBase64;
const nativeToBase64 = (Uint8Array.prototype as unknown as { toBase64?: () => string }).toBase64;

// What the decoder accepts: the alphabet, unpadded ends of two or three characters, and
// "=" or "==" only when they make the length a multiple of four.
const BASE64_BODY = /^[A-Za-z0-9+/]*$/;
const BASE64_PADDED = /^[A-Za-z0-9+/]*={1,2}$/;

/** Standard base64 (RFC 4648) with "=" padding and no line breaks. */
export function toBase64(bytes: Uint8Array): string {
  if (nativeToBase64) return nativeToBase64.call(bytes);
  return toBase64InScript(bytes);
}

function toBase64InScript(bytes: Uint8Array): string {
  let out = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += B64[n >> 18] + B64[(n >> 12) & 63] + B64[(n >> 6) & 63] + B64[n & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    out += B64[n >> 18] + B64[(n >> 12) & 63] + '==';
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += B64[n >> 18] + B64[(n >> 12) & 63] + B64[(n >> 6) & 63] + '=';
  }
  return out;
}

/** The length of the base64 text without its padding; anything the decoder refuses raises. */
function base64Body(text: string): number {
  if (typeof text !== 'string') throw new Error('Invalid base64 text');
  if (text.length % 4 === 0 && BASE64_PADDED.test(text)) return text.length - (text.endsWith('==') ? 2 : 1);
  if (text.length % 4 === 1 || !BASE64_BODY.test(text)) throw new Error('Invalid base64 text');
  return text.length;
}

/** Decodes standard base64; padding may be left out, anything outside the alphabet is an error. */
export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const body = base64Body(text);
  return nativeFromBase64 ? nativeFromBase64(text) : fromBase64InScript(text, body);
}

function fromBase64InScript(text: string, body: number): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(Math.floor((body * 3) / 4));
  let bits = 0;
  let value = 0;
  let o = 0;
  for (let i = 0; i < body; i++) {
    value = ((value << 6) | B64_INDEX[text.charCodeAt(i)]) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (value >> bits) & 0xff;
    }
  }
  return out;
}

/** The coders written here, whatever the engine offers (tests hold the engine's to them). */
export const base64InScript = {
  toBase64: toBase64InScript,
  fromBase64: (text: string): Uint8Array<ArrayBuffer> => fromBase64InScript(text, base64Body(text)),
};

/** Lower-case hexadecimal, two digits per byte. */
export function toHex(bytes: Uint8Array): string {
  let out = '';
  for (const byte of bytes) out += byte.toString(16).padStart(2, '0');
  return out;
}

/** True when the two byte sequences are equal; looks at every byte whatever it finds. */
export function constantTimeEqual(a: ArrayLike<number>, b: ArrayLike<number>): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

function isByte(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= 255;
}

/**
 * Bytes from either stored encoding: a JSON array of numbers, or an object whose members
 * "0".."n-1" hold them. Absent gives no bytes; anything else is an error.
 */
export function readByteField(value: unknown, name: string): Uint8Array {
  if (value === undefined || value === null) return new Uint8Array(0);
  let list: unknown[];
  if (Array.isArray(value)) {
    list = value;
  } else if (typeof value === 'object') {
    const members = value as Record<string, unknown>;
    const count = Object.keys(members).length;
    list = [];
    for (let i = 0; i < count; i++) {
      if (!Object.prototype.hasOwnProperty.call(members, String(i))) throw new Error(`Invalid byte field ${name}`);
      list.push(members[String(i)]);
    }
  } else {
    throw new Error(`Invalid byte field ${name}`);
  }
  if (!list.every(isByte)) throw new Error(`Invalid byte field ${name}`);
  return Uint8Array.from(list as number[]);
}

/** The object encoding: members "0".."n-1" in ascending order. */
export function bytesAsObject(bytes: Uint8Array): Record<string, number> {
  const out: Record<string, number> = {};
  bytes.forEach((byte, i) => {
    out[String(i)] = byte;
  });
  return out;
}

const encoder = new TextEncoder();
export const utf8Encode = (text: string): Uint8Array<ArrayBuffer> => encoder.encode(text);
const strictDecoder = new TextDecoder('utf-8', { fatal: true });
export const utf8Decode = (bytes: Uint8Array | ArrayBuffer): string => strictDecoder.decode(bytes);

/** A copy in its own buffer, as Web Crypto wants (never a view into someone else's memory). */
export function ownBytes(bytes: ArrayLike<number>): Uint8Array<ArrayBuffer> {
  return Uint8Array.from(bytes);
}
