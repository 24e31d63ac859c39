// The shared state and the backup file's name and text, and the import handler's quiet
// and failing chooser: a clear part leaving the program, a signature invented or lost,
// a name not in local time, a cancelled chooser that still says something, and a chosen
// file's bytes read as anything but one character each.
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import { appConfig } from '../core/appConfig';
import { loadEnglish } from '../ui/testing/dom';
import type { TokenList } from '../tokens/tokenRecord';
import { translate } from '../core/i18n';
import { importBackup, pickBackupFile } from './backup';
import { backupFileName, backupFileText, MAX_BACKUP_FILE_BYTES, parseBackupFile } from './backupFile';
import { buildSharedState } from './sharedState';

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
    expect(log).toHaveBeenCalledWith('Qavo: Error picking file', expect.any(Error));
    expect(toasts).toEqual(['Error occurred while importing(&lt;b&gt;no access&lt;/b&gt;)']);
  });
});

describe('oversized files', () => {
  test('a file over the size limit is refused unread, with the invalid-data cause', async () => {
    const decryptFields = vi.fn();
    const big = 'x'.repeat(MAX_BACKUP_FILE_BYTES + 1);
    await expect(parseBackupFile(big, { decryptFields })).rejects.toMatchObject({ causeHtml: translate('io.importErrorInvalidData') });
    const file = new Blob([new Uint8Array(MAX_BACKUP_FILE_BYTES + 1)]);
    const arrayBuffer = vi.spyOn(file, 'arrayBuffer');
    await expect(pickBackupFile({ files: [file] as unknown as FileList })).rejects.toMatchObject({ name: 'ImportFailure' });
    expect(arrayBuffer).not.toHaveBeenCalled();
    expect(decryptFields).not.toHaveBeenCalled();
  });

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
