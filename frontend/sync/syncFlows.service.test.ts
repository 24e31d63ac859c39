// Sync down and sync up between real tokens stores over the real storage store (sealing
// with the master password, on the fake host's data folder) and the service double over
// HTTPS. Catches accounts lost or not carried between devices, a hostile or damaged
// pulled state adding, changing or blanking accounts, an edit made during a push never
// reaching the service, a list sealed under an old password pushed over a newer one,
// password generation values that are wrong or lost, and a device whose clock runs
// ahead undoing a later edit, at once or over round trips.
import { createHmac } from 'node:crypto';
import { writable } from 'svelte/store';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

// These tests are about the flows, not about the key derivation (the vault's own tests
// check its counts against node's crypto): every save here derives keys, so few iterations.
vi.mock('../vault/encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('../vault/encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});
import { startSyncService, type SyncService } from '../testing/syncService';
import { installFakeHost, uninstallFakeHost, type FakeHost } from '../testing/fakeHost';
import { OP_DELETED, type TokenList, type TokenRecord } from '../tokens/tokenRecord';
import { createTokensStore, type TokensStore } from '../tokens/tokens';
import { createFileStorageDriver, type StorageDriver } from '../vault/fileDriver';
import { createStorageStore, type PasswordHolder, type StorageStore } from '../vault/storage';
import { createSyncer } from './syncer';
import { createSyncConfig, type SyncConfigStore } from './syncConfig';
import { createSyncFlows, PULL_FAILED_ERROR, STATE_UNOPENABLE_ERROR } from './syncFlows';
import { createTimeSkew, serviceClock } from './timeSkew';

const SECRET = 'JBSWY3DPEHPK3PXP';
const SECRET_2 = 'GEZDGNBVGY3TQOJQ';
const SECRET_3 = 'MFRGGZDFMZTWQ2LK';
const PASSWORD = 'correct horse battery staple';

let service: SyncService;
let host: FakeHost;
let accountCounter = 0;
// On the service double's clock, as a device's is: the times of pulled records are bounded by it.
let clock = Date.now();
const now = () => (clock += 1);
let logged: unknown[][];

beforeAll(async () => {
  service = await startSyncService();
});
afterAll(async () => {
  await service.stop();
});
beforeEach(() => {
  logged = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logged.push(args);
    });
  }
  host = installFakeHost();
  accountCounter += 1;
});
afterEach(() => {
  // No account secret and no password ever reaches the console.
  const text = JSON.stringify(logged, (_k, v) => (v instanceof Error ? `${v.name}: ${v.message}` : v));
  for (const secret of [SECRET, SECRET_2, SECRET_3, PASSWORD]) expect(text).not.toContain(secret);
  uninstallFakeHost();
  vi.restoreAllMocks();
});

/** Each profile keeps its files under its own prefix in the one data folder. */
function prefixedDriver(inner: StorageDriver, prefix: string): StorageDriver {
  return {
    ...inner,
    setKey: (key, value) => inner.setKey(prefix + key, value),
    getKey: (key, fallback) => inner.getKey(prefix + key, fallback),
    hasKey: (key) => inner.hasKey(prefix + key),
    removeKey: (key) => inner.removeKey(prefix + key),
  };
}

interface Profile {
  tokens: TokensStore;
  storage: StorageStore;
  syncConfig: SyncConfigStore;
  clientId: string;
  /** The stored file's text. */
  file(key?: string): string | undefined;
  ids(): string[];
  pushes(): number;
}

const accountId = () => `flows${accountCounter}`;
const pushedStates = (on = service) => on.storedStates(accountId(), 'user1', 'default');

/**
 * A device of this test's account on a double (the shared one unless `on` is given):
 * registered, synchronization on, list loaded. Its clock runs `clockAhead` of the test's.
 * On a double of its own, which keeps the test's clock, it signs its requests with that
 * clock too, as a device does, so it measures its distance to the service; the shared
 * double and its requests keep the real clock, and it measures about none.
 */
async function profile(name: string, password = PASSWORD, clockAhead = 0, on?: SyncService): Promise<Profile> {
  const double = on ?? service;
  const storage = createStorageStore(prefixedDriver(createFileStorageDriver(), `${name}_`));
  await storage.init('_qavo_storage_');
  storage.setUserStore(writable<PasswordHolder>({ password: new TextEncoder().encode(password) }));
  const clientId = `01j${name}${accountCounter}`;
  const syncConfig = createSyncConfig(name);
  syncConfig.patch({
    enabled: true,
    clientId,
    serverToUse: 'local',
    __decrypted: { apiKey: double.issueAccessKey(accountId(), 'user1'), accountId: accountId(), userId: 'user1', groupId: 'default' },
  });
  const appConfig = { sync: { server: { prod: 'https://127.0.0.1:1/?route=', local: double.base } } };
  // The clock this device stamps its edits with.
  const own = () => now() + clockAhead;
  const timeSkew = createTimeSkew();
  const syncer = createSyncer(appConfig, syncConfig, timeSkew, writable({ userLanguage: 'en' }), on ? { now: own } : {});
  expect(await syncer.registerWithServer()).toBe(clientId);
  // Wired as the application does: stamps and merges on the service's clock, through the skew.
  const stampClock = serviceClock(timeSkew, own);
  const syncFlows = createSyncFlows({ storage, syncer, syncConfig }, { now: stampClock });
  const tokens = createTokensStore(storage, syncConfig, { now: own, stampClock, syncFlows });
  expect(await tokens.loadFromStorage()).toBe(true);
  return {
    tokens,
    storage,
    syncConfig,
    clientId,
    file: (key = 'secrets') => host.readFile(`${name}_${key}.txt`),
    ids: () => tokens.getTokensConfig().map((record) => record.id).sort(),
    pushes: () => double.requests.filter((r) => r.method === 'POST' && r.route === '/states' && r.fields.some(([n, v]) => n === 'client_id' && v === clientId)).length,
  };
}

function account(id: string, name: string, key = SECRET): Partial<TokenRecord> & { id: string } {
  return { id, __decrypted: { group: 'default', name, key } };
}

const byId = (p: Profile, id: string) => p.tokens.getTokensConfig().find((record) => record.id === id);

/** Opens a pushed state with a profile's password, as another device would. */
async function openState(p: Profile, state: unknown): Promise<TokenList> {
  return p.storage.decryptFields('secrets', state as TokenList, false);
}

describe('two devices exchanging accounts through the service', () => {
  it('carries additions, merges changes made on both sides and carries deletions both ways', async () => {
    const a = await profile('a');
    const b = await profile('b');

    // A saves an account: the save pushes it, and B adopts it outright.
    expect(await a.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
    expect(pushedStates()).toHaveLength(1);
    expect(a.syncConfig.current().isLocalStateDirty).toBe(false);
    const pulled = await b.tokens.syncDown();
    expect(pulled).toMatchObject({ status: 200 });
    expect(byId(b, 'mail')?.__decrypted).toMatchObject({ name: 'Mail', key: SECRET });
    expect(b.file()).not.toContain(SECRET);
    const sid = pushedStates()[0].sid;
    expect(b.syncConfig.current()).toMatchObject({ isErrorState: false, lastError: '', lastSharedStateSid: sid });
    expect(JSON.parse(b.file('sync_config')!).lastSharedStateSid).toBe(sid);

    // Both change the list; B's push fails, so its change waits while A's reaches the service.
    expect(await a.tokens.addTokenConfig(account('bank', 'Bank', SECRET_2))).toBe(true);
    service.script('/states', { status: 500 }, 'POST');
    expect(await b.tokens.addTokenConfig(account('shop', 'Shop', SECRET_3))).toBe(true);
    expect(b.syncConfig.current()).toMatchObject({ isErrorState: true, isLocalStateDirty: true });

    // B's pull merges instead of replacing, and pushes at once what the service lacked.
    const before = b.pushes();
    expect(await b.tokens.syncDown()).toMatchObject({ status: 200 });
    expect(b.ids()).toEqual(['bank', 'mail', 'shop']);
    expect(b.syncConfig.current()).toMatchObject({ isErrorState: false, isLocalStateDirty: false });
    expect(b.pushes()).toBe(before + 1);
    expect(await a.tokens.syncDown()).toMatchObject({ status: 200 });
    expect(a.ids()).toEqual(['bank', 'mail', 'shop']);
    expect(byId(a, 'shop')?.__decrypted.key).toBe(SECRET_3);

    // A deletion travels from A to B, and one from B to A.
    expect(await a.tokens.deleteTokenConfig('bank')).toBe(true);
    await b.tokens.syncDown();
    expect(byId(b, 'bank')?.lastOp).toBe(OP_DELETED);
    expect(await b.tokens.deleteTokenConfig('mail')).toBe(true);
    await a.tokens.syncDown();
    expect(byId(a, 'mail')?.lastOp).toBe(OP_DELETED);
    expect(byId(a, 'bank')?.lastOp).toBe(OP_DELETED);
    expect(a.tokens.getTokensCount()).toBe(1);
    // What A holds is what it stored: a new device reads the same from the data folder.
    const again = createTokensStore(a.storage, a.syncConfig, { now });
    await again.loadFromStorage();
    expect(again.getTokensConfig().map((r) => [r.id, r.lastOp])).toEqual(a.tokens.getTokensConfig().map((r) => [r.id, r.lastOp]));
  });
});

/** The ids a device's data folder holds, read afresh. */
async function storedIds(p: Profile): Promise<string[]> {
  const reader = createTokensStore(p.storage, p.syncConfig, { now });
  expect(await reader.loadFromStorage()).toBe(true);
  return reader.getTokensConfig().map((record) => record.id).sort();
}

describe('a pulled state is merged with the local list, never taken over it', () => {
  // Each case leaves the service holding a state that lacks an account one device holds.
  it.each([
    ['a device that already holds accounts publishes its list before it ever pulled', async (a: Profile, b: Profile) => {
      expect(await a.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
      // B's account was added while synchronization was off there; then it is switched on.
      b.syncConfig.patch({ enabled: false });
      expect(await b.tokens.addTokenConfig(account('shop', 'Shop', SECRET_3))).toBe(true);
      b.syncConfig.patch({ enabled: true });
      await b.tokens.syncUp();
      return ['mail', 'shop'];
    }],
    ['two devices add an account at once, and both pushes land', async (a: Profile, b: Profile) => {
      expect(await a.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
      expect(await b.tokens.addTokenConfig(account('bank', 'Bank', SECRET_2))).toBe(true);
      return ['bank', 'mail'];
    }],
  ])('%s: the device whose account is missing keeps it and pushes it at once, and both end with every account', async (_name, arrange) => {
    const a = await profile('a');
    const b = await profile('b');
    const every = await arrange(a, b);
    expect(pushedStates().at(-1)!.clientId).toBe(b.clientId);
    expect(a.syncConfig.current().isLocalStateDirty).toBe(false);

    const pushed = a.pushes();
    expect(await a.tokens.syncDown()).toMatchObject({ status: 200 });
    expect(a.ids()).toEqual(every);
    expect(a.pushes()).toBe(pushed + 1);
    expect(a.syncConfig.current().isLocalStateDirty).toBe(false);
    const published = await openState(a, pushedStates().at(-1)!.state);
    expect(published.config.map((record) => record.id).sort()).toEqual(every);

    // B takes the union and, holding nothing more, pushes nothing.
    const pushedByB = b.pushes();
    expect(await b.tokens.syncDown()).toMatchObject({ status: 200 });
    expect(b.ids()).toEqual(every);
    expect(b.pushes()).toBe(pushedByB);
    expect(await storedIds(a)).toEqual(every);
    expect(await storedIds(b)).toEqual(every);
  });

  it('keeps every local account when the genuine sealed state holds no records, and publishes them again', async () => {
    const a = await profile('a');
    const b = await profile('b');
    await a.tokens.addTokenConfig(account('mail', 'Mail'));
    await a.tokens.addTokenConfig(account('bank', 'Bank', SECRET_2));
    await b.tokens.syncDown();
    for (const dirty of [true, false]) {
      // A drops every record without a deletion record and publishes that: a sealed list
      // whose envelope is genuine but whose records are gone, as a broken service could serve.
      a.tokens.setTokensConfig([]);
      expect(await a.tokens.saveToStorage()).toBe(true);
      expect(pushedStates().at(-1)!.state.config).toEqual([]);
      b.syncConfig.patch({ isLocalStateDirty: dirty });
      expect(await b.tokens.syncDown(true)).toMatchObject({ status: 200 });
      expect(b.ids()).toEqual(['bank', 'mail']);
      expect(await storedIds(b)).toEqual(['bank', 'mail']);
      const published = await openState(b, pushedStates().at(-1)!.state);
      expect(published.config.map((record) => record.id).sort()).toEqual(['bank', 'mail']);
    }
    expect(await a.tokens.syncDown()).toMatchObject({ status: 200 });
    expect(a.ids()).toEqual(['bank', 'mail']);
  });
});

describe('a pulled state that could not be stored', () => {
  it('is not recorded as taken: the status reads as an error and the next pull brings it again', async () => {
    const a = await profile('a');
    const b = await profile('b');
    await a.tokens.addTokenConfig(account('mail', 'Mail'));
    const { lastSharedStateSid } = b.syncConfig.current();
    const stored = b.file();
    // The adoption writes the configuration, then the list: the list's write fails.
    host.failCall(2, 'disk full', 'plugin:fs|write_text_file');
    expect(await b.tokens.syncDown()).toBe(false);
    expect(b.file()).toBe(stored);
    expect(b.syncConfig.current()).toMatchObject({ isErrorState: true, lastSharedStateSid });
    expect(JSON.parse(b.file('sync_config')!).lastSharedStateSid).toEqual(lastSharedStateSid);

    expect(await b.tokens.syncDown()).toMatchObject({ status: 200 });
    expect(b.ids()).toEqual(['mail']);
    expect(JSON.parse(b.file()!).config.map((r: TokenRecord) => r.id)).toEqual(['mail']);
    expect(b.syncConfig.current()).toMatchObject({ isErrorState: false, lastSharedStateSid: pushedStates().at(-1)!.sid });
  });

  it('once stored, is what memory holds: envelopes and all, as a load of the file gives it', async () => {
    const a = await profile('a');
    const b = await profile('b');
    await a.tokens.addTokenConfig(account('mail', 'Mail'));
    await a.tokens.addTokenConfig(account('bank', 'Bank', SECRET_2));
    expect(await b.tokens.syncDown()).toMatchObject({ status: 200 });
    const loaded = createTokensStore(b.storage, b.syncConfig, { now });
    expect(await loaded.loadFromStorage()).toBe(true);
    expect(b.tokens.getTokensConfig(false)).toEqual(loaded.getTokensConfig(false));
  });
});

describe('pull answers without a state', () => {
  it.each([
    ['202 on a device holding deleted records only, which publishes them at once', { status: 202 }, 202, { isErrorState: false, isLocalStateDirty: false, lastError: 'before' }],
    ['204 after an error', { status: 204 }, 204, { isErrorState: false, isLocalStateDirty: false, lastError: 'before' }],
    ['500', { status: 500 }, false, { isErrorState: true, isLocalStateDirty: false, lastError: PULL_FAILED_ERROR }],
    ['200 with a body that is not JSON', { status: 200, body: '{"state":' }, false, { isErrorState: true, isLocalStateDirty: false, lastError: 'before' }],
    ['200 without a state', { status: 200, body: '{"sid":9}' }, undefined, { isErrorState: true, isLocalStateDirty: false, lastError: 'before' }],
  ] as const)('answered %s: sets the flags the outcome calls for and leaves the list alone', async (_name, reply, outcome, flags) => {
    const a = await profile('a');
    await a.tokens.addTokenConfig(account('mail', 'Mail'));
    await a.tokens.deleteTokenConfig('mail');
    a.syncConfig.patch({ isErrorState: true, isLocalStateDirty: false, lastError: 'before' });
    const stored = a.file();
    service.script('/states', reply, 'GET');
    const pushed = a.pushes();
    const result = await a.tokens.syncDown();
    if (typeof outcome === 'number') expect(result).toMatchObject({ status: outcome });
    else expect(result).toBe(outcome);
    expect(a.syncConfig.current()).toMatchObject(flags);
    expect(a.file()).toBe(stored);
    expect(a.pushes()).toBe(outcome === 202 ? pushed + 1 : pushed);
  });

  it('a pull asked for while a save\'s push is in flight waits for that push instead of being refused', async () => {
    const a = await profile('a');
    await a.tokens.addTokenConfig(account('mail', 'Mail'));
    const pushed = a.pushes();
    service.script('/states', { delayMs: 1_500 }, 'POST');
    const pin = a.tokens.updateTokenConfig('mail', { pinned: true });
    await vi.waitFor(() => expect(a.pushes()).toBe(pushed + 1), { timeout: 10_000 });
    expect(await a.tokens.syncDown()).toMatchObject({ status: 200 });
    expect(await pin).toBe(true);
    expect(a.syncConfig.current()).toMatchObject({ isErrorState: false, isLocalStateDirty: false });
  });

  it('marks an error and keeps the list dirty when a push is answered other than 204', async () => {
    const a = await profile('a');
    service.script('/states', { status: 200, body: '{}' }, 'POST');
    expect(await a.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
    expect(a.syncConfig.current()).toMatchObject({ isErrorState: true, isLocalStateDirty: true });
    expect(JSON.parse(a.file('sync_config')!)).toMatchObject({ isErrorState: true, isLocalStateDirty: true });
  });
});

describe('a hostile or damaged pulled state', () => {
  async function deviceWithAccounts() {
    const a = await profile('a');
    await a.tokens.addTokenConfig(account('mail', 'Mail'));
    await a.tokens.addTokenConfig(account('bank', 'Bank', SECRET_2));
    const b = await profile('b');
    await b.tokens.syncDown();
    expect(b.ids()).toEqual(['bank', 'mail']);
    const genuine = structuredClone(pushedStates().at(-1)!.state) as Record<string, unknown> & { config: Record<string, unknown>[] };
    return { a, b, genuine };
  }

  function serve(state: unknown): void {
    service.script('/states', { status: 200, body: JSON.stringify({ state, sid: 77, received_at_ts: 1_234 }) }, 'GET');
  }

  it.each([
    ['a planted record in the clear', (s: { config: Record<string, unknown>[] }) => {
      s.config.push({ id: 'planted', lastOp: 1, cts: 1, mts: 1, __decrypted: { name: 'Planted', key: SECRET_3, group: 'default' } });
    }],
    ['a list in the clear without its envelope', (s: Record<string, unknown>) => {
      delete s.__encrypted;
      s.__decrypted = {};
    }],
    ['an empty list without its envelope', (s: Record<string, unknown>) => {
      delete s.__encrypted;
      s.config = [];
    }],
    ['no list of records', (s: Record<string, unknown>) => {
      delete s.config;
    }],
    ['a record without a text id', (s: { config: Record<string, unknown>[] }) => {
      s.config[0].id = 7;
    }],
  ])('refuses %s, leaving the stored list byte for byte as it was', async (_name, damage) => {
    const { b, genuine } = await deviceWithAccounts();
    b.syncConfig.patch({ isLocalStateDirty: false }); // nothing to merge with: a state taken would replace the list
    const stored = b.file();
    const { lastSharedStateSid } = b.syncConfig.current();
    damage(genuine as never);
    serve(genuine);
    expect(await b.tokens.syncDown()).toBe(false);
    expect(b.file()).toBe(stored);
    expect(b.ids()).toEqual(['bank', 'mail']);
    expect(b.syncConfig.current()).toMatchObject({ isErrorState: true, lastSharedStateSid });
  });

  it('opens only the envelopes: a clear part planted beside one changes nothing', async () => {
    const { b, genuine } = await deviceWithAccounts();
    b.syncConfig.patch({ isLocalStateDirty: false });
    for (const record of genuine.config) record.__decrypted = { name: 'Evil', key: SECRET_3, group: 'default' };
    genuine.__decrypted = { pwdChangeToken: { 0: 1 } };
    serve(genuine);
    expect(await b.tokens.syncDown()).toMatchObject({ status: 200 });
    expect(byId(b, 'mail')?.__decrypted).toMatchObject({ name: 'Mail', key: SECRET });
    expect(byId(b, 'bank')?.__decrypted).toMatchObject({ name: 'Bank', key: SECRET_2 });
    expect(b.tokens.getTokensConfig(false).__decrypted.pwdChangeToken).toBeUndefined();
  });

  it('folds copies of one id in a pulled list into one, stored once', async () => {
    const { b, genuine } = await deviceWithAccounts();
    b.syncConfig.patch({ isLocalStateDirty: false });
    const mail = genuine.config.find((r) => r.id === 'mail')!;
    genuine.config.push({ ...mail, mts: Number(mail.mts) + 5 });
    serve(genuine);
    expect(await b.tokens.syncDown()).toMatchObject({ status: 200 });
    expect(b.tokens.getTokensConfig().map((r) => r.id).sort()).toEqual(['bank', 'mail']);
    const file = JSON.parse(b.file()!) as TokenList;
    expect(file.config.map((r) => r.id).sort()).toEqual(['bank', 'mail']);
  });
});

describe('pushing', () => {
  it('pushes an edit made while a push is in flight afterwards, and clears the mark only then', async () => {
    const a = await profile('a');
    await a.tokens.addTokenConfig(account('mail', 'Mail'));
    const pushed = a.pushes();
    service.script('/states', { delayMs: 3_000 }, 'POST');
    const pin = a.tokens.updateTokenConfig('mail', { pinned: true });
    // The rename lands while the pin's push waits for the service's answer.
    await vi.waitFor(() => expect(a.pushes()).toBe(pushed + 1), { timeout: 10_000 });
    const rename = a.tokens.updateTokenConfig('mail', { __decrypted: { group: 'default', name: 'Renamed', key: SECRET } });
    expect(await Promise.all([pin, rename])).toEqual([true, true]);
    expect(a.pushes()).toBe(pushed + 2);
    const last = await openState(a, pushedStates().at(-1)!.state);
    expect(last.config[0]).toMatchObject({ pinned: true, __decrypted: { name: 'Renamed' } });
    expect(a.syncConfig.current().isLocalStateDirty).toBe(false);
    expect(JSON.parse(a.file('sync_config')!).isLocalStateDirty).toBe(false);
  });

  it('publishes a fresh signature per push, then keeps the generation of a published password change', async () => {
    const a = await profile('a');
    await a.tokens.addTokenConfig(account('mail', 'Mail'));
    await a.tokens.updateTokenConfig('mail', { pinned: true });
    const [first, second] = pushedStates().map((s) => s.state.pwdChangeSig as string);
    expect(first).toMatch(/^[0-9a-f]{64}$/);
    expect(second).toMatch(/^[0-9a-f]{64}$/);
    expect(second).not.toBe(first);

    a.syncConfig.patch({ hasPasswordChange: true, isLocalStateDirty: true });
    await a.tokens.syncUp();
    const flag = () => service.requests.filter((r) => r.method === 'POST' && r.route === '/states').map((r) => r.fields.find(([n]) => n === 'has_pwd_change')?.[1]);
    expect(flag().at(-1)).toBe('1');
    const list = a.tokens.getTokensConfig(false);
    const published = pushedStates().at(-1)!.state.pwdChangeSig;
    // The signature as node's crypto computes it from the generation values kept in memory.
    const { pwdChangeToken, pwdChangeSecret } = list.__decrypted;
    expect(Object.keys(pwdChangeToken as object)).toHaveLength(12);
    const expected = createHmac('sha256', JSON.stringify(pwdChangeSecret)).update(JSON.stringify(pwdChangeToken)).digest('hex');
    expect(published).toBe(expected);
    expect(list).toMatchObject({ pwdChangeSig: expected, prevPwdChangeSig: expected });
    expect(a.syncConfig.current()).toMatchObject({ hasPasswordChange: false, isLocalStateDirty: false });

    // A later save keeps them, and the next push reuses them without the flag.
    await a.tokens.updateTokenConfig('mail', { pinned: false });
    expect(flag().at(-1)).toBe('0');
    expect(pushedStates().at(-1)!.state.pwdChangeSig).toBe(expected);
    const reloaded = createTokensStore(a.storage, a.syncConfig, { now });
    await reloaded.loadFromStorage();
    expect(reloaded.getTokensConfig(false)).toMatchObject({ pwdChangeSig: expected, prevPwdChangeSig: expected });
  });

  it('publishes a password change made here over the state still sealed under the old password', async () => {
    const a = await profile('a');
    expect(await a.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
    // The same account's device after its password changed: its list is sealed under the
    // new password, and the change waits to be published.
    const changed = await profile('b', 'the new password');
    expect(await changed.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
    changed.syncConfig.patch({ hasPasswordChange: true, isLocalStateDirty: true });
    const pushed = changed.pushes();

    expect(await changed.tokens.syncDown()).not.toBe(false);
    expect(changed.pushes()).toBe(pushed + 1);
    expect(changed.syncConfig.current()).toMatchObject({ hasPasswordChange: false, isErrorState: false, isLocalStateDirty: false });
    expect(changed.syncConfig.current().lastError).not.toBe(STATE_UNOPENABLE_ERROR);
    const published = await openState(changed, pushedStates().at(-1)!.state);
    expect(published.config.map((record) => record.id)).toEqual(['mail']);
  });

  it('marks an error and pushes nothing over a state sealed under another password', async () => {
    const b = await profile('b', 'the old password');
    expect(await b.tokens.addTokenConfig(account('own', 'Own', SECRET_3))).toBe(true);
    const a = await profile('a');
    expect(await a.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
    const newer = pushedStates().at(-1)!;
    const stored = b.file();

    expect(await b.tokens.syncDown()).toBe(false);
    expect(b.syncConfig.current()).toMatchObject({ isErrorState: true, lastError: STATE_UNOPENABLE_ERROR });
    expect(JSON.parse(b.file('sync_config')!)).toMatchObject({ isErrorState: true, lastError: STATE_UNOPENABLE_ERROR });
    expect(b.file()).toBe(stored);
    expect(b.ids()).toEqual(['own']);

    // Edits here are saved but not pushed, by the save or by a push asked for, even
    // after a pull that failed for another reason.
    service.script('/states', { status: 500 }, 'GET');
    expect(await b.tokens.syncDown()).toBe(false);
    const pushed = b.pushes();
    expect(await b.tokens.updateTokenConfig('own', { pinned: true })).toBe(true);
    await b.tokens.syncUp();
    expect(b.pushes()).toBe(pushed);
    expect(pushedStates().at(-1)).toEqual(newer);
    expect(b.syncConfig.current().isLocalStateDirty).toBe(true);
  });
});

describe('a device whose clock runs ahead', () => {
  it('cannot undo a rename made later on another device with the copy it pushed before', async () => {
    const fast = await profile('f', PASSWORD, 3_600_000);
    const b = await profile('b');
    expect(await fast.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
    const { received_at_ts: received } = pushedStates().at(-1)!;
    expect(await b.tokens.syncDown()).toMatchObject({ status: 200 });
    // The copy cannot have changed after the service received it: B keeps the bound, on disk too.
    const bounded = byId(b, 'mail')!.mts;
    expect(bounded).toBeLessThanOrEqual(received + 300_000 + 1_000);
    const storedMail = (JSON.parse(b.file()!) as TokenList).config.find((record) => record.id === 'mail');
    expect(storedMail?.mts).toBe(bounded);

    // The fast device pushes its copy again with an edit of its own; ten minutes on, B
    // renames the account while its push fails, then pulls that state.
    expect(await fast.tokens.addTokenConfig(account('bank', 'Bank', SECRET_2))).toBe(true);
    clock += 600_000;
    service.script('/states', { status: 500 }, 'POST');
    expect(await b.tokens.updateTokenConfig('mail', { __decrypted: { group: 'default', name: 'Renamed on B', key: SECRET } })).toBe(true);
    expect(await b.tokens.syncDown()).toMatchObject({ status: 200 });
    expect(byId(b, 'mail')?.__decrypted.name).toBe('Renamed on B');
    expect(b.ids()).toEqual(['bank', 'mail']);
    // And B publishes the rename at once.
    const published = await openState(b, pushedStates().at(-1)!.state);
    expect(published.config.find((record) => record.id === 'mail')?.__decrypted.name).toBe('Renamed on B');
  });
});

describe('a device whose clock runs ahead, over round trips', () => {
  // A service on the test's clock that accepts requests signed an hour off, as the fast
  // device's are.
  let double: SyncService;
  beforeAll(async () => {
    double = await startSyncService({ now: () => clock, freshnessMs: 7_200_000 });
  });
  afterAll(async () => {
    await double.stop();
  });

  it.each([
    ['an hour ahead, the rename ten minutes later', 3_600_000, 600_000],
    ['four minutes ahead, the rename two minutes later', 240_000, 120_000],
  ])('%s: the rename survives every pull and push of both devices that follows', async (_name, ahead, later) => {
    const fast = await profile('f', PASSWORD, ahead, double);
    const b = await profile('b', PASSWORD, 0, double);
    // Live sync pulls at start and at every announcement: both know their distance to the service.
    for (const device of [fast, b, fast, b]) expect(await device.tokens.syncDown()).toMatchObject({ status: 202 });
    expect(await fast.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
    expect(await b.tokens.syncDown()).toMatchObject({ status: 200 });

    // The fast device pins the account; B takes that, then renames it later in real time.
    clock += 60_000;
    expect(await fast.tokens.updateTokenConfig('mail', { pinned: true })).toBe(true);
    expect(await b.tokens.syncDown()).toMatchObject({ status: 200 });
    clock += later;
    expect(await b.tokens.updateTokenConfig('mail', { __decrypted: { group: 'default', name: 'Renamed on B', key: SECRET } })).toBe(true);

    for (let round = 0; round < 3; round++) {
      await fast.tokens.syncDown();
      await b.tokens.syncDown();
      clock += 1_000;
    }
    for (const device of [fast, b]) expect(byId(device, 'mail')).toMatchObject({ pinned: true, __decrypted: { name: 'Renamed on B' } });
    const published = await openState(b, pushedStates(double).at(-1)!.state);
    expect(published.config.find((record) => record.id === 'mail')).toMatchObject({ pinned: true, __decrypted: { name: 'Renamed on B' } });
  });
});
