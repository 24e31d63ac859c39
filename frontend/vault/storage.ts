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
// driver in the order they were started, whatever their sealing costs, so a write never
// lands before an earlier one and a read sees every write started before it; `clear`
// waits for everything started before it and holds back everything started after.
// Sealing and opening run outside that order. A value is never written while a clear
// part remains in it.
import { get, writable, type Readable } from 'svelte/store';
import { appConfig, type AppConfig } from '../core/appConfig';
import { markBoot as markStep } from '../core/bootTiming';
import {
  CURRENT_FORMAT,
  clearDerivedKeys,
  derivePasswordKey,
  createEnvelopeReader,
  envelopeWriter,
  iterationsForFormat,
  openEncryptionConfig,
  prepareEncryptionConfig,
  readStoredEncryptionConfig,
  startEncryptionConfig,
  startOpeningEncryptionConfig,
  toStoredEncryptionConfig,
  type EncryptionFullConfig,
  type OpeningEncryptionConfig,
  type PendingEncryptionConfig,
  type PreparedEncryptionConfig,
  type StoredEncryptionParameters,
} from './crypto';
import { fromBase64, toHex } from './bytes';
import { drawDistinctIvs, openEnvelopes, sealClearParts } from './envelopeBatch';
import { jsonCopy } from './jsonCopy';
import { createFileStorageDriver, type StorageDriver, type StorageDriverInfo } from './fileDriver';
import { createHoldingDriver, type KeyHold } from './keyHold';
import { errorKind, log } from '../core/log';
import { isPlainObject } from '../core/plainObject';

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

/**
 * A save's fresh configuration (salts, password key, content key and its wrapping), made
 * by `prepareSeal` while the caller does other work. One save at most uses it; a save
 * that finds it taken, failed, or made under a password that is no longer the one held
 * (changed, or logged out and in again) derives afresh as it would without it.
 */
export interface SealPreparation {
  /** Drops it unused. After a save took it, nothing is left to drop. */
  discard(): void;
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

type Json = Record<string, unknown>;

const NO_ROWS: readonly string[] = [];

function hasOwn(value: Json, member: string): boolean {
  return Object.prototype.hasOwnProperty.call(value, member);
}

/** The value as its JSON text gives it back, without writing the text. */
function deepCopy<T>(value: T): T {
  const copy = jsonCopy(value);
  if (copy === undefined) throw new Error('Value cannot be stored');
  return copy;
}

/**
 * Where a clear part sits in a value (member names only: "(top)", "config[1]"), or null
 * when there is none. The place is spelled out on the way back, once one is found.
 */
function findClearPart(value: unknown): string | null {
  const found = clearPartBelow(value);
  return found === null ? null : found.replace(/^\./, '') || '(top)';
}

function clearPartBelow(value: unknown): string | null {
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const found = clearPartBelow(value[i]);
      if (found !== null) return `[${i}]${found}`;
    }
  } else if (isPlainObject(value)) {
    if (hasOwn(value, '__decrypted')) return '';
    for (const member in value) {
      if (!hasOwn(value, member)) continue;
      const found = clearPartBelow(value[member]);
      if (found !== null) return `.${member}${found}`;
    }
  }
  return null;
}

function assertNoClearPart(value: unknown): void {
  const at = findClearPart(value);
  // The place (member names only) travels as the error's code, so the log line names it.
  if (at !== null) throw Object.assign(new Error(`Refusing to write a clear part unsealed (${at})`), { name: 'ClearPartUnsealed', code: at });
}

/** The members of the schema that hold lists of records with clear parts of their own. */
function listRows(value: Json, rows: readonly string[]): Json[][] {
  return rows.filter((row) => Array.isArray(value[row])).map((row) => value[row] as Json[]);
}

function hasEnvelope(value: unknown, rows: readonly string[]): boolean {
  if (!isPlainObject(value)) return false;
  if (hasOwn(value, '__encrypted')) return true;
  return listRows(value, rows).some((list) => list.some((item) => isPlainObject(item) && hasOwn(item, '__encrypted')));
}

/** The envelopes of a value: each holder of one, with its sealed bytes, IV and stored configuration. */
interface ReadEnvelopes {
  items: Json[];
  envelopes: { sealed: Uint8Array<ArrayBuffer>; iv: Uint8Array; stored: StoredEncryptionParameters }[];
}

/** Reads and decodes every envelope of a value (its own, then those of its listed records); raises on a bad one. */
function readEnvelopes(holder: Json, rows: readonly string[]): ReadEnvelopes {
  const items: Json[] = [];
  if (hasOwn(holder, '__encrypted')) items.push(holder);
  for (const list of listRows(holder, rows)) {
    for (const item of list) if (isPlainObject(item) && hasOwn(item, '__encrypted')) items.push(item);
  }
  const readEnvelope = createEnvelopeReader();
  const envelopes = items.map((item) => {
    if (typeof item.__encrypted !== 'string') throw new Error('Invalid encryption envelope');
    const { encryptedB64, encryptionConfig } = readEnvelope(item.__encrypted);
    return { sealed: fromBase64(encryptedB64), iv: encryptionConfig.encryptionIv, stored: encryptionConfig };
  });
  return { items, envelopes };
}

/** An opening of a stored configuration started before the value was copied. */
interface EarlyOpening {
  password: Uint8Array;
  stored: StoredEncryptionParameters;
  opening: OpeningEncryptionConfig;
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((byte, i) => byte === b[i]);
}

function sameParameters(a: StoredEncryptionParameters, b: StoredEncryptionParameters): boolean {
  return (
    a.format === b.format &&
    a.encryptedEncryptionKey === b.encryptedEncryptionKey &&
    sameBytes(a.passwordSalt, b.passwordSalt) &&
    sameBytes(a.passwordStretchSalt, b.passwordStretchSalt) &&
    sameBytes(a.userStretchedIv, b.userStretchedIv) &&
    sameBytes(a.encryptionIv, b.encryptionIv)
  );
}

// What a warm-up's read holds for a key with no file.
const WARM_ABSENT = Symbol('absent');

export interface StorageStoreOptions {
  config?: AppConfig;
}

/** A storage store over a driver (tests make their own; the page uses `getStorage`). */
export function createStorageStore(given: StorageDriver, options: StorageStoreOptions = {}): StorageStore {
  const driver = createHoldingDriver(given);
  const config = options.config ?? appConfig;
  const schema = encryptionSchema(config);
  const status = writable<StorageStatus>('ready');
  let initialised = false;
  let userStore: UserStoreLike | null = null;
  let unsubscribeUser: (() => void) | null = null;

  // --- Order of the file operations of one key ---------------------------------------
  const tails = new Map<string, Promise<void>>();
  let clearTail: Promise<void> = Promise.resolve();
  const settle = (p: Promise<unknown>): Promise<void> => p.then(
    () => undefined,
    () => undefined,
  );

  // A warm-up's file read, kept for the one read of the key that follows it, so that a
  // large list is not read and parsed twice; and its existence check, which answers the
  // key's existence checks until the key changes. Any write, removal or clear started in
  // between drops both, and so does a failed read.
  const warmReads = new Map<string, Promise<unknown>>();
  const warmExists = new Map<string, Promise<boolean>>();
  // The envelopes of a read made ahead, read and decoded as soon as the file arrived, for
  // the one open of that very value (by the schema rows they were read for). Sealed bytes
  // only: nothing is opened ahead.
  const envelopesReadAhead = new WeakMap<object, { rows: readonly string[]; read: ReadEnvelopes }>();
  const forgetWarmRead = (key: string) => warmReads.delete(key);
  const forgetWarm = (key: string) => {
    warmReads.delete(key);
    warmExists.delete(key);
    storedConfigs.delete(key);
  };
  // The stored configuration (salts and wrapped key, as the file holds them: nothing
  // secret) each sealed key had when this store last wrote or read it. With the data
  // folder this program's alone, a read of the key, opened or read as stored to be
  // opened next, starts deriving that key while the host reads the file; should the file
  // hold another, the open derives that one.
  const storedConfigs = new Map<string, StoredEncryptionParameters>();
  const noteStoredConfig = (key: string, value: unknown) => {
    storedConfigs.delete(key);
    try {
      if (isPlainObject(value) && isPlainObject(value.__encryptionConfig)) {
        storedConfigs.set(key, readStoredEncryptionConfig(value.__encryptionConfig));
      }
    } catch {
      // A configuration that does not read is met again by the open.
    }
  };
  /**
   * Derives the password key of the key's known configuration into the derived-key cache;
   * null when no configuration is known or no password is held.
   */
  function deriveKnownKey(key: string): Promise<CryptoKey> | null {
    const stored = storedConfigs.get(key);
    const held = userStore ? get(userStore)?.password : null;
    if (!stored || !(held instanceof Uint8Array) || held.length === 0) return null;
    const deriving = derivePasswordKey(held, stored.passwordSalt, iterationsForFormat(stored.format || CURRENT_FORMAT));
    deriving.catch(() => undefined);
    return deriving;
  }

  /** Runs `work` after every earlier operation on the key (and any earlier clear) has ended. */
  function inKeyOrder<T>(key: string, work: () => Promise<T>): Promise<T> {
    const before = Promise.all([tails.get(key), clearTail]);
    const run = before.then(work);
    const tail = settle(run);
    tails.set(key, tail);
    void tail.then(() => {
      if (tails.get(key) === tail) tails.delete(key);
    });
    return run;
  }

  function schemaRows(schemaKey: string): readonly string[] {
    return schema[schemaKey] ?? NO_ROWS;
  }

  function passwordBytes(): Uint8Array {
    const held = userStore ? get(userStore) : null;
    const password = held?.password;
    if (!(password instanceof Uint8Array) || password.length === 0) throw new Error('No password in the user store');
    return password;
  }

  // --- Sealing and opening ----------------------------------------------------------

  async function encryptFields<T>(key: string, value: T, schemaKey: string = key, prepared?: SealPreparation): Promise<T> {
    if (!isPlainObject(value)) throw new Error('Only objects can be sealed');
    // Without a preparation the derivation starts first; the copy is taken now, while
    // it runs, and is the caller's value as of this call.
    const started = prepared ? null : startEncryptionConfig(passwordBytes());
    started?.complete.catch(() => undefined);
    const copy = deepCopy(value as unknown);
    if (!isPlainObject(copy)) throw new Error('Only objects can be sealed');
    const pending = started ?? (await takePreparation(prepared as SealPreparation));
    pending.complete.catch(() => undefined);
    const contentKey = await pending.encryptionKey;
    const holders: Json[] = [];
    if (hasOwn(copy, '__decrypted')) holders.push(copy);
    for (const list of listRows(copy, schemaRows(schemaKey))) {
      for (const item of list) if (isPlainObject(item) && hasOwn(item, '__decrypted')) holders.push(item);
    }
    // The configuration's own IV is the top-level envelope's, drawn even when there is none;
    // one IV per envelope, never two alike within a save.
    const sealsTop = hasOwn(copy, '__decrypted');
    const drawn = drawDistinctIvs(holders.length + (sealsTop ? 0 : 1));
    const topIv = drawn[0];
    const ivs = sealsTop ? drawn : drawn.slice(1);

    // The clear parts are sealed with the new content key while the password key is
    // still being derived; the envelopes are written once the key is wrapped.
    const sealing = sealClearParts(holders.map((holder) => holder.__decrypted), ivs, contentKey);
    const [full, sealed] = await Promise.all([pending.complete, sealing]);
    full.encryptionIv = topIv;
    copy.__encryptionConfig = toStoredEncryptionConfig(full);
    const envelope = envelopeWriter(full);
    holders.forEach((holder, i) => {
      holder.__encrypted = envelope(sealed[i], ivs[i]);
      delete holder.__decrypted;
    });
    return copy as T;
  }

  async function decryptFields<T>(key: string, value: T, useTopConfig = true, schemaKey: string = key): Promise<T> {
    // The derivation starts first; the copy is taken now, while it runs, and is the
    // caller's value as of this call.
    const early = useTopConfig ? startOpeningEarly(value, schemaKey) : null;
    const copy = deepCopy(value);
    if (early) await early.opening.queued;
    return openInPlace(copy, useTopConfig, schemaKey, early);
  }

  /**
   * Starts opening the stored configuration of a value before it is copied, when it has
   * one and envelopes to open with it; null otherwise. Never raises: the open that
   * follows checks everything again on the copy and meets any fault there.
   */
  function startOpeningEarly(value: unknown, schemaKey: string): EarlyOpening | null {
    try {
      if (!isPlainObject(value) || !isPlainObject(value.__encryptionConfig) || !hasEnvelope(value, schemaRows(schemaKey))) return null;
      const password = passwordBytes();
      const stored = readStoredEncryptionConfig(deepCopy(value.__encryptionConfig));
      const opening = startOpeningEncryptionConfig(stored, password);
      opening.config.catch(() => undefined);
      return { password, stored, opening };
    } catch {
      return null;
    }
  }

  /** Opens the envelopes of a value that belongs to this call alone (a copy, or a fresh read). */
  async function openInPlace<T>(copy: T, useTopConfig: boolean, schemaKey: string, early: EarlyOpening | null = null): Promise<T> {
    const rows = schemaRows(schemaKey);
    // Nothing sealed: nothing to open, and no password needed (the user record).
    if (!hasEnvelope(copy, rows)) return copy as T;
    const holder = copy as Json;
    const password = passwordBytes();

    let top: Promise<EncryptionFullConfig> | null = null;
    if (useTopConfig) {
      if (!isPlainObject(holder.__encryptionConfig)) throw new Error('Sealed value has no encryption configuration');
      const stored = readStoredEncryptionConfig(holder.__encryptionConfig);
      // An opening started before the copy serves when it opens exactly this.
      const opening =
        early && early.password === password && sameParameters(early.stored, stored)
          ? early.opening
          : startOpeningEncryptionConfig(stored, password);
      top = opening.config;
      top.catch(() => undefined);
      // The envelopes are prepared while the derivation runs, not before it starts.
      await opening.queued;
    }
    // Envelopes of one save share their configuration: open each distinct one once.
    const own = new Map<string, Promise<EncryptionFullConfig>>();
    const idOfShared = new WeakMap<Uint8Array, string>();
    const configOf = (stored: StoredEncryptionParameters): Promise<EncryptionFullConfig> => {
      if (top) return top;
      // The reader hands envelopes of one shared part the same salt arrays.
      let salts = idOfShared.get(stored.passwordSalt);
      if (salts === undefined) {
        salts = [toHex(stored.passwordSalt), toHex(stored.passwordStretchSalt), toHex(stored.userStretchedIv)].join(':');
        idOfShared.set(stored.passwordSalt, salts);
      }
      const id = `${stored.format}:${stored.encryptedEncryptionKey}:${salts}`;
      let opened = own.get(id);
      if (!opened) {
        opened = openEncryptionConfig(stored, password);
        opened.catch(() => undefined);
        own.set(id, opened);
      }
      return opened;
    };

    // A read made ahead may have had its envelopes read already, while nothing waited on it.
    const ahead = envelopesReadAhead.get(holder);
    envelopesReadAhead.delete(holder);
    const { items, envelopes } = ahead?.rows === rows ? ahead.read : readEnvelopes(holder, rows);
    const values = await openEnvelopes(envelopes.map(({ sealed, iv, stored }) => ({ sealed, iv, config: configOf(stored) })));
    items.forEach((item, i) => {
      item.__decrypted = values[i];
    });
    return copy as T;
  }

  // --- Configurations prepared ahead of a save -------------------------------------

  // Counts changes of the password held (a new one, none, or the same typed again after
  // a logout): a preparation serves only the password it was made under.
  let passwordEpoch = 0;
  const preparations = new WeakMap<SealPreparation, { epoch: number; password: Uint8Array; made: PreparedEncryptionConfig }>();
  const livePreparations = new Set<SealPreparation>();

  function prepareSeal(): SealPreparation {
    let expiry: ReturnType<typeof setTimeout> | undefined;
    const handle: SealPreparation = {
      discard() {
        clearTimeout(expiry);
        preparations.get(handle)?.made.discard();
        preparations.delete(handle);
        livePreparations.delete(handle);
      },
    };
    try {
      const password = passwordBytes();
      preparations.set(handle, { epoch: passwordEpoch, password, made: prepareEncryptionConfig(password) });
      livePreparations.add(handle);
      // One that no save takes and no caller drops goes when derived keys would.
      expiry = setTimeout(() => handle.discard(), config.keyDerivationCacheTtl);
      (expiry as { unref?: () => void }).unref?.();
    } catch {
      // Nothing prepared: the save derives as it would without it.
    }
    return handle;
  }

  function dropPreparations(): void {
    for (const handle of [...livePreparations]) handle.discard();
  }

  /** The prepared configuration when it still serves the password held, else a fresh one. */
  async function takePreparation(handle: SealPreparation): Promise<PendingEncryptionConfig> {
    const entry = preparations.get(handle);
    const serves = () => {
      const held = userStore ? get(userStore)?.password : null;
      return entry !== undefined && entry.epoch === passwordEpoch && entry.password === held;
    };
    // Taken before the handle is dropped, which would drop what it holds.
    const taking = serves() ? entry?.made.take() : undefined;
    handle.discard();
    if (taking) {
      const pending = await taking;
      // Checked again: the password may have changed while the preparation finished.
      if (pending && serves()) return pending;
    }
    return startEncryptionConfig(passwordBytes());
  }

  // --- Operations -------------------------------------------------------------------

  async function setKey(
    key: string,
    value: unknown,
    encrypt = true,
    schemaKey: string = key,
    preparedSeal?: SealPreparation,
  ): Promise<boolean> {
    forgetWarm(key);
    status.set('loading');
    // Sealing starts at once; only the write waits for its turn.
    const prepared = (async () => {
      const stored = encrypt ? await encryptFields(key, value, schemaKey, preparedSeal) : deepCopy(value);
      assertNoClearPart(stored);
      return stored;
    })();
    // Its failure is reported where the write awaits it, not as an unhandled rejection.
    prepared.catch(() => undefined);
    try {
      await inKeyOrder(key, async () => {
        const stored = await prepared;
        await driver.setKey(key, stored);
        noteStoredConfig(key, stored);
      });
      status.set('ready');
      return true;
    } catch (error) {
      log.error('Storage: setKey', key, errorKind(error));
      status.set('error');
      return false;
    }
  }

  async function getKeyResult<T>(key: string, options: GetKeyOptions<T> = {}): Promise<GetKeyResult<T>> {
    const fallback = options.default ?? null;
    const { useTopConfig = true, decrypt = true, schemaKey = key } = options;
    status.set('loading');
    try {
      const absent = Symbol('absent');
      // Only the file read takes its turn; opening it does not hold up later writes.
      const warm = warmReads.get(key);
      forgetWarmRead(key);
      // Opened now or next (a witness checked, a list exported): its key is on the way.
      if (useTopConfig) deriveKnownKey(key);
      const read = await (warm ?? inKeyOrder(key, () => driver.getKey<unknown>(key, absent)));
      if (read === absent || read === null || read === WARM_ABSENT) {
        status.set('ready');
        return { ok: true, found: false, value: fallback };
      }
      noteStoredConfig(key, read);
      // The driver parsed the value just now, so it can be opened without another copy.
      const value = (decrypt ? await openInPlace(read, useTopConfig, schemaKey) : read) as T;
      status.set('ready');
      return { ok: true, found: true, value };
    } catch (error) {
      log.error('Storage: getKey error', key, errorKind(error));
      status.set('error');
      return { ok: false, found: false, value: fallback };
    }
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

  async function copyKey(source: string, destination: string): Promise<boolean> {
    forgetWarm(destination);
    status.set('loading');
    const absent = Symbol('absent');
    const read = inKeyOrder(source, async () =>
      (await driver.hasKey(source)) ? driver.getKey<unknown>(source, absent) : Promise.reject(new Error('Copy: key not found')),
    );
    read.catch(() => undefined);
    try {
      await inKeyOrder(destination, async () => {
        const value = await read;
        // An unreadable source must not replace a good destination with nothing.
        if (value === absent || value === null) throw new Error('Copy: source is not readable');
        assertNoClearPart(value);
        await driver.setKey(destination, value);
      });
      status.set('ready');
      return true;
    } catch (error) {
      log.error('Storage: copyKey', source, destination, errorKind(error));
      status.set('error');
      return false;
    }
  }

  async function hasKeyResult(key: string): Promise<HasKeyResult> {
    status.set('loading');
    try {
      const found = await (warmExists.get(key) ?? inKeyOrder(key, () => driver.hasKey(key)));
      status.set('ready');
      return { ok: true, found };
    } catch (error) {
      log.error('Storage: hasKey', key, errorKind(error));
      status.set('error');
      return { ok: false, found: false };
    }
  }

  /** The key's file read ahead, or the one already held: existence first, then the value. */
  function readAhead(key: string): Promise<unknown> {
    const held = warmReads.get(key);
    if (held) return held;
    const exists = inKeyOrder(key, () => driver.hasKey(key));
    const reading = inKeyOrder(key, async () => ((await exists) ? driver.getKey<unknown>(key, WARM_ABSENT) : WARM_ABSENT));
    void reading.then((read) => readEnvelopesAhead(key, read), () => undefined);
    warmExists.set(key, exists);
    warmReads.set(key, reading);
    // A failed read is not kept; a read that took it over meanwhile reports the failure as its own.
    reading.catch(() => {
      if (warmReads.get(key) === reading) forgetWarmRead(key);
      if (warmExists.get(key) === exists) warmExists.delete(key);
    });
    return reading;
  }

  function readEnvelopesAhead(key: string, read: unknown): void {
    const rows = schemaRows(key);
    if (!hasEnvelope(read, rows)) return;
    try {
      envelopesReadAhead.set(read as Json, { rows, read: readEnvelopes(read as Json, rows) });
    } catch {
      // The open reads them again and meets the fault there.
    }
  }

  async function warmKey(key: string): Promise<void> {
    // A configuration known already need not wait for the file.
    deriveKnownKey(key);
    try {
      // Only the configuration is read here; the read that takes the value over opens it in place.
      const read = await readAhead(key);
      markStep(`warm:read:${key}`);
      // Only the password key: the derived-key cache shares it with the read that follows,
      // and nothing is unwrapped here, so a wrong password has nothing to report yet.
      noteStoredConfig(key, read);
      const deriving = deriveKnownKey(key);
      if (!deriving) return;
      await deriving;
      markStep(`warm:key:${key}`);
    } catch {
      // The read that follows meets the same fault and reports it.
    }
  }

  async function hasKey(key: string): Promise<boolean> {
    return (await hasKeyResult(key)).found;
  }

  async function removeKey(key: string): Promise<boolean> {
    forgetWarm(key);
    status.set('loading');
    try {
      await inKeyOrder(key, () => driver.removeKey(key));
      status.set('ready');
      return true;
    } catch (error) {
      log.error('Storage: removeKey', key, errorKind(error));
      status.set('ready');
      return false;
    }
  }

  async function clear(): Promise<boolean> {
    warmReads.clear();
    warmExists.clear();
    storedConfigs.clear();
    status.set('loading');
    const before = Promise.all([...tails.values(), clearTail]);
    const run = before.then(() => driver.clear());
    clearTail = settle(run);
    try {
      await run;
      status.set('ready');
      return true;
    } catch (error) {
      log.error('Storage: clear', errorKind(error));
      status.set('error');
      return false;
    }
  }

  async function init(subFolder?: string): Promise<void> {
    status.set('loading');
    try {
      await driver.init(subFolder);
      initialised = true;
    } catch (error) {
      log.error('Storage: init', subFolder, errorKind(error));
      initialised = false;
    }
    status.set('ready');
  }

  function setUserStore(user: UserStoreLike): void {
    unsubscribeUser?.();
    userStore = user;
    // Derived keys go when the password does (logout), not only when their timer ends.
    let held = false;
    let heldPassword: unknown = undefined;
    passwordEpoch += 1;
    dropPreparations();
    unsubscribeUser = user.subscribe((value) => {
      const now = value?.password instanceof Uint8Array && value.password.length > 0;
      if (held && !now) clearDerivedKeys();
      held = now;
      if (value?.password !== heldPassword) {
        heldPassword = value?.password;
        passwordEpoch += 1;
        dropPreparations();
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
    encryptFields,
    prepareSeal,
    decryptFields,
    copyKey,
    hasKey,
    hasKeyResult,
    warmKey,
    removeKey,
    clear,
    info: () => (initialised ? driver.info() : null),
    holdKeys: (hold) => driver.hold(hold),
    releaseKeys: () => driver.release(),
  };
}

export const FILE_STORAGE_DRIVER = 'file';

const drivers: Record<string, () => StorageDriver> = {
  [FILE_STORAGE_DRIVER]: () => createFileStorageDriver(),
};

let instance: StorageStore | null = null;

/** The page's one storage store; the first call chooses the driver, later calls return the same store. */
export function getStorage(driverName: string = FILE_STORAGE_DRIVER, config: AppConfig = appConfig): StorageStore {
  const make = drivers[driverName];
  if (!make) throw new Error('Unknown storage driver');
  if (instance) return instance;
  instance = createStorageStore(make(), { config });
  if (import.meta.env.QAVO_TEST_BUILD) exposeToBenchmarks(instance);
  return instance;
}

declare global {
  interface Window {
    /** Test builds only: the page's storage store, for the benchmarks of the real program. */
    __qavoBench?: { storage: StorageStore; clearDerivedKeys: () => void };
  }
}

function exposeToBenchmarks(storage: StorageStore): void {
  if (typeof window !== 'undefined') window.__qavoBench = { storage, clearDerivedKeys };
}
