// What these catch: a configuration prepared ahead of a save that serves a second save
// (salts and content key reused), one that outlives the password it was made under (a
// change, or a logout and a new login with the same password), a preparation nobody used
// that leaves a derived key in the cache, and a failed preparation that fails the save
// instead of letting it derive as it would have.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { writable, type Writable } from 'svelte/store';
import { installFakeHost, uninstallFakeHost, type FakeHost } from '../testing/fakeHost';
import { clearDerivedKeys, derivedKeyCount, parseEnvelope } from './crypto';
import { createFileStorageDriver } from './fileDriver';
import { createStorageStore, type PasswordHolder, type StorageStore } from './storage';

vi.mock('./encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('./encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});

const PASSWORD = new TextEncoder().encode('a long master password');
const OTHER = new TextEncoder().encode('another long password');

let host: FakeHost;
let storage: StorageStore;
let user: Writable<PasswordHolder>;

const list = () => ({
  format: 4,
  config: [1, 2, 3].map((i) => ({ id: `id${i}`, __decrypted: { name: `n${i}`, key: `K${i}` } })),
  __decrypted: { list: 'part' },
});

type Sealed = { __encryptionConfig: { passwordSalt: Record<string, number> }; __encrypted: string; config: Array<{ __encrypted: string }> };

const saltOf = (sealed: Sealed) => JSON.stringify(sealed.__encryptionConfig.passwordSalt);

/** Lets a preparation's derivation finish (a few thousand iterations). */
const settled = () => new Promise((resolve) => setTimeout(resolve, 200));

beforeEach(async () => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  host = installFakeHost();
  storage = createStorageStore(createFileStorageDriver());
  await storage.init('_qavo_storage_');
  user = writable<PasswordHolder>({ password: PASSWORD });
  storage.setUserStore(user);
  clearDerivedKeys();
});
afterEach(() => {
  vi.restoreAllMocks();
  uninstallFakeHost();
  void host;
});

/** Saves `value` under `secrets` and reads it back opened, with the password held now. */
async function opensNow(key: string) {
  return storage.getKeyResult<{ __decrypted?: unknown }>(key);
}

describe('a configuration prepared ahead of a save', () => {
  test('serves one save without deriving again; a second save with it draws new salts', async () => {
    const prepared = storage.prepareSeal();
    await settled();
    const derive = vi.spyOn(globalThis.crypto.subtle, 'deriveBits');
    const first = (await storage.encryptFields('secrets', list(), 'secrets', prepared)) as unknown as Sealed;
    expect(derive).not.toHaveBeenCalled();
    const second = (await storage.encryptFields('secrets', list(), 'secrets', prepared)) as unknown as Sealed;
    expect(derive).toHaveBeenCalledTimes(1);
    expect(saltOf(second)).not.toBe(saltOf(first));
    // One IV per envelope within the prepared save, and its wrapped key its own.
    const envelopes = [first.__encrypted, ...first.config.map((r) => r.__encrypted)].map(parseEnvelope);
    expect(new Set(envelopes.map((e) => e.encryptionConfig.encryptionIv.join(','))).size).toBe(4);
    expect(envelopes[0].encryptionConfig.encryptedEncryptionKey).not.toBe(parseEnvelope(second.__encrypted).encryptionConfig.encryptedEncryptionKey);
    for (const sealed of [first, second]) {
      expect(await storage.setKey('secrets', sealed, false)).toBe(true);
      expect((await opensNow('secrets')).value?.__decrypted).toEqual({ list: 'part' });
    }
  });

  test('setKey takes one too, and what it writes opens', async () => {
    const prepared = storage.prepareSeal();
    await settled();
    const derive = vi.spyOn(globalThis.crypto.subtle, 'deriveBits');
    expect(await storage.setKey('sync_config', { enabled: true, __decrypted: { apiKey: 'k' } }, true, 'sync_config', prepared)).toBe(true);
    expect(derive).not.toHaveBeenCalled();
    expect((await opensNow('sync_config')).value?.__decrypted).toEqual({ apiKey: 'k' });
  });

  test('left unused, it puts nothing in the derived-key cache; taken, its key is cached as a save would', async () => {
    const unused = storage.prepareSeal();
    const used = storage.prepareSeal();
    await settled();
    expect(derivedKeyCount()).toBe(0);
    unused.discard();
    await storage.encryptFields('secrets', list(), 'secrets', used);
    expect(derivedKeyCount()).toBe(1);
  });

  test.each([
    ['the password changed', () => user.set({ password: OTHER }), OTHER],
    ['a logout and a new login with the same password', () => {
      user.set({ password: null });
      user.set({ password: new TextEncoder().encode('a long master password') });
    }, PASSWORD],
  ])('after %s, a save derives afresh under the password held and opens with it', async (_, change, heldAfter) => {
    const prepared = storage.prepareSeal();
    await settled();
    const before = saltOf((await storage.encryptFields('secrets', list())) as unknown as Sealed);
    change();
    const derive = vi.spyOn(globalThis.crypto.subtle, 'deriveBits');
    const sealed = (await storage.encryptFields('secrets', list(), 'secrets', prepared)) as unknown as Sealed;
    expect(derive).toHaveBeenCalledTimes(1);
    expect(saltOf(sealed)).not.toBe(before);
    expect(await storage.setKey('secrets', sealed, false)).toBe(true);
    expect((await opensNow('secrets')).ok).toBe(true);
    // Sealed under the password held after the change, not the one it was prepared under.
    if (heldAfter === OTHER) {
      user.set({ password: PASSWORD });
      expect((await opensNow('secrets')).ok).toBe(false);
    }
  });

  test('a logout while it derives caches nothing, and a save after the next login derives afresh', async () => {
    const prepared = storage.prepareSeal();
    user.set({ password: null });
    await settled();
    expect(derivedKeyCount()).toBe(0);
    user.set({ password: PASSWORD });
    const derive = vi.spyOn(globalThis.crypto.subtle, 'deriveBits');
    expect(await storage.setKey('secrets', list(), true, 'secrets', prepared)).toBe(true);
    expect(derive).toHaveBeenCalledTimes(1);
    expect((await opensNow('secrets')).ok).toBe(true);
  });

  test('when preparing fails, the save derives as it would have and succeeds', async () => {
    vi.spyOn(globalThis.crypto.subtle, 'deriveBits').mockRejectedValueOnce(new Error('engine busy'));
    const prepared = storage.prepareSeal();
    await settled();
    expect(await storage.setKey('secrets', list(), true, 'secrets', prepared)).toBe(true);
    expect((await opensNow('secrets')).value?.__decrypted).toEqual({ list: 'part' });
  });

  test('prepared without a password, it serves nothing and the save fails as it would have', async () => {
    user.set({ password: null });
    const prepared = storage.prepareSeal();
    expect(await storage.setKey('secrets', list(), true, 'secrets', prepared)).toBe(false);
    expect(host.readFile('secrets.txt')).toBeUndefined();
  });
});
