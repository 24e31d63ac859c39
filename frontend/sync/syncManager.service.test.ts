// Two devices, each with its own sync manager, tokens store and sealed storage, kept in
// step by the service double over HTTPS: a push from one reaches the other through the
// live-update stream and its pull, without either being asked to pull. Catches an event
// stream that is not subscribed, not authorised or not followed by a pull, changes on
// both sides that replace each other instead of merging, and deletions that do not
// travel.
import { writable } from 'svelte/store';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

// Every save derives keys; these tests are about the exchange, so few iterations.
vi.mock('../vault/encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('../vault/encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});
import { appConfig } from '../core/appConfig';
import { installFakeHost, uninstallFakeHost } from '../testing/fakeHost';
import { HUB_ROUTE, startSyncService, type SyncService } from '../testing/syncService';
import { OP_DELETED, type TokenRecord } from '../tokens/tokenRecord';
import { createTokensStore } from '../tokens/tokens';
import { createFileStorageDriver, type StorageDriver } from '../vault/fileDriver';
import { createStorageStore, type PasswordHolder } from '../vault/storage';
import { createSyncConfig } from './syncConfig';
import { createSyncFlows } from './syncFlows';
import { createSyncManager } from './syncManager';
import { createSyncer } from './syncer';
import { createTimeSkew } from './timeSkew';

// The event-stream client follows the page's visibility; node has no page.
vi.stubGlobal('document', Object.assign(new EventTarget(), { hidden: false }));
vi.stubGlobal('window', globalThis);

const PASSWORD = 'correct horse battery staple';
let service: SyncService;
let round = 0;
// On the service double's clock, as a device's is: the times of pulled records are bounded by it.
let clock = Date.now();
const now = () => (clock += 1);
const managers: Array<{ stopSync(): Promise<void> }> = [];

beforeAll(async () => {
  service = await startSyncService();
});
afterAll(async () => {
  await service.stop();
});
beforeEach(() => {
  installFakeHost();
  round += 1;
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(async () => {
  for (const manager of managers.splice(0)) await manager.stopSync();
  uninstallFakeHost();
  vi.restoreAllMocks();
});

function prefixedDriver(inner: StorageDriver, prefix: string): StorageDriver {
  return {
    ...inner,
    setKey: (key, value) => inner.setKey(prefix + key, value),
    getKey: (key, fallback) => inner.getKey(prefix + key, fallback),
    hasKey: (key) => inner.hasKey(prefix + key),
    removeKey: (key) => inner.removeKey(prefix + key),
  };
}

const accountId = () => `live${round}`;

async function device(name: string, enabled = true) {
  const storage = createStorageStore(prefixedDriver(createFileStorageDriver(), `${name}_`));
  await storage.init('_qavo_storage_');
  storage.setUserStore(writable<PasswordHolder>({ password: new TextEncoder().encode(PASSWORD) }));
  const syncConfig = createSyncConfig(name);
  syncConfig.patch({
    enabled,
    clientId: `01j${name}${round}`,
    serverToUse: 'local',
    __decrypted: { apiKey: service.issueAccessKey(accountId(), 'user1'), accountId: accountId(), userId: 'user1', groupId: 'default' },
  });
  const dead = 'https://127.0.0.1:1';
  const config = {
    ...appConfig,
    sync: {
      ...appConfig.sync,
      server: { prod: `${dead}/?route=`, local: service.base },
      sseServer: { prod: `${dead}/.well-known/mercure`, local: service.sseBase },
    },
  };
  const syncer = createSyncer(config, syncConfig, createTimeSkew(), writable({ userLanguage: 'en' }));
  const tokens = createTokensStore(storage, syncConfig, { now, syncFlows: createSyncFlows({ storage, syncer, syncConfig }, { now }) });
  expect(await tokens.loadFromStorage()).toBe(true);
  const manager = createSyncManager({
    appConfig: config,
    features: { get: <T>() => 'sse' as T },
    busyState: { startSpinner: () => {}, stopSpinner: () => {} },
    isLoggedIn: writable(true),
    syncConfig,
    tokens,
    syncer,
  });
  managers.push(manager);
  const records = () => tokens.getTokensConfig();
  return {
    tokens,
    syncConfig,
    manager,
    clientId: `01j${name}${round}`,
    live: () => records().filter((r) => r.lastOp !== OP_DELETED).map((r) => r.id).sort(),
    record: (id: string) => records().find((r) => r.id === id),
  };
}

function account(id: string, name: string, key = 'JBSWY3DPEHPK3PXP'): Partial<TokenRecord> & { id: string } {
  return { id, __decrypted: { group: 'default', name, key } };
}

const openStreams = () => service.openStreams(accountId(), 'user1', 'default');
const waitFor = (check: () => void) => vi.waitFor(check, { timeout: 15_000, interval: 50 });

describe('two devices kept in step through the live-update stream', () => {
  it('carries additions, merges changes made on both sides, and carries deletions both ways', async () => {
    const a = await device('a');
    await a.manager.startSync();
    expect(await a.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
    // The save's push may have met the pull that follows A's subscription, and then goes
    // out at that pull's end.
    await waitFor(() => expect(service.storedStates(accountId(), 'user1', 'default')).toHaveLength(1));
    const b = await device('b');
    await b.manager.startSync();
    expect(b.live()).toEqual(['mail']);
    // A starts again, as when its window is shown again: it pulls and subscribes anew.
    await a.manager.startSync();
    await waitFor(() => expect(openStreams()).toBe(2));
    // The stream was opened with the pull's token, under the group's topic.
    const subscription = service.requests.filter((r) => r.route === HUB_ROUTE).at(-1)!;
    expect(subscription).toMatchObject({ status: 200 });
    expect(subscription.headers.authorization).toMatch(/^Bearer \S+$/);

    // A publishes; B pulls on the event alone.
    expect(await a.tokens.addTokenConfig(account('bank', 'Bank', 'GEZDGNBVGY3TQOJQ'))).toBe(true);
    await waitFor(() => expect(b.live()).toEqual(['bank', 'mail']));
    expect(b.record('bank')?.__decrypted.key).toBe('GEZDGNBVGY3TQOJQ');

    // B's change cannot be pushed; A renames meanwhile. B's pull merges both.
    service.script('/states', { status: 500 }, 'POST');
    expect(await b.tokens.addTokenConfig(account('shop', 'Shop'))).toBe(true);
    expect(b.syncConfig.current().isLocalStateDirty).toBe(true);
    expect(await a.tokens.updateTokenConfig('mail', { __decrypted: { group: 'default', name: 'Mail renamed', key: 'JBSWY3DPEHPK3PXP' } })).toBe(true);
    await waitFor(() => expect(b.record('mail')?.__decrypted.name).toBe('Mail renamed'));
    expect(b.live()).toEqual(['bank', 'mail', 'shop']);
    // B's next save pushes what waited too, and A takes it from its stream.
    expect(await b.tokens.updateTokenConfig('shop', { pinned: true })).toBe(true);
    await waitFor(() => expect(a.live()).toEqual(['bank', 'mail', 'shop']));
    expect(b.syncConfig.current().isLocalStateDirty).toBe(false);

    // Deletions, one each way.
    expect(await a.tokens.deleteTokenConfig('bank')).toBe(true);
    await waitFor(() => expect(b.record('bank')?.lastOp).toBe(OP_DELETED));
    await waitFor(() => expect(openStreams()).toBe(2));
    expect(await b.tokens.deleteTokenConfig('shop')).toBe(true);
    await waitFor(() => expect(a.record('shop')?.lastOp).toBe(OP_DELETED));
    expect(a.live()).toEqual(['mail']);
    expect(b.live()).toEqual(['mail']);
  });

  it('a start with changes waiting pulls, then pushes them once and subscribes without colliding with that push', async () => {
    const a = await device('a');
    await a.manager.startSync();
    service.script('/states', { status: 500 }, 'POST');
    expect(await a.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
    expect(a.syncConfig.current()).toMatchObject({ isLocalStateDirty: true, isErrorState: true });
    const seen = service.requests.length;
    await a.manager.startSync();
    // The pull first, then one push of what waited: none refused, no error shown.
    const since = service.requests.slice(seen).filter((r) => r.route === '/states').map((r) => `${r.method} ${r.status}`);
    expect(since).toEqual(['GET 202', 'POST 204']);
    expect(a.syncConfig.current()).toMatchObject({ isLocalStateDirty: false, isErrorState: false, isRegistered: true });
    await waitFor(() => expect(openStreams()).toBe(1));
  });

  it('a device that already holds accounts switches on: it pulls and merges before its first push, and both keep every account', async () => {
    const a = await device('a');
    await a.manager.startSync();
    expect(await a.tokens.addTokenConfig(account('mail', 'Mail'))).toBe(true);
    await waitFor(() => expect(openStreams()).toBe(1));
    // B's account was added before synchronization was switched on there.
    const b = await device('b', false);
    expect(await b.tokens.addTokenConfig(account('shop', 'Shop'))).toBe(true);
    b.syncConfig.patch({ enabled: true });
    const seen = service.requests.length;
    await b.manager.startSync();
    const ofB = (r: (typeof service.requests)[number]) =>
      r.address.includes(`client_id=${b.clientId}`) || r.fields.some(([n, v]) => n === 'client_id' && v === b.clientId);
    const byB = service.requests.slice(seen).filter((r) => r.route === '/states' && ofB(r)).map((r) => `${r.method} ${r.status}`);
    expect(byB).toEqual(['GET 200', 'POST 204']);
    expect(b.live()).toEqual(['mail', 'shop']);
    // A, whose only pull so far found no state, follows B's event and takes the union.
    await waitFor(() => expect(a.live()).toEqual(['mail', 'shop']));
    expect(a.syncConfig.current().isLocalStateDirty).toBe(false);
  });

  it('stopping a device closes its stream at the hub, and the other device publishing no longer reaches it', async () => {
    const a = await device('a');
    await a.manager.startSync();
    await a.tokens.addTokenConfig(account('mail', 'Mail'));
    const b = await device('b');
    await b.manager.startSync();
    await waitFor(() => expect(openStreams()).toBe(2));
    await b.manager.stopSync();
    await waitFor(() => expect(openStreams()).toBe(1));
    await a.tokens.addTokenConfig(account('bank', 'Bank'));
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(b.live()).toEqual(['mail']);
  });
});
