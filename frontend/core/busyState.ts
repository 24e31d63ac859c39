// Which operations are running, for the busy indicator. Most operations show it only
// once they have lasted 1,500 ms, so that quick ones never make it flicker.
import { writable, type Readable } from 'svelte/store';
import { log } from './log';

export const BUSY_DELAY_MS = 1_500;

export interface BusyStateValue {
  /** Operation ids in start order; an id may appear more than once. */
  running: readonly string[];
  isBusy: boolean;
}

export interface BusyState extends Readable<BusyStateValue> {
  /** Marks the operation as running, at once or once it has lasted the delay. */
  startSpinner(id: string, immediate?: boolean): void;
  /** Ends the operation: cancels its pending start, or removes its last occurrence. */
  stopSpinner(id: string): void;
}

export function createBusyState(): BusyState {
  let running: string[] = [];
  const pending = new Map<string, ReturnType<typeof setTimeout>>();
  const store = writable<BusyStateValue>({ running: [], isBusy: false });

  const publish = () => store.set({ running: [...running], isBusy: running.length > 0 });

  const cancelPending = (id: string) => {
    const timer = pending.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      pending.delete(id);
    }
  };

  const validId = (id: unknown, operation: string): id is string => {
    if (typeof id === 'string' && id !== '') return true;
    log.error(`busyState.${operation}: an operation id is required`);
    return false;
  };

  return {
    subscribe: store.subscribe,
    startSpinner(id, immediate = false) {
      if (!validId(id, 'startSpinner')) return;
      cancelPending(id);
      if (immediate) {
        running = [...running, id];
        publish();
        return;
      }
      pending.set(
        id,
        setTimeout(() => {
          pending.delete(id);
          running = [...running, id];
          publish();
        }, BUSY_DELAY_MS),
      );
    },
    stopSpinner(id) {
      if (!validId(id, 'stopSpinner')) return;
      cancelPending(id);
      const index = running.lastIndexOf(id);
      if (index < 0) return;
      running = running.filter((_, i) => i !== index);
      publish();
    },
  };
}

let instance: BusyState | undefined;

/** The single busy state of the page. */
export function getBusyState(): BusyState {
  instance ??= createBusyState();
  return instance;
}
