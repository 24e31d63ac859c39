// Catches faults of the display side of the tokens store that need no storage: the
// order of the list (pinned first, collation, ties and direction), which records a
// listing hands out, the counts, the sanitised copies and the codes in them.
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSyncConfig } from '../sync/syncConfig';
import type { StoragePort } from './storagePort';
import { OP_CREATED, OP_DELETED, OP_MODIFIED, OP_NONE, OP_UNDELETED, makeTokenRecord, type TokenRecord } from './tokenRecord';
import { createTokensStore, type TokensStoreOptions } from './tokens';

// These tests never reach storage; a call to it is a fault.
const noStorage = new Proxy({} as StoragePort, {
  get(_target, name) {
    if (name === 'subscribe') return (run: (v: string) => void) => (run('ready'), () => {});
    return () => {
      throw new Error(`unexpected storage call ${String(name)}`);
    };
  },
});

const SECRET = 'JBSWY3DPEHPK3PXP';

function rec(id: string, name: string, fields: Partial<TokenRecord> = {}): TokenRecord {
  return makeTokenRecord({ id, lastOp: OP_CREATED, __decrypted: { name, key: SECRET, group: 'default' }, ...fields });
}

function storeWith(records: TokenRecord[], options: TokensStoreOptions = {}) {
  const store = createTokensStore(noStorage, createSyncConfig('device'), options);
  store.setTokensConfig(records);
  store.refresh();
  return store;
}

const ids = (tokens: { id: string }[]) => tokens.map((t) => t.id);

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => warn.mockRestore());

describe('ordering', () => {
  it('puts pinned records first in both directions', () => {
    const store = storeWith([rec('c', 'Charlie'), rec('a', 'Alpha'), rec('p', 'Zulu', { pinned: true }), rec('b', 'Bravo')]);
    expect(ids(store.getTokens('name'))).toEqual(['p', 'a', 'b', 'c']);
    expect(ids(store.getTokens('-name'))).toEqual(['p', 'c', 'b', 'a']);
  });

  it('keeps ties in list order ascending and flips them at every descending ordering', () => {
    const store = storeWith([rec('A', 'Same'), rec('B', 'Same')]);
    expect(ids(store.getTokens('name'))).toEqual(['A', 'B']);
    expect(ids(store.getTokens('name'))).toEqual(['A', 'B']);
    store.refresh();
    expect(ids(store.getTokens('-name'))).toEqual(['B', 'A']);
    expect(ids(store.getTokens('-name'))).toEqual(['A', 'B']);
  });

  it.each([
    ['digits by value', ['Bank 10', 'Bank 2', 'Bank 9'], ['Bank 2', 'Bank 9', 'Bank 10']],
    ['lower case before upper case, accents after', ['b', 'B', 'a', 'é', 'e'], ['a', 'b', 'B', 'e', 'é']],
  ])('collates %s', (_name, names, expected) => {
    const store = storeWith(names.map((n, i) => rec(String(i), n)));
    expect(store.getTokens('name').map((t) => t.__decrypted.name)).toEqual(expected);
  });

  it('treats names that differ only in spaces or punctuation as ties', () => {
    const store = storeWith([rec('1', 'my-bank'), rec('2', 'My Bank'), rec('3', 'mybank'), rec('0', 'a.b')]);
    // "a.b" = "ab" sorts first; the three bank names differ only in case and punctuation:
    // "my-bank" and "mybank" are equal, "My Bank" (upper case) comes after them.
    expect(ids(store.getTokens('name'))).toEqual(['0', '1', '3', '2']);
  });

  it('collates Greek ("gr") with the Greek rules, Greek before Latin', () => {
    const names = ['alpha', 'Ωμέγα', 'Άλφα', 'Βήτα'];
    const greek = storeWith(names.map((n, i) => rec(String(i), n)), { language: () => 'gr' });
    expect(greek.getTokens('name').map((t) => t.__decrypted.name)).toEqual(['Άλφα', 'Βήτα', 'Ωμέγα', 'alpha']);
    const english = storeWith(names.map((n, i) => rec(String(i), n)), { language: () => 'en' });
    expect(english.getTokens('name').map((t) => t.__decrypted.name)[0]).toBe('alpha');
  });

  it('does nothing for an empty sort method, and publishes once per ordering', () => {
    const store = storeWith([rec('b', 'B'), rec('a', 'A')]);
    const before = get(store).version;
    store.sortByProperty('');
    expect(get(store).version).toBe(before);
    expect(ids(store.getTokens())).toEqual(['b', 'a']);
    store.sortByProperty('name');
    expect(get(store).version).toBe(before + 1);
    expect(ids(store.getTokens())).toEqual(['a', 'b']);
  });
});

describe('listing and counts', () => {
  const mixed = () => [
    rec('live', 'Live'),
    rec('none', 'Never operated', { lastOp: OP_NONE }),
    rec('gone', 'Gone', { lastOp: OP_DELETED }),
    rec('back', 'Back', { lastOp: OP_UNDELETED }),
    rec('edit', 'Edited', { lastOp: OP_MODIFIED }),
  ];

  it('counts a record of lastOp 0 as live but lists it nowhere', () => {
    const store = storeWith(mixed());
    expect(store.getTokensCount()).toBe(4);
    expect(store.getDeletedTokensCount()).toBe(1);
    expect(get(store)).toMatchObject({ count: 4, deletedCount: 1 });
    expect(ids(store.getTokens())).toEqual(['live', 'back', 'edit']);
    expect(ids(store.getTokens(null, true))).toEqual(['gone']);
  });

  it('gives the current code to live records and none to deleted ones', () => {
    const at = 1_700_000_000_000;
    const store = storeWith(mixed(), { now: () => at });
    const live = store.getTokens().find((t) => t.id === 'live')!;
    expect(live.token).toMatch(/^\d{6}$/);
    expect(store.getTokens(null, true)[0].token).toBe('');
    // The code lives in the display copy only, never in the record held for storage.
    expect(store.getTokensConfig().every((r) => r.token === '')).toBe(true);
  });

  it('works out a code only when it is read, for the moment of its rebuild and the key of then', () => {
    let at = 1_700_000_000_000;
    const made: [string | null | undefined, number | undefined][] = [];
    const generateCode = (key: string | null | undefined, _period?: number, moment?: number) => {
      made.push([key, moment]);
      return `${key}@${moment}`;
    };
    const records = Array.from({ length: 50 }, (_, i) => rec(`r${i}`, `Name ${i}`, { __decrypted: { name: `Name ${i}`, key: `K${i}` } }));
    const store = storeWith(records, { now: () => at, generateCode });
    const listed = store.getTokens('name');
    expect(made).toEqual([]);
    const first = at;
    at += 30_000;
    expect(listed[3].token).toBe(`K3@${first}`);
    expect(listed[3].token).toBe(`K3@${first}`);
    expect(made).toEqual([['K3', first]]);
    // Copies of a copy (a spread, a snapshot, JSON) read the code like any field.
    expect({ ...listed[4] }.token).toBe(`K4@${first}`);
    expect(JSON.parse(JSON.stringify(listed[5])).token).toBe(`K5@${first}`);
    expect(structuredClone(listed[6]).token).toBe(`K6@${first}`);
    // A page may set a code on its copy; the copy keeps it.
    listed[7].token = 'set';
    expect(listed[7].token).toBe('set');
    expect(made).toHaveLength(4);
    store.refresh();
    expect(store.getTokens('name')[3].token).toBe(`K3@${at}`);
  });

  it('keeps rebuilding when a record has no secret, and logs its id only', () => {
    const store = storeWith([rec('nokey', 'No key', { __decrypted: { name: 'No key' } }), rec('ok', 'Fine')]);
    expect(store.getTokens().map((t) => [t.id, t.token.length])).toEqual([
      ['nokey', 0],
      ['ok', 6],
    ]);
    expect(warn).toHaveBeenCalledWith('_updateTokensInConfig, no key for record', 'nokey');
  });

  it('hands out fresh sanitised copies without color, source or envelope', () => {
    const store = storeWith([
      rec('x', 'X', { color: 'red', source: 5, __encrypted: '{"sealed":1}', extra: 1, __decrypted: { name: 'X', key: SECRET } }),
    ]);
    const [copy] = store.getTokens();
    expect(copy).toEqual({
      id: 'x',
      token: expect.stringMatching(/^\d{6}$/),
      usage: 0,
      ordering: 0,
      pinned: false,
      lastOp: OP_CREATED,
      cts: 0,
      mts: 0,
      __decrypted: { name: 'X', group: 'default', key: SECRET, icon: '', iconName: '' },
    });
    copy.__decrypted.name = 'changed';
    copy.pinned = true;
    expect(store.getTokensConfig()[0].__decrypted.name).toBe('X');
    expect(store.getTokens()[0].pinned).toBe(false);
  });
});

describe('replacing all records', () => {
  it('keeps the previous signature and clear part, empties pwdChangeSig, marks dirty and saves nothing', () => {
    const syncConfig = createSyncConfig('device');
    const store = createTokensStore(noStorage, syncConfig, { now: () => 1234 });
    const before = store.getTokensConfig(false);
    Object.assign(before, { pwdChangeSig: 'sig', prevPwdChangeSig: 'prev', __decrypted: { pwdChangeToken: [1] }, __encrypted: 'e' });
    expect(store.setTokensConfig([rec('a', 'A')])).toBe(true);
    const list = store.getTokensConfig(false);
    expect(list).toMatchObject({ format: 4, modified_at: 1234, pwdChangeSig: '', prevPwdChangeSig: 'prev', __decrypted: { pwdChangeToken: [1] } });
    expect(list).not.toHaveProperty('__encrypted');
    expect(store.isSetTokensConfig()).toBe(true);
    expect(syncConfig.current().isLocalStateDirty).toBe(true);
    expect(ids(store.getTokensConfig())).toEqual(['a']);
  });

  it.each([
    ['a record without an id', [{ ...rec('a', 'A'), id: undefined }]],
    ['a numeric id', [{ ...rec('a', 'A'), id: 7 }]],
    ['an empty id', [rec('', 'A')]],
    ['a record without a clear part', [{ ...rec('a', 'A'), __decrypted: undefined }]],
    ['an element that is no record', [null]],
  ])('refuses %s and changes nothing', (_name, records) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const syncConfig = createSyncConfig('device');
    const store = createTokensStore(noStorage, syncConfig);
    store.setTokensConfig([rec('keep', 'Keep')]);
    syncConfig.patch({ isLocalStateDirty: false });
    expect(store.setTokensConfig(records as unknown as TokenRecord[])).toBe(false);
    expect(ids(store.getTokensConfig())).toEqual(['keep']);
    expect(syncConfig.current().isLocalStateDirty).toBe(false);
    error.mockRestore();
  });

  it('empties the list when given nothing, and never touches the template', () => {
    const store = storeWith([rec('a', 'A')]);
    store.setTokensConfig(null);
    store.refresh();
    expect(store.getTokensConfig()).toEqual([]);
    expect(get(store)).toMatchObject({ count: 0, deletedCount: 0 });
    expect(store.TOKENS_CONFIG_DEFAULT.config).toEqual([]);
    expect(() => (store.TOKENS_CONFIG_DEFAULT.config as unknown[]).push(1)).toThrow();
  });
});
