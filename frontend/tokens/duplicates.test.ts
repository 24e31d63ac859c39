// Copies of one id adopted from a pulled state are folded like those of a stored list:
// the list in memory and the one written hold every id once, the newer edit kept.
import { afterEach, beforeEach, expect, test, vi } from 'vitest';

vi.mock('../vault/encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('../vault/encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});
import { createSyncConfig } from '../sync/syncConfig';
import { openTestVault, type TestVault } from './testVault';
import { makeTokenRecord, type TokenRecord } from './tokenRecord';
import { createTokensStore, type TokensSyncHooks } from './tokens';

let vault: TestVault;
beforeEach(async () => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vault = await openTestVault();
});
afterEach(() => {
  vault.close();
  vi.restoreAllMocks();
});

const copy = (name: string, mts: number): TokenRecord =>
  makeTokenRecord({ id: 'same', lastOp: 2, cts: 1, mts, __decrypted: { name, key: 'JBSWY3DPEHPK3PXP', group: 'default' } });

test('a pulled state holding one id twice is adopted with that id once, the newer copy kept', async () => {
  let adopted: Promise<boolean> | undefined;
  const store = createTokensStore(vault.storage, createSyncConfig('device'), {
    syncFlows: {
      syncDown: async (hooks: TokensSyncHooks) => {
        adopted = hooks.adoptPulledState({ config: [copy('older', 100), copy('newer', 200)] }, (incoming) => ({ config: incoming, aheadOfPulled: false }));
        return adopted;
      },
      syncUp: async () => {},
    },
  });
  await store.loadFromStorage();
  await store.syncDown(true);
  expect(await adopted).toBe(true);
  expect(store.getTokensConfig().map((record) => record.__decrypted.name)).toEqual(['newer']);
  expect(JSON.parse(vault.host.readFile('secrets.txt')!).config).toHaveLength(1);
});
