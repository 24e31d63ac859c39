// The tokens store: owns the account list in memory, loads and saves it, applies every
// change a page makes to a record, keeps the display list with the current codes and
// publishes a small change value.
//
// Its parts live beside it: the queue that runs mutations, saves and the sync flows'
// bookkeeping one at a time (taskQueue.ts), the push rounds and the sync hooks' shape
// (tokensSync.ts), sorting and sanitising the display list (displayList.ts), and how an
// operation changes one record (recordChanges.ts). Lists come in at three places here:
// the load of the stored list (`readAll`), `setTokensConfig` and `adoptPulledState`.
import { writable, type Readable } from 'svelte/store';
import { appConfig } from '../core/appConfig';
import { markBoot as markStep } from '../core/bootTiming';
import { persistSyncConfig, type PreparedSyncConfigWrite, type SyncConfigStore } from '../sync/syncConfig';
import type { SealPreparation } from '../vault/storage';
import { foldDuplicateIds } from './merge';
import { chooseBrandIcons } from './brands';
import { collatorFor, displayCopy, sanitize, sortedDisplay, type CodeGenerator, type DisplayEntry } from './displayList';
import { generateCode as defaultGenerateCode } from './otp';
import { checkStoredList, createdRecord, isUsablePatch, patchedRecord } from './recordChanges';
import type { StoragePort } from './storagePort';
import { createTaskQueue } from './taskQueue';
import {
  OP_DELETED,
  OP_NONE,
  OP_UNDELETED,
  TOKENS_CONFIG_DEFAULT,
  emptyTokenList,
  isDeletedRecord,
  isPlainObject,
  isUsableRecord,
  type SanitizedToken,
  type TokenList,
  type TokenListClearPart,
  type TokenRecord,
} from './tokenRecord';
import { createPushRounds, type TokensSyncFlows, type TokensSyncHooks } from './tokensSync';
import { errorKind, log } from '../core/log';

export type { TokensSyncFlows, TokensSyncHooks } from './tokensSync';

/** What observers of the store receive. */
export interface TokensValue {
  version: number;
  count: number;
  deletedCount: number;
}

/** Chooses brand icons for the given records in place (sets `icon` and `iconName`). */
export type IconChooser = (records: TokenRecord[]) => Promise<void>;

export interface TokensStoreOptions {
  generateCode?: CodeGenerator;
  now?: () => number;
  /** The interface language, for collation. */
  language?: () => string;
  /** Brand icon matching; until the catalogue is wired in, records keep their icon. */
  chooseIcons?: IconChooser;
  syncFlows?: TokensSyncFlows;
}

/**
 * The configurations of a save to come (the list's and the synchronization record's),
 * prepared while the caller reads what it will save: see `prepareSave`.
 */
export interface SavePreparation {
  /** Drops what the save did not use. */
  discard(): void;
}

interface SaveSeals {
  list?: SealPreparation;
  syncConfig?: SealPreparation;
}

export interface TokensStore extends Readable<TokensValue> {
  readonly TOKENS_CONFIG_DEFAULT: Readonly<TokenList>;
  refresh(sortMethod?: string | null): void;
  isSetTokensConfig(): boolean;
  getTokensConfig(onlyConfig?: true): TokenRecord[];
  getTokensConfig(onlyConfig: false): TokenList;
  getTokensConfig(onlyConfig?: boolean): TokenRecord[] | TokenList;
  /** Replaces every record; false (nothing changed) when a record has no text id or clear part. */
  setTokensConfig(records?: TokenRecord[] | null): boolean;
  getTokensCount(): number;
  getDeletedTokensCount(): number;
  getTokens(sortMethod?: string | null, deletedOnly?: boolean): SanitizedToken[];
  loadFromStorage(syncUpAfter?: boolean, callback?: (written: boolean) => void): Promise<true | undefined>;
  /**
   * True once the list is written (and pushed, when asked); nothing when the write failed.
   * `prepared` (from `prepareSave`) lets this save skip the key derivations it made ahead.
   */
  saveToStorage(syncUp?: boolean, prepared?: SavePreparation): Promise<true | undefined>;
  /**
   * Starts the key derivations of the next save now, for a flow that will save once it
   * has read what it saves (an import); the save given it uses them once.
   */
  prepareSave(): SavePreparation;
  addTokenConfig(record: Partial<TokenRecord> & { id: string }): Promise<true | undefined>;
  updateTokenConfig(id: string, patch: Partial<TokenRecord>): Promise<true | undefined>;
  deleteTokenConfig(id: string): Promise<true | undefined>;
  undeleteTokenConfig(id: string): Promise<true | undefined>;
  sortByProperty(sortMethod: string | null | undefined): void;
  updateIcons(records?: TokenRecord[]): Promise<void>;
  /**
   * Starts loading what the icon choice needs (the brand catalogue), for a flow that
   * will choose icons once it has read its records (an import). Never fails: a failed
   * load is tried again, and reported, by the choice itself.
   */
  prepareIcons(): void;
  syncDown(force?: boolean): Promise<unknown>;
  syncUp(callback?: (written: boolean) => void): Promise<void>;
}

const keepIcons: IconChooser = async () => {};

export function createTokensStore(
  storage: StoragePort,
  syncer: unknown,
  syncConfig: SyncConfigStore,
  options: TokensStoreOptions = {},
): TokensStore {
  const generateCode = options.generateCode ?? defaultGenerateCode;
  const now = options.now ?? Date.now;
  const language = options.language ?? (() => appConfig.language);
  const chooseIcons = options.chooseIcons ?? keepIcons;
  const flows = options.syncFlows;

  let list: TokenList = emptyTokenList();
  let display: DisplayEntry[] = [];
  let loaded = false;
  // Set while the last load failed with a stored list present (or its presence unknown):
  // nothing may write over it then, or the list in memory would replace the accounts on
  // disk. A successful load, or a deliberate replacement of every record, clears it.
  let storedListUnreadable = false;
  let version = 0;
  // Counts local changes, so a push can tell whether the list changed while it ran.
  let editGeneration = 0;
  const exclusive = createTaskQueue();

  const value = writable<TokensValue>({ version: 0, count: 0, deletedCount: 0 });

  function publish(): void {
    version += 1;
    const deletedCount = display.filter(isDeletedRecord).length;
    value.set({ version, count: display.length - deletedCount, deletedCount });
  }

  function order(sortMethod: string): void {
    display = sortedDisplay(display, sortMethod, language());
  }

  function rebuild(sortMethod?: string | null): void {
    const at = now();
    display = list.config.map((record) => displayCopy(record, at, generateCode));
    if (sortMethod) order(sortMethod);
    publish();
  }

  function markLocalChanges(): void {
    editGeneration += 1;
    syncConfig.patch({ isLocalStateDirty: true });
  }

  // The form written to storage, taken now, with no display code in any record. The
  // store changes records only in their own fields and clear parts (or replaces them
  // whole), so copies of those two levels are a snapshot; sealing copies the rest.
  function storedSnapshot(): TokenList {
    const clearOf = (value: unknown) => (isPlainObject(value) ? { ...value } : value);
    return {
      ...list,
      __decrypted: clearOf(list.__decrypted) as TokenListClearPart,
      config: list.config.map((record) => ({ ...record, token: '', __decrypted: clearOf(record.__decrypted) }) as TokenRecord),
    };
  }

  // The save without its push; callers hold the queue. Answers the sealed form written,
  // or null when nothing was written. `configWrite`, when given, is the configuration's
  // write, sealed ahead of time.
  async function writeSealed(configWrite?: PreparedSyncConfigWrite, seals: SaveSeals = {}): Promise<TokenList | null> {
    try {
      if (storedListUnreadable) throw new Error('the stored list could not be loaded; it is kept as it is');
      list.modified_at = now();
      // The configuration first: a crash between the two writes must not leave a changed
      // list on disk beside a record that says nothing waits to be pushed. The list is
      // sealed meanwhile, so the two seals' key derivations run at once; the small one
      // starts first, so that the list's write does not wait for it.
      const configWritten = configWrite
        ? configWrite.commit()
        : persistSyncConfig(storage, syncConfig, { prepared: seals.syncConfig });
      configWritten.catch(() => undefined);
      const sealedList = storage.encryptFields(appConfig.storageKey, storedSnapshot(), appConfig.storageKey, seals.list);
      sealedList.catch(() => undefined);
      markStep('save:sealing');
      await configWritten;
      markStep('save:config-written');
      const sealed = await sealedList;
      markStep('save:sealed');
      const written = await storage.setKey(appConfig.storageKey, sealed, false);
      if (written !== true) throw new Error('the account list was not written');
      markStep('save:written');
      loaded = true;
      rebuild();
      return sealed;
    } catch (error) {
      log.error('Error trying to store to storage', errorKind(error));
      loaded = false;
      // The change stays in memory (and on screen); the next save writes it.
      rebuild();
      return null;
    } finally {
      seals.list?.discard();
      seals.syncConfig?.discard();
    }
  }

  async function writeAll(seals?: SaveSeals): Promise<boolean> {
    return (await writeSealed(undefined, seals)) !== null;
  }

  // What a preparation handed out holds; only this store can read it.
  const preparedSaves = new WeakMap<SavePreparation, SaveSeals>();

  function prepareSave(): SavePreparation {
    const seals: SaveSeals = { list: storage.prepareSeal?.(), syncConfig: storage.prepareSeal?.() };
    const handle: SavePreparation = {
      discard() {
        seals.list?.discard();
        seals.syncConfig?.discard();
      },
    };
    preparedSaves.set(handle, seals);
    return handle;
  }

  /** The seals of a preparation, for the one save that uses them. */
  function takeSave(prepared: SavePreparation | undefined): SaveSeals {
    const seals = prepared ? preparedSaves.get(prepared) : undefined;
    if (!prepared || !seals) return {};
    preparedSaves.delete(prepared);
    return seals;
  }

  // After a write, the list in memory carries the envelopes just stored, as a load of the
  // file would give it; unless it was replaced meanwhile.
  function takeEnvelopes(written: TokenList, sealed: TokenList): void {
    if (list !== written || sealed.config.length !== written.config.length) return;
    written.__encrypted = sealed.__encrypted;
    written.__encryptionConfig = sealed.__encryptionConfig;
    written.config.forEach((record, i) => {
      record.token = '';
      record.__encrypted = sealed.config[i].__encrypted;
    });
  }

  // The load without its push; callers hold the queue.
  async function readAll(): Promise<boolean> {
    // Until this load succeeds, a stored list may exist that memory does not hold.
    storedListUnreadable = true;
    // A locale's first collator is slow to make; made now, it is ready while the list is opened.
    collatorFor(language());
    try {
      // This call's own outcome, not the shared status, which an overlapping operation
      // may have set since: a failed check must never read as "no list stored".
      const exists = await storage.hasKeyResult(appConfig.storageKey);
      if (!exists.ok) throw new Error('the existence check failed');
      let read: TokenList;
      if (exists.found) {
        // A file that exists but reads as nothing (not JSON, say) is a failure, never an empty list.
        const { ok, found, value: stored } = await storage.getKeyResult<unknown>(appConfig.storageKey);
        if (!ok || !found) throw new Error('the stored list could not be read or opened');
        markStep('unlock:list-opened');
        checkStoredList(stored);
        read = { ...emptyTokenList(), ...stored, config: foldDuplicateIds(appConfig, stored.config, now) };
        markStep('unlock:list-folded');
      } else {
        read = emptyTokenList();
      }
      list = read;
      storedListUnreadable = false;
      loaded = true;
      rebuild();
      return true;
    } catch (error) {
      // The stored file is left as it is, and so is the list in memory.
      log.error('Tokens: Error trying to load from storage', errorKind(error));
      loaded = false;
      return false;
    }
  }

  async function finishSave(written: boolean, push: boolean): Promise<true | undefined> {
    if (!written) return undefined;
    if (push) await store.syncUp();
    return true;
  }

  /**
   * A record operation: `change` runs in the queue and either refuses (undefined, nothing
   * changed) or changes the list and saves it; the push follows outside the queue.
   */
  async function changeAndSave(change: () => Promise<boolean | undefined>): Promise<true | undefined> {
    const written = await exclusive(change);
    return written === undefined ? undefined : finishSave(written, true);
  }

  function findRecord(id: string): TokenRecord | undefined {
    return list.config.find((record) => record.id === id);
  }

  /** Sets a found record's last operation (delete, undelete) and saves; unknown ids change nothing. */
  function markRecord(id: string, lastOp: number, notFound: string): Promise<true | undefined> {
    return changeAndSave(async () => {
      const record = findRecord(id);
      if (!record) {
        log.warn(notFound, id);
        return undefined;
      }
      record.lastOp = lastOp;
      record.mts = now();
      // A deleted record keeps its envelope; a restored one is sealed afresh.
      if (lastOp === OP_UNDELETED) delete record.__encrypted;
      markLocalChanges();
      return writeAll();
    });
  }

  const hooks: TokensSyncHooks = {
    get store() {
      return store;
    },
    storage,
    syncer,
    syncConfig,
    exclusive,
    editGeneration: () => editGeneration,
    pushUnderWay: () => pushRounds?.underWay() ?? null,
    adoptPulledState: (opened, merge, configWrite, listSeal) =>
      exclusive(async () => {
        // A shared state always carries its records; one without them is damaged, and
        // taken for an empty list it would delete every account here.
        if (!Array.isArray(opened.config)) {
          log.error('Tokens: refusing a pulled state without a list of records');
          listSeal?.discard();
          return false;
        }
        // Merged, never taken as it is: a record the local list holds and the pulled
        // state lacks stays (deletions travel as records of their own).
        const merged = merge(opened.config, list.config);
        const records = foldDuplicateIds(appConfig, merged.config, now);
        if (!records.every(isUsableRecord)) {
          log.error('Tokens: refusing a pulled state with records lacking a text id or clear part');
          listSeal?.discard();
          return false;
        }
        const next: TokenList = { ...emptyTokenList(), config: records, modified_at: now() };
        if (typeof opened.pwdChangeSig === 'string' && opened.pwdChangeSig !== '') {
          next.pwdChangeSig = opened.pwdChangeSig;
          next.prevPwdChangeSig = opened.pwdChangeSig;
        }
        if (isPlainObject(opened.__decrypted)) next.__decrypted = opened.__decrypted as TokenListClearPart;
        // This device holds what the service lacks: a change to push. Marked before the
        // save, so the configuration written ahead of the list says so (the sync down
        // has usually marked it already, from the records' versions).
        if (merged.aheadOfPulled) {
          editGeneration += 1;
          if (!syncConfig.current().isLocalStateDirty) syncConfig.patch({ isLocalStateDirty: true });
        }
        // The opened state and the merge's records are copies of their own: they are held as they are.
        list = next;
        // A failed write keeps the adopted list in memory unsaved; the stored one stays as it was.
        const sealed = await writeSealed(configWrite, { list: listSeal });
        if (!sealed) return false;
        // What was just written is what memory holds: it is not read back and opened again.
        takeEnvelopes(next, sealed);
        return true;
      }),
    recordPublishedSignature: ({ pwdChangeToken, pwdChangeSecret, pwdChangeSig }) =>
      exclusive(async () => {
        list.__decrypted = { ...list.__decrypted, pwdChangeToken, pwdChangeSecret };
        list.pwdChangeSig = pwdChangeSig;
        list.prevPwdChangeSig = pwdChangeSig;
        return writeAll();
      }),
  };

  const pushRounds = flows ? createPushRounds({ flows, hooks, syncConfig, editGeneration: () => editGeneration }) : null;
  const syncUp = pushRounds ? pushRounds.syncUp : () => Promise.resolve();

  const store: TokensStore = {
    subscribe: value.subscribe,
    TOKENS_CONFIG_DEFAULT,

    refresh(sortMethod) {
      rebuild(sortMethod);
    },

    isSetTokensConfig: () => loaded,

    getTokensConfig: ((onlyConfig = true) => (onlyConfig ? (list.config ?? []) : list)) as TokensStore['getTokensConfig'],

    setTokensConfig(records) {
      const given = foldDuplicateIds(appConfig, Array.isArray(records) ? records : [], now);
      if (!given.every(isUsableRecord)) {
        log.error('Tokens: refusing records without a text id or clear part');
        return false;
      }
      list = {
        ...emptyTokenList(),
        config: given,
        modified_at: now(),
        prevPwdChangeSig: list.prevPwdChangeSig ?? '',
        __decrypted: list.__decrypted ?? {},
      };
      // A deliberate replacement of every record (import, delete-all) may be saved.
      storedListUnreadable = false;
      loaded = true;
      markLocalChanges();
      return true;
    },

    getTokensCount: () => list.config.filter((record) => !isDeletedRecord(record)).length,
    getDeletedTokensCount: () => list.config.filter(isDeletedRecord).length,

    getTokens(sortMethod = null, deletedOnly = false) {
      if (sortMethod) store.sortByProperty(sortMethod);
      return display
        .filter((entry) => (entry.lastOp ?? OP_NONE) !== OP_NONE && isDeletedRecord(entry) === deletedOnly)
        .map(sanitize);
    },

    async loadFromStorage(syncUpAfter = false, callback) {
      const ok = await exclusive(readAll);
      if (!ok) return undefined;
      if (syncUpAfter && list.config.length > 0) {
        store.syncUp(callback).catch((error: unknown) => log.error('Tokens: push after load failed', errorKind(error)));
      }
      return true;
    },

    async saveToStorage(syncUp = true, prepared) {
      const seals = takeSave(prepared);
      return finishSave(await exclusive(() => writeAll(seals)), syncUp);
    },

    prepareSave,

    addTokenConfig(record) {
      return changeAndSave(async () => {
        if (!isUsableRecord(record)) {
          log.error('Tokens: refusing a record without a text id or clear part');
          return undefined;
        }
        if (findRecord(record.id)) {
          log.error('Tokens: refusing a record whose id is already in the list', record.id);
          return undefined;
        }
        const fresh = createdRecord(record, now());
        try {
          await chooseIcons([fresh]);
        } catch (error) {
          log.error('Tokens: brand icon choice failed; the record was not added', errorKind(error));
          return undefined;
        }
        list.config.push(fresh);
        markLocalChanges();
        return writeAll();
      });
    },

    updateTokenConfig(id, patch) {
      return changeAndSave(async () => {
        const record = findRecord(id);
        const fields = isPlainObject(patch) ? Object.keys(patch) : [];
        if (!record) {
          log.warn('Cannot update this token config, could not find it in the list', id, fields);
          return undefined;
        }
        if (!isUsablePatch(patch)) {
          log.error('Tokens: refusing an update whose clear part is not an object', id, fields);
          return undefined;
        }
        const merged = patchedRecord(record, patch, now());
        try {
          await chooseIcons([merged]);
        } catch (error) {
          log.error('Tokens: brand icon choice failed; the record was not changed', id, fields, errorKind(error));
          return undefined;
        }
        const index = list.config.indexOf(record);
        if (index < 0) {
          log.warn('Cannot update this token config, could not find it in the list', id, fields);
          return undefined;
        }
        list.config[index] = merged;
        markLocalChanges();
        return writeAll();
      });
    },

    deleteTokenConfig(id) {
      return markRecord(id, OP_DELETED, 'Cannot delete this token config, could not find it in the list');
    },

    undeleteTokenConfig(id) {
      return markRecord(id, OP_UNDELETED, 'Cannot update this token config, could not find it in the list');
    },

    sortByProperty(sortMethod) {
      if (!sortMethod) return;
      order(sortMethod);
      publish();
    },

    async updateIcons(records = []) {
      await chooseIcons(records);
    },

    prepareIcons() {
      chooseIcons([]).catch(() => undefined);
    },

    async syncDown(force = false) {
      if (!flows) return false;
      return flows.syncDown(hooks, force);
    },

    syncUp,
  };

  return store;
}

let instance: TokensStore | null = null;

/** The page's one tokens store; later calls return the first one and ignore their arguments. */
export function getTokensStore(
  storage: StoragePort,
  syncer: unknown,
  syncConfig: SyncConfigStore,
  options?: TokensStoreOptions,
): TokensStore {
  // The page's store matches brand icons against the served catalogue.
  instance ??= createTokensStore(storage, syncer, syncConfig, { chooseIcons: chooseBrandIcons, ...options });
  return instance;
}
