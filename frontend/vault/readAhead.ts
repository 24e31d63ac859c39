// The read-ahead of the storage store: a key's file read (and its existence check) made
// before anyone asks for it, kept for the one read that follows, and the password-key
// derivation of its sealed value started while the host reads the file. Nothing is
// opened ahead: a wrong password has nothing to report until the read itself.
import { markBoot as markStep } from '../core/boot/bootTiming';
import { CURRENT_FORMAT, derivePasswordKey, iterationsForFormat, readStoredEncryptionConfig, type StoredEncryptionParameters } from './crypto';
import { hasEnvelope, readEnvelopes, type Json, type ReadEnvelopes } from './clearParts';
import { isPlainObject } from '../core/plainObject';
import type { StorageDriver } from './fileDriver';
import type { KeyOrder } from './keyOrder';

/** What a read made ahead holds for a key with no file. */
export const WARM_ABSENT = Symbol('absent');

export interface ReadAheadOptions {
  driver: Pick<StorageDriver, 'hasKey' | 'getKey'>;
  order: KeyOrder;
  /** The password held now, if any. */
  heldPassword(): Uint8Array | null | undefined;
  /** The schema rows of a key: its members that list records with envelopes of their own. */
  rowsOf(key: string): readonly string[];
}

export interface ReadAhead {
  /** Reads the file ahead and derives its password key; never raises and reports nothing. */
  warmKey(key: string): Promise<void>;
  /** The file read made ahead, for the one read that takes it (WARM_ABSENT for no file). */
  takeRead(key: string): Promise<unknown> | undefined;
  /** The existence check made ahead, which answers until the key changes. */
  heldExists(key: string): Promise<boolean> | undefined;
  /** The envelopes of a value read ahead, already read and decoded for these schema rows. */
  takeEnvelopes(holder: Json, rows: readonly string[]): ReadEnvelopes | undefined;
  /** Notes the stored configuration of a value just written or read under the key. */
  noteStoredConfig(key: string, value: unknown): void;
  /** Starts deriving the password key of the key's known configuration; null when none is known or no password is held. */
  deriveKnownKey(key: string): Promise<CryptoKey> | null;
  /** The key is about to change: what was read ahead of it no longer holds. */
  forget(key: string): void;
  /** Every key is about to change. */
  forgetAll(): void;
}

export function createReadAhead({ driver, order, heldPassword, rowsOf }: ReadAheadOptions): ReadAhead {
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
  // The stored configuration (salts and wrapped key, as the file holds them: nothing
  // secret) each sealed key had when this store last wrote or read it. With the data
  // folder this program's alone, a read of the key, opened or read as stored to be
  // opened next, starts deriving that key while the host reads the file; should the file
  // hold another, the open derives that one.
  const storedConfigs = new Map<string, StoredEncryptionParameters>();

  function noteStoredConfig(key: string, value: unknown): void {
    storedConfigs.delete(key);
    try {
      if (isPlainObject(value) && isPlainObject(value.__encryptionConfig)) {
        storedConfigs.set(key, readStoredEncryptionConfig(value.__encryptionConfig));
      }
    } catch {
      // A configuration that does not read is met again by the open.
    }
  }

  function deriveKnownKey(key: string): Promise<CryptoKey> | null {
    const stored = storedConfigs.get(key);
    const held = heldPassword();
    if (!stored || !(held instanceof Uint8Array) || held.length === 0) return null;
    const deriving = derivePasswordKey(held, stored.passwordSalt, iterationsForFormat(stored.format || CURRENT_FORMAT));
    deriving.catch(() => undefined);
    return deriving;
  }

  /** The key's file read ahead, or the one already held: existence first, then the value. */
  function readAhead(key: string): Promise<unknown> {
    const held = warmReads.get(key);
    if (held) return held;
    const exists = order.inKeyOrder(key, () => driver.hasKey(key));
    const reading = order.inKeyOrder(key, async () => ((await exists) ? driver.getKey<unknown>(key, WARM_ABSENT) : WARM_ABSENT));
    void reading.then((read) => readEnvelopesAhead(key, read), () => undefined);
    warmExists.set(key, exists);
    warmReads.set(key, reading);
    // A failed read is not kept; a read that took it over meanwhile reports the failure as its own.
    reading.catch(() => {
      if (warmReads.get(key) === reading) warmReads.delete(key);
      if (warmExists.get(key) === exists) warmExists.delete(key);
    });
    return reading;
  }

  function readEnvelopesAhead(key: string, read: unknown): void {
    const rows = rowsOf(key);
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

  function takeRead(key: string): Promise<unknown> | undefined {
    const warm = warmReads.get(key);
    warmReads.delete(key);
    return warm;
  }

  function takeEnvelopes(holder: Json, rows: readonly string[]): ReadEnvelopes | undefined {
    const ahead = envelopesReadAhead.get(holder);
    envelopesReadAhead.delete(holder);
    return ahead?.rows === rows ? ahead.read : undefined;
  }

  return {
    warmKey,
    takeRead,
    heldExists: (key) => warmExists.get(key),
    takeEnvelopes,
    noteStoredConfig,
    deriveKnownKey,
    forget(key) {
      warmReads.delete(key);
      warmExists.delete(key);
      storedConfigs.delete(key);
    },
    forgetAll() {
      warmReads.clear();
      warmExists.clear();
      storedConfigs.clear();
    },
  };
}
