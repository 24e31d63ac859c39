// The master-password change of a 1,000-account list (with the synchronization
// configuration, the witness and the user record) through the storage store over the
// fake host, against one PBKDF2 derivation of 600,002 iterations measured in the same
// run (best of three each). The floor is the derivations the format needs: one per
// re-sealed key (fresh salt), plus one per key read under the old password when its key
// is not cached. Prints the count, the figures and the ratio; never fails on time.
// Target: under 1.5x the floor.
import { afterAll, expect, test, vi } from 'vitest';
import { appConfig } from '../core/appConfig';
import { createSyncConfig } from '../sync/syncConfig';
import { installFakeHost, uninstallFakeHost } from '../testing/fakeHost';
import { loadEnglish } from '../ui/testing/dom';
import { utf8Encode } from './bytes';
import { clearDerivedKeys, derivedKeyCount, derivePasswordKey, ITERATIONS, randomBytes } from './crypto';
import { createFileStorageDriver } from './fileDriver';
import { changeMasterPassword, type PasswordChangeDeps } from './passwordChange';
import { createStorageStore } from './storage';
import { createUserStore } from './user';

const ROUNDS = 3;
const ACCOUNTS = 1_000;
const PASSWORDS = ['benchmark master password one', 'benchmark master password two'];

const best = (values: number[]) => Math.min(...values);
async function timed(run: () => Promise<unknown>): Promise<number> {
  const start = performance.now();
  await run();
  return performance.now() - start;
}

function tokenList(n: number) {
  return {
    format: 4,
    modified_at: Date.now(),
    pwdChangeSig: 'sig',
    prevPwdChangeSig: '',
    config: Array.from({ length: n }, (_, i) => ({
      id: crypto.randomUUID(),
      ordering: i,
      lastOp: 1,
      cts: 1_700_000_000_000 + i,
      mts: 1_700_000_000_000 + i,
      __decrypted: { name: `Account ${i}`, key: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', group: 'default', icon: 'github', iconName: 'GitHub' },
    })),
    __decrypted: {},
  };
}

afterAll(() => uninstallFakeHost());

test('password change of 1,000 accounts against one derivation', async () => {
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  await loadEnglish();
  const host = installFakeHost();
  const storage = createStorageStore(createFileStorageDriver());
  await storage.init('_qavo_storage_');
  const user = createUserStore(appConfig, storage);
  user.set({ password: utf8Encode(PASSWORDS[0]), passwordHint: '' });
  storage.setUserStore(user);
  const syncConfig = createSyncConfig('bench');
  expect(await storage.setKey('secrets', tokenList(ACCOUNTS))).toBe(true);
  expect(await storage.setKey('sync_config', syncConfig.current())).toBe(true);
  expect(await storage.setKey('encrypt', { __decrypted: { witness: appConfig.witnessValue } })).toBe(true);
  expect(await storage.setKey('user_config', { passwordHint: '' }, false)).toBe(true);

  const deps: PasswordChangeDeps = {
    config: appConfig,
    storage,
    user,
    syncConfig,
    tokens: { getTokensCount: () => ACCOUNTS, getDeletedTokensCount: () => 0 },
    syncManager: { startSync: async () => undefined, stopSync: async () => undefined },
    busyState: { startSpinner: () => undefined, stopSpinner: () => undefined },
    toastStore: { add: () => '' },
  };
  let next = 1;
  const change = async () => {
    host.calls.length = 0; // the fake keeps every request body
    const outcome = await changeMasterPassword(deps, PASSWORDS[next], '');
    expect(outcome.ok).toBe(true);
    next = 1 - next;
  };
  await change(); // warm up Web Crypto and the JIT

  const derivations: number[] = [];
  const runs = { cold: [] as number[], warm: [] as number[] };
  const counts = { cold: 0, warm: 0 };
  for (let i = 0; i < ROUNDS; i++) {
    derivations.push(await timed(() => derivePasswordKey(utf8Encode('x'), randomBytes(16), ITERATIONS)));
    // Cold: nothing cached, as after 20 minutes without a derivation.
    clearDerivedKeys();
    runs.cold.push(await timed(change));
    counts.cold = derivedKeyCount();
    // Warm: the old password's keys are cached, as right after a save or the unlock.
    const before = derivedKeyCount();
    runs.warm.push(await timed(change));
    counts.warm = derivedKeyCount() - before;
  }
  const derivation = best(derivations);
  const lines = [`one PBKDF2 derivation (${ITERATIONS} iterations): ${derivation.toFixed(1)} ms`];
  let allMet = true;
  for (const kind of ['cold', 'warm'] as const) {
    const time = best(runs[kind]);
    const floor = counts[kind] * derivation;
    const ratio = time / floor;
    allMet &&= ratio < 1.5;
    lines.push(
      `${kind} cache: ${time.toFixed(1)} ms, ${counts[kind]} derivations (floor ${floor.toFixed(1)} ms), ${ratio.toFixed(2)}x the floor`,
    );
  }
  lines.push(`target under 1.5x the floor: ${allMet ? 'met' : 'MISSED'}`);
  process.stdout.write(`\npassword change benchmark (${ACCOUNTS} accounts)\n  ${lines.join('\n  ')}\n`);
});
