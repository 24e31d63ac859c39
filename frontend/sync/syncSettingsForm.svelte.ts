// The state and change handler of the synchronization settings page: the switch and
// the access key as shown, their two messages, the ping before switching on, and one
// save 600 ms after the last change, which writes the configuration and then starts or
// stops synchronization. The access key is a secret: nothing here logs it.
import type { StoragePort } from '../tokens/storagePort';
import { isValidAccessKey } from './accessKey';
import { persistSyncConfig, type SyncConfigStore } from './syncConfig';
import type { SyncManager } from './syncManager';
import type { Syncer } from './syncer';
import { errorKind, log } from '../core/log';

export const SYNC_SETTINGS_SAVE_DELAY_MS = 600;

/** Translation keys of the two messages. */
export const KEY_RULE_MESSAGE = 'sync.confApiKeySpec';
export const KEY_REJECTED_MESSAGE = 'sync.confApiKeyRejected';
export const SERVICE_UNREACHABLE_MESSAGE = 'sync.confServiceUnreachable';

export type SyncSettingsField = 'apiKey' | 'enabled';

export interface SyncSettingsDependencies {
  syncConfig: SyncConfigStore;
  syncer: Pick<Syncer, 'ping'>;
  storage: StoragePort;
  syncManager: SyncManager;
  saveDelayMs?: number;
}

export class SyncSettingsForm {
  /** The switch as shown. */
  switchValue = $state(false);
  /** The access key as shown. */
  keyText = $state('');
  /** Translation keys of the message under the key field and under the switch, or "". */
  keyError = $state('');
  enableError = $state('');

  readonly #deps: SyncSettingsDependencies;
  readonly #delay: number;
  #saveTimer: ReturnType<typeof setTimeout> | undefined;
  // Every change of the switch takes a new number; a ping answering for an older one is
  // not the user's last word and is ignored.
  #switchChange = 0;
  // A save that comes due while a key is being checked waits for the answer, so a key
  // the service refuses is never saved with the switch on.
  #pingsOut = 0;
  #saveWaitsForPing = false;
  // The key text last found acceptable: a save that comes due after the text was made
  // invalid (a save of an earlier change still pending) stores this, never the invalid text.
  #acceptedKey = '';

  constructor(deps: SyncSettingsDependencies) {
    this.#deps = deps;
    this.#delay = deps.saveDelayMs ?? SYNC_SETTINGS_SAVE_DELAY_MS;
    this.#show();
    // Opened before the unlock has read the stored record (it reads it once the list is
    // drawn, and at once when asked): show that record when it is in, unless the user has
    // changed something meanwhile.
    const [shownSwitch, shownKey] = [this.switchValue, this.keyText];
    void deps.syncConfig.whenRead().then(() => {
      if (this.#switchChange === 0 && this.switchValue === shownSwitch && this.keyText === shownKey) this.#show();
    });
  }

  /** Shows the record held now. */
  #show(): void {
    const record = this.#deps.syncConfig.current();
    this.switchValue = record.enabled === true;
    this.keyText = typeof record.__decrypted?.apiKey === 'string' ? record.__decrypted.apiKey : '';
    this.#acceptedKey = this.keyText;
  }

  /** The rule of the key field; sets or clears the key message. */
  #keyCheck(): boolean {
    if (this.keyText !== '') {
      if (isValidAccessKey(this.keyText)) {
        this.keyError = '';
        this.#acceptedKey = this.keyText;
        return true;
      }
      this.keyError = KEY_RULE_MESSAGE;
      return false;
    }
    if (this.switchValue) this.keyError = KEY_RULE_MESSAGE;
    this.#acceptedKey = '';
    return true;
  }

  /** Runs after the key field changed or lost the focus, or after the switch changed. */
  async change(field: SyncSettingsField): Promise<void> {
    if (field === 'apiKey') {
      this.keyText = this.keyText.trim();
      if (!this.#keyCheck()) return;
    } else if (!this.switchValue) {
      this.#switchChange += 1;
      this.keyError = '';
      this.enableError = '';
    } else {
      const change = ++this.#switchChange;
      if (this.keyText === '' || !this.#keyCheck()) {
        this.keyError = KEY_RULE_MESSAGE;
        return;
      }
      // Only the service's answer refuses a key; a request that got no answer (no
      // connection, a certificate not trusted, a time-out) says nothing of the key.
      let outcome: 'accepted' | 'refused' | 'unreachable' = 'refused';
      this.#pingsOut += 1;
      try {
        outcome = (await this.#deps.syncer.ping(this.keyText)) ? 'accepted' : 'refused';
      } catch (error) {
        outcome = 'unreachable';
        log.warn('Sync settings: the synchronization service could not be reached', errorKind(error));
      } finally {
        this.#pingsOut -= 1;
      }
      if (this.#pingsOut === 0 && this.#saveWaitsForPing) {
        this.#saveWaitsForPing = false;
        this.#scheduleSave();
      }
      if (change !== this.#switchChange) return;
      if (outcome !== 'accepted') {
        this.keyError = outcome === 'refused' ? KEY_REJECTED_MESSAGE : '';
        this.enableError = outcome === 'refused' ? KEY_REJECTED_MESSAGE : SERVICE_UNREACHABLE_MESSAGE;
        this.switchValue = false;
        return;
      }
      this.enableError = '';
    }
    this.#scheduleSave();
  }

  #scheduleSave(): void {
    clearTimeout(this.#saveTimer);
    // Not cancelled when the page closes: a change made just before leaving is saved.
    this.#saveTimer = setTimeout(() => void this.#save(), this.#delay);
  }

  async #save(): Promise<void> {
    if (this.#pingsOut > 0) {
      this.#saveWaitsForPing = true;
      return;
    }
    const { syncConfig, storage, syncManager } = this.#deps;
    const enabled = this.switchValue;
    const apiKey = this.#acceptedKey;
    const starts = enabled && apiKey !== '';
    try {
      // The choice goes onto the stored record: one the unlock is still reading is waited for.
      await syncConfig.whenRead();
      const parts = apiKey.split('_');
      syncConfig.update((record) => ({
        ...record,
        enabled,
        ...(enabled ? {} : { isErrorState: false }),
        // A stopped manager registers nothing: the status must not go on saying
        // "Syncing normally" once the key is gone.
        ...(starts ? {} : { isRegistered: false }),
        __decrypted: { ...record.__decrypted, apiKey, accountId: parts[1], userId: parts[2] },
      }));
      // The storage store reports a failed write itself; the choice holds in memory and
      // is applied all the same. The user's choice replaces a record that could not be opened.
      await persistSyncConfig(storage, syncConfig, { replaceUnreadable: true });
    } catch (error) {
      log.error('Error saving sync option', errorKind(error));
      return;
    }
    if (starts) {
      syncManager.startSync().catch((error: unknown) => log.error('startSync failed', errorKind(error)));
    } else {
      await syncManager.stopSync().catch((error: unknown) => log.error('stopSync failed', errorKind(error)));
    }
  }
}

/** The clock difference to show, in seconds (two decimals at most), or null when none is shown. */
export function clockDifferenceText(state: number, skewMs: number, activeState: number, thresholdMs: number): string | null {
  if (state !== activeState || !(skewMs > thresholdMs)) return null;
  // Half up at the second decimal, written as the shortest decimal (3.5, 4).
  return String(Math.round(skewMs / 10) / 100);
}
