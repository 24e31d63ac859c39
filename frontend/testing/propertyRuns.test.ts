// checkProperty, the body of every property test: a helper that never ran the body, or
// took a false for a pass, would let every property test pass.
import fc from 'fast-check';
import { describe, expect, test } from 'vitest';
import { checkProperty } from './propertyRuns';

describe('a property', () => {
  test('runs its body on as many inputs as asked, the same ones for the same seed', async () => {
    const seen: number[][] = [[], []];
    for (const values of seen) await checkProperty([fc.integer()], { numRuns: 25, seed: 7 }, (n) => void values.push(n));
    expect(seen[0]).toHaveLength(25);
    expect(seen[1]).toEqual(seen[0]);
  });

  test.each([
    [
      'throws',
      (n: number) => {
        if (n >= 100) throw new Error(`${n} is too big`);
      },
    ],
    ['returns false', (n: number) => n < 100],
    ['resolves to false', async (n: number) => n < 100],
  ])('fails with its seed and the shrunk input when the body %s for one', async (_, body) => {
    const failure = checkProperty([fc.integer()], { seed: 42 }, body);
    await expect(failure).rejects.toThrow(/seed: 42[\s\S]*Counterexample: \[100\]/);
  });
});
