// The slice of the storage store that the tokens store and the synchronization
// configuration use: keyed JSON values sealed on write and opened on read, and a
// shared status that turns "error" when an operation fails.
import { get, type Readable } from 'svelte/store';

export type StorageStatus = 'loading' | 'ready' | 'error';

export interface StoragePort extends Readable<StorageStatus> {
  hasKey(key: string): Promise<boolean>;
  getKey<T = unknown>(key: string, fallback?: T | null): Promise<T | null>;
  setKey(key: string, value: unknown): Promise<boolean>;
}

/** The storage store's status right now. */
export function storageStatus(storage: StoragePort): StorageStatus {
  return get(storage);
}
