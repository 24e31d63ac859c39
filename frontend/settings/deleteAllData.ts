// Deleting every piece of Qavo data on this device: the confirmation the user passes
// (a text to type, then the master password) and the steps that follow it.
import { translate } from '../core/i18n';
import { TOAST_CLASSES } from '../core/toasts';
import { constantTimeEqual } from '../vault/bytes';
import type { ConfirmerConfiguration } from '../vault/confirmerConfiguration';
import { errorKind, log } from '../core/log';

/** What the user types before the confirm button opens, in any mix of upper and lower case. */
export const DELETE_ALL_TEXT_TO_TYPE = 'Qavo';

export interface DeleteAllSteps {
  syncManager: { stopSync(): Promise<void>; startSync(): Promise<void> };
  tokens: { setTokensConfig(records: never[]): boolean; refresh(sortMethod?: string | null): void; loadFromStorage(): Promise<unknown> };
  storage: { clear(): Promise<boolean> };
  preferences: { clearAll(): Promise<void> };
  toastStore: { add(toast: { message: string; classes: string }): string };
  sortMethod: () => string;
  /** Starts the program over: the host draws the reloaded page in a fresh engine process. */
  reload: () => void;
}

/** True only for a typed text whose UTF-8 bytes are the held password's, compared in constant time. */
export function isHeldPassword(typed: string, held: Uint8Array | null | undefined): boolean {
  if (typeof typed !== 'string' || typed === '' || !(held instanceof Uint8Array) || held.length === 0) return false;
  return constantTimeEqual(new TextEncoder().encode(typed), held);
}

/**
 * Synchronization stops first, so no pull puts accounts back and no push runs against
 * a folder being removed. A clear that fails keeps the preferences and the page, says
 * so, shows again the accounts that are still stored and starts synchronization again;
 * only a clear that worked reports success and starts the program over.
 */
export async function deleteAllData(steps: DeleteAllSteps): Promise<boolean> {
  const { syncManager, tokens, storage, preferences, toastStore } = steps;
  try {
    await syncManager.stopSync();
  } catch (error) {
    log.error('Delete all: stopping synchronization failed', errorKind(error));
  }
  tokens.setTokensConfig([]);
  tokens.refresh(steps.sortMethod());
  if (!(await storage.clear())) {
    toastStore.add({ message: translate('systemConf.deleteAllDataFailed'), classes: TOAST_CLASSES.danger });
    await tokens.loadFromStorage();
    tokens.refresh(steps.sortMethod());
    // The data stays, and so does its synchronization.
    await syncManager
      .startSync()
      .catch((error: unknown) => log.error('Delete all: restarting synchronization failed', errorKind(error)));
    return false;
  }
  await preferences.clearAll();
  toastStore.add({ message: translate('systemConf.allDataDeleted'), classes: TOAST_CLASSES.ok });
  steps.reload();
  return true;
}

/** The Confirmer configuration of delete-all. */
export function deleteAllConfiguration(handlers: {
  heldPassword: () => Uint8Array | null | undefined;
  onConfirmed: () => void;
  onCancelled: () => void;
}): ConfirmerConfiguration {
  return {
    subject: 'deleteAllData',
    withConfirm: true,
    withPasswordConfirm: true,
    textToType: DELETE_ALL_TEXT_TO_TYPE,
    confirmTitle: translate('confirmer.areYouSure'),
    confirmMessage: translate('systemConf.deleteAllDataCaption'),
    buttonConfirmText: 'systemConf.deleteAllDataConfirmButton',
    pwdVerifyButtonText: 'systemConf.deleteAllDataConfirmButton',
    buttonCancelText: 'systemConf.deleteAllDataCancelButton',
    pwdCancelButtonText: 'systemConf.deleteAllDataCancelButton',
    pwdTitle: '',
    pwdInputLabel: '',
    pwdTip: translate('systemConf.finalConfirmDeleteAll'),
    isValidPassword: (typed) => isHeldPassword(typed, handlers.heldPassword()),
    onCancelled: handlers.onCancelled,
    onConfirmed: handlers.onConfirmed,
  };
}
