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

// Files near the real shape, and anything else: envelopes there or not, clear parts
// planted anywhere. The near ones mostly pass every check, so that the property reaches
// the opening with clear parts planted, as the pulled state's twin does.
const planted = fc.record({ name: fc.constant('planted'), key: fc.constant('PLANTEDPLANTEDAA') });
const brokenId = fc.constantFrom('', 4, null);
const brokenEnvelope = fc.oneof(fc.constant(1), fc.anything());
const nearRecord = fc.record(
  {
    id: fc.oneof({ arbitrary: fc.constantFrom('a', 'b', '__proto__'), weight: 6 }, { arbitrary: brokenId, weight: 1 }),
    // "sealed" opens to an account, "odd" to something else.
    __encrypted: fc.oneof(
      { arbitrary: fc.constantFrom('sealed', 'sealed', 'odd'), weight: 6 },
      { arbitrary: brokenEnvelope, weight: 1 },
    ),
    __decrypted: planted,
    lastOp: fc.integer({ min: 0, max: 6 }),
    extra: fc.oneof(fc.anything(), fc.record({ __decrypted: planted })),
  },
  { requiredKeys: ['id', '__encrypted'] },
);
const fileRecord = fc.oneof({ arbitrary: nearRecord, weight: 6 }, { arbitrary: fc.anything(), weight: 1 });
const nearState = fc.record(
  {
    format: fc.oneof(
      { arbitrary: fc.constantFrom(1, 2, 3, 4), weight: 6 },
      { arbitrary: fc.constantFrom(5, 0, '4', 4.5), weight: 1 },
    ),
    // "wrong password" is an envelope sealed under another password.
    __encrypted: fc.oneof(
      { arbitrary: fc.constantFrom('sealed list', 'wrong password'), weight: 6 },
      { arbitrary: brokenEnvelope, weight: 1 },
    ),
    __encryptionConfig: fc.oneof(
      { arbitrary: fc.constant({ format: 4 }), weight: 6 },
      { arbitrary: fc.anything(), weight: 1 },
    ),
    __decrypted: planted,
    config: fc.oneof(
      { arbitrary: fc.array(fileRecord, { maxLength: 4 }), weight: 6 },
      { arbitrary: fc.anything(), weight: 1 },
    ),
  },
  { requiredKeys: ['format', '__encrypted', '__encryptionConfig'] },
);
const anyState = fc.record(
  {
    format: fc.anything(),
    __encrypted: fc.anything(),
    __encryptionConfig: fc.anything(),
    __decrypted: planted,
    config: fc.oneof(fc.array(fc.oneof(nearRecord, fc.anything()), { maxLength: 4 }), fc.anything()),
  },
  { requiredKeys: [] },
);
const fileText = fc.oneof(
  { arbitrary: nearState.map((state) => JSON.stringify({ state })), weight: 3 },
  { arbitrary: anyState.map((state) => JSON.stringify({ state })), weight: 1 },
  { arbitrary: fc.anything().map((value) => JSON.stringify(value) ?? ''), weight: 1 },
  { arbitrary: fc.string(), weight: 1 },
);

// Opens what the reader hands it the way the vault would, by the envelope's text.
async function open(_key: string, value: unknown): Promise<never> {
  const state = structuredClone(value) as Record<string, unknown> & { config?: Record<string, unknown>[] };
  if (state.__encrypted === 'wrong password') throw Object.assign(new Error('the key does not open it'), { name: 'OperationError' });
  state.__decrypted = {};
  for (const record of state.config ?? []) {
    if (record.__encrypted === 'sealed') record.__decrypted = { name: 'opened', key: 'JBSWY3DPEHPK3PXP' };
    else if (record.__encrypted === 'odd') record.__decrypted = 'not an account';
  }
  return state as never;
}

describe('reading a backup file', () => {
  // The inputs reach the opening and each outcome after it, or the property would hold for nothing.
  const outcomes = { opened: 0, read: 0, refusedOpened: 0 };
  afterAll(() => {
    expect(outcomes.read).toBeGreaterThan(0);
    expect(outcomes.refusedOpened).toBeGreaterThan(0);
    expect(outcomes.opened).toBe(outcomes.read + outcomes.refusedOpened);
  });

  testProp([fileText], propertyParameters())(
    'any text is read or refused as an import failure, and no clear part of the file reaches the opening',
    async (text) => {
      const opened: unknown[] = [];
      const decryptFields = vi.fn(async (key: string, value: unknown) => {
        opened.push(structuredClone(value));
        return open(key, value);
      });
      const silent = vi.spyOn(console, 'error').mockImplementation(() => {});
      let read: TokenRecord[] | null = null;
      try {
        read = await parseBackupFile(text, { decryptFields });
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
      // What is read is what the envelopes opened to, never what was planted beside them.
      for (const record of read ?? []) expect(record.__decrypted).toEqual({ name: 'opened', key: 'JBSWY3DPEHPK3PXP' });
      if (opened.length > 0) outcomes.opened += 1;
      if (read) outcomes.read += 1;
      else if (opened.length > 0) outcomes.refusedOpened += 1;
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
