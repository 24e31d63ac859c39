// What these catch: a backup written from a list that does not open (a file that could
// never be read back), a failure hidden behind a cancelled save dialog, and an exported
// file that is not the list as it is stored. The export asks for the dialog while the
// list opens, so each of these depends on the order of its waits.
import { afterEach, beforeAll, beforeEach, expect, test, vi } from 'vitest';
import { writable } from 'svelte/store';
import { appConfig } from '../core/appConfig';
import { createSyncConfig } from '../sync/syncConfig';
import { installFakeHost, uninstallFakeHost, type FakeHost } from '../testing/fakeHost';
import { makeTokenRecord } from '../tokens/tokenRecord';
import { createTokensStore } from '../tokens/tokens';
import { loadEnglish } from '../ui/testing/dom';
import { fromBase64, toBase64 } from '../vault/bytes';
import { createFileStorageDriver } from '../vault/fileDriver';
import { createStorageStore, type StorageStore } from '../vault/storage';
import { exportBackup } from './backup';
import { buildSharedState } from './sharedState';

// The export's contents, not the derivation's strength, are under test here: the interop
// test opens a backup at full strength with node's crypto.
vi.mock('../vault/encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('../vault/encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});

const SAVE_PATH = '/home/tester/backup.qavo.txt';
const FAILURE = 'Export was canceled, or an error occurred during export.';

beforeAll(loadEnglish);
beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
  uninstallFakeHost();
});

async function profileOfThree(saveDialogPath: string | null): Promise<{ host: FakeHost; storage: StorageStore }> {
  const host = installFakeHost({ saveDialogPath });
  const storage = createStorageStore(createFileStorageDriver());
  await storage.init(appConfig.storageKeyPrefix);
  storage.setUserStore(writable({ password: new TextEncoder().encode('a long master password') }));
  const tokens = createTokensStore(storage, createSyncConfig('device'));
  await tokens.loadFromStorage();
  tokens.setTokensConfig(
    ['Mail', 'Bank', 'Shop'].map((name, i) =>
      makeTokenRecord({ id: `id-${i}`, lastOp: 1, cts: 1, mts: 1, __decrypted: { name, key: 'JBSWY3DPEHPK3PXP', group: 'default', icon: '', iconName: '' } }),
    ),
  );
  expect(await tokens.saveToStorage(false)).toBe(true);
  return { host, storage };
}

function damageRecord(host: FakeHost): void {
  const file = JSON.parse(host.readFile('secrets.txt') as string);
  const envelope = JSON.parse(file.config[1].__encrypted);
  const bytes = fromBase64(envelope.encryptedB64);
  bytes[0] ^= 1;
  file.config[1].__encrypted = JSON.stringify({ ...envelope, encryptedB64: toBase64(bytes) });
  host.writeFile('secrets.txt', JSON.stringify(file));
}

test.each([
  ['a record damaged on disk, a path chosen: nothing written, the failure told', true, SAVE_PATH, [FAILURE]],
  ['a record damaged on disk, the dialog cancelled: the failure still told', true, null, [FAILURE]],
  ['the list as stored, a path chosen: that list written, the count told', false, SAVE_PATH, ['Exported 3 secret keys']],
  ['the list as stored, the dialog cancelled: nothing written, nothing told', false, null, []],
])('%s', async (_, damaged, path, told) => {
  const { host, storage } = await profileOfThree(path);
  if (damaged) damageRecord(host);
  const stored = host.readFile('secrets.txt') as string;
  const messages: string[] = [];
  await exportBackup({ appConfig, storage, toastStore: { add: ({ message }) => (messages.push(message), 'id') } });
  expect(messages).toEqual(told);
  const written = host.readFile(SAVE_PATH);
  if (!damaged && path) expect(written).toBe(`{"state":${buildSharedState(JSON.parse(stored))}}`);
  else expect(written).toBeUndefined();
  expect(host.calls.filter((call) => call.cmd === 'plugin:dialog|save')).toHaveLength(1);
});
