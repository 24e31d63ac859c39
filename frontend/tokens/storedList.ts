// The account list on disk: its read at a load, its sealed write (the synchronization
// record first, then the list), the snapshot a save seals, and the configurations a
// save may prepare ahead. The tokens store holds the list in memory and decides when
// each of these runs; nothing here keeps a list of its own.
import { appConfig } from '../core/appConfig';
import { markBoot as markStep } from '../core/boot/bootTiming';
import type { SealPreparation } from '../vault/storage';
import { foldDuplicateIds } from './merge';
import { checkStoredList } from './recordChanges';
import type { StoragePort } from './storagePort';
import { emptyTokenList, isPlainObject, type TokenList, type TokenListClearPart, type TokenRecord } from './tokenRecord';
import type { PreparedRecordWrite, SyncRecordPort } from './tokensSync';

/**
 * The configurations of a save to come (the list's and the synchronization record's),
 * prepared while the caller reads what it will save: see `prepareSave`.
 */
export interface SavePreparation {
  /** Drops what the save did not use. */
  discard(): void;
}

/** The seals one save uses: the list's and the synchronization record's configurations. */
export interface SaveSeals {
  list?: SealPreparation;
  syncConfig?: SealPreparation;
}

export interface StoredList {
  /**
   * The stored list, its duplicate ids folded; an empty list when none is stored. Raises
   * when a list may be stored that did not read: a failed check never reads as "no list".
   */
  read(): Promise<TokenList>;
  /**
   * Writes the synchronization record (`configWrite` when given, sealed ahead of time),
   * then the sealed snapshot of `list`; answers the sealed form written. Raises when
   * either write failed. The caller drops the seals afterwards (`dropSeals`).
   */
  write(list: TokenList, configWrite?: PreparedRecordWrite, seals?: SaveSeals): Promise<TokenList>;
  /** Starts the key derivations of a save to come. */
  prepareSave(): SavePreparation;
  /** The seals of a preparation, for the one save that uses them. */
  takeSave(prepared: SavePreparation | undefined): SaveSeals;
}

export interface StoredListOptions {
  storage: StoragePort;
  syncRecord: SyncRecordPort;
  now: () => number;
}

/**
 * The form written to storage, taken now, with no display code in any record. The store
 * changes records only in their own fields and clear parts (or replaces them whole), so
 * copies of those two levels are a snapshot; sealing copies the rest.
 */
export function storedSnapshot(list: TokenList): TokenList {
  const clearOf = (value: unknown) => (isPlainObject(value) ? { ...value } : value);
  return {
    ...list,
    __decrypted: clearOf(list.__decrypted) as TokenListClearPart,
    config: list.config.map((record) => ({ ...record, token: '', __decrypted: clearOf(record.__decrypted) }) as TokenRecord),
  };
}

/** Drops what a save did not use of its seals. */
export function dropSeals(seals: SaveSeals): void {
  seals.list?.discard();
  seals.syncConfig?.discard();
}

export function createStoredList({ storage, syncRecord, now }: StoredListOptions): StoredList {
  async function read(): Promise<TokenList> {
    // This call's own outcome, not the shared status, which an overlapping operation
    // may have set since: a failed check must never read as "no list stored".
    const exists = await storage.hasKeyResult(appConfig.storageKey);
    if (!exists.ok) throw new Error('the existence check failed');
    if (!exists.found) return emptyTokenList();
    // A file that exists but reads as nothing (not JSON, say) is a failure, never an empty list.
    const { ok, found, value: stored } = await storage.getKeyResult<unknown>(appConfig.storageKey);
    if (!ok || !found) throw new Error('the stored list could not be read or opened');
    markStep('unlock:list-opened');
    checkStoredList(stored);
    const list = { ...emptyTokenList(), ...stored, config: foldDuplicateIds(appConfig, stored.config, now) };
    markStep('unlock:list-folded');
    return list;
  }

  async function write(list: TokenList, configWrite?: PreparedRecordWrite, seals: SaveSeals = {}): Promise<TokenList> {
    // The configuration first: a crash between the two writes must not leave a changed
    // list on disk beside a record that says nothing waits to be pushed. The list is
    // sealed meanwhile, so the two seals' key derivations run at once; the small one
    // starts first, so that the list's write does not wait for it.
    const configWritten = configWrite ? configWrite.commit() : syncRecord.persist(storage, { prepared: seals.syncConfig });
    configWritten.catch(() => undefined);
    const sealedList = storage.encryptFields(appConfig.storageKey, storedSnapshot(list), appConfig.storageKey, seals.list);
    sealedList.catch(() => undefined);
    markStep('save:sealing');
    await configWritten;
    markStep('save:config-written');
    const sealed = await sealedList;
    markStep('save:sealed');
    const written = await storage.setKey(appConfig.storageKey, sealed, false);
    if (written !== true) throw new Error('the account list was not written');
    markStep('save:written');
    return sealed;
  }

  // What a preparation handed out holds; only this module can read it.
  const preparedSaves = new WeakMap<SavePreparation, SaveSeals>();

  function prepareSave(): SavePreparation {
    const seals: SaveSeals = { list: storage.prepareSeal?.(), syncConfig: storage.prepareSeal?.() };
    const handle: SavePreparation = { discard: () => dropSeals(seals) };
    preparedSaves.set(handle, seals);
    return handle;
  }

  function takeSave(prepared: SavePreparation | undefined): SaveSeals {
    const seals = prepared ? preparedSaves.get(prepared) : undefined;
    if (!prepared || !seals) return {};
    preparedSaves.delete(prepared);
    return seals;
  }

  return { read, write, prepareSave, takeSave };
}
