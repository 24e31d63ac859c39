// The queue of status messages. A message's life starts when a view first reads it,
// so messages queued behind the loading screen are still seen in full.
import { writable, type Readable } from 'svelte/store';

export type ToastKind = 'ok' | 'warning' | 'danger';

/** Style classes of each kind of status message. */
export const TOAST_CLASSES: Readonly<Record<ToastKind, string>> = Object.freeze({
  ok: 'qz-pill qz-pill-ok',
  warning: 'qz-pill qz-pill-warning',
  danger: 'qz-pill qz-pill-danger',
});

export interface ToastInput {
  /** HTML shown as markup: a translated text, with any outside text escaped. */
  message: string;
  classes: string;
}

export interface Toast extends ToastInput {
  readonly id: string;
}

export interface ToastStore extends Readable<number> {
  /** Queues a message and returns its id. */
  add(toast: ToastInput): string;
  /** A copy of the queue, in order; starts the life of every message not yet shown. */
  get(): Toast[];
}

interface QueuedToast {
  toast: Toast;
  expiry?: ReturnType<typeof setTimeout>;
}

export function createToastStore(lifetimeMs: number): ToastStore {
  let queue: QueuedToast[] = [];
  const count = writable(0);
  const publish = () => count.set(queue.length);

  return {
    subscribe: count.subscribe,
    add({ message, classes }) {
      const id = crypto.randomUUID();
      queue = [...queue, { toast: { id, message, classes } }];
      publish();
      return id;
    },
    get() {
      for (const entry of queue) {
        if (entry.expiry !== undefined) continue;
        entry.expiry = setTimeout(() => {
          queue = queue.filter((other) => other !== entry);
          publish();
        }, lifetimeMs);
      }
      return queue.map(({ toast }) => ({ ...toast }));
    },
  };
}

let instance: ToastStore | undefined;

/** The single status message queue; messages live `statusMessageTimeout` ms once shown. */
export function getToastStore(appConfig: { readonly statusMessageTimeout: number }): ToastStore {
  instance ??= createToastStore(appConfig.statusMessageTimeout);
  return instance;
}
