// The round trips and the node interop tests again, with every password-key derivation
// made by the derivation pool (its worker job run in-process): what the pool derives
// must seal and open exactly what the page's own Web Crypto does, in every format.
import { afterAll, expect, vi } from 'vitest';
import { useDerivationPool } from './crypto';
import { createDerivationPool } from './derivationPool';
import { InProcessWorker } from './testing/inProcessWorkers';

const workers: InProcessWorker[] = [];
useDerivationPool(
  createDerivationPool(() => {
    const worker = new InProcessWorker();
    workers.push(worker);
    return worker;
  }, 3),
);
const fellBack = vi.spyOn(console, 'warn');

await import('./crypto.test');
await import('./interop.test');

afterAll(() => {
  expect(workers.reduce((sum, worker) => sum + worker.answered, 0)).toBeGreaterThan(0);
  expect(fellBack.mock.calls.filter(([text]) => String(text).includes('falls back'))).toEqual([]);
});
