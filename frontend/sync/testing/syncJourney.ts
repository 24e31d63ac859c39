// Steps shared by the synchronization journeys through the real program: a service
// double of each journey's own on a free port, which the program under test takes for
// its "local" server, a data folder pointed at it, and the settings page's controls.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { writable } from 'svelte/store';
import { afterAll, beforeAll } from 'vitest';
import { appConfig } from '../../core/appConfig';
import { startSyncService, type SyncService } from '../../testing/syncService';
import type { TokenList } from '../../tokens/tokenRecord';
import type { StorageDriver } from '../../vault/fileDriver';
import { createStorageStore } from '../../vault/storage';
import { makeTestCertificate, removeTestCertificate, type TestCertificate } from '../../testing/testCertificate';
import { press, typeInto, waitForPath } from '../../testing/journey';
import type { Session } from '../../testing/webdriver';

export interface JourneySyncService {
  /** The double, from the file's first test on. */
  readonly service: SyncService;
  /** The environment of the drivers: the double's certificate, trusted for 127.0.0.1, and its port. */
  env(): NodeJS.ProcessEnv;
}

/**
 * A service double of the journey file's own on a free port, up from before the file's
 * first test until after its last, so journeys run side by side. The programs started
 * with `env()` (a test build's) trust its certificate for 127.0.0.1 and take its port for
 * their "local" server, instead of the development port. Call it before `useJourney`,
 * so the double is up when the drivers start.
 */
export function useSyncService(): JourneySyncService {
  let certificate: TestCertificate | undefined;
  let service: SyncService | undefined;
  beforeAll(async () => {
    certificate = makeTestCertificate();
    service = await startSyncService({ certificate, lifetimeMs: 600_000 });
  }, 60_000);
  afterAll(async () => {
    await service?.stop();
    if (certificate) removeTestCertificate(certificate);
  });
  const started = () => {
    if (!service || !certificate) throw new Error('journey: no service double outside the tests');
    return { service, certificate };
  };
  return {
    get service() {
      return started().service;
    },
    env() {
      const { service, certificate } = started();
      return { QAVO_TEST_SYNC_CERT_FILE: join(certificate.dir, 'server.pem'), QAVO_TEST_SYNC_PORT: String(service.port) };
    },
  };
}

export async function unlock(s: Session, password: string): Promise<void> {
  await typeInto(s, '#passwordInput', password);
  await press(s, '#passwordContinue');
  await waitForPath(s, '/');
}

export const syncConfigFile = (dataDir: string) => join(dataDir, '_qavo_storage_', 'sync_config.txt');

/**
 * Points a data folder's synchronization at the "local" server (the journey's double), as
 * a developer does: nothing in the interface chooses the server. The choice is a clear
 * field of the stored record, so it is changed while the program is not running.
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
