// Export and import of a backup of 1,000 accounts through the real storage and tokens
// stores (file driver over the fake host), against one PBKDF2 derivation of 600,002
// iterations measured in the same run (best of three each), and the merge alone of
// 5,000 incoming against 5,000 local accounts. Prints figures and ratios; never fails
// on time.
// Targets: export under 1.5x one derivation (it opens the list once), import under 3x
// (it opens the file and seals the merged list), the merge under 50 ms.
import { afterAll, expect, test } from 'vitest';
import { writable } from 'svelte/store';
import { appConfig } from '../core/appConfig';
import { createSyncConfig } from '../sync/syncConfig';
import { installFakeHost, uninstallFakeHost } from '../testing/fakeHost';
import { createTokensStore } from '../tokens/tokens';
import { makeTokenRecord, type TokenRecord } from '../tokens/tokenRecord';
import { clearDerivedKeys, derivePasswordKey, ITERATIONS, randomBytes } from '../vault/crypto';
import { createFileStorageDriver } from '../vault/fileDriver';
import { createStorageStore } from '../vault/storage';
import { exportBackup } from './backup';
import { parseBackupFile } from './backupFile';
import { applyImport } from './importApply';
import { mergeTokenLists } from './merge';

const ROUNDS = 3;
const ACCOUNTS = 1_000;
const SAVE_PATH = '/home/tester/backup.qavo.txt';
const password = new TextEncoder().encode('benchmark master password');
const best = (values: number[]) => Math.min(...values);

async function timed(run: () => Promise<unknown>): Promise<number> {
  const start = performance.now();
  await run();
  return performance.now() - start;
}

const accounts = (n: number, prefix: string, mts = 1_700_000_000_000): TokenRecord[] =>
  Array.from({ length: n }, (_, i) =>
    makeTokenRecord({
      id: `${prefix}-${i}`,
      lastOp: 1,
      cts: mts,
      mts: mts + i,
      __decrypted: { name: `Account ${i}`, key: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', group: 'default', icon: 'github', iconName: 'GitHub' },
    }),
  );

async function vault() {
  const host = installFakeHost({ saveDialogPath: SAVE_PATH });
  const storage = createStorageStore(createFileStorageDriver());
  await storage.init(appConfig.storageKeyPrefix);
  storage.setUserStore(writable({ password }));
  const tokens = createTokensStore(storage, null, createSyncConfig('device'));
  await tokens.loadFromStorage();
  return { host, storage, tokens };
}

afterAll(() => uninstallFakeHost());

test('backup export and import of 1,000 accounts, and the merge of 5,000 against 5,000', async () => {
  const toastStore = { add: () => 'id' };
  const derive: number[] = [];
  const exportMs: number[] = [];
  const importMs: number[] = [];
  let fileText = '';
  for (let round = 0; round < ROUNDS; round++) {
    clearDerivedKeys();
    derive.push(await timed(() => derivePasswordKey(password, randomBytes(32), ITERATIONS)));

    const source = await vault();
    source.tokens.setTokensConfig(accounts(ACCOUNTS, 'a'));
    expect(await source.tokens.saveToStorage(false)).toBe(true);
    clearDerivedKeys();
    exportMs.push(await timed(() => exportBackup({ appConfig, storage: source.storage, toastStore })));
    fileText = source.host.readFile(SAVE_PATH) ?? '';
    uninstallFakeHost();

    const target = await vault();
    clearDerivedKeys();
    importMs.push(
      await timed(async () => applyImport(await parseBackupFile(fileText, target.storage), target.tokens, appConfig)),
    );
    expect(target.tokens.getTokensCount()).toBe(ACCOUNTS);
    uninstallFakeHost();
  }
  const incoming = accounts(5_000, 'm', 1_700_000_000_500);
  const local = [...accounts(2_500, 'm'), ...accounts(2_500, 'l')];
  const mergeMs: number[] = [];
  for (let round = 0; round < ROUNDS; round++) mergeMs.push(await timed(async () => mergeTokenLists(appConfig, incoming, local)));

  const d = best(derive);
  const e = best(exportMs);
  const i = best(importMs);
  process.stdout.write(
    [
      `backup: one PBKDF2 derivation (${ITERATIONS} iterations): ${d.toFixed(0)} ms`,
      `backup: export of ${ACCOUNTS} accounts (${(fileText.length / 1024).toFixed(0)} KiB): ${e.toFixed(0)} ms, ${(e / d).toFixed(2)}x one derivation (target under 1.5x)`,
      `backup: import of ${ACCOUNTS} accounts into an empty list, saved: ${i.toFixed(0)} ms, ${(i / d).toFixed(2)}x one derivation (target under 3x)`,
      `backup: merge of 5,000 incoming against 5,000 local (2,500 shared ids): ${best(mergeMs).toFixed(1)} ms (target under 50 ms)`,
      '',
    ].join('\n'),
  );
});
