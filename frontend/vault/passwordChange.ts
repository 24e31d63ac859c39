// The master-password change: every stored key is sealed again under the new password
// as one transaction. Working copies are made and re-sealed first, the live keys are
// backed up, and the journal's commit decides the change; the copies then replace the
// live keys. The journal (passwordChangeJournal.ts) records the phase, so that a change
// cut short is finished or undone at the next start: every key opens with exactly one
// password, the old one before the commit and the new one from it on.
//
// A failure before the commit leaves the live keys untouched. From the commit on, the
// change is rolled forward, never back: undoing it would need the journal to be written
// again, which is just what fails on a full disk. A swap that stops midway leaves the
// new password in force and the live keys held (keyHold.ts) until the copies are in
// place, so nothing saved meanwhile is lost when they are, at the latest at the next start.
//
// The new password is handed to the re-seal alone and reaches the user store only at the
// commit, so anything that seals meanwhile seals under the password in force.
import { readable } from 'svelte/store';
import type { AppConfig } from '../core/appConfig';
import type { BusyState } from '../core/busyState';
import { translate } from '../core/i18n';
import { TOAST_CLASSES, type ToastStore } from '../core/toasts';
import { randomId, utf8Encode } from './bytes';
import type { StorageDriver } from './fileDriver';
import {
  backupKey,
  PASSWORD_CHANGE_JOURNAL_KEY,
  passwordChangeHold,
  passwordChangeKeys,
  putInPlace,
  recoverPasswordChange,
  removeLeftovers,
  workKey,
  writeJournal,
  type PasswordChangeJournal,
} from './passwordChangeJournal';
import { createStorageStore, type StorageStore } from './storage';
import type { UserStore } from './user';
import { errorKind, log } from '../core/log';

export const PASSWORD_CHANGE_SPINNER = 'passwordChange';

/** A failed change: a translated message and the translation key of its cause. */
export class PasswordChangeError extends Error {
  readonly causeKey: string;
  constructor(messageKey: string, causeKey: string) {
    super(translate(messageKey));
    this.name = 'PasswordChangeError';
    this.causeKey = causeKey;
  }
}

/** What the user reads of a failed change: its message, then its cause when that says more. */
export function failureText(error: PasswordChangeError): string {
  const cause = translate(error.causeKey);
  return cause && cause !== error.message ? `${error.message} ${cause}` : error.message;
}

/**
 * The synchronization record as the change sees it (the sync subsystem's record passes):
 * whether the list is published, and the flags that publish the new password with it.
 */
export interface PasswordChangeSyncRecord {
  current(): { enabled: boolean; isRegistered: boolean; isLocalStateDirty: boolean; hasPasswordChange: boolean };
  patch(fields: { isLocalStateDirty: boolean; hasPasswordChange: boolean }): void;
  /** Writes the record held now; false when it was not written. */
  persist(storage: StorageStore): Promise<boolean>;
}

/** Synchronization's pause while the keys are switched. */
export interface PasswordChangeSyncControl {
  stopSync(): Promise<unknown>;
  startSync(): Promise<unknown>;
}

export interface PasswordChangeDeps {
  config: AppConfig;
  storage: StorageStore;
  user: UserStore;
  syncConfig: PasswordChangeSyncRecord;
  tokens: { getTokensCount(): number; getDeletedTokensCount(): number };
  syncManager: PasswordChangeSyncControl;
  busyState: Pick<BusyState, 'startSpinner' | 'stopSpinner'>;
  toastStore: Pick<ToastStore, 'add'>;
}

/**
 * A change that failed before its commit leaves the old password in force; one whose
 * copies could not all be put in place after it (`passwordChanged`) leaves the new one
 * in force, to be written whole as soon as the disk takes it.
 */
export type PasswordChangeOutcome = { ok: true } | { ok: false; error: PasswordChangeError; passwordChanged: boolean };

// Seals with a password of its own, never the user store's; it writes nothing itself.
function sealerFor(password: Uint8Array, config: AppConfig): StorageStore {
  const nowhere = (): never => {
    throw new Error('The re-seal writes through the storage store');
  };
  const driver: StorageDriver = {
    init: async () => undefined,
    setKey: async () => nowhere(),
    getKey: async () => nowhere(),
    hasKey: async () => nowhere(),
    removeKey: async () => nowhere(),
    clear: async () => nowhere(),
    info: () => null,
  };
  const sealer = createStorageStore(driver, { config });
  sealer.setUserStore(readable({ password }));
  return sealer;
}

async function exists(storage: PasswordChangeDeps['storage'], key: string, onFailure: () => PasswordChangeError): Promise<boolean> {
  const there = await storage.hasKeyResult(key);
  if (!there.ok) throw onFailure();
  return there.found;
}

const failure = (causeKey: string) => new PasswordChangeError('password.errorChangingPassword', causeKey);

/**
 * An earlier change still unresolved is resolved first: a hold on the live keys
 * (its copies not all in place), or a journal left behind. A journal that is not ours is
 * set aside and is no reason to refuse; one that still cannot be resolved is.
 */
async function resolveEarlierChange(storage: StorageStore, config: AppConfig): Promise<void> {
  if (!(await storage.releaseKeys())) throw failure('password.earlierChangeUnfinished');
  const journal = await storage.hasKeyResult(PASSWORD_CHANGE_JOURNAL_KEY);
  if (!journal.ok) throw failure('password.errorCreatingWorkCopies');
  if (journal.found && (await recoverPasswordChange(storage, config)).outcome === 'unfinished') {
    throw failure('password.earlierChangeUnfinished');
  }
}

/**
 * Changes the master password to `newPassword` and the hint to `hint`. The caller has
 * checked the current password and the new one; this answers the outcome and never
 * throws.
 */
export async function changeMasterPassword(deps: PasswordChangeDeps, newPassword: string, hint: string): Promise<PasswordChangeOutcome> {
  const { config, storage, user, syncConfig, tokens, syncManager, busyState, toastStore } = deps;
  const id = randomId();
  const oldPassword = user.current().password;
  const newBytes = utf8Encode(newPassword);
  busyState.startSpinner(PASSWORD_CHANGE_SPINNER);

  const sync = syncConfig.current();
  const publish = sync.enabled && sync.isRegistered && tokens.getTokensCount() + tokens.getDeletedTokensCount() > 0;
  const entries = passwordChangeKeys(config);
  const journal: PasswordChangeJournal = { id, phase: 'prepare', keys: [] };
  const present = new Set<string>();
  let journalStarted = false;
  let committed = false;

  try {
    // Nothing may sync (and seal or open) while the keys are switched; a request in
    // flight ends first.
    await syncManager.stopSync();
    const workCopyFailed = () => failure('password.errorCreatingWorkCopies');
    if (!(oldPassword instanceof Uint8Array) || oldPassword.length === 0) throw workCopyFailed();
    await resolveEarlierChange(storage, config);

    for (const { key } of entries) if (await exists(storage, key, workCopyFailed)) present.add(key);
    // The user record is written whole with the new hint, so the hint comes with the new
    // password even when the next start is the one that puts it in place.
    journal.keys = entries.map((entry) => entry.key).filter((key) => present.has(key) || key === config.userStorageKey);
    // The journal comes before the first copy, so no copy is ever left unnamed.
    journalStarted = true;
    if (!(await writeJournal(storage, journal))) throw workCopyFailed();
    // Working copies: each sealed key read under the old password and sealed under the
    // new one. The re-seals all start at once, so their key derivations run side by
    // side; the copies are written in key order.
    const sealer = sealerFor(newBytes, config);
    const sealedKeys = new Set(entries.filter((entry) => entry.sealed).map((entry) => entry.key));
    const reseal = async (key: string): Promise<unknown> => {
      const read = await storage.getKeyResult<Record<string, unknown>>(key, { useTopConfig: true, schemaKey: key });
      if (!read.ok || !read.found || read.value === null) throw workCopyFailed();
      const value = read.value;
      // The synchronization flags that publish the new password go with it, whichever
      // start puts it in place. Raised, never cleared: edits waiting to be pushed stay pending.
      if (key === config.syncConfigStorageKey && typeof value === 'object') {
        value.isLocalStateDirty = value.isLocalStateDirty === true || publish;
        value.hasPasswordChange = value.hasPasswordChange === true || publish;
      }
      return sealer.encryptFields(key, value, key);
    };
    const resealing = journal.keys.map((key) => (sealedKeys.has(key) ? reseal(key) : null));
    for (const pending of resealing) pending?.catch(() => undefined);
    for (const [i, key] of journal.keys.entries()) {
      const pending = resealing[i];
      const copy =
        pending === null
          ? { passwordHint: hint }
          : await pending.catch(() => {
              throw workCopyFailed();
            });
      if (!(await storage.setKey(workKey(id, key), copy, false))) throw workCopyFailed();
    }

    for (const key of journal.keys) {
      if (present.has(key) && !(await storage.copyKey(key, backupKey(id, key)))) throw failure('password.failedMakingBackups');
    }

    // The commit: from this write on the new password is the one in force.
    if (!(await writeJournal(storage, { ...journal, phase: 'commit' }))) throw failure('password.failedEnablingCopies');
    committed = true;
    // Unless a logout took the password meanwhile: then none is put back in memory.
    user.update((value) => ({ ...value, password: value.password === oldPassword ? newBytes : value.password, passwordHint: hint }));
    const now = syncConfig.current();
    syncConfig.patch({
      isLocalStateDirty: now.isLocalStateDirty || publish,
      hasPasswordChange: now.hasPasswordChange || publish,
    });

    if (!(await putInPlace(storage, { ...journal, phase: 'commit' }, workKey))) throw failure('password.notFinishedYet');
  } catch (thrown) {
    const error = thrown instanceof PasswordChangeError ? thrown : failure('password.errorChangingPassword');
    log.error('Password change error', error.causeKey);
    // From the commit on the change is finished, not undone: the live keys are held
    // while the rest of its copies wait, and one more attempt is made at once.
    const finished = committed && (await holdUntilWritten(storage, config));
    if (!finished) {
      if (!committed && journalStarted && !(await removeLeftovers(storage, journal))) {
        // Only copies beside untouched live keys: the next start removes them.
        log.error('Password change: leftovers could not all be removed', id);
      }
      await restartSync(deps);
      return { ok: false, error, passwordChanged: committed };
    }
  }

  // The new password stands from here on: what follows can only be logged, not undo it.
  try {
    if (!(await removeLeftovers(storage, { ...journal, phase: 'commit' }))) {
      log.error('Password change: leftovers could not all be removed', id);
      // Working copies left beside the journal would go over the live keys again.
      await holdUntilWritten(storage, config);
    }
    if (!(await syncConfig.persist(storage))) log.error('Password change: sync_config could not be saved');
    toastStore.add({ message: translate('password.changed'), classes: TOAST_CLASSES.ok });
  } catch (error) {
    log.error('Password change: finishing after the commit failed', errorKind(error));
  } finally {
    await restartSync(deps);
  }
  return { ok: true };
}

/** Holds the live keys until the committed change is written whole; true when it already is. */
async function holdUntilWritten(storage: StorageStore, config: AppConfig): Promise<boolean> {
  storage.holdKeys(passwordChangeHold(config));
  return storage.releaseKeys();
}

async function restartSync({ syncManager, busyState }: PasswordChangeDeps): Promise<void> {
  await syncManager
    .startSync()
    .catch((error: unknown) => log.error('startSync failed', errorKind(error)));
  busyState.stopSpinner(PASSWORD_CHANGE_SPINNER);
}
