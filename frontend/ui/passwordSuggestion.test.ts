// The password suggestion: its shape, its alphabets, and draws that favour no value.
import { afterEach, describe, expect, test, vi } from 'vitest';
import { randomIndex, shuffle, suggestPassword } from './passwordSuggestion';

afterEach(() => vi.restoreAllMocks());

// Many draws per test: a loaded two-core machine must not turn them into time-outs.
vi.setConfig({ testTimeout: 60_000 });

// Five consonant-vowel pairs, one symbol and one digit group (one or two digits), in any order of the seven pieces.
const PAIR = '[bcdfghjklmnpqrstvwxyz][aeou]';
const PIECE = `(?:${PAIR}|[+*\\-?&=]|[2-9]{1,2})`;
const SHAPE = new RegExp(`^${PIECE}{7}$`);

function pieces(password: string): { pairs: number; symbols: string; digits: string[] } {
  const digits = password.match(/[2-9]+/g) ?? [];
  const symbols = password.replace(/[^+*\-?&=]/g, '');
  const pairs = (password.match(new RegExp(PAIR, 'g')) ?? []).length;
  return { pairs, symbols, digits };
}

describe('suggestPassword', () => {
  test('every suggestion over many draws has 12 or 13 characters: five pairs, one symbol, one digit group', () => {
    const lengths = new Set<number>();
    const misshapen: string[] = [];
    for (let i = 0; i < 2000; i++) {
      const password = suggestPassword(10);
      lengths.add(password.length);
      const { pairs, symbols, digits } = pieces(password);
      // The digits stand together: exactly one group of one or two.
      const ok =
        SHAPE.test(password) && !/[i01]/.test(password) && pairs === 5 && symbols.length === 1 && digits.length === 1;
      if (!ok) misshapen.push(password);
    }
    expect(misshapen).toEqual([]);
    expect([...lengths].sort()).toEqual([12, 13]);
  });

  test('an odd minimum length rounds the syllable count up, so the password is never shorter', () => {
    const password = suggestPassword(11);
    expect(pieces(password).pairs).toBe(6);
    expect(password.length).toBeGreaterThanOrEqual(11);
  });

  test('the symbol and the digits take every position among the pieces, at both ends too', () => {
    const firstKinds = new Set<string>();
    const lastKinds = new Set<string>();
    for (let i = 0; i < 600; i++) {
      const password = suggestPassword(10);
      const kind = (c: string) => (/[2-9]/.test(c) ? 'digit' : /[+*\-?&=]/.test(c) ? 'symbol' : 'letter');
      firstKinds.add(kind(password[0]));
      lastKinds.add(kind(password[password.length - 1]));
    }
    expect(firstKinds).toEqual(new Set(['digit', 'symbol', 'letter']));
    expect(lastKinds).toEqual(new Set(['digit', 'symbol', 'letter']));
  });
});

describe('randomIndex', () => {
  test('a draw at the top of the 32-bit range is thrown away instead of folding onto small indexes', () => {
    // 2^32 - 1 lies above the largest multiple of 3 below 2^32: taking it modulo 3 would favour 0.
    const draws = [0xffffffff, 7];
    const spy = vi.spyOn(crypto, 'getRandomValues').mockImplementation((array) => {
      (array as Uint32Array)[0] = draws.shift()!;
      return array;
    });
    expect(randomIndex(3)).toBe(7 % 3);
    expect(spy).toHaveBeenCalledTimes(2);
  });

  test('every index of a small alphabet comes up about equally often', () => {
    const counts = new Array(6).fill(0);
    const draws = 30_000;
    for (let i = 0; i < draws; i++) counts[randomIndex(6)]++;
    // Expected 5,000 each with a standard deviation near 65: 8 sigma keeps this from ever flaking.
    for (const count of counts) expect(Math.abs(count - draws / 6)).toBeLessThan(520);
  });

  test.each([0, -1, 1.5, 2 ** 32 + 1, Number.NaN])('refuses the bound %s', (bound) => {
    expect(() => randomIndex(bound)).toThrow(RangeError);
  });
});

describe('shuffle', () => {
  test('leaves its input unchanged and gives every order of three elements about equally often', () => {
    const input = ['a', 'b', 'c'];
    const counts = new Map<string, number>();
    const draws = 18_000;
    for (let i = 0; i < draws; i++) {
      const order = shuffle(input).join('');
      counts.set(order, (counts.get(order) ?? 0) + 1);
    }
    expect(input).toEqual(['a', 'b', 'c']);
    expect([...counts.keys()].sort()).toEqual(['abc', 'acb', 'bac', 'bca', 'cab', 'cba']);
    // Expected 3,000 each with a standard deviation near 50: 8 sigma.
    for (const count of counts.values()) expect(Math.abs(count - draws / 6)).toBeLessThan(400);
  });
});
