// What these catch: a pool key that differs from the page's (either reply form), a
// password copy left behind on either side, a failing or missing worker that loses the
// derivation instead of falling back, a logout during a pooled derivation that still
// leaves a key in the cache, and a pool that runs more derivations at once than it has
// workers, or more workers than the machine has cores (the host's count, which follows the
// CPU affinity, where the host gives one).
import { afterEach, describe, expect, test, vi } from 'vitest';
import { hkdfSync, pbkdf2Sync } from 'node:crypto';
import { writable } from 'svelte/store';
import { clearDerivedKeys, derivedKeyCount, derivePasswordKey, useDerivationPool } from './crypto';
import type { DerivationRequest } from './derivationJob';
import { createDerivationPool, poolSizeFor, type WorkerLike } from './derivationPool';
import { hostCores } from '../core/host';
import ipc from '../../config/ipc.json';
import { createStorageStore } from './storage';
import { InProcessWorker } from './testing/inProcessWorkers';

const ITERATIONS = 1_000;
const password = new TextEncoder().encode('pooled password');
const salt = Uint8Array.from({ length: 16 }, (_, i) => i);

/** The HKDF output of a derived key, compared with node's PBKDF2 then HKDF. */
async function hkdfOf(key: CryptoKey): Promise<string> {
  const bits = await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(8), info: new Uint8Array(1) }, key, 256);
  return Buffer.from(bits).toString('hex');
}
const expected = Buffer.from(
  hkdfSync('sha256', pbkdf2Sync(password, salt, ITERATIONS, 32, 'sha256'), new Uint8Array(8), new Uint8Array(1), 32),
).toString('hex');

/** A worker that never answers until told, then fails as a script error would. */
class FailingWorker implements WorkerLike {
  private listeners: Record<string, Array<(event: Event) => void>> = {};
  posted = 0;
  addEventListener(type: string, listener: (event: Event) => void) {
    (this.listeners[type] ??= []).push(listener);
  }
  postMessage() {
    this.posted++;
  }
  fail(type: 'error' | 'messageerror') {
    for (const listener of this.listeners[type] ?? []) listener(new Event(type));
  }
  terminate() {}
}

/** A worker that holds each request until `release` hands it on to a real in-process worker. */
class HeldWorker implements WorkerLike {
  private inner = new InProcessWorker();
  held: Array<[unknown, Transferable[]]> = [];
  posted = 0;
  addEventListener(type: 'message' | 'error' | 'messageerror', listener: (event: Event) => void) {
    this.inner.addEventListener(type, listener);
  }
  postMessage(message: unknown, transfer: Transferable[]) {
    this.posted++;
    this.held.push([message, transfer]);
  }
  release() {
    const [message, transfer] = this.held.shift()!;
    this.inner.postMessage(message, transfer);
  }
  terminate() {}
}

afterEach(() => {
  useDerivationPool(null);
  clearDerivedKeys();
  vi.restoreAllMocks();
});

describe('derivation pool', () => {
  test.each([
    ['a key', {}],
    ['raw bits, when keys cannot cross threads', { cannotCloneKeys: true }],
  ])('answers with %s the same non-extractable key as node', async (_, options) => {
    const pool = createDerivationPool(() => new InProcessWorker(options), 2);
    const key = await pool.derive(password, salt, ITERATIONS);
    expect(key.extractable).toBe(false);
    expect(key.algorithm.name).toBe('HKDF');
    expect(await hkdfOf(key)).toBe(expected);
  });

  test('moves its password copy to the worker, which zeroes it; the caller keeps its own', async () => {
    let received: DerivationRequest | undefined;
    const sent: DerivationRequest[] = [];
    const worker = new InProcessWorker({ onRequest: (request) => (received = request) });
    const post = worker.postMessage.bind(worker);
    worker.postMessage = (message, transfer) => {
      sent.push(message as DerivationRequest);
      post(message, transfer);
    };
    const mine = Uint8Array.from(password);
    await createDerivationPool(() => worker, 1).derive(mine, salt, ITERATIONS);
    expect(mine).toEqual(password);
    expect(sent[0].password.byteLength).toBe(0);
    expect(received?.password.length).toBe(password.length);
    expect(received?.password.every((b) => b === 0)).toBe(true);
  });

  test('a worker error, an unreadable reply or a worker that cannot start falls back to the page with the same key', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const failing = [new FailingWorker(), new FailingWorker()];
    let made = 0;
    const pool = createDerivationPool(() => {
      if (made === 2) throw new Error('no workers here');
      return failing[made++];
    }, 3);
    expect(pool.size).toBe(2);
    useDerivationPool(pool);

    const first = derivePasswordKey(password, salt, ITERATIONS);
    const second = derivePasswordKey(password, salt.map((b) => b + 1), ITERATIONS);
    await vi.waitFor(() => expect(failing.map((w) => w.posted)).toEqual([1, 1]));
    failing[0].fail('error');
    failing[1].fail('messageerror');
    expect(await hkdfOf(await first)).toBe(expected);
    await second;
    expect(pool.size).toBe(0);
    // With no worker left, derivations run on the page.
    clearDerivedKeys();
    expect(await hkdfOf(await derivePasswordKey(password, salt, ITERATIONS))).toBe(expected);
  });

  test('a reply the page cannot read makes the remaining workers answer with bits', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const requests: DerivationRequest[] = [];
    const broken = new FailingWorker();
    const workers: WorkerLike[] = [broken, new InProcessWorker({ onRequest: (r) => requests.push(r) })];
    const pool = createDerivationPool(() => workers.shift()!, 2);
    const lost = pool.derive(password, salt, ITERATIONS);
    broken.fail('messageerror');
    await expect(lost).rejects.toThrow();
    expect(await hkdfOf(await pool.derive(password, salt, ITERATIONS))).toBe(expected);
    expect(requests.map((r) => r.asBits)).toEqual([true]);
  });

  test('a logout while pooled derivations run caches nothing', async () => {
    useDerivationPool(createDerivationPool(() => new InProcessWorker(), 3));
    const user = writable<{ password: Uint8Array | null }>({ password });
    const storage = createStorageStore({} as never);
    storage.setUserStore(user);
    const running = [1, 2, 3].map((n) => derivePasswordKey(password, salt.map((b) => b + n), ITERATIONS));
    user.set({ password: null });
    await Promise.all(running);
    expect(derivedKeyCount()).toBe(0);
  });

  test('runs no more derivations at once than it has workers; the others wait their turn, oldest first', async () => {
    const workers = [new HeldWorker(), new HeldWorker()];
    let made = 0;
    const pool = createDerivationPool(() => workers[made++], 2);
    const salts = [1, 2, 3, 4].map((n) => salt.map((b) => b + n));
    const keys = salts.map((s) => pool.derive(password, s, ITERATIONS));
    await vi.waitFor(() => expect(workers.map((w) => w.posted)).toEqual([1, 1]));
    // The second worker finishes first: it takes the oldest waiting request.
    workers[1].release();
    await keys[1];
    await vi.waitFor(() => expect(workers.map((w) => w.posted)).toEqual([1, 2]));
    const third = workers[1].held[0][0] as DerivationRequest;
    expect(third.salt).toEqual(salts[2]);
    workers[0].release();
    await vi.waitFor(() => expect(workers.map((w) => w.posted)).toEqual([2, 2]));
    workers[1].release();
    workers[0].release();
    const expectedOf = (s: Uint8Array) =>
      Buffer.from(hkdfSync('sha256', pbkdf2Sync(password, s, ITERATIONS, 32, 'sha256'), new Uint8Array(8), new Uint8Array(1), 32)).toString('hex');
    expect(await Promise.all(keys.map(async (k) => hkdfOf(await k)))).toEqual(salts.map(expectedOf));
  });

  test('warming runs one single-iteration derivation of throw-away bytes in every worker, then real ones as before', async () => {
    const requests: DerivationRequest[][] = [[], [], []];
    let made = 0;
    const pool = createDerivationPool(() => {
      const seen = requests[made++];
      return new InProcessWorker({ onRequest: (r) => seen.push({ ...r, password: Uint8Array.from(r.password) }) });
    }, 3);
    await pool.warm();
    expect(requests.map((seen) => seen.map((r) => r.iterations))).toEqual([[1], [1], [1]]);
    for (const [warming] of requests) expect(Buffer.from(warming.password).equals(Buffer.from(password))).toBe(false);
    expect(await hkdfOf(await pool.derive(password, salt, ITERATIONS))).toBe(expected);
    // A pool whose workers fail while warming settles all the same, and falls back later.
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const failing = new FailingWorker();
    const broken = createDerivationPool(() => failing, 1);
    const warming = broken.warm();
    failing.fail('error');
    await warming;
    expect(broken.size).toBe(0);
  });

  test('a request waiting when the last worker fails is derived on the page', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const only = new FailingWorker();
    useDerivationPool(createDerivationPool(() => only, 1));
    const running = derivePasswordKey(password, salt.map((b) => b + 1), ITERATIONS);
    const waiting = derivePasswordKey(password, salt, ITERATIONS);
    await vi.waitFor(() => expect(only.posted).toBe(1));
    only.fail('error');
    await running;
    expect(await hkdfOf(await waiting)).toBe(expected);
  });

  test.each([
    [1, 1],
    [2, 2],
    [3, 3],
    [8, 3],
    [0, 3],
    [undefined, 3],
    [Number.NaN, 3],
  ])('a machine of %s cores gets %i workers', (cores, size) => {
    expect(poolSizeFor(cores)).toBe(size);
  });

  test.each([
    [{ cores: 2 }, 2],
    [{ cores: 16 }, 16],
    [{ cores: 0 }, undefined],
    [{ cores: '2' }, undefined],
    [{ cores: 1.5 }, undefined],
    [{}, undefined],
    [null, undefined],
  ])('the host facts %j give %s cores to use', (facts, cores) => {
    expect(hostCores({ [ipc.hostFactsGlobal]: facts })).toBe(cores);
    expect(hostCores({})).toBeUndefined();
  });
});
