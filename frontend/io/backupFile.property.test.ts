// Properties of reading a backup file, which comes from outside: a failure other than
// the import's own, a clear part in the file that reaches the opening (so a file made
// without the password could add or change an account), a file opened although it lacks
// an envelope, and a real backup that does not read back to the accounts it was made of.
import { afterAll, beforeAll, describe, expect, vi } from 'vitest';
import fc from 'fast-check';

// The property is about the reader, not the key derivation (the vault's own tests check
// that against node's crypto): few iterations, so each run seals and opens quickly.
vi.mock('../vault/encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('../vault/encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});
import { propertyParameters, testProp } from '../testing/propertyRuns';
import { findClearPart } from '../vault/clearParts';
import { emptyTokenList, type TokenList, type TokenRecord } from '../tokens/tokenRecord';
import { openTestVault, type TestVault } from '../tokens/testVault';
import { backupFileText, parseBackupFile } from './backupFile';
import { ImportFailure } from './importFailure';

// Files near the real shape: envelopes there or not, clear parts planted anywhere.
const planted = fc.record({ name: fc.constant('planted'), key: fc.constant('PLANTEDPLANTEDAA') });
const fileRecord = fc.oneof(
  fc.record(
    { id: fc.oneof(fc.constantFrom('a', 'b', '__proto__'), fc.constantFrom('', 4, null)), __encrypted: fc.oneof(fc.constant('sealed'), fc.constant(1)), __decrypted: planted, extra: fc.oneof(fc.anything(), fc.record({ __decrypted: planted })) },
    { requiredKeys: [] },
  ),
  fc.anything(),
);
const fileState = fc.record(
  {
    format: fc.oneof(fc.constantFrom(1, 2, 3, 4, 5, 0, '4', 4.5), fc.anything()),
    __encrypted: fc.oneof(fc.constant('sealed list'), fc.anything()),
    __encryptionConfig: fc.oneof(fc.constant({ format: 4 }), fc.anything()),
    __decrypted: planted,
    config: fc.oneof(fc.array(fileRecord, { maxLength: 4 }), fc.anything()),
  },
  { requiredKeys: [] },
);
const fileText = fc.oneof(
  fileState.map((state) => JSON.stringify({ state })),
  fc.anything().map((value) => JSON.stringify(value) ?? ''),
  fc.string(),
);

describe('reading a backup file', () => {
  testProp([fileText], propertyParameters())(
    'any text is read or refused as an import failure, and no clear part of the file reaches the opening',
    async (text) => {
      const opened: unknown[] = [];
      const decryptFields = vi.fn(async (_key: string, value: unknown) => {
        opened.push(structuredClone(value));
        return value as never;
      });
      const silent = vi.spyOn(console, 'error').mockImplementation(() => {});
      try {
        await parseBackupFile(text, { decryptFields });
      } catch (error) {
        expect(error).toBeInstanceOf(ImportFailure);
      } finally {
        silent.mockRestore();
      }
      for (const value of opened) {
        expect(findClearPart(value)).toBeNull();
        const state = value as { __encrypted?: unknown; config?: unknown[] };
        expect(typeof state.__encrypted).toBe('string');
        for (const record of state.config ?? []) {
          expect(typeof (record as { __encrypted?: unknown }).__encrypted).toBe('string');
          expect(typeof (record as { id?: unknown }).id).toBe('string');
        }
      }
    },
  );

  describe('with the real vault', () => {
    let vault: TestVault;
    beforeAll(async () => {
      vault = await openTestVault();
    });
    afterAll(() => vault.close());

    const account = fc.record({
      id: fc.string({ minLength: 1, maxLength: 8 }),
      name: fc.string({ unit: 'grapheme', maxLength: 20 }),
      key: fc.string({ unit: fc.constantFrom(...'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'), minLength: 2, maxLength: 32 }),
      group: fc.string({ maxLength: 6 }),
    });
    const accounts = fc.uniqueArray(account, { maxLength: 4, selector: (a) => a.id });

    testProp([accounts, fc.boolean()], propertyParameters(40, 0.02))(
      'a backup made of a list reads back to its accounts, whatever clear parts are planted in the file',
      async (list, plant) => {
        const clear: TokenList = {
          ...emptyTokenList(),
          config: list.map(({ id, ...part }) => ({ id, lastOp: 1, cts: 1, mts: 2, __decrypted: { ...part, icon: '', iconName: '' } }) as unknown as TokenRecord),
        };
        const sealed = await vault.storage.encryptFields('secrets', clear);
        let text = backupFileText(sealed);
        if (plant) {
          const file = JSON.parse(text);
          for (const record of file.state.config) record.__decrypted = { name: 'planted', key: 'PLANTEDPLANTEDAA' };
          text = JSON.stringify(file);
        }
        const read = await parseBackupFile(text, vault.storage);
        expect(read.map((r) => [r.id, r.__decrypted])).toEqual(clear.config.map((r) => [r.id, r.__decrypted]));
      },
    );
  });
});
