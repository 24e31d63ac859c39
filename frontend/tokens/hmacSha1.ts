// SHA-1 (FIPS 180-4) and HMAC-SHA-1 (RFC 2104), synchronous. The code generator needs a
// synchronous HMAC (WebCrypto's is asynchronous) and one cheap enough to rebuild a long
// account list inside one clock tick. Only the one-time-password code uses it: SHA-1
// here is what RFC 6238 prescribes, not a choice for anything else.
//
// Blocks are handled as 16 big-endian 32-bit words. Scratch arrays are shared (the page
// is single-threaded) and wiped after each use, since they hold key material.

const BLOCK = 64;
const DIGEST = 20;
const IPAD = 0x36363636;
const OPAD = 0x5c5c5c5c;

const W = new Int32Array(80); // message schedule
const block = new Int32Array(16); // the block being fed
const keyBlock = new Int32Array(16); // the HMAC key, zero-padded to a block
const state = new Int32Array(5);

function reset(h: Int32Array): void {
  h[0] = 0x67452301;
  h[1] = 0xefcdab89 | 0;
  h[2] = 0x98badcfe | 0;
  h[3] = 0x10325476;
  h[4] = 0xc3d2e1f0 | 0;
}

/** Folds one 16-word block into `h`. */
function compress(h: Int32Array, words: Int32Array): void {
  for (let i = 0; i < 16; i++) W[i] = words[i];
  for (let i = 16; i < 80; i++) {
    const x = W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16];
    W[i] = (x << 1) | (x >>> 31);
  }
  let a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], t = 0;
  let i = 0;
  for (; i < 20; i++) {
    t = (((a << 5) | (a >>> 27)) + ((b & c) | (~b & d)) + e + 0x5a827999 + W[i]) | 0;
    e = d; d = c; c = (b << 30) | (b >>> 2); b = a; a = t;
  }
  for (; i < 40; i++) {
    t = (((a << 5) | (a >>> 27)) + (b ^ c ^ d) + e + 0x6ed9eba1 + W[i]) | 0;
    e = d; d = c; c = (b << 30) | (b >>> 2); b = a; a = t;
  }
  for (; i < 60; i++) {
    t = (((a << 5) | (a >>> 27)) + ((b & c) | (b & d) | (c & d)) + e + 0x8f1bbcdc + W[i]) | 0;
    e = d; d = c; c = (b << 30) | (b >>> 2); b = a; a = t;
  }
  for (; i < 80; i++) {
    t = (((a << 5) | (a >>> 27)) + (b ^ c ^ d) + e + 0xca62c1d6 + W[i]) | 0;
    e = d; d = c; c = (b << 30) | (b >>> 2); b = a; a = t;
  }
  h[0] = (h[0] + a) | 0;
  h[1] = (h[1] + b) | 0;
  h[2] = (h[2] + c) | 0;
  h[3] = (h[3] + d) | 0;
  h[4] = (h[4] + e) | 0;
}

/** Writes bytes [from, from + 64) of `data` into `words`, zeros past its end. */
function loadWords(words: Int32Array, data: Uint8Array, from: number): void {
  words.fill(0);
  const end = Math.min(data.length, from + BLOCK);
  for (let j = from; j < end; j++) words[(j - from) >> 2] |= data[j] << (24 - 8 * ((j - from) & 3));
}

/**
 * Continues `h` (which has already absorbed `prefixBytes` bytes, a whole number of
 * blocks) with `data` and the final padding.
 */
function finish(h: Int32Array, data: Uint8Array, prefixBytes: number): void {
  let from = 0;
  for (; from + BLOCK <= data.length; from += BLOCK) {
    loadWords(block, data, from);
    compress(h, block);
  }
  // Tail, the 0x80 marker and the bit length; one block more when the tail is long.
  const tail = data.length - from;
  loadWords(block, data, from);
  block[tail >> 2] |= 0x80 << (24 - 8 * (tail & 3));
  if (tail >= BLOCK - 8) {
    compress(h, block);
    block.fill(0);
  }
  const bits = (prefixBytes + data.length) * 8;
  block[14] = Math.floor(bits / 0x1_0000_0000);
  block[15] = bits | 0;
  compress(h, block);
  block.fill(0);
  W.fill(0);
}

function digestBytes(h: Int32Array): Uint8Array {
  const out = new Uint8Array(DIGEST);
  for (let i = 0; i < 5; i++) {
    out[i * 4] = h[i] >>> 24;
    out[i * 4 + 1] = h[i] >>> 16;
    out[i * 4 + 2] = h[i] >>> 8;
    out[i * 4 + 3] = h[i];
  }
  return out;
}

/** SHA-1 digest (20 bytes). */
export function sha1(data: Uint8Array): Uint8Array {
  const h = new Int32Array(5);
  reset(h);
  finish(h, data, 0);
  return digestBytes(h);
}

/** HMAC-SHA-1 of `message` under `key` (20 bytes). */
export function hmacSha1(key: Uint8Array, message: Uint8Array): Uint8Array {
  if (key.length > BLOCK) {
    const hashed = sha1(key);
    loadWords(keyBlock, hashed, 0);
    hashed.fill(0);
  } else {
    loadWords(keyBlock, key, 0);
  }
  // Inner hash: (key ^ ipad) then the message.
  reset(state);
  for (let i = 0; i < 16; i++) block[i] = keyBlock[i] ^ IPAD;
  compress(state, block);
  finish(state, message, BLOCK);
  const inner = digestBytes(state);
  // Outer hash: (key ^ opad) then the inner digest.
  reset(state);
  for (let i = 0; i < 16; i++) block[i] = keyBlock[i] ^ OPAD;
  compress(state, block);
  finish(state, inner, BLOCK);
  inner.fill(0);
  keyBlock.fill(0);
  const out = digestBytes(state);
  state.fill(0);
  return out;
}
