// The tokens store: owns the account list in memory, loads and saves it, applies every
// change a page makes to a record, keeps the display list with the current codes and
// publishes a small change value.
//
// Its parts live beside it: the list on disk (storedList.ts), the queue that runs
// mutations, saves and the sync flows' bookkeeping one at a time (taskQueue.ts), the sync
// hooks and the push rounds (tokensSync.ts), sorting and sanitising the display list
// (displayList.ts), how an operation changes one record (recordChanges.ts) and the merge
// rule applied to every list that comes in (merge.ts). Lists come in at three places:
// the load of the stored list (`readAll`), `setTokensConfig` and the sync hooks'
// `adoptPulledState`.
import { writable, type Readable } from 'svelte/store';
import { appConfig } from '../core/appConfig';
import { foldDuplicateIds } from './merge';
import { chooseBrandIcons } from './brands';
import { collatorFor, displayCopy, sanitize, sortedDisplay, type CodeGenerator, type DisplayEntry } from './displayList';
import { generateCode as defaultGenerateCode } from './otp';
import { createdRecord, isUsablePatch, patchedRecord } from './recordChanges';
import type { StoragePort } from './storagePort';
import { createStoredList, dropSeals, type SavePreparation, type SaveSeals } from './storedList';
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
  type TokenRecord,
} from './tokenRecord';
import { createPushRounds, createSyncHooks, type PreparedRecordWrite, type SyncRecordPort, type TokensSyncFlows } from './tokensSync';
import { errorKind, log } from '../core/log';

export type { SavePreparation } from './storedList';
export type { SyncRecordPort, TokensSyncFlows, TokensSyncHooks } from './tokensSync';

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
  /** The device's own clock, for the codes. */
  now?: () => number;
  /**
   * The clock records and the list are stamped with (`cts`, `mts`, `modified_at`), and the
   * now of the folds and merges that compare those stamps; `now` by default.
   */
  stampClock?: () => number;
  /** The interface language, for collation. */
  language?: () => string;
  /** Brand icon matching; until the catalogue is wired in, records keep their icon. */
  chooseIcons?: IconChooser;
  syncFlows?: TokensSyncFlows;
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
  /** The current time on the clock this store stamps with, for merges into its list. */
  stampTime(): number;
  syncDown(force?: boolean): Promise<unknown>;
  syncUp(callback?: (written: boolean) => void): Promise<void>;
}

const keepIcons: IconChooser = async () => {};

export function createTokensStore(storage: StoragePort, syncConfig: SyncRecordPort, options: TokensStoreOptions = {}): TokensStore {
  const generateCode = options.generateCode ?? defaultGenerateCode;
  const now = options.now ?? Date.now;
  const stamp = options.stampClock ?? now;
  const language = options.language ?? (() => appConfig.language);
  const chooseIcons = options.chooseIcons ?? keepIcons;
  const flows = options.syncFlows;

  let list: TokenList = emptyTokenList();
  // The list as last read or written. Memory holds it too, but for a replacement of every
  // record waiting for its caller's save (`setTokensConfig`), which a failed save of it
  // drops again; so what the pages show is what is stored. Nothing changes a stored list
  // in place: every change makes a new list (and new records where they change), which
  // is held once it is written.
  let stored: TokenList = list;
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
  const disk = createStoredList({ storage, syncRecord: syncConfig, now: stamp });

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

  // The save without its push; callers hold the queue. Writes `next`, a change made from
  // the list held (by default the list held itself), and holds it once it is on disk. A
  // failed write changes nothing held, but that a save of a waiting replacement of every
  // record goes back to the list as stored. A replacement made while the write runs is
  // kept either way, for its own save. Answers the sealed form written and the list now
  // stored, or null when nothing was written. `configWrite`, when given, is the
  // configuration's write, sealed ahead of time.
  async function writeSealed(
    next: TokenList = list,
    configWrite?: PreparedRecordWrite,
    seals: SaveSeals = {},
  ): Promise<{ sealed: TokenList; written: TokenList } | null> {
    const base = list;
    try {
      if (storedListUnreadable) throw new Error('the stored list could not be loaded; it is kept as it is');
      const written: TokenList = { ...next, modified_at: stamp() };
      const sealed = await disk.write(written, configWrite, seals);
      stored = written;
      if (list === base) list = written;
      loaded = true;
      rebuild();
      return { sealed, written };
    } catch (error) {
      log.error('Error trying to store to storage', errorKind(error));
      loaded = false;
      // Nothing of the change stays: the next save writes only what it is asked to.
      if (next === base && list === base) list = stored;
      rebuild();
      return null;
    } finally {
      dropSeals(seals);
    }
  }

  async function writeAll(next?: TokenList, seals?: SaveSeals): Promise<boolean> {
    return (await writeSealed(next, undefined, seals)) !== null;
  }

  /** The list with one record replaced by `changed`, the others and the list held untouched. */
  function withRecord(record: TokenRecord, changed: TokenRecord): TokenList {
    return { ...list, config: list.config.map((each) => (each === record ? changed : each)) };
  }

  // The load without its push; callers hold the queue.
  async function readAll(): Promise<boolean> {
    // Until this load succeeds, a stored list may exist that memory does not hold.
    storedListUnreadable = true;
    // A locale's first collator is slow to make; made now, it is ready while the list is opened.
    collatorFor(language());
    try {
      list = stored = await disk.read();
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
      const changed: TokenRecord = { ...record, lastOp, mts: stamp() };
      // A deleted record keeps its envelope; a restored one is sealed afresh.
      if (lastOp === OP_UNDELETED) delete changed.__encrypted;
      markLocalChanges();
      return writeAll(withRecord(record, changed));
    });
  }

  const hooks = createSyncHooks({
    store: () => store,
    syncRecord: syncConfig,
    now: stamp,
    exclusive,
    list: () => list,
    writeSealed: (next, configWrite, listSeal) => writeSealed(next, configWrite, { list: listSeal }),
    editGeneration: () => editGeneration,
    countChange: () => {
      editGeneration += 1;
    },
    pushUnderWay: () => pushRounds?.underWay() ?? null,
  });

  const pushRounds = flows ? createPushRounds({ flows, hooks, syncRecord: syncConfig, editGeneration: () => editGeneration }) : null;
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
      const given = foldDuplicateIds(appConfig, Array.isArray(records) ? records : [], stamp);
      if (!given.every(isUsableRecord)) {
        log.error('Tokens: refusing records without a text id or clear part');
        return false;
      }
      list = {
        ...emptyTokenList(),
        config: given,
        modified_at: stamp(),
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
      const seals = disk.takeSave(prepared);
      return finishSave(await exclusive(() => writeAll(undefined, seals)), syncUp);
    },

    prepareSave: disk.prepareSave,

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
        const fresh = createdRecord(record, stamp());
        try {
          await chooseIcons([fresh]);
        } catch (error) {
          log.error('Tokens: brand icon choice failed; the record was not added', errorKind(error));
          return undefined;
        }
        markLocalChanges();
        return writeAll({ ...list, config: [...list.config, fresh] });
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
        const merged = patchedRecord(record, patch, stamp());
        try {
          await chooseIcons([merged]);
        } catch (error) {
          log.error('Tokens: brand icon choice failed; the record was not changed', id, fields, errorKind(error));
          return undefined;
        }
        // The list may have been replaced while the icon was chosen.
        if (!list.config.includes(record)) {
          log.warn('Cannot update this token config, could not find it in the list', id, fields);
          return undefined;
        }
        markLocalChanges();
        return writeAll(withRecord(record, merged));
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

    stampTime: () => stamp(),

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
export function getTokensStore(storage: StoragePort, syncConfig: SyncRecordPort, options?: TokensStoreOptions): TokensStore {
  // The page's store matches brand icons against the served catalogue.
  instance ??= createTokensStore(storage, syncConfig, { chooseIcons: chooseBrandIcons, ...options });
  return instance;
}
