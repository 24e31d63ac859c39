// Test support: a data folder as a first start leaves it (witness, empty account list,
// sync configuration, user record), made in node with the real stores over a fake host,
// for a page test's fake host to start from.
import { appConfig } from '../appConfig';
import { initialAppState } from '../appState';
import { installFakeHost, uninstallFakeHost } from '../../testing/fakeHost';
import { createFileStorageDriver } from '../../vault/fileDriver';
import { createStorageStore } from '../../vault/storage';
import { createUserStore } from '../../vault/user';
import { createPasswordWitness } from '../../vault/witness';
import { createSyncConfig, loadOrCreateSyncConfig } from '../../sync/syncConfig';
import { createTokensStore } from '../../tokens/tokens';
import type { TokenRecord } from '../../tokens/tokenRecord';
import { writable } from 'svelte/store';

/** Accounts for a list of `count`, named "Account 0000" onwards. */
export function sampleAccounts(count: number): TokenRecord[] {
  const now = Date.now();
  return Array.from({ length: count }, (_, i) => ({
    ...JSON.parse(JSON.stringify(appConfig.DEFAULT_TOKEN)),
    id: `account-${i}`,
    ordering: i,
    lastOp: appConfig.OP_CREATED,
    cts: now,
    mts: now,
    __decrypted: { name: `Account ${String(i).padStart(4, '0')}`, key: 'JBSWY3DPEHPK3PXP', group: 'default', icon: '', iconName: '' },
  })) as TokenRecord[];
}

/**
 * The file texts of a data folder sealed under `password`, with `hint` stored and in its
 * list `accounts`: that many sample accounts, or the records given.
 */
export async function makeDataFolder(password: string, hint = '', accounts: number | TokenRecord[] = 0): Promise<Record<string, string>> {
  const previous = (globalThis as Record<string, unknown>).__QAVO_IPC__;
  const host = installFakeHost();
  try {
    const storage = createStorageStore(createFileStorageDriver());
    await storage.init(appConfig.storageKeyPrefix);
    const user = createUserStore(appConfig, storage);
    storage.setUserStore(user);
    const witness = createPasswordWitness({
      config: appConfig,
      storage,
      user,
      appState: writable({ ...initialAppState(), contentState: 'onboarding' }),
    });
    if (!(await witness.verifyPasswordWitness(password))) throw new Error('could not make the witness');
    const syncConfig = createSyncConfig('tester');
    await loadOrCreateSyncConfig(storage, syncConfig);
    const tokens = createTokensStore(storage, syncConfig);
    await tokens.loadFromStorage();
    const records = typeof accounts === 'number' ? sampleAccounts(accounts) : accounts;
    if (records.length > 0 && !tokens.setTokensConfig(records)) throw new Error('could not make the accounts');
    if (!(await tokens.saveToStorage(false))) throw new Error('could not write the account list');
    await user.storeHint(hint);
    return Object.fromEntries(host.listFiles().map((name) => [name, host.readFile(name) as string]));
  } finally {
    uninstallFakeHost();
    if (previous !== undefined) (globalThis as Record<string, unknown>).__QAVO_IPC__ = previous;
  }
}
