// Properties of the merge over lists from outside (a backup, a pulled state): a throw
// other than the refusal of records it cannot judge, a given list changed in place, an
// id kept twice or dropped, a record made up from nothing, and counters that disagree
// with the list they describe.
import { describe, expect } from 'vitest';
import fc from 'fast-check';
import { appConfig } from '../core/appConfig';
import { propertyParameters, testProp } from '../testing/propertyRuns';
import type { TokenRecord } from './tokenRecord';
import { foldDuplicateIds, InvalidRecordsError, mergeTokenLists } from './merge';

const { OP_NONE, OP_CREATED, OP_MODIFIED, OP_DELETED, OP_IMPORTED, OP_UNDELETED } = appConfig;
const NOW = 1_800_000_000_000;
const clock = () => NOW;

// Few ids, so copies of one id meet often; operations and times as stored or damaged.
const id = fc.constantFrom('a', 'b', 'c', 'd', '__proto__', 'constructor');
const operation = fc.oneof(
  fc.constantFrom(OP_NONE, OP_CREATED, OP_MODIFIED, OP_DELETED, OP_IMPORTED, OP_UNDELETED),
  fc.constantFrom('3', ' 6 ', '', null, 1.5, -1, Number.MAX_SAFE_INTEGER + 2),
);
const time = fc.oneof(fc.integer({ min: 0, max: 2_000_000_000_000 }), fc.constantFrom('100', 'soon', null, NaN, -5));
const record = fc.record(
  {
    id,
    lastOp: operation,
    mts: time,
    cts: time,
    __decrypted: fc.record({ name: fc.string({ maxLength: 8 }), key: fc.constant('JBSWY3DPEHPK3PXP'), group: fc.oneof(fc.string({ maxLength: 4 }), fc.constant(undefined)) }, { requiredKeys: ['name'] }),
  },
  { requiredKeys: ['id'] },
) as fc.Arbitrary<TokenRecord>;
const list = fc.array(record, { maxLength: 8 });
// The local list is the one held in memory: each id once, as loading and every change keep it.
const localList = fc.uniqueArray(record, { maxLength: 6, selector: (r) => r.id });
// Records the merge must refuse: not objects, no text id, a clear part that is no object.
const unjudgeable = fc.oneof(
  fc.constantFrom(null, 7, 'a', [], [{ id: 'a' }]),
  fc.record({ id: fc.constantFrom(undefined, '', 5, null) }),
  fc.record({ id, __decrypted: fc.constantFrom(null, 'x', 3, []) }),
);

const idsOf = (records: readonly { id: string }[]) => records.map((r) => r.id);
const isDeleted = (r: TokenRecord) => Number(String(r.lastOp).trim()) === OP_DELETED && /^\s*[+-]?\d+\s*$/.test(String(r.lastOp));

describe('merging lists', () => {
  testProp([list, localList], propertyParameters())(
    'every id of either list is kept exactly once, from one of its copies, and the given lists stay as they were',
    (incoming, local) => {
      const before = structuredClone([incoming, local]);
      const result = mergeTokenLists(appConfig, incoming, local, clock);
      expect([incoming, local]).toEqual(before);

      const ids = idsOf(result.config);
      expect(new Set(ids).size).toBe(ids.length);
      expect(new Set(ids)).toEqual(new Set([...idsOf(incoming), ...idsOf(local)]));
      for (const kept of result.config) {
        // A copy without a clear part takes the template's.
        const names = [...incoming, ...local]
          .filter((r) => r.id === kept.id)
          .map((r) => (r.__decrypted ?? appConfig.DEFAULT_TOKEN.__decrypted).name);
        expect(names).toContain((kept.__decrypted ?? appConfig.DEFAULT_TOKEN.__decrypted).name);
      }
      expect(result.total).toBe(result.config.filter((r) => !isDeleted(r)).length);
      expect(result.processed).toBe(incoming.length);
    },
  );

  testProp([list, localList, unjudgeable, fc.nat(8), fc.boolean()], propertyParameters())(
    'a list holding a record that cannot be judged is refused as such, and nothing is merged',
    (incoming, local, bad, at, badSide) => {
      const side = badSide ? incoming : local;
      side.splice(Math.min(at, side.length), 0, bad as TokenRecord);
      if (incoming.length === 0) incoming.push({ id: 'a' } as TokenRecord);
      const before = structuredClone([incoming, local]);
      expect(() => mergeTokenLists(appConfig, incoming, local, clock)).toThrow(InvalidRecordsError);
      expect([incoming, local]).toEqual(before);
    },
  );

  // What arrives is anything.
  testProp([fc.oneof(fc.anything(), fc.array(fc.oneof(record, unjudgeable, fc.anything()))), localList], propertyParameters())(
    'whatever arrives, the merge answers or refuses with its own error',
    (incoming, local) => {
      try {
        mergeTokenLists(appConfig, incoming, local, clock);
      } catch (error) {
        expect(error).toBeInstanceOf(InvalidRecordsError);
      }
    },
  );

  testProp([list], propertyParameters())(
    'folding duplicates keeps one of the given records for each id, unchanged',
    (records) => {
      const before = structuredClone(records);
      const folded = foldDuplicateIds(appConfig, records, clock);
      expect(records).toEqual(before);
      expect(idsOf(folded)).toEqual([...new Set(idsOf(records))]);
      for (const kept of folded) expect(records).toContain(kept);
    },
  );
});
