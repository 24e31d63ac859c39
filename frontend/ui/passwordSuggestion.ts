// Password suggestion: pronounceable syllables plus a symbol and a digit group,
// every choice drawn uniformly from the platform's cryptographic random source.
import { appConfig } from '../core/appConfig';

export const VOWELS = 'aeou';
export const CONSONANTS = 'bcdfghjklmnpqrstvwxyz';
export const SYMBOLS = '+*-?&=';
export const DIGITS = '23456789';

const RANGE = 2 ** 32;

/** A uniform index below `n` (1 <= n <= 2^32), without modulo bias. */
export function randomIndex(n: number): number {
  if (!Number.isInteger(n) || n < 1 || n > RANGE) throw new RangeError(`randomIndex: bad bound ${n}`);
  // Values at or above the largest multiple of n would favour the small indexes: draw again.
  const limit = RANGE - (RANGE % n);
  const word = new Uint32Array(1);
  for (;;) {
    crypto.getRandomValues(word);
    if (word[0] < limit) return word[0] % n;
  }
}

function pick(alphabet: string): string {
  return alphabet[randomIndex(alphabet.length)];
}

/** The elements in a uniformly random order; the input list is left unchanged. */
export function shuffle<T>(list: readonly T[]): T[] {
  const rest = [...list];
  const result: T[] = [];
  while (rest.length > 0) result.push(rest.splice(randomIndex(rest.length), 1)[0]);
  return result;
}

/** A new password of at least `minLength` characters, easy to read back and to type. */
export function suggestPassword(minLength: number = appConfig.passwordMinLength): string {
  const symbol = pick(SYMBOLS);
  const digitCount = 1 + randomIndex(2);
  let digits = '';
  for (let i = 0; i < digitCount; i++) digits += pick(DIGITS);
  const syllables: string[] = [];
  for (let i = 0; i < Math.ceil(minLength / 2); i++) syllables.push(pick(CONSONANTS) + pick(VOWELS));
  return shuffle([...syllables, symbol, digits]).join('');
}
