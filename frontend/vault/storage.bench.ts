// Sealing and opening token lists of 10, 1,000 and 5,000 accounts through the storage
// store (file driver over the fake host), against one PBKDF2 derivation of 600,002
// iterations measured in the same run (best of five each). Prints figures and ratios;
// never fails on time.
// Target: a seal and a cold open of 1,000 accounts each under 1.3x one derivation, and
// a small, linear cost per extra account.
import { afterAll, expect, test } from 'vitest';
import { writable } from 'svelte/store';
import { installFakeHost, uninstallFakeHost } from '../testing/fakeHost';
import { createFileStorageDriver } from './fileDriver';
import { createStorageStore } from './storage';
import { clearDerivedKeys, derivePasswordKey, ITERATIONS, randomBytes } from './crypto';

const ROUNDS = 5;
const password = new TextEncoder().encode('benchmark master password');

// The best of several runs: on a shared machine the slower runs measure the neighbours.
function best(values: number[]): number {
  return Math.min(...values);
}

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
      token: '',
      usage: 0,
      ordering: i,
      pinned: false,
      color: '',
      lastOp: 1,
      cts: 1_700_000_000_000 + i,
      mts: 1_700_000_000_000 + i,
      source: '',
      __decrypted: { name: `Account ${i}`, key: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', group: 'default', icon: 'github', iconName: 'GitHub' },
    })),
    __decrypted: {},
  };
}

afterAll(() => uninstallFakeHost());

test('seal and open of token lists against one derivation', async () => {
  const host = installFakeHost();
  const storage = createStorageStore(createFileStorageDriver());
  await storage.init('_qavo_storage_');
  storage.setUserStore(writable({ password }));

  // Warm up Web Crypto and the JIT once.
  await storage.setKey('secrets', tokenList(10));

  // Derivations are timed between the other runs, so that all figures share the machine's load.
  const derivations: number[] = [];
  const derive = async () => derivations.push(await timed(() => derivePasswordKey(password, randomBytes(16), ITERATIONS)));
  const samples: Array<{ n: number; seals: number[]; opens: number[] }> = [];
  for (const n of [10, 1_000, 5_000]) {
    const list = tokenList(n);
    const sample = { n, seals: [] as number[], opens: [] as number[] };
    for (let i = 0; i < ROUNDS; i++) {
      host.calls.length = 0; // the fake keeps every request body; 5,000 accounts are 4 MB each
      await derive();
      sample.seals.push(await timed(async () => expect(await storage.setKey('secrets', list)).toBe(true)));
      clearDerivedKeys();
      sample.opens.push(
        await timed(async () => {
          const back = await storage.getKeyResult<typeof list>('secrets');
          expect(back.ok && back.value?.config.length).toBe(n);
        }),
      );
    }
    samples.push(sample);
  }
  const derivation = best(derivations);
  const rows = samples.map(({ n, seals, opens }) => ({ n, seal: best(seals), open: best(opens) }));

  const lines = [`one PBKDF2 derivation (${ITERATIONS} iterations): ${derivation.toFixed(1)} ms`];
  for (const { n, seal, open } of rows) {
    lines.push(
      `${String(n).padStart(5)} accounts: seal ${seal.toFixed(1)} ms (${(seal / derivation).toFixed(2)}x), ` +
        `open cold ${open.toFixed(1)} ms (${(open / derivation).toFixed(2)}x)`,
    );
  }
  const [, thousand, fiveThousand] = rows;
  const perSeal = (fiveThousand.seal - thousand.seal) / 4_000;
  const perOpen = (fiveThousand.open - thousand.open) / 4_000;
  lines.push(`per extra account: seal ${(perSeal * 1000).toFixed(1)} µs, open ${(perOpen * 1000).toFixed(1)} µs`);
  lines.push(
    `target 1,000 accounts under 1.3x: seal ${thousand.seal / derivation < 1.3 ? 'met' : 'MISSED'}, ` +
      `open ${thousand.open / derivation < 1.3 ? 'met' : 'MISSED'}`,
  );
  console.log(`\nvault storage benchmark\n  ${lines.join('\n  ')}`);
});
