// Stand-ins for the derivation pool's workers that run the worker's own job in this
// process. Messages cross by structured clone with their transfer lists, as between a
// page and a worker, so a moved buffer is gone on the sending side.
import { runDerivation, type DerivationRequest } from '../derivationJob';
import type { WorkerLike } from '../derivationPool';

type Listener = (event: Event) => void;

export interface InProcessWorkerOptions {
  /** The worker's own thread cannot clone keys: posting one throws as an engine would. */
  cannotCloneKeys?: boolean;
  /** Called with each request as the worker received it (after the job ran). */
  onRequest?: (request: DerivationRequest) => void;
}

export class InProcessWorker implements WorkerLike {
  private listeners = new Map<string, Listener[]>();
  terminated = false;
  answered = 0;

  constructor(private readonly options: InProcessWorkerOptions = {}) {}

  addEventListener(type: string, listener: Listener): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }

  dispatch(type: string, event: Event): void {
    for (const listener of this.listeners.get(type) ?? []) listener(event);
  }

  postMessage(message: unknown, transfer: Transferable[]): void {
    const request = structuredClone(message, { transfer }) as DerivationRequest;
    setTimeout(async () => {
      await runDerivation(request, (reply, moved) => {
        if (this.options.cannotCloneKeys && 'key' in reply) throw new DOMException('key cannot be cloned', 'DataCloneError');
        const data = structuredClone(reply, { transfer: moved ?? [] });
        this.answered++;
        setTimeout(() => !this.terminated && this.dispatch('message', new MessageEvent('message', { data })));
      });
      this.options.onRequest?.(request);
    });
  }

  terminate(): void {
    this.terminated = true;
  }
}
