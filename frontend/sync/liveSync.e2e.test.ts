// Two real programs, each on a data folder of its own, kept in step by the service
// double the programs take for their "local" server: an account added on one appears
// on the other while it runs, through the live-update stream and the pull it causes.
// Catches a subscription the web view refuses (TLS, CORS, headers), an event that
// triggers no pull, and a pulled state that is not redrawn.
// Needs QAVO_BINARY (ctest sets it to the test build's program); skipped without it.
//
// Synchronization is switched on by a valid access key in `sync_config`. This journey
// writes that record before the first start, sealed with the master password it then
// sets, by the front end's own storage store running here in node.
import { describe, expect, test } from 'vitest';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { writable } from 'svelte/store';
import { appConfig } from '../core/appConfig';
import { addAccount, setFirstPassword, useJourney, type Journey } from '../testing/journey';
import { useSyncService } from './testing/syncJourney';
import type { Session } from '../testing/webdriver';
import type { StorageDriver } from '../vault/fileDriver';
import { createStorageStore } from '../vault/storage';
import { defaultSyncConfig, type SyncConfigRecord } from './syncConfig';

const binary = process.env.QAVO_BINARY ?? '';
const PASSWORD = 'live sync journey password';

let journey: Journey;

/** The text of `sync_config` as the program stores it, sealed with `password`. */
async function sealedRecordText(record: SyncConfigRecord, password: string): Promise<string> {
  let text = '';
  const capture: StorageDriver = {
    init: async () => {},
    setKey: async (_key, value) => {
      text = JSON.stringify(value);
    },
    getKey: async () => null,
    hasKey: async () => false,
    removeKey: async () => {},
    clear: async () => {},
    info: () => null,
  };
  const storage = createStorageStore(capture);
  await storage.init(appConfig.storageKeyPrefix);
  storage.setUserStore(writable({ password: new TextEncoder().encode(password) }));
  expect(await storage.setKey(appConfig.syncConfigStorageKey, record)).toBe(true);
  expect(text).not.toContain(record.__decrypted.apiKey);
  return text;
}

/** A data folder whose synchronization is on, with the access key, for device `name`. */
async function dataFolderWithSync(name: string, apiKey: string): Promise<string> {
  const dir = journey.folder(name);
  const storageDir = join(dir, appConfig.storageKeyPrefix);
  mkdirSync(storageDir, { mode: 0o700 });
  const record: SyncConfigRecord = {
    ...defaultSyncConfig(`journey-${name}`),
    enabled: true,
    clientId: `01jlive${name}${Date.now()}`,
    serverToUse: 'local',
    __decrypted: { apiKey, accountId: 'journey', userId: 'user1', groupId: 'default' },
  };
  writeFileSync(join(storageDir, `${appConfig.syncConfigStorageKey}.txt`), await sealedRecordText(record, PASSWORD), { mode: 0o600 });
  return dir;
}

const hasCard = (name: string) =>
  `return [...document.querySelectorAll('.qz-c-token-name')].some((n) => n.textContent === ${JSON.stringify(name)})`;

/** The first start of a data folder on the journey's driver number `driver`. */
async function firstStart(driver: number, dataDir: string): Promise<Session> {
  const s = await journey.openOn(driver, dataDir);
  await setFirstPassword(s, PASSWORD);
  return s;
}

async function addShownAccount(s: Session, secret: string, name: string): Promise<void> {
  await addAccount(s, secret, name);
  await s.waitFor(hasCard(name));
}

describe.skipIf(!binary)('two running programs kept in step by the service', () => {
  const double = useSyncService();
  journey = useJourney({
    folderPrefix: 'qavo-live',
    drivers: 2,
    env: double.env,
  });

  test('an account added on one appears on the other without a restart', async () => {
    const service = double.service;
    const key = service.issueAccessKey('journey', 'user1');
    const streams = () => service.openStreams('journey', 'user1', 'default');

    const a = await firstStart(0, await dataFolderWithSync('a', key));
    await expect.poll(streams, { timeout: 30_000 }).toBe(1);
    await addShownAccount(a, 'JBSWY3DPEHPK3PXP', 'Mail');
    await expect.poll(() => service.storedStates('journey', 'user1', 'default').length, { timeout: 30_000 }).toBe(1);

    // The other device takes the published list at its first pull, then follows the stream.
    const b = await firstStart(1, await dataFolderWithSync('b', key));
    await b.waitFor(hasCard('Mail'), 30_000);
    await expect.poll(streams, { timeout: 30_000 }).toBe(2);
    // The indicator shows the period's last seconds instead of the status for a moment.
    await b.waitFor(
      "return document.querySelector('[data-status-indicator] .qz-sr-only')?.textContent === 'Synchronization is active'",
      30_000,
    );

    await addShownAccount(a, 'GEZDGNBVGY3TQOJQ', 'Bank');
    await b.waitFor(hasCard('Bank'), 30_000);
    expect(service.requests.filter((r) => r.refusal)).toEqual([]);
  }, 240_000);
});
