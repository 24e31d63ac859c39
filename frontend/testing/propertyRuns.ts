// How many inputs each property over outside text gets. `make test` runs a short,
// fixed set (a fixed seed, so every run checks the same inputs); `make fuzz` sets
// QAVO_PROPERTY_RUNS and leaves the seed random, so each long run looks elsewhere.
// A failure prints its seed, path and counterexample; the counterexample goes into the
// reader's own case table (or the property's `examples`) with the fix.
const FIXED_SEED = 20_261_216;

// `share`: the part of the long run's inputs a costly property (real sealing, say) takes.
export function propertyParameters(runs = 300, share = 1): { numRuns: number; seed?: number } {
  const asked = Number(process.env.QAVO_PROPERTY_RUNS);
  if (Number.isSafeInteger(asked) && asked > 0) return { numRuns: Math.max(runs, Math.round(asked * share)) };
  return { numRuns: runs, seed: FIXED_SEED };
}
