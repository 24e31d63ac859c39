// The user store: the master password as UTF-8 bytes, held only in memory from the
// unlock to the logout, and the password hint, the one member of the unsealed user
// record under `user_config`.
import { get, writable, type Writable } from 'svelte/store';
import type { StorageStore } from './storage';
import { log } from '../core/log';
import { isPlainObject } from '../core/plainObject';

export interface UserValue {
  /** The master password as UTF-8 bytes, or null when none is held. */
  password: Uint8Array | null;
  passwordHint: string;
}

export interface UserStore extends Writable<UserValue> {
  /** The value held now. */
  current(): UserValue;
  /** Lays the stored record's hint over the value in memory; an absent or unreadable record changes nothing. */
  load(): Promise<void>;
  /** Rewrites the record with its hint alone; with clearMemory (default) resets the value in memory. */
  delete(clearMemory?: boolean): Promise<boolean>;
  /** Writes the record with this hint; the value in memory is not touched. */
  storeHint(hint: string): Promise<boolean>;
  /** Forgets the password. */
  clearPassword(): void;
}

export type UserStorage = Pick<StorageStore, 'getKeyResult' | 'setKey' | 'hasKeyResult'>;

export function userDefaults(): UserValue {
  return { password: null, passwordHint: '' };
}

export function createUserStore(config: { readonly userStorageKey: string }, storage: UserStorage): UserStore {
  const key = config.userStorageKey;
  const store = writable<UserValue>(userDefaults());

  async function readRecord(): Promise<{ ok: boolean; record: Record<string, unknown> | null }> {
    const { ok, found, value } = await storage.getKeyResult<unknown>(key, { decrypt: false });
    return { ok, record: found && isPlainObject(value) ? value : null };
  }

  // A key that is there (or whose presence can't be told) but gave no record.
  async function storedButUnread(name: string): Promise<boolean> {
    const { ok, found } = await storage.hasKeyResult(name);
    return !ok || found;
  }

  return {
    subscribe: store.subscribe,
    update: store.update,
    set: store.set,
    current: () => get(store),

    async load() {
      const { record } = await readRecord();
      // Only the hint is taken: a record that claims to carry anything else (a
      // password above all) must never reach memory from a file.
      if (record && typeof record.passwordHint === 'string') {
        const hint = record.passwordHint;
        store.update((value) => ({ ...value, passwordHint: hint }));
      }
    },

    async delete(clearMemory = true) {
      const { ok, record } = await readRecord();
      // The driver reads a failed read as absent; a record that is there but gave
      // nothing is unreadable, not missing.
      const unreadable = !ok || (record === null && (await storedButUnread(key)));
      let written = false;
      if (!unreadable) {
        const hint = record && typeof record.passwordHint === 'string' ? record.passwordHint : '';
        const rewritten = hint !== '' ? { passwordHint: hint } : {};
        // A record that already holds exactly that (every unlock after the first) is left
        // as it is: the same text again would only cost the unlock a synced write.
        written = record !== null && JSON.stringify(record) === JSON.stringify(rewritten)
          ? true
          : await storage.setKey(key, rewritten, false);
      } else {
        // A record that could not be read is left as it is rather than replaced by an empty one.
        log.error('User record could not be read; it is kept unchanged');
      }
      if (clearMemory) store.set(userDefaults());
      return written;
    },

    async storeHint(hint) {
      return storage.setKey(key, { passwordHint: typeof hint === 'string' ? hint : '' }, false);
    },

    clearPassword() {
      const value = get(store);
      if (value.password === null) return;
      // Dropped, not overwritten: a seal started a moment ago may still be reading
      // these bytes, and must not go on with zeros in their place.
      store.set({ ...value, password: null });
    },
  };
}

let instance: UserStore | null = null;

/** The page's one user store; later calls return the first instance. */
export function getUser(config: { readonly userStorageKey: string }, storage: UserStorage): UserStore {
  instance ??= createUserStore(config, storage);
  return instance;
}
