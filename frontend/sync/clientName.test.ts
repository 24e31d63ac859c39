// Catches device names that break the platform prefix or the word's shape.
import { describe, expect, it } from 'vitest';
import { makeClientName, platformPrefix, randomWord } from './clientName';

const WORD = /^([bcdfghjklmnpqrstvwxyz][aeiou])*[bcdfghjklmnpqrstvwxyz]?$/;

describe('device name', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120', 'windows-pc'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'mac'],
    ['Mozilla/5.0 (X11; Mac OS X like)', 'mac'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel) Windows', 'android'], // mobile words first
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'iphone'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', 'ipad'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', ''], // this engine: a bare word
    ['', ''],
  ])('prefix of %j is %j', (agent, prefix) => {
    expect(platformPrefix(agent)).toBe(prefix);
  });

  it('joins prefix and word with a dash, and gives the bare word without a prefix', () => {
    expect(makeClientName('Windows NT')).toMatch(/^windows-pc-[a-z]{8,12}$/);
    expect(makeClientName('X11; Linux x86_64')).toMatch(/^[a-z]{8,12}$/);
  });

  it('draws every length from 8 to 12, alternating consonant and vowel from a consonant', () => {
    const lengths = new Set<number>();
    for (let i = 0; i < 500; i++) {
      const word = randomWord();
      expect(word).toMatch(WORD);
      lengths.add(word.length);
    }
    expect([...lengths].sort((a, b) => a - b)).toEqual([8, 9, 10, 11, 12]);
  });

  it('stays inside its sets at the edges of the random source', () => {
    expect(randomWord(() => 0)).toBe('babababa');
    expect(randomWord(() => 0.999999)).toBe('zuzuzuzuzuzu');
  });
});
