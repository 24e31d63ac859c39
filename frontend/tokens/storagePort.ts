// The slice of the storage store that the tokens store and the synchronization
// configuration use: keyed JSON values sealed on write and opened on read. Callers judge
// each read and existence check by its own outcome (`getKeyResult`, `hasKeyResult`),
// never by the shared status, which an overlapping operation may have changed since.
import type { StorageStore } from '../vault/storage';

export type { StorageStatus } from '../vault/storage';

export type StoragePort = Pick<StorageStore, 'subscribe' | 'hasKeyResult' | 'getKey' | 'getKeyResult' | 'setKey' | 'encryptFields'> &
  // Without it, every save derives its keys when it starts.
  Partial<Pick<StorageStore, 'prepareSeal'>>;
