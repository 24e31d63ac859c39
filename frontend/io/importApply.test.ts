// Import apply and its report against the real tokens and storage stores: a report that
// shows an empty place for a zero, a failed save reported as success, a broken icon
// choice losing the import, and records that cannot be merged changing the list.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

vi.mock('../vault/encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('../vault/encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});
import { appConfig } from '../core/appConfig';
import { loadEnglish } from '../ui/testing/dom';
import { createSyncConfig } from '../sync/syncConfig';
import { openTestVault, type TestVault } from '../tokens/testVault';
import { makeTokenRecord, OP_CREATED, OP_MODIFIED, type TokenRecord } from '../tokens/tokenRecord';
import { createTokensStore, type TokensStore } from '../tokens/tokens';
import { applyImportWithReport } from './importApply';

let vault: TestVault;
let tokens: TokensStore;
let toasts: { message: string; classes: string }[];
const toastStore = { add: (toast: { message: string; classes: string }) => (toasts.push(toast), 'id') };

const account = (id: string, name: string, mts = 10, lastOp: number = OP_CREATED): TokenRecord =>
  makeTokenRecord({ id, lastOp, cts: 1, mts, __decrypted: { name, key: 'JBSWY3DPEHPK3PXP', group: 'default' } });

beforeEach(async () => {
  await loadEnglish();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  toasts = [];
  vault = await openTestVault();
  tokens = createTokensStore(vault.storage, createSyncConfig('device'));
  await tokens.loadFromStorage();
  tokens.setTokensConfig([account('a', 'Alpha'), account('b', 'Beta')]);
  await tokens.saveToStorage(false);
});
afterEach(() => {
  vault.close();
  vi.restoreAllMocks();
});

const storedText = () => vault.host.readFile('secrets.txt');

describe('import apply', () => {
  test('merges, saves and reports the five counts, a zero written as 0', async () => {
    const result = await applyImportWithReport([account('a', 'Alpha renamed', 20, OP_MODIFIED), account('c', 'Gamma')], tokens, appConfig, toastStore);
    expect(result).toMatchObject({ processed: 2, added: 1, deleted: 0, modified: 1, total: 3 });
    expect(toasts).toEqual([
      {
        classes: 'qz-pill qz-pill-ok',
        message:
          'Processed import of <strong>2</strong> secret keys. <p>Added: <strong>1</strong>, Deleted:<strong> 0</strong>, Modified: <strong>1</strong></p><p>New total: <strong>3</strong></p>',
      },
    ]);
    const reopened = createTokensStore(vault.storage, createSyncConfig('device'));
    await reopened.loadFromStorage();
    expect(reopened.getTokensConfig().map((r) => r.__decrypted.name)).toEqual(['Alpha renamed', 'Gamma', 'Beta']);
    expect(reopened.getTokensConfig().map((r) => r.source)).toEqual([5, 5, 0]);
  });

  test('records that cannot be merged change nothing and report the invalid-data cause', async () => {
    const before = storedText();
    const result = await applyImportWithReport([account('x', 'X'), { name: 'no id' }], tokens, appConfig, toastStore);
    expect(result).toBeNull();
    expect(toasts.map((t) => t.message)).toEqual([
      'Error occurred while importing(Invalid password or invalid data found in file, cannot import.)',
    ]);
    expect(tokens.getTokensConfig().map((r) => r.id)).toEqual(['a', 'b']);
    expect(storedText()).toBe(before);
  });

  test('a failed save is reported as an import error, never with the counts, and leaves the list as stored', async () => {
    const before = storedText();
    // The save writes the synchronization configuration, then the list: the list's write fails.
    vault.host.failCall(2, 'disk full', 'plugin:fs|write_text_file');
    const result = await applyImportWithReport([account('c', 'Gamma')], tokens, appConfig, toastStore);
    expect(result).toBeNull();
    expect(toasts.map((t) => t.message)).toEqual(['Error occurred while importing']);
    expect(toasts[0].classes).toBe('qz-pill qz-pill-danger');
    expect(tokens.getTokensConfig().map((r) => r.id)).toEqual(['a', 'b']);
    expect(storedText()).toBe(before);
  });

  test('a failed icon choice, ahead of the apply or in it, still saves the import', async () => {
    const failing = createTokensStore(vault.storage, createSyncConfig('device'), {
      chooseIcons: async () => {
        throw new Error('catalogue unavailable');
      },
    });
    await failing.loadFromStorage();
    // As the import handler starts it while the file opens: its failure goes nowhere.
    failing.prepareIcons();
    const result = await applyImportWithReport([account('c', 'Gamma')], failing, appConfig, toastStore);
    expect(result).toMatchObject({ added: 1, total: 3 });
    const reopened = createTokensStore(vault.storage, createSyncConfig('device'));
    await reopened.loadFromStorage();
    expect(reopened.getTokensConfig().map((r) => r.id)).toEqual(['c', 'a', 'b']);
  });
});
