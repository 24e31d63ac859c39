// Catches SHA-1 padding faults at block edges and HMAC key handling faults (empty,
// block-sized and longer-than-a-block keys) by comparing with node's crypto.
import { describe, expect, it } from 'vitest';
import { createHash, createHmac, randomBytes } from 'node:crypto';
import { hmacSha1, sha1 } from './hmacSha1';

const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString('hex');
// Lengths around the padding edges (55/56 and 64 bytes) and a few blocks further.
const LENGTHS = [0, 1, 8, 19, 20, 55, 56, 57, 63, 64, 65, 119, 120, 128, 129, 200, 1_000];

describe('sha1', () => {
  it('matches the FIPS 180 samples', () => {
    expect(hex(sha1(new TextEncoder().encode('abc')))).toBe(
      'a9993e364706816aba3e25717850c26c9cd0d89d',
    );
    expect(hex(sha1(new Uint8Array(0)))).toBe('da39a3ee5e6b4b0d3255bfef95601890afd80709');
  });

  it.each(LENGTHS)('%i bytes agree with node crypto', (length) => {
    const data = new Uint8Array(randomBytes(length));
    expect(hex(sha1(data))).toBe(createHash('sha1').update(data).digest('hex'));
  });
});

describe('hmacSha1', () => {
  it.each(LENGTHS)('a %i-byte key agrees with node crypto', (keyLength) => {
    const key = new Uint8Array(randomBytes(keyLength));
    for (const messageLength of [0, 8, 20, 64, 100]) {
      const message = new Uint8Array(randomBytes(messageLength));
      expect(hex(hmacSha1(key, message)), `message ${messageLength}`).toBe(
        createHmac('sha1', key).update(message).digest('hex'),
      );
    }
  });

  it('leaves the caller key unchanged', () => {
    const key = new Uint8Array(randomBytes(100));
    const copy = new Uint8Array(key);
    hmacSha1(key, new Uint8Array(8));
    expect(key).toEqual(copy);
  });
});
