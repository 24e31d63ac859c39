// What this catches: a backup file that only our own code can read. The peer is node's
// `crypto` module, written from the data format alone (PBKDF2-HMAC-SHA-256, HKDF-SHA-256
// with the info "qavo_encryption_key", the content key wrapped as the JSON text of its
// 32 numbers, AES-256-GCM envelopes with their own 12-byte IVs): an exported file opens
// with the password and nothing else, every account as it was in the list.
import { afterEach, beforeAll, expect, test } from 'vitest';
import { writable } from 'svelte/store';
import { createDecipheriv, hkdfSync, pbkdf2Sync } from 'node:crypto';
import { appConfig } from '../core/appConfig';
import { createSyncConfig } from '../sync/syncConfig';
import { installFakeHost, uninstallFakeHost } from '../testing/fakeHost';
import { makeTokenRecord } from '../tokens/tokenRecord';
import { createTokensStore } from '../tokens/tokens';
import { createFileStorageDriver } from '../vault/fileDriver';
import { createStorageStore } from '../vault/storage';
import { loadEnglish } from '../ui/testing/dom';
import { exportBackup } from './backup';

const PASSWORD = 'sauvegarde ✓ 2026';
const SAVE_PATH = '/home/tester/backup.qavo.txt';

beforeAll(loadEnglish);
afterEach(() => uninstallFakeHost());

const bytesOf = (field: unknown): Buffer =>
  Buffer.from(Array.isArray(field) ? field : Object.keys(field as object).sort((a, b) => +a - +b).map((k) => (field as Record<string, number>)[k]));

function gcmOpen(key: Buffer, iv: Buffer, b64: string): Buffer {
  const data = Buffer.from(b64, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', key, iv);
  decipher.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]);
}

function peerOpen(state: Record<string, unknown>, password: string) {
  const config = state.__encryptionConfig as Record<string, unknown>;
  const iterations = config.format === 2 ? 100_000 : 600_002;
  const ikm = pbkdf2Sync(Buffer.from(password, 'utf8'), bytesOf(config.passwordSalt), iterations, 32, 'sha256');
  const stretched = Buffer.from(hkdfSync('sha256', ikm, bytesOf(config.passwordStretchSalt), Buffer.from('qavo_encryption_key'), 32));
  const contentKey = Buffer.from(JSON.parse(gcmOpen(stretched, bytesOf(config.userStretchedIv), config.encryptedEncryptionKey as string).toString()));
  const open = (text: string) => {
    const envelope = JSON.parse(text);
    return JSON.parse(gcmOpen(contentKey, bytesOf(envelope.encryptionConfig.encryptionIv), envelope.encryptedB64).toString('utf8'));
  };
  return { top: open(state.__encrypted as string), records: (state.config as Array<{ __encrypted: string }>).map((r) => open(r.__encrypted)) };
}

test('an exported backup opens with node crypto under the password, and not under another', async () => {
  const host = installFakeHost({ saveDialogPath: SAVE_PATH });
  const storage = createStorageStore(createFileStorageDriver());
  await storage.init(appConfig.storageKeyPrefix);
  storage.setUserStore(writable({ password: new TextEncoder().encode(PASSWORD) }));
  const tokens = createTokensStore(storage, createSyncConfig('device'));
  await tokens.loadFromStorage();
  const clear = [
    { name: 'Mail <work>', key: 'JBSWY3DPEHPK3PXP', group: 'default', icon: '', iconName: '' },
    { name: 'Bank', key: 'GEZDGNBVGY3TQOJQ', group: 'money', icon: '', iconName: '' },
  ];
  tokens.setTokensConfig(clear.map((part, i) => makeTokenRecord({ id: `id-${i}`, lastOp: 1, cts: 1, mts: 1, __decrypted: part })));
  expect(await tokens.saveToStorage(false)).toBe(true);
  const messages: string[] = [];
  await exportBackup({ appConfig, storage, toastStore: { add: ({ message }) => (messages.push(message), 'id') } });
  expect(messages).toEqual(['Exported 2 secret keys']);
  const text = host.readFile(SAVE_PATH)!;
  const { state } = JSON.parse(text);
  const opened = peerOpen(state, PASSWORD);
  expect(opened.records.map((record: { name: string; key: string }) => [record.name, record.key])).toEqual(clear.map((c) => [c.name, c.key]));
  expect(() => peerOpen(state, 'another password')).toThrow();
});
