// The tokens store: owns the account list in memory, loads and saves it, applies every
// change a page makes to a record, keeps the display list with the current codes and
// publishes a small change value.
//
// Mutations, saves and the sync flows' bookkeeping run one at a time through one queue,
// so an operation never sees the list change under it between its waits. Pushes run
// after the queue is released; an edit made while a push is in flight stays marked
// dirty and is pushed when that push ends.
import { writable, type Readable } from 'svelte/store';
import { appConfig } from '../core/appConfig';
import { persistSyncConfig, type SyncConfigStore } from '../sync/syncConfig';
import { foldDuplicateIds } from '../io/merge';
import { chooseBrandIcons } from './brands';
import { generateCode as defaultGenerateCode } from './otp';
import type { StoragePort } from './storagePort';
import {
  DEFAULT_TOKEN,
  OP_DELETED,
  OP_MODIFIED,
  OP_NONE,
  OP_CREATED,
  OP_UNDELETED,
  TOKENS_CONFIG_DEFAULT,
  emptyTokenList,
  isDeletedRecord,
  isPlainObject,
  isUsableRecord,
  jsonCopy,
  type SanitizedToken,
  type TokenList,
  type TokenListClearPart,
  type TokenRecord,
} from './tokenRecord';

/** What observers of the store receive. */
export interface TokensValue {
  version: number;
  count: number;
  deletedCount: number;
}

/** Chooses brand icons for the given records in place (sets `icon` and `iconName`). */
export type IconChooser = (records: TokenRecord[]) => Promise<void>;

/** What the sync flows get to work with. */
export interface TokensSyncHooks {
  store: TokensStore;
  storage: StoragePort;
  syncer: unknown;
  syncConfig: SyncConfigStore;
  /**
   * Sync-down adoption, in the store's queue: the pulled records are merged with the
   * local ones while local changes wait to be pushed (`merge(incoming, local)`), taken
   * as they are otherwise; they replace the list, which is saved without a push and
   * loaded again. Resolves with whether that load succeeded; false, with nothing
   * changed, when the state has no list of records or a pulled record has no text id
   * or no clear part.
   */
  adoptPulledState(
    opened: Partial<TokenList>,
    merge: (incoming: TokenRecord[], local: TokenRecord[]) => TokenRecord[],
  ): Promise<boolean>;
  /**
   * Sync-up bookkeeping once a password change has been published: the new generation
   * values go into the list held in memory (so a later save keeps them) and the list is
   * written without a push. Resolves with whether it was written.
   */
  recordPublishedSignature(values: { pwdChangeToken: unknown; pwdChangeSecret: unknown; pwdChangeSig: string }): Promise<boolean>;
  /** Runs a task in the store's queue, one at a time with every mutation and save. */
  exclusive<T>(task: () => Promise<T>): Promise<T>;
}

/** The two synchronization flows, supplied by the sync subsystem. */
export interface TokensSyncFlows {
  syncDown(hooks: TokensSyncHooks, force: boolean): Promise<unknown>;
  syncUp(hooks: TokensSyncHooks, callback?: (written: boolean) => void): Promise<void>;
}

export interface TokensStoreOptions {
  generateCode?: (secret: string | null | undefined, period: number, timestamp: number) => string | null;
  now?: () => number;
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
  /** True once the list is written (and pushed, when asked); nothing when the write failed. */
  saveToStorage(syncUp?: boolean): Promise<true | undefined>;
  addTokenConfig(record: Partial<TokenRecord> & { id: string }): Promise<true | undefined>;
  updateTokenConfig(id: string, patch: Partial<TokenRecord>): Promise<true | undefined>;
  deleteTokenConfig(id: string): Promise<true | undefined>;
  undeleteTokenConfig(id: string): Promise<true | undefined>;
  sortByProperty(sortMethod: string | null | undefined): void;
  updateIcons(records?: TokenRecord[]): Promise<void>;
  syncDown(force?: boolean): Promise<unknown>;
  syncUp(callback?: (written: boolean) => void): Promise<void>;
}

type DisplayEntry = TokenRecord;

const keepIcons: IconChooser = async () => {};

// Pushes in a row while edits keep arriving during each; the next save pushes the rest.
const MAX_PUSH_ROUNDS = 5;

// Never an error's message: a parse error can quote characters of clear data.
function describeError(error: unknown): string {
  return error instanceof Error ? error.name : typeof error;
}

// The fields a patch may not carry: the id never changes, the code is display-only and
// an envelope is only ever made by a save.
const UNPATCHABLE = new Set(['id', 'token', '__encrypted', '__encryptionConfig']);

const collators = new Map<string, Intl.Collator>();

function collatorFor(language: string): Intl.Collator {
  // Greek is stored as "gr", which is no collation locale; "el" is.
  const locale = language === 'gr' ? 'el' : language;
  let collator = collators.get(locale);
  if (!collator) {
    const options: Intl.CollatorOptions = { usage: 'sort', numeric: true, ignorePunctuation: true };
    try {
      collator = new Intl.Collator(locale || undefined, options);
    } catch {
      collator = new Intl.Collator(undefined, options);
    }
    collators.set(locale, collator);
  }
  return collator;
}

function sortText(entry: DisplayEntry, field: string): string {
  const value = (entry.__decrypted as Record<string, unknown> | undefined)?.[field];
  if (typeof value === 'string') return value;
  return value === undefined || value === null ? '' : String(value);
}

function sanitize(entry: DisplayEntry): SanitizedToken {
  const clear = (isPlainObject(entry.__decrypted) ? entry.__decrypted : {}) as Record<string, unknown>;
  const text = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);
  return {
    id: entry.id ?? (DEFAULT_TOKEN.id as unknown as string),
    token: text(entry.token, ''),
    usage: entry.usage ?? DEFAULT_TOKEN.usage,
    ordering: entry.ordering ?? DEFAULT_TOKEN.ordering,
    pinned: entry.pinned ?? DEFAULT_TOKEN.pinned,
    lastOp: entry.lastOp ?? DEFAULT_TOKEN.lastOp,
    cts: entry.cts ?? DEFAULT_TOKEN.cts,
    mts: entry.mts ?? DEFAULT_TOKEN.mts,
    __decrypted: {
      name: text(clear.name, ''),
      group: text(clear.group, 'default'),
      key: text(clear.key, ''),
      icon: text(clear.icon, ''),
      iconName: text(clear.iconName, ''),
    },
  };
}

/** A stored list is usable only with every envelope in place; anything else is invalid data. */
function checkStoredList(value: unknown): asserts value is TokenList {
  if (!isPlainObject(value)) throw new TypeError('the stored list is not an object');
  if (!Array.isArray(value.config)) throw new TypeError('the stored list has no records array');
  if (typeof value.__encrypted !== 'string' || !isPlainObject(value.__encryptionConfig)) {
    throw new TypeError('the stored list has no sealed envelope');
  }
  value.config.forEach((record: unknown, index: number) => {
    if (!isUsableRecord(record) || typeof record.__encrypted !== 'string') {
      throw new TypeError(`stored record ${index} has no text id or no sealed envelope`);
    }
  });
}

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
  let queue: Promise<unknown> = Promise.resolve();
  let pushInFlight: Promise<void> | null = null;

  const value = writable<TokensValue>({ version: 0, count: 0, deletedCount: 0 });

  function exclusive<T>(task: () => Promise<T>): Promise<T> {
    const run = queue.then(task, task);
    queue = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  function publish(): void {
    version += 1;
    const deletedCount = display.filter(isDeletedRecord).length;
    value.set({ version, count: display.length - deletedCount, deletedCount });
  }

  function displayCopy(record: TokenRecord, at: number): DisplayEntry {
    const clear = isPlainObject(record.__decrypted) ? record.__decrypted : undefined;
    if (!clear?.key) console.warn('_updateTokensInConfig, no key for record', record.id);
    const token = isDeletedRecord(record)
      ? ''
      : (generateCode(clear?.key, appConfig.otpCycleDuration, at) ?? '');
    return { ...record, __decrypted: { ...clear }, token };
  }

  function order(sortMethod: string): void {
    const descending = sortMethod.startsWith('-');
    const field = descending ? sortMethod.slice(1) : sortMethod;
    const collator = collatorFor(language());
    const sortGroup = (group: DisplayEntry[]) => {
      group.sort((a, b) => collator.compare(sortText(a, field), sortText(b, field)));
      if (descending) group.reverse();
      return group;
    };
    const pinned = display.filter((entry) => entry.pinned === true);
    const others = display.filter((entry) => entry.pinned !== true);
    display = [...sortGroup(pinned), ...sortGroup(others)];
  }

  function rebuild(sortMethod?: string | null): void {
    const at = now();
    display = list.config.map((record) => displayCopy(record, at));
    if (sortMethod) order(sortMethod);
    publish();
  }

  function markLocalChanges(): void {
    editGeneration += 1;
    syncConfig.patch({ isLocalStateDirty: true });
  }

  // The form written to storage: a copy taken now, with no display code in any record.
  function storedSnapshot(): TokenList {
    const snapshot = jsonCopy(list);
    for (const record of snapshot.config) record.token = '';
    return snapshot;
  }

  // The save without its push; callers hold the queue.
  async function writeAll(): Promise<boolean> {
    try {
      if (storedListUnreadable) throw new Error('the stored list could not be loaded; it is kept as it is');
      list.modified_at = now();
      const written = await storage.setKey(appConfig.storageKey, storedSnapshot());
      if (written !== true) throw new Error('the account list was not written');
      await persistSyncConfig(storage, syncConfig);
      loaded = true;
      rebuild();
      return true;
    } catch (error) {
      console.error('Error trying to store to storage', describeError(error));
      loaded = false;
      // The change stays in memory (and on screen); the next save writes it.
      rebuild();
      return false;
    }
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
        checkStoredList(stored);
        read = { ...emptyTokenList(), ...stored, config: foldDuplicateIds(appConfig, stored.config, now) };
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
      console.error('Tokens: Error trying to load from storage', describeError(error));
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
        console.warn(notFound, id);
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
    adoptPulledState: (opened, merge) =>
      exclusive(async () => {
        // A shared state always carries its records; one without them is damaged, and
        // taken for an empty list it would delete every account here.
        if (!Array.isArray(opened.config)) {
          console.error('Tokens: refusing a pulled state without a list of records');
          return false;
        }
        const incoming = opened.config;
        const records = foldDuplicateIds(appConfig, syncConfig.current().isLocalStateDirty ? merge(incoming, list.config) : incoming, now);
        if (!records.every(isUsableRecord)) {
          console.error('Tokens: refusing a pulled state with records lacking a text id or clear part');
          return false;
        }
        const next: TokenList = { ...emptyTokenList(), config: records, modified_at: now() };
        if (typeof opened.pwdChangeSig === 'string' && opened.pwdChangeSig !== '') {
          next.pwdChangeSig = opened.pwdChangeSig;
          next.prevPwdChangeSig = opened.pwdChangeSig;
        }
        if (isPlainObject(opened.__decrypted)) next.__decrypted = opened.__decrypted as TokenListClearPart;
        list = jsonCopy(next);
        // A failed write keeps the adopted list in memory unsaved; the stored one stays as it was.
        if (!(await writeAll())) return false;
        return readAll();
      }),
    recordPublishedSignature: ({ pwdChangeToken, pwdChangeSecret, pwdChangeSig }) =>
      exclusive(async () => {
        list.__decrypted = { ...list.__decrypted, pwdChangeToken, pwdChangeSecret };
        list.pwdChangeSig = pwdChangeSig;
        list.prevPwdChangeSig = pwdChangeSig;
        return writeAll();
      }),
  };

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
        console.error('Tokens: refusing records without a text id or clear part');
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
        store.syncUp(callback).catch((error: unknown) => console.error('Tokens: push after load failed', describeError(error)));
      }
      return true;
    },

    async saveToStorage(syncUp = true) {
      return finishSave(await exclusive(writeAll), syncUp);
    },

    addTokenConfig(record) {
      return changeAndSave(async () => {
        if (!isUsableRecord(record)) {
          console.error('Tokens: refusing a record without a text id or clear part');
          return undefined;
        }
        if (findRecord(record.id)) {
          console.error('Tokens: refusing a record whose id is already in the list', record.id);
          return undefined;
        }
        const at = now();
        const fresh: TokenRecord = {
          ...jsonCopy(DEFAULT_TOKEN),
          ...jsonCopy(record),
          token: '',
          cts: at,
          mts: at,
          lastOp: OP_CREATED,
        };
        delete fresh.__encrypted;
        try {
          await chooseIcons([fresh]);
        } catch (error) {
          console.error('Tokens: brand icon choice failed; the record was not added', describeError(error));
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
          console.warn('Cannot update this token config, could not find it in the list', id, fields);
          return undefined;
        }
        if (!isPlainObject(patch) || ('__decrypted' in patch && !isPlainObject(patch.__decrypted))) {
          console.error('Tokens: refusing an update whose clear part is not an object', id, fields);
          return undefined;
        }
        const allowed = jsonCopy(Object.fromEntries(Object.entries(patch).filter(([name]) => !UNPATCHABLE.has(name))));
        const merged: TokenRecord = {
          ...record,
          lastOp: record.lastOp === OP_UNDELETED ? OP_UNDELETED : OP_MODIFIED,
          mts: now(),
          ...allowed,
          __decrypted: { ...(allowed.__decrypted ?? record.__decrypted) },
        };
        delete merged.__encrypted;
        try {
          await chooseIcons([merged]);
        } catch (error) {
          console.error('Tokens: brand icon choice failed; the record was not changed', id, fields, describeError(error));
          return undefined;
        }
        const index = list.config.indexOf(record);
        if (index < 0) {
          console.warn('Cannot update this token config, could not find it in the list', id, fields);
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

    async syncDown(force = false) {
      if (!flows) return false;
      return flows.syncDown(hooks, force);
    },

    syncUp(callback) {
      if (!flows) return Promise.resolve();
      // One push at a time: a request made while one is in flight waits for it, and the
      // edits it carries are pushed by the round that follows (the generation tells).
      if (pushInFlight) return pushInFlight;
      const run = async () => {
        try {
          let again = false;
          let rounds = 0;
          do {
            const before = editGeneration;
            try {
              await flows.syncUp(hooks, callback);
            } catch (error) {
              // The list is written whatever the push does: a push that broke must not
              // turn the save that asked for it into a failure. Its flags stay as they are.
              console.error('Tokens: push failed', describeError(error));
              break;
            }
            const changed = editGeneration !== before;
            const config = syncConfig.current();
            // The push may have cleared the flag, but the list changed while it ran.
            if (changed && !config.isLocalStateDirty) syncConfig.patch({ isLocalStateDirty: true });
            rounds += 1;
            again = changed && !config.isErrorState && rounds < MAX_PUSH_ROUNDS;
          } while (again);
        } finally {
          pushInFlight = null;
        }
      };
      pushInFlight = run();
      return pushInFlight;
    },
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
