// Configurations prepared ahead of a save (salts, password key, content key and its
// wrapping), made while the caller does other work. A preparation serves only the
// password it was made under: the password epoch counts changes of the password held (a
// new one, none, or the same typed again after a logout), and every change drops what
// was prepared.
import {
  prepareEncryptionConfig,
  startEncryptionConfig,
  type PendingEncryptionConfig,
  type PreparedEncryptionConfig,
} from './crypto';

/**
 * A save's fresh configuration, made by `prepareSeal` while the caller does other work.
 * One save at most uses it; a save that finds it taken, failed, or made under a password
 * that is no longer the one held (changed, or logged out and in again) derives afresh as
 * it would without it.
 */
export interface SealPreparation {
  /** Drops it unused. After a save took it, nothing is left to drop. */
  discard(): void;
}

export interface SealPreparationsOptions {
  /** The password held now, if any. */
  heldPassword(): Uint8Array | null | undefined;
  /** The password held now; raises when there is none. */
  passwordBytes(): Uint8Array;
  /** How long an unused preparation is kept (as long as derived keys are). */
  expiryMs: number;
}

export interface SealPreparations {
  /** Starts the configuration of a save to come; never raises (without a password it serves nothing). */
  prepareSeal(): SealPreparation;
  /** The prepared configuration when it still serves the password held, else a fresh one. */
  take(handle: SealPreparation): Promise<PendingEncryptionConfig>;
  /** The password held changed: what was prepared serves no save any more. */
  passwordChanged(): void;
}

export function createSealPreparations({ heldPassword, passwordBytes, expiryMs }: SealPreparationsOptions): SealPreparations {
  let passwordEpoch = 0;
  const preparations = new WeakMap<SealPreparation, { epoch: number; password: Uint8Array; made: PreparedEncryptionConfig }>();
  const live = new Set<SealPreparation>();

  function prepareSeal(): SealPreparation {
    let expiry: ReturnType<typeof setTimeout> | undefined;
    const handle: SealPreparation = {
      discard() {
        clearTimeout(expiry);
        preparations.get(handle)?.made.discard();
        preparations.delete(handle);
        live.delete(handle);
      },
    };
    try {
      const password = passwordBytes();
      preparations.set(handle, { epoch: passwordEpoch, password, made: prepareEncryptionConfig(password) });
      live.add(handle);
      // One that no save takes and no caller drops goes when derived keys would.
      expiry = setTimeout(() => handle.discard(), expiryMs);
      (expiry as { unref?: () => void }).unref?.();
    } catch {
      // Nothing prepared: the save derives as it would without it.
    }
    return handle;
  }

  async function take(handle: SealPreparation): Promise<PendingEncryptionConfig> {
    const entry = preparations.get(handle);
    const serves = () => entry !== undefined && entry.epoch === passwordEpoch && entry.password === heldPassword();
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

  function passwordChanged(): void {
    passwordEpoch += 1;
    for (const handle of [...live]) handle.discard();
  }

  return { prepareSeal, take, passwordChanged };
}
