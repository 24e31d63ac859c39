// How many inputs each property over outside text gets. `make test` runs a short,
// fixed set (a fixed seed, so every run checks the same inputs); `make fuzz` sets
// QAVO_PROPERTY_RUNS and leaves the seed random, so each long run looks elsewhere.
// A failure prints its seed, path and counterexample; the counterexample goes into the
// reader's own case table (or the property's `examples`) with the fix.
import fc from 'fast-check';
import { test } from 'vitest';

const FIXED_SEED = 20_261_216;

// `share`: the part of the long run's inputs a costly property (real sealing, say) takes.
export function propertyParameters(runs = 300, share = 1): { numRuns: number; seed?: number } {
  const asked = Number(process.env.QAVO_PROPERTY_RUNS);
  if (Number.isSafeInteger(asked) && asked > 0) return { numRuns: Math.max(runs, Math.round(asked * share)) };
  return { numRuns: runs, seed: FIXED_SEED };
}

type Arbitraries<Ts extends unknown[]> = { [K in keyof Ts]: fc.Arbitrary<Ts[K]> };
type PropertyBody<Ts extends unknown[]> = (...values: Ts) => boolean | void | PromiseLike<boolean | void>;

/**
 * Checks that `body` holds for every input fast-check draws from `arbitraries`, with the
 * given seed: rejects with fast-check's report (seed, path, shrunk counterexample) when
 * the body throws or returns false for one.
 */
export function checkProperty<Ts extends [unknown, ...unknown[]]>(
  arbitraries: Arbitraries<Ts>,
  parameters: fc.Parameters<Ts> & { seed: number },
  body: PropertyBody<Ts>,
): Promise<void> {
  const predicate = (...values: Ts) => Promise.resolve(body(...values));
  return fc.assert(fc.asyncProperty<Ts>(...([...arbitraries, predicate] as Parameters<typeof fc.asyncProperty<Ts>>)), parameters);
}

/**
 * A test that a property holds (see `checkProperty`):
 * `testProp([fc.string()], propertyParameters())('name', (text) => ...)`. The test's name
 * carries the seed, so a random run's failure can be run again.
 *
 * (fast-check's own vitest binding builds every chain of vitest's test modifiers when it
 * is imported, about two seconds for each file that imports it.)
 */
export function testProp<Ts extends [unknown, ...unknown[]]>(arbitraries: Arbitraries<Ts>, parameters: fc.Parameters<Ts> = {}) {
  return (name: string, body: PropertyBody<Ts>, timeout?: number): void => {
    const seed = parameters.seed ?? fc.readConfigureGlobal().seed ?? Date.now() ^ (Math.random() * 0x1_0000_0000);
    test(`${name} (with seed=${seed})`, () => checkProperty(arbitraries, { ...parameters, seed }, body), timeout);
  };
}
