// The master-password change: every stored key is sealed again under the new password
// as one transaction. Working copies are made and re-sealed first, the live keys are
// backed up, the copies replace the live keys, and a failure anywhere puts the live keys
// back as they were. The journal (passwordChangeJournal.ts) records the phase, so that a
// change cut short is finished or undone at the next start: every key opens with exactly
// one password, the old one before the commit and the new one from it on.
//
// The new password is handed to the re-seal alone and reaches the user store only at the
// commit, so anything that seals meanwhile seals under the password in force.
import { readable } from 'svelte/store';
import type { AppConfig } from '../core/appConfig';
import type { BusyState } from '../core/busyState';
import { translate } from '../core/i18n';
import { TOAST_CLASSES, type ToastStore } from '../core/toasts';
import { persistSyncConfig, type SyncConfigStore } from '../sync/syncConfig';
import type { SyncManager } from '../sync/syncManager';
import { randomId, utf8Encode } from './bytes';
import type { StorageDriver } from './fileDriver';
import {
  backupKey,
  PASSWORD_CHANGE_JOURNAL_KEY,
  passwordChangeKeys,
  putInPlace,
  removeLeftovers,
  workKey,
  writeJournal,
  type PasswordChangeJournal,
} from './passwordChangeJournal';
import { createStorageStore, type StorageStore } from './storage';
import type { UserStore } from './user';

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

export interface PasswordChangeDeps {
  config: AppConfig;
  storage: StorageStore;
  user: UserStore;
  syncConfig: SyncConfigStore;
  tokens: { getTokensCount(): number; getDeletedTokensCount(): number };
  syncManager: Pick<SyncManager, 'startSync' | 'stopSync'>;
  busyState: Pick<BusyState, 'startSpinner' | 'stopSpinner'>;
  toastStore: Pick<ToastStore, 'add'>;
}

export type PasswordChangeOutcome = { ok: true } | { ok: false; error: PasswordChangeError };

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

/**
 * Changes the master password to `newPassword` and the hint to `hint`. The caller has
 * checked the current password and the new one; this answers the outcome and never
 * throws.
 */
export async function changeMasterPassword(deps: PasswordChangeDeps, newPassword: string, hint: string): Promise<PasswordChangeOutcome> {
  const { config, storage, user, syncConfig, tokens, syncManager, busyState, toastStore } = deps;
  const id = randomId();
  const kept = user.current();
  const oldPassword = kept.password;
  const oldHint = kept.passwordHint;
  const newBytes = utf8Encode(newPassword);
  busyState.startSpinner(PASSWORD_CHANGE_SPINNER);

  const sync = syncConfig.current();
  const publish = sync.enabled && sync.isRegistered && tokens.getTokensCount() + tokens.getDeletedTokensCount() > 0;
  const entries = passwordChangeKeys(config);
  const journal: PasswordChangeJournal = { id, phase: 'prepare', keys: [] };
  // How far the change got, for the failure path.
  let backedUp = false;
  let committed = false;
  let journalStarted = false;

  try {
    // Nothing may sync (and seal or open) while the keys are switched; a request in
    // flight ends first.
    await syncManager.stopSync();
    if (!(oldPassword instanceof Uint8Array) || oldPassword.length === 0) {
      throw new PasswordChangeError('password.errorChangingPassword', 'password.errorCreatingWorkCopies');
    }

    const workCopyFailed = () => new PasswordChangeError('password.errorCreatingWorkCopies', 'password.errorCreatingWorkCopies');
    // An earlier change still unresolved (a restore that failed) keeps its journal and
    // backups until the next start puts them back; nothing may write over them.
    if (await exists(storage, PASSWORD_CHANGE_JOURNAL_KEY, workCopyFailed)) {
      throw new PasswordChangeError('password.errorChangingPassword', 'password.failedRestoringBackups');
    }
    for (const { key } of entries) if (await exists(storage, key, workCopyFailed)) journal.keys.push(key);
    // The journal comes before the first copy, so no copy is ever left unnamed.
    journalStarted = true;
    if (!(await writeJournal(storage, journal))) throw workCopyFailed();
    // Working copies: each sealed key read under the old password and sealed under the
    // new one, the user record copied as it is. The re-seals all start at once, so their
    // key derivations run side by side; the copies are written in key order.
    const sealer = sealerFor(newBytes, config);
    const sealedKeys = new Set(entries.filter((entry) => entry.sealed).map((entry) => entry.key));
    const reseal = async (key: string): Promise<unknown> => {
      const read = await storage.getKeyResult<unknown>(key, { useTopConfig: true, schemaKey: key });
      if (!read.ok || !read.found || read.value === null) throw workCopyFailed();
      return sealer.encryptFields(key, read.value, key);
    };
    const resealing = journal.keys.map((key) => (sealedKeys.has(key) ? reseal(key) : null));
    for (const pending of resealing) pending?.catch(() => undefined);
    for (const [i, key] of journal.keys.entries()) {
      const pending = resealing[i];
      if (pending === null) {
        if (!(await storage.copyKey(key, workKey(id, key)))) throw workCopyFailed();
        continue;
      }
      const resealed = await pending.catch(() => {
        throw workCopyFailed();
      });
      if (!(await storage.setKey(workKey(id, key), resealed, false))) throw workCopyFailed();
    }

    for (const key of journal.keys) {
      if (!(await storage.copyKey(key, backupKey(id, key)))) {
        throw new PasswordChangeError('password.errorChangingPassword', 'password.failedMakingBackups');
      }
    }
    backedUp = true;

    // The commit: from this write on the new password is the one in force.
    if (!(await writeJournal(storage, { ...journal, phase: 'commit' }))) {
      throw new PasswordChangeError('password.errorChangingPassword', 'password.failedEnablingCopies');
    }
    committed = true;
    // Unless a logout took the password meanwhile: then none is put back in memory.
    if (user.current().password === oldPassword) user.update((value) => ({ ...value, password: newBytes }));

    if (!(await putInPlace(storage, { ...journal, phase: 'commit' }, workKey))) {
      throw new PasswordChangeError('password.errorChangingPassword', 'password.failedEnablingCopies');
    }
  } catch (thrown) {
    const error =
      thrown instanceof PasswordChangeError
        ? thrown
        : new PasswordChangeError('password.errorChangingPassword', 'password.errorChangingPassword');
    console.error('Password change error', error.message, error.causeKey);
    let outcome = error;
    try {
      if (journalStarted) outcome = await undo(storage, journal, { backedUp, committed }, error);
    } finally {
      // The old password goes back only where the change put the new one; a logout meanwhile stands.
      const held = user.current().password;
      user.update((value) => ({ ...value, password: held === newBytes ? oldPassword : held, passwordHint: oldHint }));
      await restartSync(deps);
    }
    return { ok: false, error: outcome };
  }

  // The new password stands from here on: what follows can only be logged, not undo it.
  try {
    if (!(await writeJournal(storage, { ...journal, phase: 'cleanup' }))) console.error('Password change: the journal could not be closed', id);
    if (!(await removeLeftovers(storage, journal))) console.error('Password change: leftovers could not all be removed', id);

    // Raised, never cleared: edits still waiting to be pushed stay pending.
    const now = syncConfig.current();
    syncConfig.patch({
      isLocalStateDirty: now.isLocalStateDirty || publish,
      hasPasswordChange: now.hasPasswordChange || publish,
    });
    if (!(await persistSyncConfig(storage, syncConfig))) console.error('Password change: sync_config could not be saved');

    user.update((value) => ({ ...value, passwordHint: hint }));
    if (!(await user.storeHint(hint))) console.error('Password change: the hint could not be stored');
    toastStore.add({ message: translate('password.changed'), classes: TOAST_CLASSES.ok });
  } catch (error) {
    console.error('Password change: finishing after the commit failed', error instanceof Error ? error.name : typeof error);
  } finally {
    await restartSync(deps);
  }
  return { ok: true };
}

async function restartSync({ syncManager, busyState }: PasswordChangeDeps): Promise<void> {
  await syncManager
    .startSync()
    .catch((error: unknown) => console.error('startSync failed', error instanceof Error ? error.name : typeof error));
  busyState.stopSpinner(PASSWORD_CHANGE_SPINNER);
}

/**
 * Puts the live keys back as they were before the change and removes what it made.
 * Answers the error to report: a failed restore keeps the backups of the keys it could
 * not put back (then their only intact copy) and the journal naming them, so the next
 * start restores them.
 */
async function undo(
  storage: PasswordChangeDeps['storage'],
  journal: PasswordChangeJournal,
  reached: { backedUp: boolean; committed: boolean },
  error: PasswordChangeError,
): Promise<PasswordChangeError> {
  if (!reached.backedUp) {
    // No live key was touched.
    if (!(await removeLeftovers(storage, journal))) console.error('Password change: leftovers could not all be removed', journal.id);
    return error;
  }
  if (!(await writeJournal(storage, { ...journal, phase: 'rollback' }))) {
    console.error('Password change: the journal could not record the roll-back', journal.id);
  }
  const unrestored: string[] = [];
  for (const key of journal.keys) {
    if (!(await storage.copyKey(backupKey(journal.id, key), key))) unrestored.push(key);
  }
  if (unrestored.length === 0) {
    if (!(await removeLeftovers(storage, journal))) console.error('Password change: leftovers could not all be removed', journal.id);
    return reached.committed ? new PasswordChangeError('password.errorChangingPassword', 'password.failedEnablingCopies') : error;
  }
  console.error('Password change: backups could not be restored; they are kept', journal.id, unrestored);
  // From here on the journal names only the keys still to restore; the copies of the
  // others have done their work.
  if (await writeJournal(storage, { ...journal, phase: 'rollback', keys: unrestored })) {
    const restored = journal.keys.filter((key) => !unrestored.includes(key));
    for (const name of [...restored.map((key) => backupKey(journal.id, key)), ...journal.keys.map((key) => workKey(journal.id, key))]) {
      const there = await storage.hasKeyResult(name);
      if (there.ok && there.found) await storage.removeKey(name);
    }
  }
  return new PasswordChangeError('password.errorChangingPassword', 'password.failedRestoringBackups');
}
