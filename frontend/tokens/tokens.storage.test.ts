// Catches faults of the tokens store against the real storage store (sealing with the
// master password) over the fake host's data folder: wrong times or last operations,
// envelopes kept or dropped at the wrong moment, a failed write passed off as success,
// a stored list that cannot be opened being replaced or reported as loaded, codes or
// secrets reaching storage or the console, mutations that interleave, and stamps or
// codes on the wrong clock.
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// These tests are about the tokens store, not about the key derivation, whose counts the
// vault's own tests check against node's crypto: every save here derives two keys, so
// they derive with few iterations instead of 600,002.
vi.mock('../vault/encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('../vault/encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});
import { appConfig } from '../core/appConfig';
import { mergePulledRecords } from './merge';
import { createSyncConfig, type SyncConfigStore } from '../sync/syncConfig';
import { createSyncFlows, type SyncFlowsDeps } from '../sync/syncFlows';
import { createTimeSkew, serviceClock } from '../sync/timeSkew';
import { oathtoolCodes } from '../io/transfer/testing/peers';
import { openTestVault, type TestVault } from './testVault';
import {
  OP_CREATED,
  OP_DELETED,
  OP_MODIFIED,
  OP_UNDELETED,
  makeTokenRecord,
  type TokenRecord,
} from './tokenRecord';
import type { GetKeyOptions } from '../vault/storage';
import type { StoragePort } from './storagePort';
import { applyImport } from '../io/importApply';
import { createTokensStore, type TokensStore, type TokensStoreOptions, type TokensSyncFlows, type TokensSyncHooks } from './tokens';

const SECRET = 'JBSWY3DPEHPK3PXP';
const SECRET_2 = 'GEZDGNBVGY3TQOJQ';

let clock = 1_000;
const now = () => clock;

let vault: TestVault;
let syncConfig: SyncConfigStore;
let logged: unknown[][];

beforeEach(async () => {
  clock = 1_000;
  logged = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logged.push(args);
    });
  }
  vault = await openTestVault();
  syncConfig = createSyncConfig('device');
});

afterEach(() => {
  // No secret, and no code, ever reaches the console.
  const text = JSON.stringify(logged, (_k, v) => (v instanceof Error ? `${v.name}: ${v.message}` : v));
  expect(text).not.toContain(SECRET);
  expect(text).not.toContain(SECRET_2);
  expect(text).not.toContain(vault.password);
  vault.close();
  vi.restoreAllMocks();
});

function newStore(options: TokensStoreOptions = {}): TokensStore {
  return createTokensStore(vault.storage, syncConfig, { now, ...options });
}

function account(id: string, name: string, key = SECRET): Partial<TokenRecord> & { id: string } {
  return { id, __decrypted: { group: 'default', name, key } };
}

const storedList = () => JSON.parse(vault.host.readFile('secrets.txt') ?? 'null');
const record = (store: TokensStore, id: string) => store.getTokensConfig().find((r) => r.id === id)!;

describe('loading', () => {
  it('starts from an empty list of format 4 when nothing is stored', async () => {
    const store = newStore();
    expect(store.isSetTokensConfig()).toBe(false);
    expect(await store.loadFromStorage()).toBe(true);
    expect(store.isSetTokensConfig()).toBe(true);
    expect(store.getTokensConfig(false)).toMatchObject({ format: 4, config: [], pwdChangeSig: '', prevPwdChangeSig: '' });
    expect(get(store)).toMatchObject({ count: 0, deletedCount: 0 });
    expect(vault.host.readFile('secrets.txt')).toBeUndefined(); // loading writes nothing
  });

  it('reads back what it saved, sealed in storage and opened in memory', async () => {
    const first = newStore();
    await first.loadFromStorage();
    await first.addTokenConfig(account('a', 'Alpha'));
    const file = storedList();
    expect(file.__encrypted).toEqual(expect.any(String));
    expect(file.__encryptionConfig).toBeTypeOf('object');
    expect(file).not.toHaveProperty('__decrypted');
    expect(file.config[0]).not.toHaveProperty('__decrypted');
    expect(file.config[0].token).toBe('');
    expect(vault.host.readFile('secrets.txt')).not.toContain(SECRET);

    const second = newStore();
    expect(await second.loadFromStorage()).toBe(true);
    expect(record(second, 'a').__decrypted).toMatchObject({ name: 'Alpha', key: SECRET });
    expect(second.getTokens()[0].token).toMatch(/^\d{6}$/);
  });

  describe('a stored list that cannot be opened stays as it is and the load fails', () => {
    async function storeOneAccount(): Promise<string> {
      const writer = newStore();
      await writer.loadFromStorage();
      await writer.addTokenConfig(account('a', 'Alpha'));
      return vault.host.readFile('secrets.txt')!;
    }

    it.each([
      ['sealed under another password', async () => {
        await storeOneAccount();
        vault.setPassword('another password entirely');
      }],
      ['not JSON', async () => vault.host.writeFile('secrets.txt', '{"config": [')],
      ['JSON null', async () => vault.host.writeFile('secrets.txt', 'null')],
      ['a record with a clear part and no envelope', async () => {
        const text = await storeOneAccount();
        const list = JSON.parse(text);
        list.config.push({ id: 'planted', lastOp: 1, __decrypted: { name: 'Planted', key: SECRET_2 } });
        vault.host.writeFile('secrets.txt', JSON.stringify(list));
      }],
      ['a record without a text id', async () => {
        const list = JSON.parse(await storeOneAccount());
        list.config[0].id = 12;
        vault.host.writeFile('secrets.txt', JSON.stringify(list));
      }],
      ['a list without its own envelope', async () => {
        const list = JSON.parse(await storeOneAccount());
        delete list.__encrypted;
        vault.host.writeFile('secrets.txt', JSON.stringify(list));
      }],
    ])('%s', async (_name, prepare) => {
      await prepare();
      const before = vault.host.readFile('secrets.txt');
      const store = newStore();
      store.setTokensConfig([makeTokenRecord({ id: 'mem', lastOp: OP_CREATED, __decrypted: { name: 'Mem', key: SECRET } })]);
      expect(await store.loadFromStorage()).toBeUndefined();
      expect(store.isSetTokensConfig()).toBe(false);
      expect(store.getTokensConfig().map((r) => r.id)).toEqual(['mem']); // the list in memory is kept
      expect(vault.host.readFile('secrets.txt')).toBe(before); // byte for byte
      expect(logged.some((args) => args[0] === 'Tokens: Error trying to load from storage')).toBe(true);
      // Nor does a save that follows write the list in memory over it.
      expect(await store.saveToStorage(false)).toBeUndefined();
      expect(vault.host.readFile('secrets.txt')).toBe(before);
    });
  });

  it('fails, leaving everything as it is, when the existence check fails', async () => {
    const store = newStore();
    vault.host.failCall(1, 'io error', 'plugin:fs|exists');
    expect(await store.loadFromStorage()).toBeUndefined();
    expect(store.isSetTokensConfig()).toBe(false);
    // Not knowing whether a list is stored, it writes none.
    expect(await store.saveToStorage(false)).toBeUndefined();
    expect(vault.host.readFile('secrets.txt')).toBeUndefined();
    expect(await store.loadFromStorage()).toBe(true);
    expect(await store.saveToStorage(false)).toBe(true);
  });
});

describe('a failed check or read while another storage call ends meanwhile', () => {
  // The shared status shows whichever call ended last: an unsealed write that ends after
  // the failed call leaves it "ready", so only the call's own outcome tells the failure.
  function overlapped(which: 'hasKeyResult' | 'getKeyResult'): StoragePort {
    const real = vault.storage;
    const endAnotherCall = () => real.setKey('user_config', { hint: '' }, false);
    const port = {
      subscribe: real.subscribe,
      getKey: real.getKey,
      setKey: real.setKey,
      encryptFields: real.encryptFields,
      // The bare check too, overlapped the same way, so a store that went back to it and
      // to the shared status would be caught here.
      hasKey: async (key: string) => {
        const found = await real.hasKey(key);
        if (which === 'hasKeyResult') await endAnotherCall();
        return found;
      },
      hasKeyResult: async (key: string) => {
        const outcome = await real.hasKeyResult(key);
        if (which === 'hasKeyResult') await endAnotherCall();
        return outcome;
      },
      getKeyResult: (async (key: string, options?: GetKeyOptions<unknown>) => {
        const outcome = await real.getKeyResult(key, options);
        if (which === 'getKeyResult') await endAnotherCall();
        return outcome;
      }) as StoragePort['getKeyResult'],
    };
    return port;
  }

  it.each([
    ['the existence check fails', 'hasKeyResult', async () => vault.host.failCall(1, 'io error', 'plugin:fs|exists')],
    ['the read fails', 'getKeyResult', async () => vault.host.failCall(1, 'io error', 'plugin:fs|read_text_file')],
    ['the list does not open', 'getKeyResult', async () => vault.setPassword('another password entirely')],
  ] as const)('fails the load when %s, and never writes an empty list over the stored one', async (_name, which, breakIt) => {
    const writer = newStore();
    await writer.loadFromStorage();
    expect(await writer.addTokenConfig(account('a', 'Alpha'))).toBe(true);
    const before = vault.host.readFile('secrets.txt');

    const store = createTokensStore(overlapped(which), syncConfig, { now });
    await breakIt();
    expect(await store.loadFromStorage()).toBeUndefined();
    expect(get(vault.storage)).toBe('ready'); // the shared status no longer shows the failure
    expect(store.isSetTokensConfig()).toBe(false);
    expect(await store.saveToStorage(false)).toBeUndefined();
    expect(vault.host.readFile('secrets.txt')).toBe(before);
  });
});

describe('record operations', () => {
  it('sets times, last operations, envelopes and counts as each operation says', async () => {
    const store = newStore();
    await store.loadFromStorage();
    const snapshot = () => {
      const r = record(store, 'a');
      return { lastOp: r.lastOp, cts: r.cts, mts: r.mts, sealed: '__encrypted' in r, counts: [store.getTokensCount(), store.getDeletedTokensCount()] };
    };

    // [operation, clock at which it runs, record and counts after it]
    const steps: [string, number, () => Promise<unknown>, ReturnType<typeof snapshot>][] = [
      ['add ignores the caller\'s times and lastOp', 1_000,
        () => store.addTokenConfig({ ...account('a', 'Alpha'), lastOp: OP_DELETED, cts: 5, mts: 5 }),
        { lastOp: OP_CREATED, cts: 1_000, mts: 1_000, sealed: false, counts: [1, 0] }],
      ['reload brings the envelope', 1_500, () => store.loadFromStorage(),
        { lastOp: OP_CREATED, cts: 1_000, mts: 1_000, sealed: true, counts: [1, 0] }],
      ['delete keeps the envelope', 2_000, () => store.deleteTokenConfig('a'),
        { lastOp: OP_DELETED, cts: 1_000, mts: 2_000, sealed: true, counts: [0, 1] }],
      ['update of a deleted record makes it live', 3_000, () => store.updateTokenConfig('a', { pinned: true }),
        { lastOp: OP_MODIFIED, cts: 1_000, mts: 3_000, sealed: false, counts: [1, 0] }],
      ['reload', 3_500, () => store.loadFromStorage(),
        { lastOp: OP_MODIFIED, cts: 1_000, mts: 3_000, sealed: true, counts: [1, 0] }],
      ['delete', 5_000, () => store.deleteTokenConfig('a'),
        { lastOp: OP_DELETED, cts: 1_000, mts: 5_000, sealed: true, counts: [0, 1] }],
      ['undelete drops the envelope', 6_000, () => store.undeleteTokenConfig('a'),
        { lastOp: OP_UNDELETED, cts: 1_000, mts: 6_000, sealed: false, counts: [1, 0] }],
      ['update keeps an undelete', 7_000, () => store.updateTokenConfig('a', { pinned: false }),
        { lastOp: OP_UNDELETED, cts: 1_000, mts: 7_000, sealed: false, counts: [1, 0] }],
    ];
    for (const [name, at, run, expected] of steps) {
      clock = at;
      expect(await run(), name).toBe(true);
      expect(snapshot(), name).toEqual(expected);
    }

    // What is stored agrees with memory.
    const again = newStore();
    await again.loadFromStorage();
    expect(record(again, 'a')).toMatchObject({ lastOp: OP_UNDELETED, cts: 1_000, mts: 7_000, pinned: false });
    expect(storedList().modified_at).toBe(7_000);
  });

  it('changes only pinned, lastOp and mts for a pin, and replaces the whole clear part for a rename', async () => {
    const store = newStore();
    await store.loadFromStorage();
    await store.addTokenConfig({ ...account('a', 'Alpha'), color: 'kept', usage: 3 });
    const before = structuredClone(record(store, 'a'));
    clock = 2_000;
    await store.updateTokenConfig('a', { pinned: true });
    expect(record(store, 'a')).toEqual({ ...before, pinned: true, lastOp: OP_MODIFIED, mts: 2_000 });

    await store.updateTokenConfig('a', { __decrypted: { name: 'Renamed', key: SECRET_2 } });
    expect(record(store, 'a').__decrypted).toEqual({ name: 'Renamed', key: SECRET_2 });
  });

  it('ignores a display code, an id or an envelope in a patch', async () => {
    const store = newStore();
    await store.loadFromStorage();
    await store.addTokenConfig({ ...account('a', 'Alpha'), token: '123456' });
    const copy = store.getTokens()[0];
    await store.updateTokenConfig('a', { ...copy, id: 'other', __encrypted: 'forged', pinned: true });
    expect(record(store, 'a')).toMatchObject({ id: 'a', token: '', pinned: true });
    expect(record(store, 'a')).not.toHaveProperty('__encrypted');
    expect(storedList().config.map((r: TokenRecord) => [r.id, r.token])).toEqual([['a', '']]);
  });

  it.each([
    ['update', (s: TokensStore) => s.updateTokenConfig('missing', { pinned: true, __decrypted: { name: 'n', key: SECRET_2 } }),
      'Cannot update this token config, could not find it in the list'],
    ['delete', (s: TokensStore) => s.deleteTokenConfig('missing'), 'Cannot delete this token config, could not find it in the list'],
    ['undelete', (s: TokensStore) => s.undeleteTokenConfig('missing'), 'Cannot update this token config, could not find it in the list'],
  ])('%s of an unknown id changes and saves nothing, logging the id and field names only', async (_op, run, message) => {
    const store = newStore();
    await store.loadFromStorage();
    await store.addTokenConfig(account('a', 'Alpha'));
    const file = vault.host.readFile('secrets.txt');
    syncConfig.patch({ isLocalStateDirty: false });
    expect(await run(store)).toBeUndefined();
    expect(vault.host.readFile('secrets.txt')).toBe(file);
    expect(syncConfig.current().isLocalStateDirty).toBe(false);
    const entry = logged.find((args) => args[0] === message);
    expect(entry?.[1]).toBe('missing');
    // The patch itself (here a secret) is never logged: at most its field names.
    expect(JSON.stringify(entry)).not.toContain('"n"');
  });

  it.each([
    ['without an id', { __decrypted: { name: 'X', key: SECRET } }],
    ['with a numeric id', { id: 5, __decrypted: { name: 'X', key: SECRET } }],
    ['without a clear part', { id: 'x' }],
    ['whose id is taken', account('a', 'Again')],
  ])('refuses to add a record %s', async (_name, bad) => {
    const store = newStore();
    await store.loadFromStorage();
    await store.addTokenConfig(account('a', 'Alpha'));
    expect(await store.addTokenConfig(bad as Partial<TokenRecord> & { id: string })).toBeUndefined();
    expect(store.getTokensConfig().map((r) => r.__decrypted.name)).toEqual(['Alpha']);
  });

  it('adds a copy, so the caller cannot change the record behind the store', async () => {
    const store = newStore();
    await store.loadFromStorage();
    const mine = account('a', 'Alpha');
    await store.addTokenConfig(mine);
    mine.__decrypted!.name = 'Changed';
    expect(record(store, 'a').__decrypted.name).toBe('Alpha');
  });
});

describe('a save prepared ahead', () => {
  const saltOf = (name: string) => JSON.stringify(JSON.parse(vault.host.readFile(name) ?? 'null').__encryptionConfig.passwordSalt);

  it('seals the list and the configuration without deriving again, once; the next save given it draws new salts', async () => {
    const store = newStore();
    await store.loadFromStorage();
    store.setTokensConfig([makeTokenRecord(account('a', 'Alpha'))]);
    const prepared = store.prepareSave();
    await new Promise((resolve) => setTimeout(resolve, 200));
    const derive = vi.spyOn(globalThis.crypto.subtle, 'deriveBits');
    expect(await store.saveToStorage(false, prepared)).toBe(true);
    expect(derive).not.toHaveBeenCalled();
    const first = [saltOf('secrets.txt'), saltOf('sync_config.txt')];
    expect(await store.saveToStorage(false, prepared)).toBe(true);
    expect(derive).toHaveBeenCalledTimes(2);
    expect([saltOf('secrets.txt'), saltOf('sync_config.txt')]).not.toContain(first[0]);
    expect([saltOf('secrets.txt'), saltOf('sync_config.txt')]).not.toContain(first[1]);
    const again = newStore();
    expect(await again.loadFromStorage()).toBe(true);
    expect(again.getTokensConfig().map((r) => r.id)).toEqual(['a']);
  });

  it('made before a password change, leaves a list that opens with the new password', async () => {
    const store = newStore();
    await store.loadFromStorage();
    store.setTokensConfig([makeTokenRecord(account('a', 'Alpha'))]);
    const prepared = store.prepareSave();
    vault.setPassword('the new master password');
    expect(await store.saveToStorage(false, prepared)).toBe(true);
    const again = newStore();
    expect(await again.loadFromStorage()).toBe(true);
    expect(again.getTokensConfig().map((r) => r.id)).toEqual(['a']);
  });
});

describe('a failed write of the list', () => {
  it('never leaves a changed list on disk beside a stored record saying nothing waits to be pushed', async () => {
    // A crash between the two writes of a save stands as the second write failing.
    const store = newStore();
    await store.loadFromStorage();
    syncConfig.patch({ isLocalStateDirty: false });
    await store.saveToStorage(false);
    vault.host.failCall(2, 'No space left on device (os error 28)', 'plugin:fs|write_text_file');
    await store.addTokenConfig(account('a', 'Alpha'));
    const listHoldsTheChange = (storedList()?.config ?? []).some((r: TokenRecord) => r.id === 'a');
    const storedDirty = JSON.parse(vault.host.readFile('sync_config.txt')!).isLocalStateDirty;
    expect(listHoldsTheChange && !storedDirty).toBe(false);
    expect(storedDirty).toBe(true);
  });

  // The list before each failing change: 'a' live, 'b' deleted, both loaded from disk.
  async function storeWithTwo(
    options: TokensStoreOptions = {},
  ): Promise<{ store: TokensStore; hooks: TokensSyncHooks; syncUp: ReturnType<typeof vi.fn> }> {
    let hooks!: TokensSyncHooks;
    const syncUp = vi.fn(async () => {});
    const store = newStore({ ...options, syncFlows: { syncUp, syncDown: async (h) => ((hooks = h), null) } });
    await store.loadFromStorage();
    await store.addTokenConfig(account('a', 'Alpha'));
    await store.addTokenConfig(account('b', 'Bravo', SECRET_2));
    await store.deleteTokenConfig('b');
    await store.loadFromStorage();
    await store.syncDown();
    syncUp.mockClear();
    return { store, hooks, syncUp };
  }

  // What the pages can see of the store: its records, both listings and the counts.
  const seen = (store: TokensStore) => ({
    records: structuredClone(store.getTokensConfig(false)),
    listed: store.getTokens().map((r) => [r.id, r.__decrypted.name, r.pinned]),
    deleted: store.getTokens(null, true).map((r) => r.id),
    counts: [get(store).count, get(store).deletedCount, store.getTokensCount(), store.getDeletedTokensCount()],
  });
  const summary = (store: TokensStore) => store.getTokensConfig().map((r) => [r.id, r.__decrypted.name, r.lastOp, r.pinned]);

  const remote = makeTokenRecord({ id: 'r', lastOp: OP_CREATED, mts: 9, __decrypted: { name: 'Remote', key: SECRET_2 } });
  const charlie = () => makeTokenRecord({ ...account('c', 'Charlie'), lastOp: OP_CREATED, cts: 1, mts: 1 });
  const adopt = (hooks: TokensSyncHooks) =>
    hooks.adoptPulledState({ config: [remote] }, (incoming, local) => mergePulledRecords(appConfig, incoming, local));
  // [change, how it is made]: every change of the list, each failing at the list's write.
  const changes: [string, (store: TokensStore, hooks: TokensSyncHooks) => Promise<unknown>][] = [
    ['an add', (store) => store.addTokenConfig(account('c', 'Charlie'))],
    ['a rename', (store) => store.updateTokenConfig('a', { __decrypted: { group: 'default', name: 'Renamed', key: SECRET } })],
    ['a pin', (store) => store.updateTokenConfig('a', { pinned: true })],
    ['a delete', (store) => store.deleteTokenConfig('a')],
    ['a restore', (store) => store.undeleteTokenConfig('b')],
    ['an import', (store) => applyImport([charlie()], store, appConfig).catch(() => undefined)],
    ['a pulled state\'s adoption', (_store, hooks) => adopt(hooks)],
    ['a published password change', (_store, hooks) =>
      hooks.recordPublishedSignature({ pwdChangeToken: { 0: 7 }, pwdChangeSecret: { 0: 9 }, pwdChangeSig: 'a'.repeat(64) })],
  ];

  it.each(changes)('leaves %s neither in memory, on the page nor on disk, and unpushed', async (_name, change) => {
    const { store, hooks, syncUp } = await storeWithTwo();
    const before = seen(store);
    const file = vault.host.readFile('secrets.txt');
    // The save writes the synchronization configuration first; the list's write fails.
    vault.host.failCall(2, 'No space left on device (os error 28)', 'plugin:fs|write_text_file');
    clock = 2_000;
    expect(await change(store, hooks)).toBeFalsy();
    expect(seen(store)).toEqual(before);
    expect(vault.host.readFile('secrets.txt')).toBe(file);
    expect(syncUp).not.toHaveBeenCalled();
    expect(logged.some((args) => args[0] === 'Error trying to store to storage')).toBe(true);

    // A later good save writes only what it was asked for.
    clock = 3_000;
    expect(await store.updateTokenConfig('a', { pinned: true })).toBe(true);
    const again = newStore();
    await again.loadFromStorage();
    const expected = [['a', 'Alpha', OP_MODIFIED, true], ['b', 'Bravo', OP_DELETED, false]];
    expect(summary(again)).toEqual(expected);
    expect(summary(store)).toEqual(expected);
    expect(again.getTokensConfig(false).pwdChangeSig).toBe('');
  });

  it('goes back to the list as stored, keeping what landed before it and letting what waits after it land', async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const { store, hooks } = await storeWithTwo({
      chooseIcons: async (records) => {
        if (records[0]?.__decrypted.name === 'Slow') await gate;
      },
    });
    expect(await adopt(hooks)).toBe(true);
    // A rename held at its icon choice, with a pin queued behind it; the rename's write fails.
    const rename = store.updateTokenConfig('a', { __decrypted: { group: 'default', name: 'Slow', key: SECRET } });
    const pin = store.updateTokenConfig('r', { pinned: true });
    vault.host.failCall(2, 'No space left on device (os error 28)', 'plugin:fs|write_text_file');
    release();
    expect(await Promise.all([rename, pin])).toEqual([undefined, true]);
    const expected = [['r', 'Remote', OP_MODIFIED, true], ['a', 'Alpha', OP_CREATED, false], ['b', 'Bravo', OP_DELETED, false]];
    expect(summary(store)).toEqual(expected);
    const again = newStore();
    await again.loadFromStorage();
    expect(summary(again)).toEqual(expected);
  });
  // As an import makes one: the replacement is made, then saved once its icons are chosen.
  it.each([
    ['made before a pin that lands', 'before', false],
    ['made before a pin whose write fails', 'before', true],
    ['made while a pin is written that lands', 'during', false],
    ['made while a pin is written whose write fails', 'during', true],
  ] as const)('keeps a replacement of every record %s, for its own save to write', async (_name, when, fails) => {
    let gate: Promise<void> | null = null;
    let writesStarted = 0;
    const port: StoragePort = {
      ...vault.storage,
      setKey: async (...args: Parameters<StoragePort['setKey']>) => {
        writesStarted += 1;
        await gate;
        return vault.storage.setKey(...args);
      },
    };
    const store = createTokensStore(port, syncConfig, { now });
    await store.loadFromStorage();
    await store.addTokenConfig(account('a', 'Alpha'));
    const replace = () => store.setTokensConfig([charlie()]);
    if (fails) vault.host.failCall(2, 'No space left on device (os error 28)', 'plugin:fs|write_text_file');
    let pin: Promise<unknown>;
    if (when === 'before') {
      replace();
      pin = store.updateTokenConfig('c', { pinned: true });
    } else {
      let release!: () => void;
      gate = new Promise<void>((resolve) => (release = resolve));
      const started = writesStarted;
      pin = store.updateTokenConfig('a', { pinned: true });
      await vi.waitFor(() => expect(writesStarted).toBeGreaterThan(started));
      replace();
      release();
    }
    expect(await pin).toBe(fails ? undefined : true);
    expect(store.getTokensConfig().map((r) => r.id)).toEqual(['c']);
    gate = null;
    expect(await store.saveToStorage(false)).toBe(true);
    const again = newStore();
    await again.loadFromStorage();
    expect(again.getTokensConfig().map((r) => r.id)).toEqual(['c']);
  });
});

describe('one at a time', () => {
  it('runs overlapping operations in order, each on the result of the one before', async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const store = newStore({
      chooseIcons: async (records) => {
        if (records[0]?.id === 'a' && records[0].__decrypted.name === 'Slow') await gate;
      },
    });
    await store.loadFromStorage();
    await store.addTokenConfig(account('a', 'Alpha'));
    const rename = store.updateTokenConfig('a', { __decrypted: { name: 'Slow', key: SECRET } });
    const pin = store.updateTokenConfig('a', { pinned: true });
    const remove = store.deleteTokenConfig('a');
    await Promise.resolve();
    expect(record(store, 'a').__decrypted.name).toBe('Alpha'); // the rename waits for its icon
    release();
    expect(await Promise.all([rename, pin, remove])).toEqual([true, true, true]);
    expect(record(store, 'a')).toMatchObject({ pinned: true, lastOp: OP_DELETED, __decrypted: { name: 'Slow' } });
    const again = newStore();
    await again.loadFromStorage();
    expect(record(again, 'a')).toMatchObject({ pinned: true, lastOp: OP_DELETED, __decrypted: { name: 'Slow' } });
  });

  it('reports a save as written when the push that follows it breaks, leaving the list marked dirty', async () => {
    const syncUp = vi.fn(async () => {
      throw new Error('service unreachable');
    });
    const store = newStore({ syncFlows: { syncUp, syncDown: async () => null } });
    await store.loadFromStorage();
    expect(await store.addTokenConfig(account('a', 'Alpha'))).toBe(true);
    expect(syncUp).toHaveBeenCalledTimes(1);
    expect(storedList().config.map((r: TokenRecord) => r.id)).toEqual(['a']);
    expect(syncConfig.current().isLocalStateDirty).toBe(true);
    expect(logged.some((args) => args[0] === 'Tokens: push failed')).toBe(true);
    // The next push is not held up by the one that broke.
    expect(await store.saveToStorage()).toBe(true);
    expect(syncUp).toHaveBeenCalledTimes(2);
  });

  it('keeps an edit made while a push is in flight marked dirty and pushes it afterwards', async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const published: boolean[] = [];
    const flows: TokensSyncFlows = {
      syncDown: async () => false,
      // Stands in for the push flow: publishes the stored list, waits for the service
      // (the first time), then clears the flag as a successful push does.
      syncUp: async (hooks) => {
        published.push(storedList().config[0].pinned);
        if (published.length === 1) await gate;
        syncConfig.patch({ isLocalStateDirty: false, isErrorState: false });
      },
    };
    const store = newStore({ syncFlows: flows });
    await store.loadFromStorage();
    const writes = () => vault.host.calls.filter((c) => c.cmd === 'plugin:fs|write_text_file').length;
    const add = store.addTokenConfig(account('a', 'Alpha'));
    await vi.waitFor(() => expect(published).toEqual([false]), { timeout: 20_000 });
    const pin = store.updateTokenConfig('a', { pinned: true });
    // The pin's save (list and sync configuration) lands and asks for its push meanwhile.
    await vi.waitFor(() => expect(writes()).toBe(4), { timeout: 20_000 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(syncConfig.current().isLocalStateDirty).toBe(true);
    release();
    expect(await Promise.all([add, pin])).toEqual([true, true]);
    // The pin reached the service after the push that was in flight, and nothing waits.
    expect(published).toEqual([false, true]);
    expect(syncConfig.current().isLocalStateDirty).toBe(false);
  });
});

describe('sync hooks', () => {
  it('adopts a pulled list through the merge, keeping the signatures, saving it without a push', async () => {
    const syncUp = vi.fn(async () => {});
    let adopted: boolean | undefined;
    const pulled = {
      pwdChangeSig: 'f'.repeat(64),
      __decrypted: { pwdChangeToken: { 0: 1 } },
      config: [makeTokenRecord({ id: 'r', lastOp: OP_MODIFIED, mts: 9, __decrypted: { name: 'Remote', key: SECRET_2 } })],
    };
    const flows: TokensSyncFlows = {
      syncUp,
      syncDown: async (hooks) => {
        adopted = await hooks.adoptPulledState(pulled, (incoming, local) => mergePulledRecords(appConfig, incoming, local));
        return adopted;
      },
    };
    const store = newStore({ syncFlows: flows });
    await store.loadFromStorage();
    syncConfig.patch({ isLocalStateDirty: false });
    await store.syncDown();
    expect(adopted).toBe(true);
    expect(syncUp).not.toHaveBeenCalled();
    expect(store.getTokensConfig(false)).toMatchObject({ pwdChangeSig: 'f'.repeat(64), prevPwdChangeSig: 'f'.repeat(64) });
    expect(record(store, 'r').__decrypted.name).toBe('Remote');
    expect(storedList().config[0].id).toBe('r');
  });

  it('merges with the local list, marks what the pulled state lacks as a change to push, and refuses pulled records without a text id', async () => {
    let hooks!: Parameters<TokensSyncFlows['syncDown']>[0];
    const capture = newStore({
      syncFlows: {
        syncUp: async () => {},
        syncDown: async (h) => {
          hooks = h;
          return null;
        },
      },
    });
    await capture.loadFromStorage();
    await capture.addTokenConfig(account('local', 'Local'));
    await capture.syncDown();
    syncConfig.patch({ isLocalStateDirty: false });
    const merge = vi.fn((incoming: TokenRecord[], local: TokenRecord[]) => ({ config: [...incoming, ...local], aheadOfPulled: true }));
    const remote = makeTokenRecord({ id: 'remote', lastOp: OP_CREATED, __decrypted: { name: 'Remote', key: SECRET_2 } });
    expect(await hooks.adoptPulledState({ config: [remote] }, merge)).toBe(true);
    expect(merge).toHaveBeenCalledWith([remote], [expect.objectContaining({ id: 'local' })]);
    expect(capture.getTokensConfig().map((r) => r.id)).toEqual(['remote', 'local']);
    expect(syncConfig.current().isLocalStateDirty).toBe(true);
    expect(JSON.parse(vault.host.readFile('sync_config.txt')!).isLocalStateDirty).toBe(true);

    const file = vault.host.readFile('secrets.txt');
    const bad = { ...remote, id: 42 } as unknown as TokenRecord;
    expect(await hooks.adoptPulledState({ config: [bad] }, (incoming) => ({ config: incoming, aheadOfPulled: false }))).toBe(false);
    expect(capture.getTokensConfig().map((r) => r.id)).toEqual(['remote', 'local']);
    expect(vault.host.readFile('secrets.txt')).toBe(file);
  });

  it.each([
    ['no records member', {}],
    ['records that are not a list', { config: { 0: { id: 'x' } } }],
  ])('refuses a pulled state with %s instead of taking it for an empty list', async (_name, pulled) => {
    let hooks!: Parameters<TokensSyncFlows['syncDown']>[0];
    const store = newStore({ syncFlows: { syncUp: async () => {}, syncDown: async (h) => ((hooks = h), null) } });
    await store.loadFromStorage();
    await store.addTokenConfig(account('a', 'Alpha'));
    await store.syncDown();
    const file = vault.host.readFile('secrets.txt');
    expect(await hooks.adoptPulledState(pulled as never, (incoming) => ({ config: incoming, aheadOfPulled: false }))).toBe(false);
    expect(store.getTokensConfig().map((r) => r.id)).toEqual(['a']);
    expect(vault.host.readFile('secrets.txt')).toBe(file);
  });

  it('keeps a published password change in memory, so later saves do not lose it', async () => {
    let hooks!: Parameters<TokensSyncFlows['syncDown']>[0];
    const store = newStore({
      syncFlows: {
        syncUp: async () => {},
        syncDown: async (h) => {
          hooks = h;
          return null;
        },
      },
    });
    await store.loadFromStorage();
    await store.syncDown();
    const sig = 'a'.repeat(64);
    expect(await hooks.recordPublishedSignature({ pwdChangeToken: { 0: 7 }, pwdChangeSecret: { 0: 9 }, pwdChangeSig: sig })).toBe(true);
    await store.addTokenConfig(account('a', 'Alpha'));
    const again = newStore();
    await again.loadFromStorage();
    expect(again.getTokensConfig(false)).toMatchObject({
      pwdChangeSig: sig,
      prevPwdChangeSig: sig,
      __decrypted: { pwdChangeToken: { 0: 7 }, pwdChangeSecret: { 0: 9 } },
    });
  });
});

describe('stamps on the service clock, codes on the device clock', () => {
  const TEN_MINUTES = 600_000;
  // A device whose clock is ten minutes behind the service's, as it has measured.
  let device: number;
  const deviceClock = () => device;
  function behindByTenMinutes() {
    const timeSkew = createTimeSkew();
    for (let i = 0; i < 2; i++) timeSkew.add({ t0: device, t1: device + TEN_MINUTES, t2: device + TEN_MINUTES, t3: device });
    expect(get(timeSkew)).toMatchObject({ skew: TEN_MINUTES, count: 1 });
    return serviceClock(timeSkew, deviceClock);
  }
  beforeEach(() => {
    device = 1_800_000_000_000;
  });

  // Each merges the older copy, as another device wrote it, into the list of a reloaded store.
  const merges: [string, (store: TokensStore, older: TokenRecord[]) => Promise<unknown>][] = [
    ['a pull', async (store) => expect(await store.syncDown()).toMatchObject({ status: 200 })],
    ['an import', async (store, older) => {
      // The page's own clock reads the device's.
      vi.spyOn(Date, 'now').mockImplementation(deviceClock);
      await applyImport(older, store, appConfig);
    }],
  ];

  it.each(merges)('keeps a fresh edit through the next load and %s of the older copy it replaced', async (_name, merge) => {
    const serviceNow = device + TEN_MINUTES;
    // Another device adds the account, in step with the service.
    const other = newStore({ now: () => serviceNow, stampClock: () => serviceNow });
    await other.loadFromStorage();
    await other.addTokenConfig(account('mail', 'Mail'));
    const sealed = storedList() as unknown;
    const older = structuredClone(other.getTokensConfig());

    // A minute later in real time, this device renames it.
    device += 60_000;
    const stampClock = behindByTenMinutes();
    const here = newStore({ now: deviceClock, stampClock });
    await here.loadFromStorage();
    await here.updateTokenConfig('mail', { __decrypted: { group: 'default', name: 'Renamed here', key: SECRET } });
    expect(record(here, 'mail').mts).toBe(serviceNow + 60_000);

    // Loaded again, with the flows wired as the application wires them.
    const syncer = {
      syncDown: async () => ({ status: 200, content: { state: sealed, sid: 's1', received_at_ts: serviceNow }, jwt: '' }),
      syncUp: async () => false as const,
    } as SyncFlowsDeps['syncer'];
    const syncFlows = createSyncFlows({ storage: vault.storage, syncer, syncConfig }, { now: stampClock });
    const reloaded = newStore({ now: deviceClock, stampClock, syncFlows });
    await reloaded.loadFromStorage();
    expect(record(reloaded, 'mail').mts).toBe(serviceNow + 60_000);
    await merge(reloaded, older);
    expect(record(reloaded, 'mail')).toMatchObject({ mts: serviceNow + 60_000, __decrypted: { name: 'Renamed here' } });
    expect(storedList().config.find((r: TokenRecord) => r.id === 'mail')?.mts).toBe(serviceNow + 60_000);
  });

  it('shows the codes of the device clock, uncorrected, while the edit is stamped on the service clock', async () => {
    const store = newStore({ now: deviceClock, stampClock: behindByTenMinutes() });
    await store.loadFromStorage();
    await store.addTokenConfig(account('mail', 'Mail'));
    expect(record(store, 'mail')).toMatchObject({ cts: device + TEN_MINUTES, mts: device + TEN_MINUTES });
    const codeAt = (ms: number) => oathtoolCodes([SECRET], Math.floor(ms / 1000))[0];
    expect(codeAt(device)).not.toBe(codeAt(device + TEN_MINUTES));
    expect(store.getTokens()[0].token).toBe(codeAt(device));
  });
});
