// Catches faults of loading the synchronization configuration at unlock: a record created
// without a proper device id, stored fields lost or defaults not filled in, a stored record
// that cannot be opened being replaced (its access key lost), a failed existence check
// taken for "no record" or followed by a save that writes the record in memory over the
// one not read, a write that does not wait for the unlock's read, and the access key
// reaching the file or the console in clear.
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createTokensStore } from '../tokens/tokens';
import type { StoragePort } from '../tokens/storagePort';
import { openTestVault, type TestVault } from '../tokens/testVault';
import {
  createSyncConfig,
  defaultSyncConfig,
  loadOrCreateSyncConfig,
  persistSyncConfig,
  prepareSyncConfigWrite,
  type SyncConfigStore,
} from './syncConfig';
import { createSyncState, SYNC_ERROR } from './syncState';

// These tests are about loading the record, not about the key derivation, whose counts
// the vault's own tests check against node's crypto: derive with few iterations here.
vi.mock('../vault/encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('../vault/encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});

const API_KEY = 'tvk_acc1_user1_key1_0123456789abcdef0123456789abcdef';

let vault: TestVault;
let logged: unknown[][];

beforeEach(async () => {
  logged = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logged.push(args);
    });
  }
  vault = await openTestVault();
});

afterEach(() => {
  expect(JSON.stringify(logged)).not.toContain(API_KEY);
  vault.close();
  vi.restoreAllMocks();
});

const storedText = () => vault.host.readFile('sync_config.txt');

async function storeRecord(fields: Record<string, unknown>): Promise<void> {
  const writer = createSyncConfig('stored-name');
  writer.set({ ...writer.current(), ...fields });
  expect(await persistSyncConfig(vault.storage, writer)).toBe(true);
}

describe('loading the synchronization configuration at unlock', () => {
  it('creates a record with a lower-case ULID on first unlock, sealed, and starts sync', async () => {
    const config = createSyncConfig('lamirokeva');
    const startSync = vi.fn();
    await loadOrCreateSyncConfig(vault.storage, config, startSync);
    await vi.waitFor(() => expect(startSync).toHaveBeenCalledTimes(1));
    const { clientId, clientName, isRegistered } = config.current();
    expect(clientId).toMatch(/^[0-9a-hjkmnp-tv-z]{26}$/);
    expect(clientName).toBe('lamirokeva');
    expect(isRegistered).toBe(false);
    const file = JSON.parse(storedText()!);
    expect(file).toMatchObject({ clientId, clientName, enabled: false });
    expect(file.__encrypted).toEqual(expect.any(String));
    expect(file).not.toHaveProperty('__decrypted');
  });

  it('fills in missing fields from the defaults and keeps what was stored, registration cleared', async () => {
    await storeRecord({ enabled: true, isRegistered: true, clientId: 'stored-id', __decrypted: { apiKey: API_KEY, accountId: 'acc1', userId: 'user1' } });
    const file = JSON.parse(storedText()!);
    delete file.serverToUse;
    delete file.sseModeHttpRequestInterval;
    vault.host.writeFile('sync_config.txt', JSON.stringify(file));
    expect(storedText()).not.toContain(API_KEY);

    const config = createSyncConfig('fresh-name');
    await loadOrCreateSyncConfig(vault.storage, config);
    expect(config.current()).toMatchObject({
      enabled: true,
      isRegistered: false,
      clientId: 'stored-id',
      clientName: 'stored-name',
      serverToUse: 'prod',
      sseModeHttpRequestInterval: 600_000,
      isErrorState: false,
    });
    // The sealed part is taken whole, as stored: no groupId was stored, none is added.
    expect(config.current().__decrypted).toEqual({ apiKey: API_KEY, accountId: 'acc1', userId: 'user1' });
  });

  // Hand-edited clear fields: an interval of 0 would pull without pause, "false" reads as on.
  it.each([
    ['sseModeHttpRequestInterval', 0, 600_000],
    ['sseModeHttpRequestInterval', -1, 600_000],
    ['sseModeHttpRequestInterval', 'x', 600_000],
    ['sseModeHttpRequestInterval', 1.5, 600_000],
    ['sseModeHttpRequestInterval', 1, 600_000],
    ['sseModeHttpRequestInterval', 2 ** 31, 600_000],
    ['sseModeHttpRequestInterval', 60_000, 60_000],
    ['enabled', 'false', false],
    ['enabled', 1, false],
    ['isLocalStateDirty', 'yes', false],
    ['hasPasswordChange', null, false],
    ['serverToUse', 'evil', 'prod'],
    ['serverToUse', 'constructor', 'prod'],
    ['serverToUse', 'local', 'local'],
    ['clientId', 42, ''],
    ['clientName', { a: 1 }, 'fresh-name'],
    ['lastError', false, ''],
  ])('a stored %s of %j reads as %j', async (field, stored, expected) => {
    await storeRecord({ enabled: false, clientId: 'stored-id', __decrypted: { ...defaultSyncConfig().__decrypted, apiKey: API_KEY } });
    const file = JSON.parse(storedText()!);
    file[field] = stored;
    vault.host.writeFile('sync_config.txt', JSON.stringify(file));
    const config = createSyncConfig('fresh-name');
    await loadOrCreateSyncConfig(vault.storage, config);
    expect(config.current()).toMatchObject({ [field]: expected, isErrorState: false });
    expect(config.current().__decrypted.apiKey).toBe(API_KEY);
  });

  it('keeps a stored record that cannot be opened and shows the error status', async () => {
    await storeRecord({ enabled: true, __decrypted: { ...defaultSyncConfig().__decrypted, apiKey: API_KEY } });
    const before = storedText();
    vault.setPassword('the other password');
    const config = createSyncConfig('memory-name');
    const state = createSyncState(config);
    await loadOrCreateSyncConfig(vault.storage, config);
    expect(config.current()).toMatchObject({ isErrorState: true, clientName: 'memory-name' });
    expect(get(state).state).toBe(SYNC_ERROR);
    expect(get(config.unreadable)).toBe(true);

    // Saving the account list, which writes this record every time, leaves the stored one alone...
    const tokens = createTokensStore(vault.storage, config);
    expect(await tokens.loadFromStorage()).toBe(true);
    expect(await tokens.saveToStorage(false)).toBe(true);
    expect(storedText()).toBe(before);
    // ...until the user chooses to replace it.
    expect(await persistSyncConfig(vault.storage, config, { replaceUnreadable: true })).toBe(true);
    expect(storedText()).not.toBe(before);
  });

  // Whatever the damage, the file is kept, the page is told it could not be read (not
  // that a service is out of reach), and the accounts stay usable.
  it.each<[string, (host: TestVault['host']) => Promise<void> | void]>([
    ['empty', (host) => host.writeFile('sync_config.txt', '')],
    ['cut short', (host) => host.writeFile('sync_config.txt', host.readFile('sync_config.txt')!.slice(0, 60))],
    ['not JSON', (host) => host.writeFile('sync_config.txt', 'not json')],
    ['a folder', async (host) => {
      await host.invoke('plugin:fs|remove', { path: `${host.dataFolder}/sync_config.txt` });
      await host.invoke('plugin:fs|mkdir', { path: `${host.dataFolder}/sync_config.txt` });
    }],
  ])('a stored record %s is kept and marked unreadable, and the account list still loads and saves', async (name, damage) => {
    await storeRecord({ enabled: true, __decrypted: { ...defaultSyncConfig().__decrypted, apiKey: API_KEY } });
    await damage(vault.host);
    const before = storedText();
    const config = createSyncConfig('memory-name');
    const seen: boolean[] = [];
    config.unreadable.subscribe((value) => seen.push(value));
    await loadOrCreateSyncConfig(vault.storage, config);
    expect(get(config.unreadable)).toBe(true);
    expect(seen.at(-1)).toBe(true);
    const tokens = createTokensStore(vault.storage, config);
    expect(await tokens.loadFromStorage()).toBe(true);
    expect(await tokens.saveToStorage(false)).toBe(true);
    expect(storedText()).toBe(before);
    expect(await vault.storage.hasKey('sync_config')).toBe(true);

    // A record that reads again clears the mark at the next unlock.
    expect(await persistSyncConfig(vault.storage, config, { replaceUnreadable: true })).toBe(name !== 'a folder');
    if (name !== 'a folder') {
      await loadOrCreateSyncConfig(vault.storage, config);
      expect(get(config.unreadable)).toBe(false);
    }
  });

  it('switches sync off in memory, and writes nothing, when the existence check fails', async () => {
    await storeRecord({ enabled: true, __decrypted: { ...defaultSyncConfig().__decrypted, apiKey: API_KEY } });
    const before = storedText();
    const config = createSyncConfig('memory-name');
    config.patch({ enabled: true, isErrorState: true });
    const startSync = vi.fn();
    vault.host.failCall(1, 'io error', 'plugin:fs|exists');
    await loadOrCreateSyncConfig(vault.storage, config, startSync);
    expect(config.current()).toMatchObject({ enabled: false, isErrorState: false });
    expect(startSync).not.toHaveBeenCalled();
    expect(storedText()).toBe(before);
    expect(logged.some((args) => args[0] === 'Error getting sync id, disabling sync')).toBe(true);
    // The record was never read: saving the account list does not write the one in memory over it.
    const tokens = createTokensStore(vault.storage, config);
    expect(await tokens.loadFromStorage()).toBe(true);
    expect(await tokens.saveToStorage(false)).toBe(true);
    expect(storedText()).toBe(before);
  });

  it('switches sync off when the existence check fails though another call has since left the status "ready"', async () => {
    await storeRecord({ enabled: true, __decrypted: { ...defaultSyncConfig().__decrypted, apiKey: API_KEY } });
    const before = storedText();
    const real = vault.storage;
    // An unsealed write that ends after the failed check resets the shared status.
    const storage: StoragePort = {
      subscribe: real.subscribe,
      getKey: real.getKey,
      getKeyResult: real.getKeyResult,
      setKey: real.setKey,
      encryptFields: real.encryptFields,
      hasKeyResult: async (key) => {
        const outcome = await real.hasKeyResult(key);
        await real.setKey('user_config', { hint: '' }, false);
        return outcome;
      },
      // The bare check too, overlapped the same way, so a loader that went back to it and
      // to the shared status would be caught here.
      ...{
        hasKey: async (key: string) => {
          const found = await real.hasKey(key);
          await real.setKey('user_config', { hint: '' }, false);
          return found;
        },
      },
    };
    const config = createSyncConfig('memory-name');
    const startSync = vi.fn();
    vault.host.failCall(1, 'io error', 'plugin:fs|exists');
    await loadOrCreateSyncConfig(storage, config, startSync);
    expect(get(real)).toBe('ready');
    expect(config.current()).toMatchObject({ enabled: false, clientId: '' });
    expect(startSync).not.toHaveBeenCalled();
    expect(storedText()).toBe(before); // no new record over the stored access key
  });

  it('survives a start of sync that fails', async () => {
    const config = createSyncConfig('name');
    await loadOrCreateSyncConfig(vault.storage, config, () => {
      throw new Error('no service');
    });
    await vi.waitFor(() => expect(logged.some((args) => args[0] === 'startSync failed')).toBe(true));
    expect(config.current().clientId).toHaveLength(26);
  });
});

// The unlock reads the stored record only once the list is drawn; a writer that comes
// first (a save of the list, a pull's bookkeeping) must not store the defaults held in
// memory over the access key.
describe('a write while the unlock\'s read is due', () => {
  it.each([
    ['a save of the account list', async (config: SyncConfigStore) => {
      const tokens = createTokensStore(vault.storage, config);
      expect(await tokens.loadFromStorage()).toBe(true);
      return tokens.saveToStorage(false);
    }],
    ['a write of the record', (config: SyncConfigStore) => persistSyncConfig(vault.storage, config)],
    ['a write sealed ahead of time', (config: SyncConfigStore) => prepareSyncConfigWrite(vault.storage, config, { lastError: 'x' }).commit()],
  ])('%s waits for it and writes the record read', async (_name, write) => {
    await storeRecord({ enabled: true, clientId: 'stored-id', __decrypted: { ...defaultSyncConfig().__decrypted, apiKey: API_KEY } });
    const before = storedText();
    const config = createSyncConfig('memory-name');
    const due = config.expectRead();
    const written = write(config);
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(storedText()).toBe(before);
    await loadOrCreateSyncConfig(vault.storage, config, undefined, due);
    expect(await written).toBe(true);
    const reread = createSyncConfig('other');
    await loadOrCreateSyncConfig(vault.storage, reread);
    expect(reread.current()).toMatchObject({ enabled: true, clientId: 'stored-id', clientName: 'stored-name', __decrypted: { apiKey: API_KEY } });
  });
});

describe('a configuration write sealed ahead of time', () => {
  it('writes nothing until committed, then the fields; a change made in between is written too, not lost', async () => {
    const config = createSyncConfig('device');
    config.patch({ enabled: true, __decrypted: { apiKey: API_KEY, accountId: 'acc1', userId: 'user1', groupId: 'default' } });
    expect(await persistSyncConfig(vault.storage, config)).toBe(true);
    const before = storedText();

    const untouched = prepareSyncConfigWrite(vault.storage, config, { lastSharedStateSid: 7 });
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(storedText()).toBe(before);
    expect(config.current().lastSharedStateSid).toBe('');
    expect(await untouched.commit()).toBe(true);
    expect(config.current().lastSharedStateSid).toBe(7);
    expect(JSON.parse(storedText()!)).toMatchObject({ lastSharedStateSid: 7, enabled: true });

    const overtaken = prepareSyncConfigWrite(vault.storage, config, { lastSharedStateSid: 8 });
    config.patch({ isLocalStateDirty: true });
    expect(await overtaken.commit()).toBe(true);
    expect(JSON.parse(storedText()!)).toMatchObject({ lastSharedStateSid: 8, isLocalStateDirty: true });
    expect(storedText()).not.toContain(API_KEY);
    // What was written opens to the record held in memory.
    const reread = createSyncConfig('other');
    await loadOrCreateSyncConfig(vault.storage, reread);
    expect(reread.current()).toMatchObject({ lastSharedStateSid: 8, isLocalStateDirty: true, __decrypted: { apiKey: API_KEY } });
  });
});
