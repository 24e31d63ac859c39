// A small pool of Web Workers for PBKDF2. The page's own Web Crypto runs derivations one
// after another, while workers run them side by side; an unlock needs several that do not
// depend on each other (the witness, the list, the synchronization configuration).
//
// The pool only computes: the derived-key cache and its rules stay on the page. Each
// request takes a copy of the password that is moved to the worker, which zeroes it once
// Web Crypto holds it. A job whose worker fails, cannot start or answers with an error is
// rejected, and the caller derives on the page instead; a worker that failed is not used
// again.
import type { DerivationReply, DerivationRequest } from './derivationJob';

/** What the pool needs of a worker (a `Worker`, or a stand-in in tests). */
export interface WorkerLike {
  postMessage(message: unknown, transfer: Transferable[]): void;
  addEventListener(type: 'message' | 'error' | 'messageerror', listener: (event: Event) => void): void;
  terminate(): void;
}

export interface DerivationPool {
  /** The PBKDF2-SHA-256 key (256 bits) as a non-extractable HKDF key, derived in a worker. */
  derive(password: Uint8Array, salt: Uint8Array, iterations: number): Promise<CryptoKey>;
  /** Workers still in use. */
  readonly size: number;
  /** Ends every worker; jobs still running are rejected. */
  close(): void;
}

interface Job {
  resolve: (key: CryptoKey) => void;
  reject: (error: Error) => void;
}

interface Slot {
  worker: WorkerLike;
  jobs: Map<number, Job>;
  broken: boolean;
}

export function createDerivationPool(
  spawn: () => WorkerLike,
  size: number,
  subtle: SubtleCrypto = globalThis.crypto.subtle,
): DerivationPool {
  const slots: Slot[] = [];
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
    for (const job of slot.jobs.values()) job.reject(new Error(reason));
    slot.jobs.clear();
  }

  async function settle(slot: Slot, reply: DerivationReply): Promise<void> {
    const job = slot.jobs.get(reply.id);
    if (!job) return;
    slot.jobs.delete(reply.id);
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
    const slot: Slot = { worker, jobs: new Map(), broken: false };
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
    const slot = slots.reduce<Slot | undefined>((least, s) => (!least || s.jobs.size < least.jobs.size ? s : least), undefined);
    if (!slot) return Promise.reject(new Error('No derivation worker'));
    const id = nextId++;
    const copy = Uint8Array.from(password);
    const request: DerivationRequest = { id, password: copy, salt: Uint8Array.from(salt), iterations, asBits };
    return new Promise<CryptoKey>((resolve, reject) => {
      slot.jobs.set(id, { resolve, reject });
      try {
        slot.worker.postMessage(request, [copy.buffer]);
      } catch {
        copy.fill(0);
        slot.jobs.delete(id);
        retire(slot, 'Derivation worker cannot be reached');
        reject(new Error('Derivation worker cannot be reached'));
      }
    });
  }

  return {
    derive,
    get size() {
      return slots.length;
    },
    close() {
      for (const slot of [...slots]) retire(slot, 'Derivation pool closed');
    },
  };
}

/** The page's pool of `size` module workers, or null where the engine has no workers. */
export function startDerivationWorkers(size = 3): DerivationPool | null {
  if (typeof Worker === 'undefined') return null;
  const pool = createDerivationPool(
    () => new Worker(new URL('./derivationWorker.ts', import.meta.url), { type: 'module', name: 'derivation' }),
    size,
  );
  return pool.size > 0 ? pool : null;
}
