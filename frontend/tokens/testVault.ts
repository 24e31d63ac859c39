// Test support: the real storage store over the real file driver, talking to the fake
// host's in-memory data folder, with a master password held as the user store would.
import { writable } from 'svelte/store';
import { installFakeHost, uninstallFakeHost, type FakeHost, type FakeHostOptions } from '../testing/fakeHost';
import { createFileStorageDriver } from '../vault/fileDriver';
import { createStorageStore, type PasswordHolder, type StorageStore } from '../vault/storage';

export interface TestVault {
  storage: StorageStore;
  host: FakeHost;
  /** The password in force (made up per vault, so a test can look for it in logs). */
  readonly password: string;
  setPassword(password: string): void;
  close(): void;
}

let opened = 0;

export async function openTestVault(options: FakeHostOptions = {}): Promise<TestVault> {
  const host = installFakeHost(options);
  const storage = createStorageStore(createFileStorageDriver());
  await storage.init('_qavo_storage_');
  let password = `test password ${++opened} ${Math.random().toString(36).slice(2)}`;
  const user = writable<PasswordHolder>({ password: new TextEncoder().encode(password) });
  storage.setUserStore(user);
  return {
    storage,
    host,
    get password() {
      return password;
    },
    setPassword(next) {
      password = next;
      user.set({ password: new TextEncoder().encode(next) });
    },
    close() {
      uninstallFakeHost();
    },
  };
}
