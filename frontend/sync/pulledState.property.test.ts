// Properties of adopting a state pulled from the synchronization service, which another
// device (or anyone holding the service's answer) wrote: a pull that throws past the
// flow, a clear part of the pulled state that reaches the opening, a state without its
// envelopes that is opened or adopted, and a refused state that still changes the list.
import { afterAll, describe, expect, vi } from 'vitest';
import fc from 'fast-check';
import { propertyParameters, testProp } from '../testing/propertyRuns';
import { findClearPart } from '../vault/clearParts';
import type { TokensSyncHooks } from '../tokens/tokensSync';
import { createSyncConfig } from './syncConfig';
import { createSyncFlows, type SyncFlowsDeps } from './syncFlows';

const planted = fc.record({ name: fc.constant('planted'), key: fc.constant('PLANTEDPLANTEDAA') });
const pulledRecord = fc.oneof(
  fc.record(
    {
      id: fc.oneof(fc.constantFrom('a', 'b', '__proto__'), fc.constantFrom('', 5, null)),
      // "sealed" opens to an account, "odd" to something else, "" is no envelope.
      __encrypted: fc.constantFrom('sealed', 'sealed', 'odd', '', 3),
      __decrypted: planted,
      lastOp: fc.integer({ min: 0, max: 6 }),
      mts: fc.nat(),
      extra: fc.oneof(fc.anything(), fc.record({ __decrypted: planted })),
    },
    { requiredKeys: [] },
  ),
  fc.anything(),
);
const pulledState = fc.oneof(
  fc.record(
    {
      // "wrong password" is an envelope sealed under another password.
      __encrypted: fc.oneof(fc.constantFrom('sealed list', 'wrong password', ''), fc.anything()),
      __encryptionConfig: fc.oneof(fc.constant({ format: 4 }), fc.anything()),
      __decrypted: planted,
      format: fc.constant(4),
      config: fc.oneof(fc.array(pulledRecord, { maxLength: 4 }), fc.anything()),
    },
    { requiredKeys: [] },
  ),
  fc.anything(),
);

// Opens what the flow hands it the way the vault would, by the envelope's text.
async function open(_key: string, value: unknown): Promise<never> {
  const state = structuredClone(value) as Record<string, unknown> & { config: Record<string, unknown>[] };
  if (state.__encrypted === 'wrong password') throw new Error('OperationError');
  state.__decrypted = { pwdChangeSecret: 's' };
  for (const record of state.config) {
    if (record.__encrypted === 'sealed') record.__decrypted = { name: 'opened', key: 'JBSWY3DPEHPK3PXP' };
    else if (record.__encrypted === 'odd') record.__decrypted = 'not an account';
  }
  return state as never;
}

describe('adopting a pulled state', () => {
  // The inputs reach both outcomes, or the property would hold for nothing.
  const outcomes = { adopted: 0, refused: 0 };
  afterAll(() => {
    expect(outcomes.adopted).toBeGreaterThan(0);
    expect(outcomes.refused).toBeGreaterThan(0);
  });

  testProp([pulledState, fc.boolean()], propertyParameters())(
    'any pulled state is adopted only sealed, with every record an opened account, or changes nothing',
    async (state, dirty) => {
      const opened: unknown[] = [];
      const decryptFields = vi.fn(async (key: string, value: unknown) => {
        opened.push(structuredClone(value));
        return open(key, value);
      });
      const adopted: unknown[] = [];
      const syncConfig = createSyncConfig('device');
      syncConfig.patch({ enabled: true, clientId: 'c', isLocalStateDirty: dirty });
      const storage = {
        setKey: async () => true,
        encryptFields: async (_key: string, value: unknown) => value,
        getKeyResult: async () => ({ ok: true, found: false }),
        decryptFields,
      } as unknown as SyncFlowsDeps['storage'];
      const syncer = {
        syncDown: async () => ({ status: 200, content: { state, sid: 's1', received_at_ts: 5 }, jwt: '' }),
      } as unknown as SyncFlowsDeps['syncer'];
      const hooks: TokensSyncHooks = {
        store: { getTokensCount: () => 1, getDeletedTokensCount: () => 0, getTokensConfig: () => [], syncUp: async () => {} },
        adoptPulledState: async (list) => {
          adopted.push(structuredClone(list));
          return true;
        },
        recordPublishedSignature: async () => true,
        exclusive: (task) => task(),
        editGeneration: () => 0,
        pushUnderWay: () => null,
      };
      const quiet = ['error', 'warn'].map((level) => vi.spyOn(console, level as 'error').mockImplementation(() => {}));
      try {
        await createSyncFlows({ storage, syncer, syncConfig }).syncDown(hooks, false);
      } finally {
        for (const spy of quiet) spy.mockRestore();
      }

      for (const value of opened) {
        expect(findClearPart(value)).toBeNull();
        const sealed = value as { __encrypted: unknown; config: Array<{ id: unknown; __encrypted: unknown }> };
        expect(typeof sealed.__encrypted === 'string' && sealed.__encrypted !== '').toBe(true);
        for (const record of sealed.config) {
          expect(typeof record.__encrypted === 'string' && record.__encrypted !== '').toBe(true);
          expect(typeof record.id === 'string' && record.id !== '').toBe(true);
        }
      }
      expect(adopted.length).toBeLessThanOrEqual(1);
      outcomes[adopted.length === 1 ? 'adopted' : 'refused'] += 1;
      for (const list of adopted as Array<{ config: Array<{ __decrypted: unknown }> }>) {
        for (const record of list.config) expect(record.__decrypted).toEqual({ name: 'opened', key: 'JBSWY3DPEHPK3PXP' });
      }
      if (adopted.length === 0) expect(syncConfig.current().lastSharedStateSid).not.toBe('s1');
    },
  );
});
