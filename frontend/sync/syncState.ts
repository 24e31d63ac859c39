// The sync status: derived from the synchronization configuration on every change,
// for the status icon and text. The last rule that holds wins, so an error outranks
// everything, also when sync is switched off. Switched on but not registered (the
// service cannot be reached or refused the key) is not syncing either, and its icon
// says so as the error's does.
import { derived, type Readable } from 'svelte/store';
import type { SyncConfigRecord } from './syncConfig';

export const SYNC_NONE = 0;
export const SYNC_DISABLED = 1;
export const SYNC_ENABLED = 2; // declared, never produced
export const SYNC_REGISTERED = 3; // declared, never produced
export const SYNC_ACTIVE = 10;
export const SYNC_NOT_REGISTERED = 64;
export const SYNC_ERROR = 65;
export const SYNC_SERVER_NOT_AVAILABLE = 66; // declared, never produced

export type SyncIcon = 'iconCloud' | 'iconCloudOffline' | 'iconCloudSync';

const CONSTANTS = {
  SYNC_NONE,
  SYNC_DISABLED,
  SYNC_ENABLED,
  SYNC_REGISTERED,
  SYNC_ACTIVE,
  SYNC_NOT_REGISTERED,
  SYNC_ERROR,
  SYNC_SERVER_NOT_AVAILABLE,
} as const;

export type SyncStatus = typeof CONSTANTS & { state: number; icon: SyncIcon; text: string };

/** The value before the first derivation. */
export const SYNC_STATUS_NONE: SyncStatus = Object.freeze({
  ...CONSTANTS,
  state: SYNC_NONE,
  icon: 'iconCloud',
  text: 'sync.none',
});

export function deriveSyncStatus(record: Pick<SyncConfigRecord, 'enabled' | 'isRegistered' | 'isErrorState'> | null | undefined): SyncStatus {
  let state = SYNC_DISABLED;
  let icon: SyncIcon = 'iconCloud';
  let text = '';
  if (!record?.enabled) {
    [state, icon, text] = [SYNC_DISABLED, 'iconCloudOffline', 'sync.disabled'];
  }
  if (record?.enabled && !record.isRegistered) {
    [state, icon, text] = [SYNC_NOT_REGISTERED, 'iconCloudOffline', 'sync.notRegistered'];
  }
  if (record?.enabled && record.isRegistered) {
    [state, icon, text] = [SYNC_ACTIVE, 'iconCloudSync', 'sync.enabled'];
  }
  if (!record || record.isErrorState) {
    [state, icon, text] = [SYNC_ERROR, 'iconCloudOffline', 'sync.error'];
  }
  return { ...CONSTANTS, state, icon, text };
}

/** The states the sync page reports as "Not syncing"; the Sync button shows them alike. */
export function isNotSyncing(state: number): boolean {
  return state === SYNC_NOT_REGISTERED || state === SYNC_ERROR;
}

export type SyncStateStore = Readable<SyncStatus>;

export function createSyncState(syncConfig: Readable<SyncConfigRecord | null | undefined>): SyncStateStore {
  return derived(syncConfig, (record) => deriveSyncStatus(record), SYNC_STATUS_NONE);
}

let instance: SyncStateStore | null = null;

/** The page's one sync status, following the given configuration store. */
export function getSyncState(syncConfig: Readable<SyncConfigRecord | null | undefined>): SyncStateStore {
  instance ??= createSyncState(syncConfig);
  return instance;
}
