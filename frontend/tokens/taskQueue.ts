// One queue for the tokens store: mutations, saves, sync-down adoption and sync-up
// bookkeeping run one at a time, so an operation never sees the list change under it
// between its waits. A failed task does not stop the ones queued after it.

/** Runs a task after every task queued before it has settled. */
export type Exclusive = <T>(task: () => Promise<T>) => Promise<T>;

export function createTaskQueue(): Exclusive {
  let queue: Promise<unknown> = Promise.resolve();
  return function exclusive<T>(task: () => Promise<T>): Promise<T> {
    const run = queue.then(task, task);
    queue = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  };
}
