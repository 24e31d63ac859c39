// The storage store: the front end's only persistent key-value store. Before a value
// is written, its clear parts (`__decrypted`) are sealed into envelopes (`__encrypted`)
// under keys derived from the master password that the user store holds; after a read
// they are opened again. Its status ("loading", "ready", "error") tells the unlock flow
// a failed open from a good one.
//
// Beyond the shared status, `getKeyResult` and `hasKeyResult` give each caller the
// outcome of its own read or check, since overlapping operations leave the status to
// whichever ended last, and a check that failed must not pass for an absent key.
//
// The file operations on one key (reads, writes, removals, both ends of a copy) reach the
// driver in the order they were started (keyOrder.ts); sealing and opening (sealing.ts,
// with the configurations prepared ahead in sealPreparation.ts) run outside that order,
// and so does the read-ahead (readAhead.ts). A value is never written while a clear part
// remains in it (clearParts.ts). This file keeps the status and the operations.
import { get, writable, type Readable } from 'svelte/store';
import { appConfig, type AppConfig } from '../core/appConfig';
import { clearDerivedKeys } from './crypto';
import { assertNoClearPart, deepCopy } from './clearParts';
import type { StorageDriver, StorageDriverInfo } from './fileDriver';
import { createHoldingDriver, type KeyHold } from './keyHold';
import { errorKind, log, type LogDetail } from '../core/log';
import { createKeyOrder } from './keyOrder';
import { createReadAhead, WARM_ABSENT } from './readAhead';
import { createSealing } from './sealing';
import { createSealPreparations, type SealPreparation } from './sealPreparation';

export type { SealPreparation } from './sealPreparation';

export type StorageStatus = 'loading' | 'ready' | 'error';

/** What the store reads from the user store: the master password as UTF-8 bytes. */
export interface PasswordHolder {
  password?: Uint8Array | null;
}

export type UserStoreLike = Readable<PasswordHolder | null | undefined>;

export interface GetKeyOptions<T> {
  /** Answered when the key is absent or the read fails (default null). */
  default?: T | null;
  /** Open every envelope with the value's stored configuration (true) or each with its own. */
  useTopConfig?: boolean;
  /** Open the sealed parts (true) or answer the stored value as it is. */
  decrypt?: boolean;
  /** Which encryption schema applies (default: the key). */
  schemaKey?: string;
}

/** One read's own outcome. */
export interface GetKeyResult<T> {
  /** False when the read failed (a sealed value that did not open); `value` is then the default. */
  ok: boolean;
  /** True when the key held a value. */
  found: boolean;
  value: T | null;
}

/** One existence check's own outcome: a failed check is not an absent key. */
export interface HasKeyResult {
  ok: boolean;
  found: boolean;
}

export interface StorageStore extends Readable<StorageStatus> {
  init(subFolder?: string): Promise<void>;
  setUserStore(user: UserStoreLike): void;
  setKey(key: string, value: unknown, encrypt?: boolean, schemaKey?: string, prepared?: SealPreparation): Promise<boolean>;
  getKey<T = unknown>(
    key: string,
    defaultValue?: T | null,
    useTopConfig?: boolean,
    decrypt?: boolean,
    schemaKey?: string,
  ): Promise<T | null>;
  getKeyResult<T = unknown>(key: string, options?: GetKeyOptions<T>): Promise<GetKeyResult<T>>;
  encryptFields<T = unknown>(key: string, value: T, schemaKey?: string, prepared?: SealPreparation): Promise<T>;
  /** Starts the configuration of a save to come; never raises (without a password it serves nothing). */
  prepareSeal(): SealPreparation;
  decryptFields<T = unknown>(key: string, value: T, useTopConfig?: boolean, schemaKey?: string): Promise<T>;
  copyKey(source: string, destination: string): Promise<boolean>;
  hasKey(key: string): Promise<boolean>;
  hasKeyResult(key: string): Promise<HasKeyResult>;
  /**
   * Reads the key's file ahead (or takes the read already held) and, when a password is
   * held, starts the password-key derivation of its sealed value (at once, when this
   * store knows the configuration the key was last written or read with), so that a read
   * of it soon after finds both ready instead of waiting for them. Opens nothing, changes
   * no status and reports nothing: the read itself tells its own outcome.
   */
  warmKey(key: string): Promise<void>;
  removeKey(key: string): Promise<boolean>;
  clear(): Promise<boolean>;
  info(): StorageDriverInfo | null;
  /**
   * Holds the hold's keys until it is resolved: their writes wait for it and fail while
   * it cannot be, their reads read what will stand there (keyHold.ts).
   */
  holdKeys(hold: KeyHold): void;
  /** Tries to resolve the hold now; true when no key is held any more. */
  releaseKeys(): Promise<boolean>;
}

/** Members of a value that hold clear parts of their own, by schema key. */
export function encryptionSchema(config: AppConfig = appConfig): Record<string, readonly string[]> {
  return {
    [config.storageKey]: ['config'],
    [config.syncConfigStorageKey]: ['apiKey', 'accountId', 'userId', 'groupId'],
    [config.witnessStorageKey]: ['witness'],
  };
}

export interface StorageStoreOptions {
  config?: AppConfig;
}

const NO_ROWS: readonly string[] = [];

/** How a failed operation is told: its log line's name and ids, its status and its answer. */
interface Failure<T> {
  log: string;
  ids: readonly LogDetail[];
  answer: T;
  status?: StorageStatus;
}

/** A storage store over a driver (tests make their own; the page's one is in core/appStores.ts). */
export function createStorageStore(given: StorageDriver, options: StorageStoreOptions = {}): StorageStore {
  const driver = createHoldingDriver(given);
  const config = options.config ?? appConfig;
  const schema = encryptionSchema(config);
  const status = writable<StorageStatus>('ready');
  let initialised = false;
  let userStore: UserStoreLike | null = null;
  let unsubscribeUser: (() => void) | null = null;

  const heldPassword = () => (userStore ? get(userStore)?.password : null);
  function passwordBytes(): Uint8Array {
    const password = heldPassword();
    if (!(password instanceof Uint8Array) || password.length === 0) throw new Error('No password in the user store');
    return password;
  }
  const rowsOf = (schemaKey: string): readonly string[] => schema[schemaKey] ?? NO_ROWS;

  const order = createKeyOrder();
  const ahead = createReadAhead({ driver, order, heldPassword, rowsOf });
  const preparations = createSealPreparations({ heldPassword, passwordBytes, expiryMs: config.keyDerivationCacheTtl });
  const sealing = createSealing({ passwordBytes, rowsOf, takePreparation: preparations.take, takeEnvelopes: ahead.takeEnvelopes });

  /**
   * Runs one operation under the status: "loading" while it runs, "ready" once it ended.
   * The one place where a failed operation becomes its status, a log line and its answer.
   */
  async function operation<T>(work: () => Promise<T>, failure: Failure<T>): Promise<T> {
    status.set('loading');
    try {
      const result = await work();
      status.set('ready');
      return result;
    } catch (error) {
      log.error(`Storage: ${failure.log}`, ...failure.ids, errorKind(error));
      status.set(failure.status ?? 'error');
      return failure.answer;
    }
  }

  function setKey(key: string, value: unknown, encrypt = true, schemaKey: string = key, preparedSeal?: SealPreparation): Promise<boolean> {
    ahead.forget(key);
    return operation<boolean>(
      async () => {
        // Sealing starts at once; only the write waits for its turn.
        const prepared = (async () => {
          const stored = encrypt ? await sealing.encryptFields(key, value, schemaKey, preparedSeal) : deepCopy(value);
          assertNoClearPart(stored);
          return stored;
        })();
        // Its failure is reported where the write awaits it, not as an unhandled rejection.
        prepared.catch(() => undefined);
        await order.inKeyOrder(key, async () => {
          const stored = await prepared;
          await driver.setKey(key, stored);
          ahead.noteStoredConfig(key, stored);
        });
        return true;
      },
      { log: 'setKey', ids: [key], answer: false },
    );
  }

  function getKeyResult<T>(key: string, options: GetKeyOptions<T> = {}): Promise<GetKeyResult<T>> {
    const fallback = options.default ?? null;
    const { useTopConfig = true, decrypt = true, schemaKey = key } = options;
    return operation<GetKeyResult<T>>(
      async () => {
        const absent = Symbol('absent');
        // Only the file read takes its turn; opening it does not hold up later writes.
        const warm = ahead.takeRead(key);
        // Opened now or next (a witness checked, a list exported): its key is on the way.
        if (useTopConfig) ahead.deriveKnownKey(key);
        const read = await (warm ?? order.inKeyOrder(key, () => driver.getKey<unknown>(key, absent)));
        if (read === absent || read === null || read === WARM_ABSENT) return { ok: true, found: false, value: fallback };
        ahead.noteStoredConfig(key, read);
        // The driver parsed the value just now, so it can be opened without another copy.
        const value = (decrypt ? await sealing.openInPlace(read, useTopConfig, schemaKey) : read) as T;
        return { ok: true, found: true, value };
      },
      { log: 'getKey error', ids: [key], answer: { ok: false, found: false, value: fallback } },
    );
  }

  async function getKey<T>(
    key: string,
    defaultValue: T | null = null,
    useTopConfig = true,
    decrypt = true,
    schemaKey: string = key,
  ): Promise<T | null> {
    return (await getKeyResult<T>(key, { default: defaultValue, useTopConfig, decrypt, schemaKey })).value;
  }

  function copyKey(source: string, destination: string): Promise<boolean> {
    ahead.forget(destination);
    return operation<boolean>(
      async () => {
        const absent = Symbol('absent');
        const read = order.inKeyOrder(source, async () =>
          (await driver.hasKey(source)) ? driver.getKey<unknown>(source, absent) : Promise.reject(new Error('Copy: key not found')),
        );
        read.catch(() => undefined);
        await order.inKeyOrder(destination, async () => {
          const value = await read;
          // An unreadable source must not replace a good destination with nothing.
          if (value === absent || value === null) throw new Error('Copy: source is not readable');
          assertNoClearPart(value);
          await driver.setKey(destination, value);
        });
        return true;
      },
      { log: 'copyKey', ids: [source, destination], answer: false },
    );
  }

  function hasKeyResult(key: string): Promise<HasKeyResult> {
    return operation<HasKeyResult>(
      async () => ({ ok: true, found: await (ahead.heldExists(key) ?? order.inKeyOrder(key, () => driver.hasKey(key))) }),
      { log: 'hasKey', ids: [key], answer: { ok: false, found: false } },
    );
  }

  async function hasKey(key: string): Promise<boolean> {
    return (await hasKeyResult(key)).found;
  }

  function removeKey(key: string): Promise<boolean> {
    ahead.forget(key);
    return operation<boolean>(
      async () => {
        await order.inKeyOrder(key, () => driver.removeKey(key));
        return true;
      },
      // A key that could not be removed leaves the store as usable as before.
      { log: 'removeKey', ids: [key], answer: false, status: 'ready' },
    );
  }

  function clear(): Promise<boolean> {
    ahead.forgetAll();
    return operation<boolean>(
      async () => {
        await order.afterAll(() => driver.clear());
        return true;
      },
      { log: 'clear', ids: [], answer: false },
    );
  }

  function init(subFolder?: string): Promise<void> {
    return operation(
      async () => {
        initialised = false;
        await driver.init(subFolder);
        initialised = true;
      },
      // Without a data folder, every later operation fails and says so itself.
      { log: 'init', ids: [subFolder], answer: undefined, status: 'ready' },
    );
  }

  function setUserStore(user: UserStoreLike): void {
    unsubscribeUser?.();
    userStore = user;
    // Derived keys go when the password does (logout), not only when their timer ends.
    let held = false;
    let lastPassword: unknown = undefined;
    preparations.passwordChanged();
    unsubscribeUser = user.subscribe((value) => {
      const now = value?.password instanceof Uint8Array && value.password.length > 0;
      if (held && !now) clearDerivedKeys();
      held = now;
      if (value?.password !== lastPassword) {
        lastPassword = value?.password;
        preparations.passwordChanged();
      }
    });
  }

  return {
    subscribe: status.subscribe,
    init,
    setUserStore,
    setKey,
    getKey,
    getKeyResult,
    encryptFields: sealing.encryptFields,
    prepareSeal: preparations.prepareSeal,
    decryptFields: sealing.decryptFields,
    copyKey,
    hasKey,
    hasKeyResult,
    warmKey: ahead.warmKey,
    removeKey,
    clear,
    info: () => (initialised ? driver.info() : null),
    holdKeys: (hold) => driver.hold(hold),
    releaseKeys: () => driver.release(),
  };
}
