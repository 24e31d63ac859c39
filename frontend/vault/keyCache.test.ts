// What these catch: a cache that derives again inside its lifetime, keeps keys past
// it, lets a hit extend it, survives a logout, or puts back a key whose derivation was
// still running when it was emptied.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createDerivedKeyCache } from './keyCache';
import { clearDerivedKeys, derivedKeyCount, derivePasswordKey } from './crypto';

const TTL = 1_200_000;
const pw = (text: string) => new TextEncoder().encode(text);
const salt = (n: number) => new Uint8Array(16).fill(n);

let computed = 0;
async function fakeKey(): Promise<CryptoKey> {
  computed++;
  return crypto.subtle.importKey('raw', new Uint8Array(32), 'HKDF', false, ['deriveKey']);
}

beforeEach(() => {
  computed = 0;
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
});
afterEach(() => vi.useRealTimers());

describe('derived-key cache lifetime', () => {
  test('a triple is computed once within the lifetime and again once it has passed', async () => {
    const cache = createDerivedKeyCache(TTL);
    const first = await cache.get(pw('a'), salt(1), 600_002, fakeKey);
    vi.advanceTimersByTime(TTL - 1);
    expect(await cache.get(pw('a'), salt(1), 600_002, fakeKey)).toBe(first);
    expect(computed).toBe(1);
    vi.advanceTimersByTime(1);
    expect(cache.size).toBe(0);
    await cache.get(pw('a'), salt(1), 600_002, fakeKey);
    expect(computed).toBe(2);
  });

  test('an insertion restarts the one timer for every entry; a hit does not', async () => {
    const cache = createDerivedKeyCache(TTL);
    await cache.get(pw('a'), salt(1), 1, fakeKey);
    vi.advanceTimersByTime(TTL / 2);
    await cache.get(pw('a'), salt(1), 1, fakeKey); // hit
    await cache.get(pw('a'), salt(2), 1, fakeKey); // insertion: restarts the timer
    vi.advanceTimersByTime(TTL - 1);
    expect(cache.size).toBe(2);
    vi.advanceTimersByTime(1);
    expect(cache.size).toBe(0);
    expect(computed).toBe(2);
  });

  test('password, salt and iteration count each tell entries apart', async () => {
    const cache = createDerivedKeyCache(TTL);
    await cache.get(pw('a'), salt(1), 1, fakeKey);
    await cache.get(pw('b'), salt(1), 1, fakeKey);
    await cache.get(pw('a'), salt(2), 1, fakeKey);
    await cache.get(pw('a'), salt(1), 2, fakeKey);
    await cache.get(pw('a'), salt(1), 1, fakeKey);
    expect(computed).toBe(4);
  });

  test('overlapping requests for one triple share one derivation', async () => {
    const cache = createDerivedKeyCache(TTL);
    const keys = await Promise.all([1, 2, 3].map(() => cache.get(pw('a'), salt(1), 1, fakeKey)));
    expect(computed).toBe(1);
    expect(new Set(keys).size).toBe(1);
  });

  test('clear (logout) empties it at once and a derivation running meanwhile is not put back', async () => {
    const cache = createDerivedKeyCache(TTL);
    await cache.get(pw('a'), salt(1), 1, fakeKey);
    let release!: () => void;
    const slow = () => new Promise<CryptoKey>((resolve) => (release = () => void fakeKey().then(resolve)));
    const running = cache.get(pw('a'), salt(2), 1, slow);
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    cache.clear();
    expect(cache.size).toBe(0);
    release();
    await running;
    expect(cache.size).toBe(0);
  });

  // A derivation under a password already used starts within the call, so work the
  // caller does next runs beside it; one that must first tag its password, a new array
  // or any after a logout, does not start before that tag exists.
  test('a password used before has its next derivation started within the call, until a logout', async () => {
    const cache = createDerivedKeyCache(TTL);
    const password = pw('a');
    await cache.get(password, salt(1), 1, fakeKey);
    const startsAt = async (bytes: Uint8Array, n: number) => {
      let started = false;
      const getting = cache.get(bytes, salt(n), 1, () => ((started = true), fakeKey()));
      const atOnce = started;
      await getting;
      expect(started).toBe(true);
      return atOnce;
    };
    expect(await startsAt(password, 2)).toBe(true);
    expect(await startsAt(pw('a'), 3)).toBe(false);
    cache.clear();
    expect(await startsAt(password, 4)).toBe(false);
    expect(await startsAt(password, 5)).toBe(true);
    // Known by its array, the password still keys its own entries.
    expect(await cache.get(password, salt(5), 1, fakeKey)).toBe(await cache.get(pw('a'), salt(5), 1, fakeKey));
    expect(computed).toBe(5);
  });

  test('the page cache holds keys derived by derivePasswordKey and clearDerivedKeys empties it', async () => {
    clearDerivedKeys();
    const key = await derivePasswordKey(pw('a'), salt(9), 1000);
    expect(key.extractable).toBe(false);
    expect(await derivePasswordKey(pw('a'), salt(9), 1000)).toBe(key);
    expect(derivedKeyCount()).toBe(1);
    clearDerivedKeys();
    expect(derivedKeyCount()).toBe(0);
  });
});
