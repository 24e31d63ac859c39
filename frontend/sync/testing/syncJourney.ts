// Steps shared by the synchronization journeys through the real program: the service
// double on the development address (port 8143, which the front end's "local" server
// names), a data folder pointed at it, and the settings page's controls.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { writable } from 'svelte/store';
import { appConfig } from '../../core/appConfig';
import { startSyncService, type SyncService } from '../../testing/syncService';
import type { TokenList } from '../../tokens/tokenRecord';
import type { StorageDriver } from '../../vault/fileDriver';
import { createStorageStore } from '../../vault/storage';
import type { TestCertificate } from '../../testing/testCertificate';
import { press, typeInto, waitForPath } from '../../testing/journey';
import type { Session } from '../../testing/webdriver';

export const LOCAL_SERVICE_PORT = 8143;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The double on port 8143; another run on this machine may hold the port for a while. */
export async function startLocalSyncService(certificate: TestCertificate, waitMs = 120_000): Promise<SyncService> {
  const until = Date.now() + waitMs;
  for (;;) {
    try {
      return await startSyncService({ certificate, port: LOCAL_SERVICE_PORT, lifetimeMs: 600_000 });
    } catch (error) {
      if ((error as NodeJS.ErrnoException).code !== 'EADDRINUSE' || Date.now() > until) throw error;
      await sleep(1_000);
    }
  }
}

export async function unlock(s: Session, password: string): Promise<void> {
  await typeInto(s, '#passwordInput', password);
  await press(s, '#passwordContinue');
  await waitForPath(s, '/');
}

export const syncConfigFile = (dataDir: string) => join(dataDir, '_qavo_storage_', 'sync_config.txt');

/**
 * Points a data folder's synchronization at the development address, as a developer
 * does: nothing in the interface chooses the server. The choice is a clear field of the
 * stored record, so it is changed while the program is not running.
 */
export function useLocalService(dataDir: string): void {
  const file = syncConfigFile(dataDir);
  const record = JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>;
  writeFileSync(file, JSON.stringify({ ...record, serverToUse: 'local' }));
}

/** The stored record's clear fields, as the data folder holds them. */
export function storedSyncRecord(dataDir: string): Record<string, unknown> {
  return JSON.parse(readFileSync(syncConfigFile(dataDir), 'utf8')) as Record<string, unknown>;
}

/** From the account list to the settings page through the bottom bar, with the configuration open. */
export async function openSyncSettings(s: Session): Promise<void> {
  await press(s, '#navSync');
  await waitForPath(s, '/syncsettings');
  await press(s, '#syncConfiguration button');
  await s.waitForElement('#key\\.key');
}

export const SWITCH_ON = 'input[name="sync.enabled"][value="true"]';

/** Pastes the key into its field and turns the switch on. */
export async function pasteKeyAndSwitchOn(s: Session, key: string): Promise<void> {
  await typeInto(s, '#key\\.key', key);
  await press(s, SWITCH_ON);
}

/** An account as a data folder holds it, opened with the master password. */
export interface StoredAccount {
  id: string;
  name: string;
  key: string;
  deleted: boolean;
}

/**
 * The account list a data folder holds, opened with the master password here in node by
 * the front end's own storage store, as the program would open it at the next unlock.
 */
export async function openStoredAccounts(dataDir: string, password: string): Promise<StoredAccount[]> {
  const file = (key: string) => join(dataDir, appConfig.storageKeyPrefix, `${key}.txt`);
  const readOnly = () => Promise.reject(new Error('the journey only reads the data folder'));
  const driver: StorageDriver = {
    init: async () => {},
    setKey: readOnly,
    getKey: async (key, fallback) => (existsSync(file(key)) ? JSON.parse(readFileSync(file(key), 'utf8')) : (fallback ?? null)),
    hasKey: async (key) => existsSync(file(key)),
    removeKey: readOnly,
    clear: readOnly,
    info: () => null,
  };
  const storage = createStorageStore(driver);
  await storage.init(appConfig.storageKeyPrefix);
  storage.setUserStore(writable({ password: new TextEncoder().encode(password) }));
  const { ok, found, value } = await storage.getKeyResult<TokenList>(appConfig.storageKey);
  if (!ok || !found || !value) throw new Error(`the account list of ${dataDir} did not open`);
  return value.config
    .map((record) => ({
      id: record.id,
      name: String(record.__decrypted?.name),
      key: String(record.__decrypted?.key),
      deleted: record.lastOp === appConfig.OP_DELETED,
    }))
    .sort((a, b) => a.name.localeCompare(b.name));
}
