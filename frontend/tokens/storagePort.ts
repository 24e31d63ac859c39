// The slice of the storage store that the tokens store and the synchronization
// configuration use: keyed JSON values sealed on write and opened on read, a per-read
// outcome, and the shared status that turns "error" when an operation fails.
import { get } from 'svelte/store';
import type { StorageStatus, StorageStore } from '../vault/storage';

export type { StorageStatus } from '../vault/storage';

export type StoragePort = Pick<StorageStore, 'subscribe' | 'hasKey' | 'getKey' | 'getKeyResult' | 'setKey'>;

/** The storage store's status right now. */
export function storageStatus(storage: StoragePort): StorageStatus {
  return get(storage);
}
