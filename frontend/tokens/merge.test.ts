// The merge rule and its counters: a copy kept that should have lost (a later edit
// undoing a deletion, a tie going the wrong way), a counter that moves wrongly, a copy
// dropped unseen or an id left twice, a given list changed in place, and records that
// cannot be judged passing for good ones.
import { describe, expect, test, vi } from 'vitest';
import { appConfig } from '../core/appConfig';
import type { TokenRecord } from './tokenRecord';
import { foldDuplicateIds, InvalidRecordsError, mergePulledRecords, mergeTokenLists } from './merge';

const { OP_CREATED, OP_MODIFIED, OP_DELETED, OP_IMPORTED, OP_NONE, OP_UNDELETED } = appConfig;
const NOW = 1_800_000_000_000;
const clock = () => NOW;

const rec = (id: string, lastOp: number, mts: number, name = id): TokenRecord =>
  ({ id, lastOp, cts: 1, mts, __decrypted: { name, key: 'JBSWY3DPEHPK3PXP', group: 'work', icon: '', iconName: '' } }) as TokenRecord;

const merge = (incoming: unknown, local: unknown) => mergeTokenLists(appConfig, incoming, local, clock);

// Each case: incoming, local, the names kept (in order), and [added, deleted, modified, total].
const L = (name: string) => `${name}/local`;
const I = (name: string) => `${name}/in`;
const cases: Array<[string, TokenRecord[], TokenRecord[], string[], [number, number, number, number]]> = [
  ['both live, equal mts: the local copy, nothing counted', [rec('a', OP_MODIFIED, 100, I('a'))], [rec('a', OP_MODIFIED, 100, L('a'))], [L('a')], [0, 0, 0, 1]],
  ['both live, incoming newer by 1 ms: incoming, modified', [rec('a', OP_MODIFIED, 101, I('a'))], [rec('a', OP_MODIFIED, 100, L('a'))], [I('a')], [0, 0, 1, 1]],
  ['both live, local newer: local', [rec('a', OP_MODIFIED, 99, I('a'))], [rec('a', OP_MODIFIED, 100, L('a'))], [L('a')], [0, 0, 0, 1]],
  ['both deleted, incoming older: incoming, modified', [rec('a', OP_DELETED, 99, I('a'))], [rec('a', OP_DELETED, 100, L('a'))], [I('a')], [0, 0, 1, 0]],
  ['both deleted, equal: local', [rec('a', OP_DELETED, 100, I('a'))], [rec('a', OP_DELETED, 100, L('a'))], [L('a')], [0, 0, 0, 0]],
  ['both deleted, incoming newer: local', [rec('a', OP_DELETED, 101, I('a'))], [rec('a', OP_DELETED, 100, L('a'))], [L('a')], [0, 0, 0, 0]],
  ['incoming deleted beats a later local edit', [rec('a', OP_DELETED, 100, I('a'))], [rec('a', OP_MODIFIED, 200, L('a'))], [I('a')], [0, 1, 0, 0]],
  ['incoming deletion against a local undelete of the same ms: local', [rec('a', OP_DELETED, 100, I('a'))], [rec('a', OP_UNDELETED, 100, L('a'))], [L('a')], [0, 0, 0, 1]],
  ['incoming deletion against an older local undelete: incoming', [rec('a', OP_DELETED, 100, I('a'))], [rec('a', OP_UNDELETED, 99, L('a'))], [I('a')], [0, 1, 0, 0]],
  ['local deletion beats a newer incoming edit, and counts', [rec('a', OP_MODIFIED, 200, I('a'))], [rec('a', OP_DELETED, 100, L('a'))], [L('a')], [0, 1, 0, 0]],
  ['an incoming undelete of the same ms beats a local deletion', [rec('a', OP_UNDELETED, 100, I('a'))], [rec('a', OP_DELETED, 100, L('a'))], [I('a')], [0, 0, 0, 1]],
  ['new ids: added live, deleted counted; a local id the file lacks stays, uncounted', [rec('n', OP_CREATED, 5), rec('d', OP_DELETED, 5)], [rec('l', OP_CREATED, 5)], ['n', 'd', 'l'], [1, 1, 0, 2]],
  ['three copies: the two incoming are compared, then the winner with the local copy', [rec('a', OP_MODIFIED, 300, 'first'), rec('a', OP_MODIFIED, 200, 'second')], [rec('a', OP_DELETED, 250, L('a'))], [L('a')], [0, 1, 1, 0]],
  ['a later third copy is not dropped unseen', [rec('a', OP_MODIFIED, 100, 'first'), rec('a', OP_MODIFIED, 90, 'second')], [rec('a', OP_MODIFIED, 500, L('a'))], [L('a')], [0, 0, 1, 1]],
  ['mts 0 on both sides reads as now on both: the local copy', [rec('a', OP_MODIFIED, 0, I('a'))], [rec('a', OP_MODIFIED, 0, L('a'))], [L('a')], [0, 0, 0, 1]],
];

describe('the decision table', () => {
  test.each(cases)('%s', (_name, incoming, local, kept, [added, deleted, modified, total]) => {
    const result = merge(incoming, local);
    expect(result.config.map((record) => record.__decrypted.name)).toEqual(kept);
    expect(result).toMatchObject({ processed: incoming.length, added, deleted, modified, total });
    expect(new Set(result.config.map((record) => record.id)).size).toBe(result.config.length);
  });
});

describe('the two shortcuts', () => {
  test('an empty or absent incoming list leaves the local list as it was, with its live count', () => {
    const local = [rec('a', OP_CREATED, 1), rec('b', OP_DELETED, 1)];
    for (const incoming of [[], undefined, null, 'not a list']) {
      const result = merge(incoming, local);
      expect(result.config).toBe(local);
      expect(result.config[0]).not.toHaveProperty('source');
      expect(result).toMatchObject({ processed: 0, total: 1, added: 0, deleted: 0, modified: 0 });
    }
    expect(merge([], undefined)).toMatchObject({ config: [], processed: 0, total: 0 });
  });

  test('an empty local list takes every incoming record; a deleted one is kept but counted nowhere', () => {
    const result = merge([rec('a', OP_CREATED, 1), rec('d', OP_DELETED, 1)], []);
    expect(result.config.map((record) => record.id)).toEqual(['a', 'd']);
    expect(result).toMatchObject({ processed: 2, total: 1, added: 1, deleted: 0, modified: 0 });
  });

  test('an empty local list still never keeps one id twice: the copies are folded by the rule', () => {
    const result = merge([rec('a', OP_MODIFIED, 100, 'older'), rec('a', OP_MODIFIED, 200, 'newer')], []);
    expect(result.config.map((record) => record.__decrypted.name)).toEqual(['newer']);
    expect(result).toMatchObject({ processed: 2, total: 1, added: 1 });
  });
});

describe('normalising', () => {
  test('incoming records get source, a group and integer times; local ones keep an empty group', () => {
    const bare = { id: 'x', lastOp: '2', mts: '150', cts: 0, __decrypted: { name: 'x', key: 'K', group: '' } };
    const result = merge([bare, { id: 'y' }], [{ ...rec('z', OP_CREATED, 1), __decrypted: { name: 'z', group: '' } }]);
    const [x, y, z] = result.config;
    expect(x).toMatchObject({ source: OP_IMPORTED, lastOp: OP_MODIFIED, mts: 150, cts: NOW });
    expect(x.__decrypted.group).toBe('default');
    expect(y).toMatchObject({ source: OP_IMPORTED, lastOp: OP_CREATED, mts: NOW, pinned: false, usage: 0 });
    expect(y.__decrypted).toEqual({ name: '', key: '', group: 'default', icon: '', iconName: '' });
    expect(z).toMatchObject({ source: OP_NONE });
    expect(z.__decrypted.group).toBe('');
    expect(bare.lastOp).toBe('2');
    expect(bare.__decrypted.group).toBe('');
  });

  test('the given lists and records are left as they were', () => {
    const incoming = [rec('a', OP_MODIFIED, 200)];
    const local = [rec('a', OP_MODIFIED, 100)];
    const before = JSON.stringify([incoming, local]);
    const result = merge(incoming, local);
    expect(JSON.stringify([incoming, local])).toBe(before);
    result.config[0].__decrypted.name = 'changed';
    expect(incoming[0].__decrypted.name).toBe('a');
  });

  test('a "__proto__" member of parsed JSON stays a plain member of the copy', () => {
    const [parsed] = JSON.parse('[{"id":"p","lastOp":1,"mts":5,"__proto__":{"polluted":true},"__decrypted":{"name":"p"}}]');
    const result = merge([parsed], [rec('a', OP_CREATED, 1)]);
    expect(Object.getPrototypeOf(result.config[0])).toBe(Object.prototype);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect((result.config[0] as Record<string, unknown>).polluted).toBeUndefined();
  });
});

describe('times from outside', () => {
  // A backup edited without the password, or a hostile service, set an account's times
  // years ahead: taken as they are, that copy would win every later merge.
  const AHEAD = NOW + 10 * 365 * 86_400_000;
  const timed = (id: string, mts: number, cts = 1, name = id) => ({ ...rec(id, OP_MODIFIED, mts, name), cts });
  test.each([
    ['an incoming mts far ahead is taken as now', [timed('a', AHEAD)], [], { mts: NOW, cts: 1 }],
    ['an incoming cts far ahead is taken as now', [timed('a', 5, AHEAD)], [], { mts: 5, cts: NOW }],
    // The allowance is five minutes: as far as two clocks may disagree.
    ['an incoming time 300,000 ms ahead stands', [timed('a', NOW + 300_000)], [], { mts: NOW + 300_000 }],
    ['an incoming time 300,001 ms ahead is taken as now', [timed('a', NOW + 300_001)], [], { mts: NOW }],
    ['a local copy stored far ahead by an earlier merge is taken as now too', [timed('b', 5)], [timed('a', AHEAD)], { mts: NOW }],
  ])('%s', (_name, incoming, local, times) => {
    const kept = merge(incoming, local).config.find((record) => record.id === 'a');
    expect(kept).toMatchObject(times);
  });

  test('an account imported with a time far ahead loses to an edit made elsewhere a moment later', () => {
    const imported = merge([timed('a', AHEAD, 1, 'rolled back')], [timed('a', NOW - 1_000, 1, 'current')]);
    const later = mergeTokenLists(appConfig, [timed('a', NOW + 1, 1, 'renamed elsewhere')], imported.config, () => NOW + 2);
    expect(later.config.map((record) => record.__decrypted.name)).toEqual(['renamed elsewhere']);
  });
});

describe('the times of a pulled state, bounded by when the service received it', () => {
  // No record of a state changed after the service received it: its times are at most
  // that moment (on this device's clock) plus the five minutes two clocks may disagree by.
  const RECEIVED = NOW - 3_600_000;
  const pulledMerge = (pulled: TokenRecord[], local: TokenRecord[], received = RECEIVED) =>
    mergePulledRecords(appConfig, pulled, local, clock, received);
  const timed = (mts: number, cts = 1) => ({ ...rec('a', OP_MODIFIED, mts), cts });

  test.each([
    ['an mts 300,000 ms after the receipt stands', timed(RECEIVED + 300_000), { mts: RECEIVED + 300_000, cts: 1 }],
    ['an mts 300,001 ms after it is bounded', timed(RECEIVED + 300_001), { mts: RECEIVED + 300_000, cts: 1 }],
    ['an mts hours ahead is bounded, not taken as now', timed(NOW + 3_600_000), { mts: RECEIVED + 300_000, cts: 1 }],
    ['a cts ahead is bounded too', timed(RECEIVED, NOW), { mts: RECEIVED, cts: RECEIVED + 300_000 }],
    ['a time before the receipt stands', timed(RECEIVED - 5), { mts: RECEIVED - 5, cts: 1 }],
  ])('%s, and the bounded time is what the merged list keeps', (_name, pulled, times) => {
    expect(pulledMerge([pulled], []).config[0]).toMatchObject(times);
    expect(pulledMerge([pulled], [rec('b', OP_CREATED, 5)]).config[0]).toMatchObject(times);
  });

  test('a receipt read through a skew that is no whole number still bounds to a whole millisecond', () => {
    expect(pulledMerge([timed(NOW)], [], RECEIVED - 0.5).config[0].mts).toBe(RECEIVED - 1 + 300_000);
  });

  test('a receipt time itself ahead of now bounds nothing beyond now and its allowance', () => {
    expect(pulledMerge([timed(NOW + 900_000)], [], NOW + 3_600_000).config[0].mts).toBe(NOW);
  });

  test('a fast device\'s old copy, pulled again, does not undo a rename made here since', () => {
    // The fast device renamed at RECEIVED by the real clock, its clock an hour ahead.
    const fast = rec('a', OP_MODIFIED, RECEIVED + 3_600_000, 'old name');
    const stored = pulledMerge([fast], [rec('a', OP_MODIFIED, RECEIVED - 60_000, 'older')]).config;
    expect(stored[0]).toMatchObject({ mts: RECEIVED + 300_000 });
    // Ten minutes later (real time) this device renames; then the same state, or the fast
    // device's own push of the old copy made before the rename, is pulled again.
    const renamed = [{ ...stored[0], mts: RECEIVED + 600_000, __decrypted: { ...stored[0].__decrypted, name: 'renamed here' } }];
    for (const received of [RECEIVED, RECEIVED + 240_000]) {
      const again = pulledMerge([fast], renamed, received);
      expect(again.config.map((record) => record.__decrypted.name)).toEqual(['renamed here']);
      expect(again.aheadOfPulled).toBe(true);
    }
  });

  test('a pulled time only bounded is no difference to push', () => {
    const fast = rec('a', OP_MODIFIED, NOW + 3_600_000);
    const once = pulledMerge([fast], [rec('a', OP_MODIFIED, 100)]);
    expect(once.aheadOfPulled).toBe(false);
    expect(pulledMerge([fast], once.config).aheadOfPulled).toBe(false);
  });
});

describe('the merge of a pulled state', () => {
  // Whether the merged list holds something the pulled state lacks, which must then be
  // pushed; and nothing else, or two devices would push to each other without end.
  const AHEAD = NOW + 10 * 365 * 86_400_000;
  const cases: Array<[string, TokenRecord[], TokenRecord[], boolean]> = [
    ['the local list holds the pulled copies', [rec('a', OP_MODIFIED, 100), rec('b', OP_CREATED, 5)], [rec('a', OP_MODIFIED, 100)], false],
    ['every pulled copy is newer', [rec('a', OP_MODIFIED, 200)], [rec('a', OP_MODIFIED, 100)], false],
    ['the local list is empty', [rec('a', OP_CREATED, 5)], [], false],
    ['copies of one id in the pulled list, the newer one held here', [rec('a', OP_MODIFIED, 100), rec('a', OP_MODIFIED, 200)], [rec('a', OP_MODIFIED, 200)], false],
    ['a pulled time far ahead, taken as now', [rec('a', OP_MODIFIED, AHEAD)], [rec('a', OP_MODIFIED, 100)], false],
    ['a local account the pulled state lacks', [rec('a', OP_MODIFIED, 100)], [rec('a', OP_MODIFIED, 100), rec('b', OP_CREATED, 5)], true],
    ['a newer local edit', [rec('a', OP_MODIFIED, 100)], [rec('a', OP_MODIFIED, 101)], true],
    ['a local deletion beating a newer pulled edit', [rec('a', OP_MODIFIED, 200)], [rec('a', OP_DELETED, 100)], true],
    ['a pulled state with no records at all', [], [rec('a', OP_CREATED, 5)], true],
  ];
  test.each(cases)('%s: ahead of the pulled state %s', (_name, pulled, local, ahead) => {
    const merged = mergePulledRecords(appConfig, pulled, local, clock);
    expect(merged.aheadOfPulled).toBe(ahead);
    expect(merged.config).toEqual(mergeTokenLists(appConfig, pulled, local, clock).config);
  });

  test('a record the local list holds and the pulled state lacks stays, whatever the pulled state holds', () => {
    const local = [rec('a', OP_CREATED, 5), rec('b', OP_DELETED, 6)];
    for (const pulled of [[], [rec('c', OP_CREATED, 7)], [rec('a', OP_MODIFIED, 9)]]) {
      const ids = mergePulledRecords(appConfig, pulled, local, clock).config.map((record) => record.id);
      expect(ids).toEqual(expect.arrayContaining(['a', 'b']));
    }
  });
});

describe('records the merge cannot judge', () => {
  test.each([
    ['a record that is not an object', [rec('a', 1, 1), 'text']],
    ['a record without an id', [{ lastOp: 1, __decrypted: {} }]],
    ['a record with a number id', [{ id: 7, __decrypted: {} }]],
    ['a record whose clear part is text', [{ id: 'a', __decrypted: 'name' }]],
  ])('%s makes the merge fail', (_name, incoming) => {
    expect(() => merge(incoming, [rec('l', 1, 1)])).toThrow(InvalidRecordsError);
    expect(() => merge(incoming, [])).toThrow(InvalidRecordsError);
  });
});

describe('folding a list in place', () => {
  test('a list without repeated ids is answered as it is', () => {
    const list = [rec('a', 1, 1), rec('b', 1, 1)];
    expect(foldDuplicateIds(appConfig, list, clock)).toBe(list);
  });

  test('copies of one id fold into the winner, unchanged, at the place of the first copy', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const list = [rec('a', OP_MODIFIED, 100, 'old'), rec('b', 1, 1), rec('a', OP_MODIFIED, 300, 'new'), rec('a', OP_DELETED, 200, 'gone')];
    const folded = foldDuplicateIds(appConfig, list, clock);
    expect(folded.map((record) => record.__decrypted.name)).toEqual(['gone', 'b']);
    expect(folded[0]).toBe(list[3]);
    expect(folded[0]).not.toHaveProperty('source');
    expect(warn).toHaveBeenCalledWith(expect.any(String), ['a']);
    warn.mockRestore();
  });
});
