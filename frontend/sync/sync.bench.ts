// Synchronization through the service double on loopback over HTTPS, with real tokens
// and storage stores (file driver over the fake host) at full key-derivation strength:
// - the pull of a 1,000-account state, opened, merged with a dirty local list of 1,000
//   accounts (500 of them the same ids) and saved, against one PBKDF2 derivation
//   measured in the same run (target under 3.5x); then the push of the merged list,
//   which holds accounts the service lacks, reported apart;
// - the time from an account saved on one device to the other device's list holding it
//   through the live-update stream (target under 1 s plus the derivations of the flow:
//   the save seals, the pull opens and the adoption seals again), with its parts, on a
//   list of a few accounts.
// Best of three rounds each. Prints figures, with the pull's storage calls and request
// (when each started and ended); never fails on time.
import { writable } from 'svelte/store';
import { afterAll, beforeAll, expect, test, vi } from 'vitest';
import { appConfig } from '../core/appConfig';
import { installFakeHost, uninstallFakeHost } from '../testing/fakeHost';
import { startSyncService, type SyncService } from '../testing/syncService';
import { makeTokenRecord, type TokenRecord } from '../tokens/tokenRecord';
import { createTokensStore } from '../tokens/tokens';
import { clearDerivedKeys, derivePasswordKey, ITERATIONS, randomBytes } from '../vault/crypto';
import { createFileStorageDriver, type StorageDriver } from '../vault/fileDriver';
import { createStorageStore, type PasswordHolder, type StorageStore } from '../vault/storage';
import { createSyncConfig } from './syncConfig';
import { createSyncFlows } from './syncFlows';
import { createSyncManager } from './syncManager';
import { createSyncer, type Syncer } from './syncer';
import { createTimeSkew } from './timeSkew';

// The event-stream client follows the page's visibility; node has no page.
vi.stubGlobal('document', Object.assign(new EventTarget(), { hidden: false }));
vi.stubGlobal('window', globalThis);

const ROUNDS = 3;
const ACCOUNTS = 1_000;
const TRAVEL_ACCOUNTS = 10;
const password = new TextEncoder().encode('benchmark master password');
const best = (values: number[]) => Math.min(...values);
let service: SyncService;
let group = 0;

beforeAll(async () => {
  service = await startSyncService({ lifetimeMs: 590_000 });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterAll(async () => {
  await service.stop();
  uninstallFakeHost();
});

async function timed(run: () => Promise<unknown>): Promise<number> {
  const start = performance.now();
  await run();
  return performance.now() - start;
}

const accounts = (n: number, prefix: string, mts: number): TokenRecord[] =>
  Array.from({ length: n }, (_, i) =>
    makeTokenRecord({
      id: `${prefix}-${i}`,
      lastOp: 1,
      cts: 1_700_000_000_000,
      mts: mts + i,
      __decrypted: { name: `Account ${i}`, key: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', group: 'default', icon: '', iconName: '' },
    }),
  );

function prefixedDriver(inner: StorageDriver, prefix: string): StorageDriver {
  return {
    ...inner,
    setKey: (key, value) => inner.setKey(prefix + key, value),
    getKey: (key, fallback) => inner.getKey(prefix + key, fallback),
    hasKey: (key) => inner.hasKey(prefix + key),
    removeKey: (key) => inner.removeKey(prefix + key),
  };
}

// When each call of the timed pull started and ended, from the pull's start.
let flowStart = 0;
let calls: Array<{ name: string; from: number; to: number }> = [];

function timedCall<A extends unknown[], R>(name: (args: A) => string, call: (...args: A) => Promise<R>) {
  return async (...args: A): Promise<R> => {
    const from = performance.now() - flowStart;
    try {
      return await call(...args);
    } finally {
      calls.push({ name: name(args), from, to: performance.now() - flowStart });
    }
  };
}

function timedStorage(storage: StorageStore): StorageStore {
  const keyed = (what: string) => (args: unknown[]) => `${what} ${String(args[0])}`;
  return {
    ...storage,
    decryptFields: timedCall(keyed('open'), storage.decryptFields),
    encryptFields: timedCall(keyed('seal'), storage.encryptFields),
    setKey: timedCall(keyed('write'), storage.setKey),
  } as StorageStore;
}

function timedSyncer(syncer: Syncer): Syncer {
  return { ...syncer, syncDown: timedCall(() => 'request', syncer.syncDown), syncUp: timedCall(() => 'push', syncer.syncUp) };
}

const describeCalls = () => calls.map(({ name, from, to }) => `${name} ${from.toFixed(0)}-${to.toFixed(0)}`).join(', ');

/** When the push that follows the pull started (its list read from storage just before), or the total. */
function pullEnd(total: number): number {
  const written = calls.filter((c) => c.name === 'write secrets').at(-1)?.to ?? 0;
  const sidRecorded = calls.find((c) => c.name === 'write sync_config' && c.from >= written)?.to;
  return sidRecorded ?? total;
}

/** The pull's path, one step after the other: what each step added to the total. */
function describePath(total: number): string {
  const end = (name: string) => calls.filter((c) => c.name === name).at(-1)?.to ?? 0;
  const request = end('request');
  const opened = end('open secrets');
  const sealed = end('seal secrets');
  const written = end('write secrets');
  const recorded = pullEnd(total);
  return `request ${request.toFixed(0)}, opening ${(opened - request).toFixed(0)}, merge and sealing ${(sealed - opened).toFixed(0)},`
    + ` writing the list ${(written - sealed).toFixed(0)}, recording the pull ${(recorded - written).toFixed(0)},`
    + ` then pushing the merged list ${(total - recorded).toFixed(0)}`;
}

/** A device of the current group, registered, with its list loaded and a manager. */
async function device(name: string) {
  const storage = timedStorage(createStorageStore(prefixedDriver(createFileStorageDriver(), `${group}${name}_`)));
  await storage.init(appConfig.storageKeyPrefix);
  storage.setUserStore(writable<PasswordHolder>({ password }));
  const accountId = `bench${group}`;
  const syncConfig = createSyncConfig(name);
  syncConfig.patch({
    enabled: true,
    clientId: `01j${name}${group}`,
    serverToUse: 'local',
    __decrypted: { apiKey: service.issueAccessKey(accountId, 'user1'), accountId, userId: 'user1', groupId: 'default' },
  });
  const config = {
    ...appConfig,
    sync: { ...appConfig.sync, server: { ...appConfig.sync.server, local: service.base }, sseServer: { ...appConfig.sync.sseServer, local: service.sseBase } },
  };
  const syncer = timedSyncer(createSyncer(config, syncConfig, createTimeSkew(), writable({ userLanguage: 'en' })));
  expect(await syncer.registerWithServer()).toBe(`01j${name}${group}`);
  const tokens = createTokensStore(storage, syncConfig, { syncFlows: createSyncFlows({ storage, syncer, syncConfig }) });
  await tokens.loadFromStorage();
  let pullStartedAt = 0;
  const timedTokens = {
    loadFromStorage: tokens.loadFromStorage,
    syncUp: tokens.syncUp,
    getTokensCount: tokens.getTokensCount,
    getDeletedTokensCount: tokens.getDeletedTokensCount,
    syncDown: (force?: boolean) => {
      pullStartedAt = performance.now();
      return tokens.syncDown(force);
    },
  };
  const manager = createSyncManager({
    appConfig: config,
    features: { get: <T>() => 'sse' as T },
    busyState: { startSpinner: () => {}, stopSpinner: () => {} },
    isLoggedIn: writable(true),
    syncConfig,
    tokens: timedTokens,
    syncer,
  });
  return { tokens, syncConfig, manager, accountId, pullStartedAt: () => pullStartedAt };
}

test('a pull of 1,000 accounts merged with 1,000 dirty ones, and a push travelling to the other device', async () => {
  installFakeHost();
  const derive: number[] = [];
  const pulls: Array<{ ms: number; pushMs: number; parts: string; path: string }> = [];
  const saveMs: number[] = [];
  const loadMs: number[] = [];
  const travel: Array<{ total: number; toPull: number; pull: number }> = [];
  for (let round = 0; round < ROUNDS; round++) {
    clearDerivedKeys();
    derive.push(await timed(() => derivePasswordKey(password, randomBytes(32), ITERATIONS)));

    // The pull: A publishes 1,000 accounts; B holds 1,000 of its own, 500 with A's ids, unpushed.
    group += 1;
    const a = await device('a');
    a.tokens.setTokensConfig(accounts(ACCOUNTS, 'shared', 1_700_000_100_000));
    expect(await a.tokens.saveToStorage()).toBe(true);
    expect(service.storedStates(a.accountId, 'user1', 'default')).toHaveLength(1);
    const b = await device('b');
    b.tokens.setTokensConfig([...accounts(ACCOUNTS / 2, 'shared', 1_700_000_200_000), ...accounts(ACCOUNTS / 2, 'own', 1_700_000_000_000)]);
    expect(await b.tokens.saveToStorage(false)).toBe(true);
    b.syncConfig.patch({ isLocalStateDirty: true });
    clearDerivedKeys();
    calls = [];
    flowStart = performance.now();
    const totalMs = await timed(async () => expect(await b.tokens.syncDown()).toMatchObject({ status: 200 }));
    const pullMs = pullEnd(totalMs);
    pulls.push({ ms: pullMs, pushMs: totalMs - pullMs, parts: describeCalls(), path: describePath(totalMs) });
    expect(calls.some((c) => c.name === 'push')).toBe(true);
    expect(b.tokens.getTokensCount()).toBe(ACCOUNTS * 1.5);
    // For comparison, the storage work inside it: the merged list saved, and opened, alone.
    clearDerivedKeys();
    saveMs.push(await timed(() => b.tokens.saveToStorage(false)));
    clearDerivedKeys();
    loadMs.push(await timed(() => b.tokens.loadFromStorage()));

    // The travel, on a list of a few accounts so that the figure is the path's and not
    // the sealing of a long list: both subscribed, C saves one more account, D's list holds it.
    group += 1;
    const c = await device('c');
    c.tokens.setTokensConfig(accounts(TRAVEL_ACCOUNTS, 'few', 1_700_000_100_000));
    expect(await c.tokens.saveToStorage()).toBe(true);
    const d = await device('d');
    await Promise.all([c.manager.startSync(), d.manager.startSync()]);
    expect(d.tokens.getTokensCount()).toBe(TRAVEL_ACCOUNTS);
    await vi.waitFor(() => expect(service.openStreams(c.accountId, 'user1', 'default')).toBe(2), { timeout: 20_000 });
    clearDerivedKeys();
    const arrived = new Promise<number>((resolve) => {
      const stop = d.tokens.subscribe(() => {
        if (d.tokens.getTokensConfig().some((r) => r.id === 'travel')) {
          resolve(performance.now());
          queueMicrotask(() => stop());
        }
      });
    });
    const start = performance.now();
    expect(await c.tokens.addTokenConfig({ id: 'travel', __decrypted: { name: 'Travel', key: 'GEZDGNBVGY3TQOJQ', group: 'default' } })).toBe(true);
    const end = await arrived;
    const pulledAt = d.pullStartedAt();
    travel.push({ total: end - start, toPull: pulledAt - start, pull: end - pulledAt });
    await Promise.all([c.manager.stopSync(), d.manager.stopSync()]);
  }
  const one = best(derive);
  const pull = pulls.reduce((x, y) => (y.ms < x.ms ? y : x));
  const p = pull.ms;
  const t = travel.reduce((x, y) => (y.total < x.total ? y : x));
  process.stdout.write(
    [
      `sync: one PBKDF2 derivation (${ITERATIONS} iterations): ${one.toFixed(0)} ms`,
      `sync: pull of ${ACCOUNTS} accounts, opened, merged with ${ACCOUNTS} dirty local ones and saved: ${p.toFixed(0)} ms, ${(p / one).toFixed(2)}x one derivation (target under 3.5x);`
        + ` then the merged list pushed: ${pull.pushMs.toFixed(0)} ms`,
      `sync:   its path (ms): ${pull.path}`,
      `sync:   its calls (ms from the start): ${pull.parts}`,
      `sync:   for comparison, the ${ACCOUNTS * 1.5} merged accounts sealed and saved alone: ${best(saveMs).toFixed(0)} ms; opened alone: ${best(loadMs).toFixed(0)} ms`,
      `sync: an account saved on one device (${TRAVEL_ACCOUNTS} accounts) to the other's list holding it, through the live-update stream: ${t.total.toFixed(0)} ms`
        + ` (sealed, pushed and announced until the other's pull starts ${t.toPull.toFixed(0)} ms, pulled, opened and adopted ${t.pull.toFixed(0)} ms);`
        + ` less 3 derivations: ${(t.total - 3 * one).toFixed(0)} ms (target under 1,000 ms)`,
      '',
    ].join('\n'),
  );
});
