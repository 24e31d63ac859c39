// A small pool of Web Workers for PBKDF2. The page's own Web Crypto runs derivations one
// after another, while workers run them side by side; an unlock needs several that do not
// depend on each other (the witness, the list, the synchronization configuration).
//
// Each worker runs one derivation at a time and the pool never has more workers than the
// cores the program may use (the host's count, which follows the CPU affinity; the
// engine's own count is the machine's, rounded up), so on a laptop of two the derivations
// the list waits for are not slowed by a third: a request that finds every worker busy
// waits its turn, in order.
//
// The pool only computes: the derived-key cache and its rules stay on the page. Each
// request takes a copy of the password that is moved to the worker, which zeroes it once
// Web Crypto holds it. A job whose worker fails, cannot start or answers with an error is
// rejected, and the caller derives on the page instead; a worker that failed is not used
// again.
import type { DerivationReply, DerivationRequest } from './derivationJob';
import { hostCores } from '../core/host';

/** What the pool needs of a worker (a `Worker`, or a stand-in in tests). */
export interface WorkerLike {
  postMessage(message: unknown, transfer: Transferable[]): void;
  addEventListener(type: 'message' | 'error' | 'messageerror', listener: (event: Event) => void): void;
  terminate(): void;
}

export interface DerivationPool {
  /** The PBKDF2-SHA-256 key (256 bits) as a non-extractable HKDF key, derived in a worker. */
  derive(password: Uint8Array, salt: Uint8Array, iterations: number): Promise<CryptoKey>;
  /**
   * Has every worker run one derivation of throw-away bytes at a single iteration, so
   * that a worker's first real derivation does not also pay for its first Web Crypto
   * calls. Settles when all have answered; never rejects.
   */
  warm(): Promise<void>;
  /** Workers still in use. */
  readonly size: number;
  /** Ends every worker; jobs still running are rejected. */
  close(): void;
}

interface Job {
  id: number;
  password: Uint8Array<ArrayBuffer>;
  salt: Uint8Array<ArrayBuffer>;
  iterations: number;
  resolve: (key: CryptoKey) => void;
  reject: (error: Error) => void;
}

interface Slot {
  worker: WorkerLike;
  /** The job the worker runs now, if any. */
  running: Job | null;
  broken: boolean;
}

export function createDerivationPool(
  spawn: () => WorkerLike,
  size: number,
  subtle: SubtleCrypto = globalThis.crypto.subtle,
): DerivationPool {
  const slots: Slot[] = [];
  // Requests waiting for a free worker, oldest first.
  const waiting: Job[] = [];
  let nextId = 1;
  // Set once the page failed to receive a key from a worker: from then on workers send bits.
  let asBits = false;

  function retire(slot: Slot, reason: string): void {
    if (slot.broken) return;
    slot.broken = true;
    slots.splice(slots.indexOf(slot), 1);
    try {
      slot.worker.terminate();
    } catch {
      // Already gone.
    }
    const job = slot.running;
    slot.running = null;
    job?.reject(new Error(reason));
    if (slots.length === 0) {
      // Nobody left to run them: each caller derives on the page instead.
      for (const queued of waiting.splice(0)) {
        queued.password.fill(0);
        queued.reject(new Error(reason));
      }
    }
    dispatch();
  }

  /** Hands waiting requests to idle workers, oldest first. */
  function dispatch(): void {
    for (const slot of slots) {
      if (waiting.length === 0) return;
      if (slot.running || slot.broken) continue;
      const job = waiting.shift()!;
      slot.running = job;
      const { id, password, salt, iterations } = job;
      const request: DerivationRequest = { id, password, salt, iterations, asBits };
      try {
        slot.worker.postMessage(request, [password.buffer]);
      } catch {
        password.fill(0);
        retire(slot, 'Derivation worker cannot be reached');
        return;
      }
    }
  }

  async function settle(slot: Slot, reply: DerivationReply): Promise<void> {
    const job = slot.running;
    if (!job || job.id !== reply.id) return;
    slot.running = null;
    dispatch();
    if ('key' in reply) {
      job.resolve(reply.key);
    } else if ('bits' in reply) {
      const bits = new Uint8Array(reply.bits);
      try {
        job.resolve(await subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey', 'deriveBits']));
      } catch (error) {
        job.reject(error instanceof Error ? error : new Error('Import failed'));
      } finally {
        bits.fill(0);
      }
    } else {
      job.reject(new Error(`Derivation worker: ${reply.error}`));
    }
  }

  for (let i = 0; i < size; i++) {
    let worker: WorkerLike;
    try {
      worker = spawn();
    } catch {
      continue;
    }
    const slot: Slot = { worker, running: null, broken: false };
    worker.addEventListener('message', (event) => void settle(slot, (event as MessageEvent<DerivationReply>).data));
    // A script that did not load or threw ends the worker for good.
    worker.addEventListener('error', (event) => {
      event.preventDefault?.();
      retire(slot, 'Derivation worker failed');
    });
    // A reply the page could not receive (a key the engine cannot clone): the worker's
    // jobs are derived on the page, and later replies come as bits.
    worker.addEventListener('messageerror', () => {
      asBits = true;
      retire(slot, 'Derivation worker reply could not be read');
    });
    slots.push(slot);
  }

  function derive(password: Uint8Array, salt: Uint8Array, iterations: number): Promise<CryptoKey> {
    if (slots.length === 0) return Promise.reject(new Error('No derivation worker'));
    return new Promise<CryptoKey>((resolve, reject) => {
      // The copy moves to the worker, which zeroes it; one still waiting is zeroed here if it never goes.
      waiting.push({ id: nextId++, password: Uint8Array.from(password), salt: Uint8Array.from(salt), iterations, resolve, reject });
      dispatch();
    });
  }

  async function warm(): Promise<void> {
    const throwAway = () => globalThis.crypto.getRandomValues(new Uint8Array(16));
    await Promise.all(slots.map(() => derive(throwAway(), throwAway(), 1).catch(() => undefined)));
  }

  return {
    derive,
    warm,
    get size() {
      return slots.length;
    },
    close() {
      for (const slot of [...slots]) retire(slot, 'Derivation pool closed');
    },
  };
}

/** The most derivations an unlock starts at once (the witness, the list, the synchronization configuration). */
export const MOST_WORKERS = 3;

/** Workers for a machine of `cores` cores (unknown: the most): never more than it has, at least one. */
export function poolSizeFor(cores: number | undefined): number {
  return Number.isInteger(cores) && (cores as number) > 0 ? Math.min(MOST_WORKERS, cores as number) : MOST_WORKERS;
}

/**
 * The page's pool of module workers, one per core up to `MOST_WORKERS`, or null where the
 * engine has no workers. The workers are warmed at once: made while the prompt waits, they
 * are ready for the unlock's derivations before the password is typed.
 */
export function startDerivationWorkers(
  size = poolSizeFor(hostCores() ?? globalThis.navigator?.hardwareConcurrency),
): DerivationPool | null {
  if (typeof Worker === 'undefined') return null;
  const pool = createDerivationPool(
    () => new Worker(new URL('./derivationWorker.ts', import.meta.url), { type: 'module', name: 'derivation' }),
    size,
  );
  if (pool.size === 0) return null;
  void pool.warm();
  return pool;
}
