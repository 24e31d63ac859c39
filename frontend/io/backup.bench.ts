// Export and import of a backup of 1,000 accounts through the real storage and tokens
// stores (file driver over the fake host), against one PBKDF2 derivation of 600,002
// iterations measured in the same run (best of three each), and the merge alone of
// 5,000 incoming against 5,000 local accounts. The import merges the file into a local
// list of 1,000 accounts, 500 of them with the file's ids, and saves the 1,500. Prints
// figures, ratios and the storage calls that make them up; never fails on time.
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
import { createStorageStore, type StorageStore } from '../vault/storage';
import { exportBackup } from './backup';
import { parseBackupFile } from './backupFile';
import { applyImport } from './importApply';
import { mergeTokenLists } from '../tokens/merge';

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

// When each storage call of the timed flow started and ended, from the flow's start.
let flowStart = 0;
let calls: Array<{ name: string; from: number; to: number }> = [];

function timedStorage(storage: StorageStore): StorageStore {
  const wrap = <A extends unknown[], R>(name: string, call: (...args: A) => Promise<R>) =>
    async (...args: A): Promise<R> => {
      const from = performance.now() - flowStart;
      try {
        return await call(...args);
      } finally {
        calls.push({ name: `${name} ${String(args[0])}`, from, to: performance.now() - flowStart });
      }
    };
  return {
    ...storage,
    getKeyResult: wrap('read and open', storage.getKeyResult),
    decryptFields: wrap('open', storage.decryptFields),
    encryptFields: wrap('seal', storage.encryptFields),
    setKey: wrap('write', storage.setKey),
  } as StorageStore;
}

function startFlow(): void {
  calls = [];
  flowStart = performance.now();
}

const describeCalls = () => calls.map(({ name, from, to }) => `${name} ${from.toFixed(0)}-${to.toFixed(0)}`).join(', ');

async function vault() {
  const host = installFakeHost({ saveDialogPath: SAVE_PATH });
  const real = createStorageStore(createFileStorageDriver());
  await real.init(appConfig.storageKeyPrefix);
  real.setUserStore(writable({ password }));
  const storage = timedStorage(real);
  const tokens = createTokensStore(storage, createSyncConfig('device'));
  await tokens.loadFromStorage();
  return { host, storage, tokens };
}

afterAll(() => uninstallFakeHost());

test('backup export and import of 1,000 accounts, and the merge of 5,000 against 5,000', async () => {
  const toastStore = { add: () => 'id' };
  const derive: number[] = [];
  const exports: Array<{ ms: number; parts: string }> = [];
  const imports: Array<{ ms: number; open: number; parts: string }> = [];
  let fileText = '';
  for (let round = 0; round < ROUNDS; round++) {
    clearDerivedKeys();
    derive.push(await timed(() => derivePasswordKey(password, randomBytes(32), ITERATIONS)));

    const source = await vault();
    source.tokens.setTokensConfig(accounts(ACCOUNTS, 'a'));
    expect(await source.tokens.saveToStorage(false)).toBe(true);
    clearDerivedKeys();
    startFlow();
    const exportMs = await timed(() => exportBackup({ appConfig, storage: source.storage, toastStore }));
    exports.push({ ms: exportMs, parts: describeCalls() });
    fileText = source.host.readFile(SAVE_PATH) ?? '';
    uninstallFakeHost();

    const target = await vault();
    target.tokens.setTokensConfig([...accounts(ACCOUNTS / 2, 'a', 1_700_000_000_500), ...accounts(ACCOUNTS / 2, 'own')]);
    expect(await target.tokens.saveToStorage(false)).toBe(true);
    clearDerivedKeys();
    let openMs = 0;
    startFlow();
    const importMs = await timed(async () => {
      // As the import does: the save's keys are derived while the file is opened.
      const prepared = target.tokens.prepareSave();
      const records = await parseBackupFile(fileText, target.storage);
      openMs = performance.now() - flowStart;
      await applyImport(records, target.tokens, appConfig, prepared);
    });
    imports.push({ ms: importMs, open: openMs, parts: describeCalls() });
    expect(target.tokens.getTokensCount()).toBe(ACCOUNTS * 1.5);
    uninstallFakeHost();
  }
  const incoming = accounts(5_000, 'm', 1_700_000_000_500);
  const local = [...accounts(2_500, 'm'), ...accounts(2_500, 'l')];
  const mergeMs: number[] = [];
  for (let round = 0; round < ROUNDS; round++) mergeMs.push(await timed(async () => mergeTokenLists(appConfig, incoming, local)));

  const d = best(derive);
  const e = exports.reduce((x, y) => (y.ms < x.ms ? y : x));
  const i = imports.reduce((x, y) => (y.ms < x.ms ? y : x));
  process.stdout.write(
    [
      `backup: one PBKDF2 derivation (${ITERATIONS} iterations): ${d.toFixed(0)} ms`,
      `backup: export of ${ACCOUNTS} accounts (${(fileText.length / 1024).toFixed(0)} KiB): ${e.ms.toFixed(0)} ms, ${(e.ms / d).toFixed(2)}x one derivation (target under 1.5x)`,
      `backup:   storage calls (ms from the start): ${e.parts}`,
      `backup: import of ${ACCOUNTS} accounts merged into ${ACCOUNTS} local ones (${ACCOUNTS / 2} shared ids) and saved: ${i.ms.toFixed(0)} ms, ${(i.ms / d).toFixed(2)}x one derivation (target under 3x);`
        + ` the file read and opened ${i.open.toFixed(0)} ms, merged and saved ${(i.ms - i.open).toFixed(0)} ms`,
      `backup:   storage calls (ms from the start): ${i.parts}`,
      `backup: merge of 5,000 incoming against 5,000 local (2,500 shared ids): ${best(mergeMs).toFixed(1)} ms (target under 50 ms)`,
      '',
    ].join('\n'),
  );
});
