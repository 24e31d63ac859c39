// The synchronization configuration: one observable record, stored whole under
// `sync_config` with its sealed part (the access key and the account ids) in an
// envelope. The store itself never writes storage; writers go through
// `persistSyncConfig`, the one place that knows when a stored record must be kept.
import { writable, get, type Readable, type Writable } from 'svelte/store';
import { ulid } from 'ulid';
import { appConfig, type SyncServerName } from '../core/appConfig';
import type { StoragePort } from '../tokens/storagePort';
import type { SealPreparation } from '../vault/storage';
import { makeClientName } from './clientName';
import { errorKind, log } from '../core/log';
import { isPlainObject } from '../core/plainObject';

/** The sealed part: never stored in clear. */
export interface SyncSealedPart {
  apiKey: string;
  accountId: string;
  userId: string;
  groupId: string;
}

export interface SyncConfigRecord {
  enabled: boolean;
  clientId: string;
  clientName: string;
  sid: string;
  isRegistered: boolean;
  isErrorState: boolean;
  lastSharedStateSid: unknown; // as the service sends it
  lastSharedStateTs: unknown; // as the service sends it
  isLocalStateDirty: boolean;
  hasPasswordChange: boolean;
  lastError: string;
  serverToUse: SyncServerName | string;
  sseModeHttpRequestInterval: number;
  __decrypted: SyncSealedPart;
  __encrypted?: string;
  __encryptionConfig?: unknown;
}

export const DEFAULT_SSE_MODE_HTTP_REQUEST_INTERVAL = 600_000;

/** A new record with every default; the device name is generated unless given. */
export function defaultSyncConfig(clientName: string = makeClientName()): SyncConfigRecord {
  return {
    enabled: false,
    clientId: '',
    clientName,
    sid: '',
    isRegistered: false,
    isErrorState: false,
    lastSharedStateSid: '',
    lastSharedStateTs: '',
    isLocalStateDirty: false,
    hasPasswordChange: false,
    lastError: '',
    serverToUse: 'prod',
    sseModeHttpRequestInterval: DEFAULT_SSE_MODE_HTTP_REQUEST_INTERVAL,
    __decrypted: { apiKey: '', accountId: 'default', userId: 'default', groupId: 'default' },
  };
}

export interface SyncConfigStore extends Writable<SyncConfigRecord> {
  /** The record held now. */
  current(): SyncConfigRecord;
  /** Changes some top-level fields and notifies subscribers. */
  patch(fields: Partial<SyncConfigRecord>): void;
  /** True when the stored record could not be opened at the last unlock (it is then kept). */
  storedRecordUnreadable(): boolean;
  /** The same, observed: the settings page tells it in place of a service that cannot be reached. */
  readonly unreadable: Readable<boolean>;
  /** Internal to this module's loader and writer. */
  markStoredRecordUnreadable(unreadable: boolean): void;
  /**
   * The unlock's read of the stored record is due (it runs once the list is drawn):
   * until the answer's `done` is called, `whenRead` waits, so that no writer stores the
   * record held in memory over one not read yet. `wanted` settles as soon as a writer
   * waits: the read is then needed now, drawn or not.
   */
  expectRead(): DueRead;
  /** Settles once no read of the stored record is due. */
  whenRead(): Promise<void>;
  /** Writes the record held now through `storage`: `persistSyncConfig` with this record. */
  persist(storage: StoragePort, options?: PersistOptions): Promise<boolean>;
}

export interface DueRead {
  readonly wanted: Promise<void>;
  done(): void;
}

export function createSyncConfig(clientName?: string): SyncConfigStore {
  const record = writable<SyncConfigRecord>(defaultSyncConfig(clientName));
  const unreadable = writable(false);
  // Reads due, each with its end and the call that says a writer waits for it.
  const due = new Set<{ read: Promise<void>; want: () => void }>();
  const store: SyncConfigStore = {
    subscribe: record.subscribe,
    set: record.set,
    update: record.update,
    current: () => get(record),
    patch: (fields) => record.update((value) => ({ ...value, ...fields })),
    storedRecordUnreadable: () => get(unreadable),
    unreadable: { subscribe: unreadable.subscribe },
    markStoredRecordUnreadable: (value) => unreadable.set(value),
    expectRead() {
      let end = () => {};
      let want = () => {};
      const read = new Promise<void>((resolve) => (end = resolve));
      const wanted = new Promise<void>((resolve) => (want = resolve));
      const entry = { read, want };
      due.add(entry);
      return {
        wanted,
        done() {
          due.delete(entry);
          end();
        },
      };
    },
    async whenRead() {
      while (due.size > 0) {
        const reads = [...due];
        for (const entry of reads) entry.want();
        await Promise.all(reads.map((entry) => entry.read));
      }
    },
    persist: (storage, options) => persistSyncConfig(storage, store, options),
  };
  return store;
}

let instance: SyncConfigStore | null = null;

/** The page's one synchronization configuration; the device name is drawn at the first call. */
export function getSyncConfig(): SyncConfigStore {
  instance ??= createSyncConfig();
  return instance;
}

// Longest period a browser timer can wait.
const MAX_INTERVAL_MS = 2 ** 31 - 1;

const aBoolean = (value: unknown) => typeof value === 'boolean';
const aText = (value: unknown) => typeof value === 'string';

// What each clear field may hold. The two `lastSharedState` fields are kept as the
// service sent them, and the sealed part is the envelope's.
const STORED_FIELD_RULES: Partial<Record<keyof SyncConfigRecord, (value: unknown) => boolean>> = {
  enabled: aBoolean,
  clientId: aText,
  clientName: aText,
  sid: aText,
  isRegistered: aBoolean,
  isErrorState: aBoolean,
  isLocalStateDirty: aBoolean,
  hasPasswordChange: aBoolean,
  lastError: aText,
  serverToUse: (value) => typeof value === 'string' && Object.hasOwn(appConfig.sync.server, value),
  sseModeHttpRequestInterval: (value) =>
    Number.isInteger(value) && (value as number) >= appConfig.sync.syncDownMinInterval && (value as number) <= MAX_INTERVAL_MS,
};

// A hand-edited or damaged field (an interval of 0 pulls without pause, `enabled: "false"`
// reads as on) takes its default instead; fields of other versions pass unchanged.
function withSaneFields(stored: Record<string, unknown>, defaults: SyncConfigRecord): SyncConfigRecord {
  const record = { ...defaults, ...stored } as SyncConfigRecord & Record<string, unknown>;
  for (const [name, isSane] of Object.entries(STORED_FIELD_RULES)) {
    if (!isSane(record[name])) record[name] = defaults[name as keyof SyncConfigRecord];
  }
  return record;
}

export interface PersistOptions {
  /** An explicit choice of the user: a stored record that could not be opened is replaced. */
  replaceUnreadable?: boolean;
  /** The seal's configuration, prepared ahead of the write. */
  prepared?: SealPreparation;
}

/**
 * Writes the record held in memory under `sync_config`. A stored record that could not
 * be opened at unlock (damaged, or sealed under another password) is not overwritten by
 * the automatic writers (every save of the account list writes this record), so its
 * access key is not lost unseen; an explicit choice of the user passes `replaceUnreadable`.
 */
export async function persistSyncConfig(storage: StoragePort, syncConfig: SyncConfigStore, options: PersistOptions = {}): Promise<boolean> {
  await syncConfig.whenRead();
  if (syncConfig.storedRecordUnreadable() && !options.replaceUnreadable) {
    log.warn('sync_config: the stored record could not be opened; keeping it unchanged');
    return false;
  }
  const key = appConfig.syncConfigStorageKey;
  const written = await storage.setKey(key, syncConfig.current(), true, key, options.prepared);
  if (written) syncConfig.markStoredRecordUnreadable(false);
  return written;
}

/** A change of the record to be applied and written later, sealed ahead of time. */
export interface PreparedSyncConfigWrite {
  /** Applies the fields to the record held now, publishes it and writes it. */
  commit(): Promise<boolean>;
}

/**
 * Seals the record with `fields` changed now, so that its key derivation runs while the
 * caller stores what must land before it; `commit` then applies the fields and writes.
 * Nothing changes in memory or storage until then. When the record changed meanwhile,
 * `commit` writes the record held at that moment instead, sealed afresh.
 */
export function prepareSyncConfigWrite(
  storage: StoragePort,
  syncConfig: SyncConfigStore,
  fields: Partial<SyncConfigRecord>,
): PreparedSyncConfigWrite {
  const base = syncConfig.current();
  const sealed = storage.encryptFields(appConfig.syncConfigStorageKey, { ...base, ...fields });
  // A failed seal is met again, and reported, by the write that replaces it.
  sealed.catch(() => undefined);
  return {
    async commit() {
      // A record read meanwhile (the unlock's) replaces the base, and the write is sealed afresh.
      await syncConfig.whenRead();
      const unchanged = syncConfig.current() === base;
      // No fields: the record held stays the same one, so other writes prepared from it stand.
      if (Object.keys(fields).length > 0) syncConfig.patch(fields);
      if (!unchanged) return persistSyncConfig(storage, syncConfig);
      if (syncConfig.storedRecordUnreadable()) return persistSyncConfig(storage, syncConfig);
      let value: unknown;
      try {
        value = await sealed;
      } catch {
        return persistSyncConfig(storage, syncConfig);
      }
      const written = await storage.setKey(appConfig.syncConfigStorageKey, value, false);
      if (written) syncConfig.markStoredRecordUnreadable(false);
      return written;
    },
  };
}

/**
 * Loading at unlock: read the stored record over the defaults, or create one with a new
 * device id; `isRegistered` starts false; then start synchronization without waiting.
 * A stored record that cannot be opened is kept, and the record in memory is used with
 * `isErrorState` set. Any other failure switches synchronization off in memory, and
 * the stored record, not read, is kept too. `due` (from `expectRead`) is ended as soon
 * as the record in memory is the one to write, and in any case when this ends.
 */
export async function loadOrCreateSyncConfig(
  storage: StoragePort,
  syncConfig: SyncConfigStore,
  startSync?: () => unknown,
  due?: { done(): void },
): Promise<void> {
  const key = appConfig.syncConfigStorageKey;
  try {
    syncConfig.markStoredRecordUnreadable(false);
    // A failed existence check must not pass for "no record": creating one then would
    // replace the stored access key. The call's own outcome tells, not the shared status.
    const exists = await storage.hasKeyResult(key);
    if (!exists.ok) throw new Error('the storage could not tell whether sync_config exists');
    if (exists.found) {
      const inMemory = syncConfig.current();
      const fallback: SyncConfigRecord = { ...inMemory, isErrorState: true };
      const { ok, found, value: read } = await storage.getKeyResult<unknown>(key, { default: fallback });
      const opened =
        ok &&
        found &&
        isPlainObject(read) &&
        typeof read.__encrypted === 'string' &&
        isPlainObject(read.__decrypted);
      if (opened) {
        syncConfig.set(withSaneFields(read, defaultSyncConfig(inMemory.clientName)));
      } else {
        syncConfig.markStoredRecordUnreadable(true);
        syncConfig.set(fallback);
      }
      due?.done();
    } else {
      syncConfig.patch({ clientId: ulid().toLowerCase() });
      // Writers waiting for this read may write the new record now; its own write waits for nobody.
      due?.done();
      if (!(await persistSyncConfig(storage, syncConfig))) {
        // The record in memory still serves; the next save of the account list writes it.
        log.warn('sync_config: the new record could not be written yet');
      }
    }
    syncConfig.patch({ isRegistered: false });
    if (startSync) {
      Promise.resolve()
        .then(startSync)
        .catch((error: unknown) => log.error('startSync failed', errorKind(error)));
    }
  } catch (error) {
    log.error('Error getting sync id, disabling sync', errorKind(error));
    // What storage holds was not read: the automatic writers must not replace it.
    syncConfig.markStoredRecordUnreadable(true);
    syncConfig.patch({ enabled: false, isErrorState: false });
  } finally {
    due?.done();
  }
}

/** Logout: the device is no longer registered and forgets its id, in memory only. */
export function forgetSyncSession(syncConfig: SyncConfigStore): void {
  syncConfig.patch({ isRegistered: false, clientId: '' });
}
