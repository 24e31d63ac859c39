// The shared state and the backup file's name and text, and the import handler's quiet
// and failing chooser: a clear part leaving the program, a signature invented or lost,
// a name not in local time, a cancelled chooser that still says something, a chosen
// file's bytes read as anything but one character each, and a refused file told for a
// reason that is not the true one (a later version, invalid data, a file too large, a
// file made under another password).
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import { appConfig } from '../core/appConfig';
import { loadEnglish } from '../ui/testing/dom';
import type { TokenList } from '../tokens/tokenRecord';
import { writable } from 'svelte/store';
import type { StorageDriver } from '../vault/fileDriver';
import { createStorageStore } from '../vault/storage';
import { importBackup, pickBackupFile } from './backup';
import { backupFileName, backupFileText, MAX_BACKUP_FILE_BYTES, parseBackupFile } from './backupFile';
import { importErrorText } from './importFailure';
import { buildSharedState } from './sharedState';

// Reading and refusing backup files, not the derivation's strength, is under test here.
vi.mock('../vault/encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('../vault/encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});

beforeAll(loadEnglish);
afterEach(() => vi.restoreAllMocks());

const list = (extra: Partial<TokenList> = {}): TokenList => ({
  format: 4,
  modified_at: 123,
  pwdChangeSig: '',
  prevPwdChangeSig: '',
  __decrypted: { pwdChangeSecret: 'list secret' },
  __encrypted: 'sealed list',
  __encryptionConfig: { format: 4 },
  config: [
    { id: 'a', lastOp: 1, cts: 1, mts: 2, usage: 0, ordering: 0, pinned: false, color: '', token: '', __encrypted: 'sealed a', __decrypted: { name: 'Alpha', key: 'SECRETKEY' } },
  ],
  ...extra,
});

describe('shared state', () => {
  test('carries the envelopes and no clear part, records deep-copied', () => {
    const source = list();
    const state = buildSharedState(source, false);
    expect(Object.keys(state)).toEqual(['format', 'modified_at', 'prevPwdChangeSig', '__encrypted', '__encryptionConfig', 'config']);
    expect(state.config[0]).toMatchObject({ id: 'a', __encrypted: 'sealed a' });
    expect(JSON.stringify(state)).not.toContain('SECRETKEY');
    expect(JSON.stringify(state)).not.toContain('list secret');
    (state.config[0] as { id: string }).id = 'changed';
    expect(source.config[0].id).toBe('a');
    expect(source.config[0].__decrypted.name).toBe('Alpha');
  });

  test('the signature is carried only when the list has one; the previous one is "" when empty', () => {
    expect(buildSharedState(list({ pwdChangeSig: 'sig', prevPwdChangeSig: 'old' }), false)).toMatchObject({ pwdChangeSig: 'sig', prevPwdChangeSig: 'old' });
    const text = buildSharedState(list({ prevPwdChangeSig: undefined as unknown as string }));
    expect(JSON.parse(text)).toMatchObject({ prevPwdChangeSig: '' });
    expect(JSON.parse(text)).not.toHaveProperty('pwdChangeSig');
  });

  test('a clear part hidden elsewhere in a record stops the export', () => {
    const leaky = list();
    leaky.config[0].extra = { __decrypted: { key: 'SECRETKEY' } };
    expect(() => buildSharedState(leaky)).toThrow();
  });
});

describe('backup file', () => {
  test('its name comes from the local date and time, and its text is one line with the single key state', () => {
    const at = new Date(2026, 11, 14, 9, 5, 7);
    expect(backupFileName(at)).toBe('2026-12-14-09-05-07-keys-export.v4.qavo.txt');
    const text = backupFileText(list());
    expect(text).not.toMatch(/\s$/);
    expect(text).not.toContain('\n');
    expect(Object.keys(JSON.parse(text))).toEqual(['state']);
  });
});

describe('import handler', () => {
  const deps = (pickFile: () => Promise<string | null>) => {
    const toasts: string[] = [];
    const confirm = vi.fn();
    return {
      toasts,
      confirm,
      deps: {
        appConfig,
        storage: { decryptFields: vi.fn() },
        tokens: {} as never,
        toastStore: { add: ({ message }: { message: string }) => (toasts.push(message), 'id') },
        appState: { update: vi.fn() },
        router: { navigate: vi.fn() },
        confirm,
        pickFile,
      },
    };
  };

  test('a cancelled chooser ends the import without a word', async () => {
    const { deps: d, toasts, confirm } = deps(async () => null);
    await importBackup(d);
    expect(toasts).toEqual([]);
    expect(confirm).not.toHaveBeenCalled();
    expect(d.storage.decryptFields).not.toHaveBeenCalled();
  });

  test('a failing chooser is logged and shown with its message, escaped', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { deps: d, toasts } = deps(async () => {
      throw new Error('<b>no access</b>');
    });
    await importBackup(d);
    expect(log).toHaveBeenCalledWith('Qavo: Error picking file', 'Error');
    expect(toasts).toEqual(['Error occurred while importing(&lt;b&gt;no access&lt;/b&gt;)']);
  });
});

describe('refused files', () => {
  const INVALID = 'Error occurred while importing(Invalid password or invalid data found in file, cannot import.)';
  const refusal = (text: string, storage: Parameters<typeof parseBackupFile>[1] = { decryptFields: vi.fn() }) =>
    parseBackupFile(text, storage).then(
      () => 'imported',
      (error: unknown) => importErrorText(error),
    );
  const sealedState = (format: unknown) => JSON.stringify({ state: { format, __encrypted: 'x', __encryptionConfig: {}, config: [] } });

  test.each([
    ['a format given as text', sealedState('4'), INVALID],
    ['a broken format number', sealedState(2.5), INVALID],
    ['a negative format', sealedState(-1), INVALID],
    ['format 0', sealedState(0), INVALID],
    ['a state without a format', sealedState(undefined), INVALID],
    ['JSON that is no backup', '{"other":1}', INVALID],
    ['a state that is no object', '{"state":"text"}', INVALID],
    ['a later format', sealedState(5), 'Error occurred while importing(Cannot import this file, it was created by a more recent version of Qavo (v5))'],
  ])('%s is refused for its true reason, before anything is opened', async (_name, text, expected) => {
    const decryptFields = vi.fn();
    expect(await refusal(text, { decryptFields })).toBe(expected);
    expect(decryptFields).not.toHaveBeenCalled();
  });

  test('a file over the size limit is refused unread, as too large', async () => {
    const decryptFields = vi.fn();
    const tooLarge = 'Error occurred while importing(This file is larger than 20 MB: it is not a Qavo backup.)';
    expect(await refusal('x'.repeat(MAX_BACKUP_FILE_BYTES + 1), { decryptFields })).toBe(tooLarge);
    const file = new Blob([new Uint8Array(MAX_BACKUP_FILE_BYTES + 1)]);
    const arrayBuffer = vi.spyOn(file, 'arrayBuffer');
    const picked = await pickBackupFile({ files: [file] as unknown as FileList }).catch((error: unknown) => importErrorText(error));
    expect(picked).toBe(tooLarge);
    expect(arrayBuffer).not.toHaveBeenCalled();
    expect(decryptFields).not.toHaveBeenCalled();
  });

  test('a sealed file that does not open says why: another password, a damaged record, an unknown encryption format', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const nowhere = {} as StorageDriver;
    const storeWith = (password: string) => {
      const storage = createStorageStore(nowhere, { config: appConfig });
      storage.setUserStore(writable({ password: new TextEncoder().encode(password) }));
      return storage;
    };
    const maker = storeWith('the password the file was made under');
    const sealed: Record<string, any> = await maker.encryptFields('secrets', {
      format: 4,
      modified_at: 1,
      __decrypted: {},
      config: ['Alpha', 'Beta'].map((name, i) => ({ id: `id${i}`, lastOp: 1, cts: 1, mts: 1, __decrypted: { name, key: 'JBSWY3DPEHPK3PXP' } })),
    });
    const file = (state: Record<string, any>) => JSON.stringify({ state });
    expect(await refusal(file(sealed), maker)).toBe('imported');

    expect(await refusal(file(sealed), storeWith('another master password'))).toBe(
      'Error occurred while importing(This file was made under another master password: it opens only with the password that was in use when it was made.)',
    );
    const damaged = structuredClone(sealed);
    const envelope = JSON.parse(damaged.config[1].__encrypted);
    envelope.encryptedB64 = `${envelope.encryptedB64[0] === 'A' ? 'B' : 'A'}${envelope.encryptedB64.slice(1)}`;
    damaged.config[1].__encrypted = JSON.stringify(envelope);
    expect(await refusal(file(damaged), maker)).toBe(INVALID);
    const later = structuredClone(sealed);
    const top = JSON.parse(later.__encrypted);
    later.__encrypted = JSON.stringify({ ...top, encryptionConfig: { ...top.encryptionConfig, format: 9 } });
    expect(await refusal(file(later), maker)).toBe(
      'Error occurred while importing(This data is encrypted in a format that this version of Qavo cannot read.)',
    );
  });
});

describe('chosen files', () => {

  test('a chosen file is read one character per byte', async () => {
    const file = new Blob([new Uint8Array([0x7b, 0x7d, 0xe9])]);
    expect(await pickBackupFile({ files: [file] as unknown as FileList })).toBe('{}\u00e9');
    expect(await pickBackupFile({ files: [] as unknown as FileList })).toBeNull();
  });

  // Pure ASCII takes a faster decoder; any other byte must still give one character per
  // byte, never UTF-8 or windows-1252 (what "latin1" means to the engine's decoder).
  const ascii = (length: number) => Uint8Array.from({ length }, (_, i) => i % 0x80);
  test.each([
    ['ASCII with NUL and DEL, longer than a chunk', ascii(0x10001)],
    ['every byte value', Uint8Array.from({ length: 256 }, (_, i) => i)],
    ['0x80 to 0x9f, where windows-1252 differs', Uint8Array.from({ length: 32 }, (_, i) => 0x80 + i)],
    ['a UTF-8 byte-order mark before ASCII', Uint8Array.from([0xef, 0xbb, 0xbf, 0x7b, 0x7d])],
    ['a UTF-8 sequence', Uint8Array.from([0x22, 0xc3, 0xa9, 0x22])],
    ['one high byte after a long ASCII run, in the last four', Uint8Array.from([...ascii(0x8003), 0xff])],
    ['one high byte after a long ASCII run, past the last four', Uint8Array.from([...ascii(0x8004), 0x80])],
  ])('%s reads as one character per byte', async (_what, bytes) => {
    const text = await pickBackupFile({ files: [new Blob([bytes])] as unknown as FileList });
    expect(text).toBe(Buffer.from(bytes).toString('latin1'));
  });
});
