// The order of the file operations of one key: each runs after every earlier operation
// on the same key has ended, whatever their sealing costs, so a write never lands before
// an earlier one and a read sees every write started before it. A clear waits for
// everything started before it and holds back everything started after.

export interface KeyOrder {
  /** Runs `work` after every earlier operation on the key (and any earlier clear) has ended. */
  inKeyOrder<T>(key: string, work: () => Promise<T>): Promise<T>;
  /** Runs `work` after every operation started so far, and before any started later. */
  afterAll<T>(work: () => Promise<T>): Promise<T>;
}

const settle = (p: Promise<unknown>): Promise<void> =>
  p.then(
    () => undefined,
    () => undefined,
  );

export function createKeyOrder(): KeyOrder {
  const tails = new Map<string, Promise<void>>();
  let clearTail: Promise<void> = Promise.resolve();

  function inKeyOrder<T>(key: string, work: () => Promise<T>): Promise<T> {
    const before = Promise.all([tails.get(key), clearTail]);
    const run = before.then(work);
    const tail = settle(run);
    tails.set(key, tail);
    void tail.then(() => {
      if (tails.get(key) === tail) tails.delete(key);
    });
    return run;
  }

  function afterAll<T>(work: () => Promise<T>): Promise<T> {
    const before = Promise.all([...tails.values(), clearTail]);
    const run = before.then(work);
    clearTail = settle(run);
    return run;
  }

  return { inKeyOrder, afterAll };
}
