// A hold on stored keys, for the time a password change is decided but not yet written
// whole: its journal says which copies go over which live keys, and the next start (or
// any later attempt) puts them there. A write to a live key meanwhile would be
// overwritten by those copies, and the user would lose it without a word.
//
// The storage store's driver passes through this layer. While a hold stands:
// - a write or removal of a held key first tries to resolve the hold (one attempt at a
//   time, shared by every operation that waits for it); while that fails, it fails too,
//   and the store reports a failed save, the change staying in memory;
// - a read of a held key reads the file that will stand there once the hold is resolved,
//   so the program sees the one state that the next start will find.
// Without a hold every operation goes straight to the driver beneath.
import type { StorageDriver } from './fileDriver';

export interface KeyHold {
  /** The keys held. */
  readonly keys: readonly string[];
  /** Tries to resolve what holds the keys, on the driver beneath the hold; true once they are free. */
  settle(driver: StorageDriver): Promise<boolean>;
  /** The key whose file stands for `key`'s while the hold lasts (the key itself when none does). */
  standIn(driver: StorageDriver, key: string): Promise<string>;
}

/** A write refused because its key is held and the hold could not be resolved. */
export class HeldKeyError extends Error {
  constructor(key: string) {
    super(`Storage key ${key} is held until a password change is written whole`);
    this.name = 'HeldKeyError';
  }
}

export interface HoldingDriver extends StorageDriver {
  /** Holds the hold's keys until it is resolved (replacing any hold in place). */
  hold(hold: KeyHold): void;
  /** Tries to resolve the hold now; true when no key is held any more. */
  release(): Promise<boolean>;
}

export function createHoldingDriver(inner: StorageDriver): HoldingDriver {
  let current: { hold: KeyHold; keys: ReadonlySet<string>; settling: Promise<boolean> | null } | null = null;

  const isHeld = (key: string) => current !== null && current.keys.has(key);

  function release(): Promise<boolean> {
    const held = current;
    if (held === null) return Promise.resolve(true);
    held.settling ??= held.hold
      .settle(inner)
      .catch(() => false)
      .then((settled) => {
        held.settling = null;
        if (settled && current === held) current = null;
        return settled;
      });
    return held.settling;
  }

  async function whenWritable(key: string): Promise<void> {
    if (!(await release())) throw new HeldKeyError(key);
  }

  async function readKeyOf(key: string): Promise<string> {
    const held = current;
    if (held === null || !held.keys.has(key)) return key;
    return held.hold.standIn(inner, key).catch(() => key);
  }

  return {
    init: (subFolder) => inner.init(subFolder),
    setKey: (key, value) => (isHeld(key) ? whenWritable(key).then(() => inner.setKey(key, value)) : inner.setKey(key, value)),
    getKey: (key, fallback) => (isHeld(key) ? readKeyOf(key).then((read) => inner.getKey(read, fallback)) : inner.getKey(key, fallback)),
    hasKey: (key) => (isHeld(key) ? readKeyOf(key).then((read) => inner.hasKey(read)) : inner.hasKey(key)),
    removeKey: (key) => (isHeld(key) ? whenWritable(key).then(() => inner.removeKey(key)) : inner.removeKey(key)),
    async clear() {
      await inner.clear();
      // Nothing is left to put in place.
      current = null;
    },
    info: () => inner.info(),
    hold(hold) {
      current = { hold, keys: new Set(hold.keys), settling: null };
    },
    release,
  };
}
