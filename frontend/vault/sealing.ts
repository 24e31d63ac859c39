// Sealing and opening of the storage store's values: every clear part of a value (its
// own, and those of the records its schema rows list) sealed into an envelope under the
// save's configuration, and every envelope opened again with the password held. Both
// work on copies: the caller's value is never changed. The derivations start first, so
// copying and preparing the envelopes run while they do.
import {
  envelopeWriter,
  openEncryptionConfig,
  readStoredEncryptionConfig,
  startEncryptionConfig,
  startOpeningEncryptionConfig,
  toStoredEncryptionConfig,
  type EncryptionFullConfig,
  type OpeningEncryptionConfig,
  type PendingEncryptionConfig,
  type StoredEncryptionParameters,
} from './crypto';
import { toHex } from './bytes';
import { deepCopy, hasEnvelope, hasOwn, listRows, readEnvelopes, sameParameters, type Json, type ReadEnvelopes } from './clearParts';
import { isPlainObject } from '../core/plainObject';
import { drawDistinctIvs, openEnvelopes, sealClearParts } from './envelopeBatch';
import type { SealPreparation } from './sealPreparation';

export interface SealingOptions {
  /** The password held now; raises when there is none. */
  passwordBytes(): Uint8Array;
  /** The schema rows of a schema key: its members that list records with clear parts of their own. */
  rowsOf(schemaKey: string): readonly string[];
  /** The configuration a preparation holds, when it still serves, else a fresh one. */
  takePreparation(handle: SealPreparation): Promise<PendingEncryptionConfig>;
  /** The envelopes of a value read ahead, already read for these rows. */
  takeEnvelopes(holder: Json, rows: readonly string[]): ReadEnvelopes | undefined;
}

export interface Sealing {
  encryptFields<T>(key: string, value: T, schemaKey?: string, prepared?: SealPreparation): Promise<T>;
  decryptFields<T>(key: string, value: T, useTopConfig?: boolean, schemaKey?: string): Promise<T>;
  /** Opens the envelopes of a value that belongs to this call alone (a fresh read). */
  openInPlace<T>(value: T, useTopConfig: boolean, schemaKey: string): Promise<T>;
}

/** An opening of a stored configuration started before the value was copied. */
interface EarlyOpening {
  password: Uint8Array;
  stored: StoredEncryptionParameters;
  opening: OpeningEncryptionConfig;
}

export function createSealing({ passwordBytes, rowsOf, takePreparation, takeEnvelopes }: SealingOptions): Sealing {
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
    for (const list of listRows(copy, rowsOf(schemaKey))) {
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
      if (!isPlainObject(value) || !isPlainObject(value.__encryptionConfig) || !hasEnvelope(value, rowsOf(schemaKey))) return null;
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
    const rows = rowsOf(schemaKey);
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
    const { items, envelopes } = takeEnvelopes(holder, rows) ?? readEnvelopes(holder, rows);
    const values = await openEnvelopes(envelopes.map(({ sealed, iv, stored }) => ({ sealed, iv, config: configOf(stored) })));
    items.forEach((item, i) => {
      item.__decrypted = values[i];
    });
    return copy as T;
  }

  return { encryptFields, decryptFields, openInPlace: (value, useTopConfig, schemaKey) => openInPlace(value, useTopConfig, schemaKey) };
}
