// The derived-key cache: PBKDF2 is the one slow step of opening and sealing, so its
// results are kept in memory for a while.
//
// Entries are keyed by salt, iteration count and an HMAC of the password under a key
// drawn for this page (the password itself is never held here), and the cached keys
// are non-extractable. One timer empties the whole cache `ttl` ms after the most recent
// insertion; a hit neither starts nor extends it. `clear` (logout) empties it at once,
// and a derivation still running at that moment is not put back in.
import { subtle, toHex } from './bytes';

export interface DerivedKeyCache {
  /** The cached key of the triple, or the running derivation of it, else `compute`'s result (then cached). */
  get(password: Uint8Array, salt: Uint8Array, iterations: number, compute: () => Promise<CryptoKey>): Promise<CryptoKey>;
  /** Forgets every entry and stops the timer. */
  clear(): void;
  /** Entries held right now. */
  readonly size: number;
}

export function createDerivedKeyCache(ttl: number): DerivedKeyCache {
  const entries = new Map<string, CryptoKey>();
  // Derivations of one triple that overlap share one computation.
  const running = new Map<string, Promise<CryptoKey>>();
  let timer: ReturnType<typeof setTimeout> | undefined;
  let generation = 0;
  let passwordKey: Promise<CryptoKey> | undefined;
  // Each password's HMAC once made, by the array that holds it: a held password is never
  // changed in place (a new one is a new array), so the next derivation under it starts
  // at once instead of after another round trip through Web Crypto. Emptied with the cache.
  let tags = new WeakMap<Uint8Array, string>();

  function stopTimer(): void {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  }

  function expire(): void {
    stopTimer();
    entries.clear();
  }

  function clear(): void {
    expire();
    running.clear();
    tags = new WeakMap();
    generation++;
  }

  async function passwordTag(password: Uint8Array): Promise<string> {
    const startedIn = generation;
    passwordKey ??= subtle().generateKey({ name: 'HMAC', hash: 'SHA-256', length: 256 }, false, ['sign']) as Promise<CryptoKey>;
    const secret = Uint8Array.from(password);
    try {
      const tag = toHex(new Uint8Array(await subtle().sign('HMAC', await passwordKey, secret)));
      if (generation === startedIn) tags.set(password, tag);
      return tag;
    } finally {
      secret.fill(0);
    }
  }

  function lookup(id: string, compute: () => Promise<CryptoKey>, startedIn: number): Promise<CryptoKey> {
    const hit = entries.get(id);
    if (hit) return Promise.resolve(hit);
    const pending = running.get(id);
    if (pending) return pending;
    const derivation = compute();
    running.set(id, derivation);
    return (async () => {
      try {
        const key = await derivation;
        if (generation === startedIn && running.get(id) === derivation) {
          stopTimer();
          entries.set(id, key);
          timer = setTimeout(expire, ttl);
          // In node (tests, benchmarks) a pending expiry must not keep the process alive.
          (timer as { unref?: () => void }).unref?.();
        }
        return key;
      } finally {
        if (running.get(id) === derivation) running.delete(id);
      }
    })();
  }

  function get(password: Uint8Array, salt: Uint8Array, iterations: number, compute: () => Promise<CryptoKey>) {
    const startedIn = generation;
    const idOf = (tag: string) => `${tag}:${toHex(salt)}:${iterations}`;
    const known = tags.get(password);
    if (known !== undefined) return lookup(idOf(known), compute, startedIn);
    return passwordTag(password).then((tag) => lookup(idOf(tag), compute, startedIn));
  }

  return {
    get,
    clear,
    get size() {
      return entries.size;
    },
  };
}
