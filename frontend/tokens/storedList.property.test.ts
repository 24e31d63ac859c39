// Properties of loading the stored account list, which may have been damaged or
// written by hand: a load that throws, one that takes a list without its envelopes or
// with ids twice, a refused list that is written over (by the load or by the next
// change), and display building that fails on odd clear parts.
import { afterAll, describe, expect, vi } from 'vitest';
import fc from 'fast-check';
import { createSyncConfig } from '../sync/syncConfig';
import { propertyParameters, testProp } from '../testing/propertyRuns';
import type { StoragePort } from './storagePort';
import { createTokensStore } from './tokens';
import type { TokenRecord } from './tokenRecord';

// Stored values near the real shape: envelopes present or not, odd ids, odd clear parts.
const clearPart = fc.oneof(
  fc.record({ name: fc.oneof(fc.string({ maxLength: 6 }), fc.integer()), key: fc.oneof(fc.constant('JBSWY3DPEHPK3PXP'), fc.string({ maxLength: 6 }), fc.integer(), fc.constant(null)), group: fc.anything() }, { requiredKeys: [] }),
  fc.anything(),
);
const storedRecord = fc.oneof(
  fc.record(
    {
      id: fc.oneof(fc.constantFrom('a', 'b', 'c', '__proto__'), fc.constantFrom('', null, 3)),
      __encrypted: fc.oneof(fc.constant('sealed'), fc.constant(7)),
      __decrypted: clearPart,
      lastOp: fc.oneof(fc.integer({ min: 0, max: 6 }), fc.string({ maxLength: 2 })),
      mts: fc.oneof(fc.nat(), fc.string({ maxLength: 3 })),
      ordering: fc.anything(),
      pinned: fc.anything(),
    },
    { requiredKeys: ['id'] },
  ),
  fc.anything(),
);
const storedList = fc.oneof(
  fc.record(
    {
      format: fc.oneof(fc.constant(4), fc.anything()),
      __encrypted: fc.oneof(fc.constant('sealed list'), fc.anything()),
      __encryptionConfig: fc.oneof(fc.constant({ format: 4 }), fc.anything()),
      __decrypted: fc.anything(),
      config: fc.oneof(fc.array(storedRecord, { maxLength: 6 }), fc.anything()),
    },
    { requiredKeys: [] },
  ),
  fc.anything(),
);

function fakeStorage(value: unknown) {
  const setKey = vi.fn(async () => true);
  const storage = {
    subscribe: (run: (v: unknown) => void) => {
      run({});
      return () => {};
    },
    hasKeyResult: async () => ({ ok: true, found: true }),
    getKeyResult: async () => ({ ok: true, found: true, value: structuredClone(value) }),
    getKey: async () => structuredClone(value),
    setKey,
  } as unknown as StoragePort;
  return { storage, setKey };
}

describe('loading the stored list', () => {
  // The inputs reach both outcomes, or the property would hold for nothing.
  const outcomes = { loaded: 0, refused: 0 };
  afterAll(() => {
    expect(outcomes.loaded).toBeGreaterThan(0);
    expect(outcomes.refused).toBeGreaterThan(0);
  });

  testProp([storedList], propertyParameters())(
    'any stored value loads as a list of usable records with each id once, or is refused and never written over',
    async (stored) => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      try {
        const { storage, setKey } = fakeStorage(stored);
        const store = createTokensStore(storage, createSyncConfig('device'), { now: () => 1_000, generateCode: () => '123456' });
        const loaded = await store.loadFromStorage();
        if (loaded === true) {
          outcomes.loaded += 1;
          const records: TokenRecord[] = store.getTokensConfig();
          const ids = records.map((r) => r.id);
          expect(new Set(ids).size).toBe(ids.length);
          for (const r of records) {
            expect(typeof r.id === 'string' && r.id !== '').toBe(true);
            expect(typeof r.__encrypted).toBe('string');
            expect(r.__decrypted).toBeTypeOf('object');
          }
          // The pages' views build from any clear part, sorted by a clear field or not.
          const shown = store.getTokens('-name').length + store.getTokens(null, true).length;
          expect(shown).toBeLessThanOrEqual(records.length);
          return;
        }
        outcomes.refused += 1;
        expect(loaded).toBeUndefined();
        expect(store.isSetTokensConfig()).toBe(false);
        // The next change must not replace the list that could not be read.
        expect(await store.addTokenConfig({ id: 'new', __decrypted: { name: 'n', key: 'JBSWY3DPEHPK3PXP', group: 'default' } } as never)).toBeUndefined();
        expect(setKey).not.toHaveBeenCalledWith('secrets', expect.anything());
      } finally {
        vi.restoreAllMocks();
      }
    },
  );
});
