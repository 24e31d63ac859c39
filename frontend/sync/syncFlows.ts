// Sync down and sync up: the two flows that move the account list between this device
// and the synchronization service, run as operations of the tokens store.
//
// Sync down pulls the state another device published, opens it with the master
// password, merges it with the local list (always: a state taken over the list would
// drop every account this device holds and the state lacks) and stores the result.
// Whatever this device holds that the service lacks is then pushed at once, as is any
// change that waited while the service could not be reached. A pulled state comes from
// outside: every clear part is dropped before it is opened, and a list or record
// without its envelope is refused, so a peer without the password cannot add, change
// or blank an account. Its records' times are bounded by when the service received it:
// the merge's now, like the stamps, is on the service's clock (see `now`).
//
// Sync up publishes the list as stored on this device with its password generation
// signature. Once a password change has been published, the new generation values go
// into the list held in memory and are saved from there, never from the copy that was
// read before the push.
import { appConfig as defaultAppConfig, type AppConfig } from '../core/appConfig';
import { dropClearParts } from '../io/backupFile';
import { checkMergeRecords, InvalidRecordsError, mergePulledRecords, readInteger } from '../tokens/merge';
import { isPlainObject, type TokenList, type TokenListClearPart, type TokenRecord } from '../tokens/tokenRecord';
import type { TokensSyncFlows, TokensSyncHooks } from '../tokens/tokensSync';
import { hmacSha256Hex, randomIv } from '../vault/crypto';
import type { SealPreparation, StorageStore } from '../vault/storage';
import type { StoragePort } from '../tokens/storagePort';
import { persistSyncConfig, prepareSyncConfigWrite, type SyncConfigRecord, type SyncConfigStore } from './syncConfig';
import type { PullResult, Syncer } from './syncer';
import { SAMPLE_TIME_LOWER_BOUND } from './timeSkew';
import { errorKind, log } from '../core/log';

/** `lastError` after a pull that was refused or not answered 200, 202 or 204. */
export const PULL_FAILED_ERROR = 'error.cannotDecryptPwdChange';
/** `lastError` while the pulled state does not open with the password held here. */
export const STATE_UNOPENABLE_ERROR = 'error.cannotDecryptSyncedDownState';

/** A pulled state that is not the sealed shared state it must be. */
export class InvalidPulledStateError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'InvalidPulledStateError';
  }
}

/** What the flows work with beside the tokens store's hooks. */
export interface SyncFlowsDeps {
  storage: StoragePort & Pick<StorageStore, 'decryptFields'>;
  syncer: Pick<Syncer, 'syncDown' | 'syncUp'>;
  syncConfig: SyncConfigStore;
}

export interface SyncFlowsOptions {
  appConfig?: AppConfig;
  /**
   * The now of the pulled state's merge: the clock the tokens store stamps with, which
   * reads the service's clock once the skew is measured, as `received_at_ts` does.
   */
  now?: () => number;
}

/** The signature of a generation: HMAC-SHA-256 of the token's JSON text keyed by the secret's. */
export async function passwordChangeSignature(token: unknown, secret: unknown): Promise<string> {
  const signature = await hmacSha256Hex(JSON.stringify(token), JSON.stringify(secret));
  if (signature === null) throw new Error('the password generation signature could not be computed');
  return signature;
}

/** 12 random bytes in the form they take in stored JSON: members "0" to "11". */
function newGenerationValue(): Record<string, number> {
  return JSON.parse(JSON.stringify(randomIv(12))) as Record<string, number>;
}

/**
 * The sealed part of a pulled state, ready to open: clear parts dropped at every depth,
 * and refused unless the list and each record carry their envelopes. The state is the
 * pull's own parse of the answer: its clear parts are removed in place.
 */
export function sealedPulledState(state: unknown): Record<string, unknown> {
  if (!isPlainObject(state)) throw new InvalidPulledStateError('the pulled state is not an object');
  const sealed = dropClearParts(state);
  if (typeof sealed.__encrypted !== 'string' || sealed.__encrypted === '') {
    throw new InvalidPulledStateError('the pulled state has no sealed envelope');
  }
  if (!Array.isArray(sealed.config)) throw new InvalidPulledStateError('the pulled state holds no list of records');
  sealed.config.forEach((record: unknown, index: number) => {
    if (!isPlainObject(record) || typeof record.__encrypted !== 'string' || record.__encrypted === '') {
      throw new InvalidPulledStateError(`pulled record ${index} has no sealed envelope`);
    }
  });
  checkMergeRecords(sealed.config, 'pulled');
  return sealed;
}

function causeMessage(error: unknown): string | undefined {
  const cause = error instanceof Error ? (error as { cause?: unknown }).cause : undefined;
  const message = cause instanceof Error ? cause.message : isPlainObject(cause) ? cause.message : undefined;
  return typeof message === 'string' && message !== '' ? message : undefined;
}

export function createSyncFlows({ storage, syncer, syncConfig }: SyncFlowsDeps, options: SyncFlowsOptions = {}): TokensSyncFlows {
  const config = options.appConfig ?? defaultAppConfig;
  const now = options.now ?? Date.now;

  // When the service received the pulled state; nothing when the answer carries no time
  // that could be one.
  function receivedAt(content: Record<string, unknown>): number | undefined {
    const received = readInteger(content.received_at_ts);
    return received === undefined || received <= SAMPLE_TIME_LOWER_BOUND ? undefined : received;
  }

  // Each change goes onto the record held at that moment, so changes made by other
  // operations during a flow's waits survive; then it is published and written.
  async function setFlags(fields: Partial<SyncConfigRecord>, prepared?: SealPreparation): Promise<boolean> {
    syncConfig.patch(fields);
    return persistSyncConfig(storage, syncConfig, { prepared });
  }

  // A failed pull tells nothing new about the published state: while the last one did not
  // open here, the mark that holds back every push stays.
  function keepingUnopenable(lastError: string): Partial<SyncConfigRecord> {
    return syncConfig.current().lastError === STATE_UNOPENABLE_ERROR ? {} : { lastError };
  }

  async function openPulledState(sealed: Record<string, unknown>): Promise<Partial<TokenList>> {
    // Every envelope with its own configuration and the password held here.
    const opened = await storage.decryptFields(config.storageKey, sealed, false);
    const records = opened.config as unknown[];
    if (!records.every((record) => isPlainObject(record) && isPlainObject(record.__decrypted))) {
      throw new InvalidPulledStateError('a pulled record opened to something other than an account');
    }
    if (opened.__decrypted !== undefined && !isPlainObject(opened.__decrypted)) {
      throw new InvalidPulledStateError('the pulled list opened to something other than its clear part');
    }
    return opened as Partial<TokenList>;
  }

  // A successful exchange with the service: what waits here goes out now.
  async function pushWhatWaits(hooks: TokensSyncHooks): Promise<void> {
    if (syncConfig.current().isLocalStateDirty) await hooks.store.syncUp();
  }

  async function syncDown(hooks: TokensSyncHooks, force: boolean): Promise<unknown> {
    try {
      // The syncer refuses a pull while a push is in flight; a save's push ends soon.
      for (let push = hooks.pushUnderWay(); push; push = hooks.pushUnderWay()) await push.catch(() => undefined);
      const result = await syncer.syncDown(force);
      if (result === false || ![200, 202, 204].includes(result.status)) {
        await setFlags({ isErrorState: true, ...keepingUnopenable(PULL_FAILED_ERROR) });
        return false;
      }
      const content = result.content;
      if (result.status === 200 && isPlainObject(content) && content.state !== undefined && content.state !== null) {
        const adopted = await adopt(hooks, result, content);
        if (adopted !== false) await pushWhatWaits(hooks);
        return adopted;
      }
      if (result.status === 202 || result.status === 204) {
        const { store } = hooks;
        const hasRecords = store.getTokensCount() + store.getDeletedTokensCount() > 0;
        await setFlags({ isErrorState: false, ...(result.status === 202 && hasRecords ? { isLocalStateDirty: true } : {}) });
        await pushWhatWaits(hooks);
        return result;
      }
      return undefined;
    } catch (error) {
      log.error('Error syncing down', errorKind(error));
      const message = causeMessage(error);
      await setFlags({ isErrorState: true, ...(message ? keepingUnopenable(message) : {}) });
      return false;
    }
  }

  async function adopt(hooks: TokensSyncHooks, result: PullResult, content: Record<string, unknown>): Promise<unknown> {
    const sealed = sealedPulledState(content.state);
    // Whether the merge will hold something the service lacks shows in the records'
    // versions, which lie beside their envelopes: marked now, the configuration's writes
    // sealed below already say so, and the adoption changes nothing more in the record.
    // (It is so whether or not the state opens here.)
    const { isLocalStateDirty } = syncConfig.current();
    const received = receivedAt(content);
    const merge = (incoming: unknown, local: unknown) => mergePulledRecords(config, incoming, local, now, received);
    if (!isLocalStateDirty && merge(sealed.config, hooks.store.getTokensConfig()).aheadOfPulled) {
      syncConfig.patch({ isLocalStateDirty: true });
    }
    // The list's configuration is prepared and the configuration's two writes are sealed
    // while the state is opened: the one the save makes before the list, and the record
    // this pull leaves behind, written only after the list, so that a crash between the
    // two pulls the state again. That last one is needed last, so it is started last.
    const listSeal = storage.prepareSeal?.();
    try {
      const beforeList = prepareSyncConfigWrite(storage, syncConfig, {});
      const opening = openPulledState(sealed);
      opening.catch(() => undefined);
      const recorded = prepareSyncConfigWrite(storage, syncConfig, {
        isErrorState: false,
        lastError: '',
        lastSharedStateSid: content.sid,
        lastSharedStateTs: content.received_at_ts,
      });
      let opened: Partial<TokenList>;
      try {
        opened = await opening;
      } catch (error) {
        if (error instanceof InvalidPulledStateError || error instanceof InvalidRecordsError) throw error;
        if (syncConfig.current().hasPasswordChange) {
          // Sealed under the password this device changed and has not published yet:
          // publishing the change is what replaces it.
          log.warn('Sync down: the published state is sealed under the password changed here; publishing the change');
          await hooks.store.syncUp();
          return syncConfig.current().hasPasswordChange ? false : result;
        }
        // Sealed under another password (changed on the other device), or damaged. The
        // status reads as an error, and no push goes out until a pulled state opens again:
        // this device's list, sealed under the old password, must not replace it.
        log.error(STATE_UNOPENABLE_ERROR, errorKind(error));
        await setFlags({ isErrorState: true, lastError: STATE_UNOPENABLE_ERROR });
        return false;
      }
      const stored = await hooks.adoptPulledState(
        opened,
        (incoming: TokenRecord[], local: TokenRecord[]) => merge(incoming, local),
        beforeList,
        listSeal,
      );
      if (!stored) {
        // The state is not on disk: its sid is not recorded, so that the next pull brings
        // it again instead of being told there is nothing new.
        log.error('Error syncing down: the pulled state was not stored');
        await setFlags({ isErrorState: true });
        return false;
      }
      await recorded.commit();
      return result;
    } finally {
      listSeal?.discard();
    }
  }

  async function syncUp(hooks: TokensSyncHooks, callback?: (written: boolean) => void): Promise<void> {
    const held = syncConfig.current();
    // A push the syncer would refuse is not worth opening the stored list for: that
    // derives a key, and every save asks for a push.
    if (!held.enabled || held.clientId === '' || !held.isLocalStateDirty) return;
    if (held.isErrorState && held.lastError === STATE_UNOPENABLE_ERROR) {
      log.warn('tokens.syncUp: the published state does not open with this password; nothing is pushed');
      return;
    }
    // The configuration written after the push is sealed while the push is under way.
    let flagsSeal: SealPreparation | undefined;
    try {
      // The stored list, read between the store's own writes; the changes counted so
      // far are the ones it holds.
      const snapshot = await hooks.exclusive(async () => {
        const { ok, found, value } = await storage.getKeyResult<TokenList>(config.storageKey);
        return { list: ok && found && isPlainObject(value) ? value : null, generation: hooks.editGeneration() };
      });
      const copy = snapshot.list;
      if (!copy) return;
      flagsSeal = storage.prepareSeal?.();
      const hasPasswordChange = syncConfig.current().hasPasswordChange;
      const clear: TokenListClearPart = isPlainObject(copy.__decrypted) ? copy.__decrypted : {};
      let fresh: { pwdChangeToken: unknown; pwdChangeSecret: unknown; pwdChangeSig: string } | null = null;
      if (clear.pwdChangeToken === undefined || clear.pwdChangeToken === null || hasPasswordChange) {
        const pwdChangeToken = newGenerationValue();
        const pwdChangeSecret = newGenerationValue();
        fresh = { pwdChangeToken, pwdChangeSecret, pwdChangeSig: await passwordChangeSignature(pwdChangeToken, pwdChangeSecret) };
        copy.__decrypted = { ...clear, pwdChangeToken, pwdChangeSecret };
        copy.pwdChangeSig = fresh.pwdChangeSig;
      }
      const response = await syncer.syncUp(copy);
      if (response === false) return;
      if (response.status !== 204) {
        response.body?.cancel().catch(() => {});
        log.error('tokens.syncUp: error response while syncing up', response.status);
        await setFlags({ isErrorState: true }, flagsSeal);
        return;
      }
      if (hasPasswordChange && fresh) {
        // Saved into the list and then held in memory; a failed save leaves the
        // change pending, so the next push publishes a new generation again.
        if (!(await hooks.recordPublishedSignature(fresh))) {
          log.error('tokens.syncUp: the published password generation could not be saved');
          await setFlags({ isErrorState: false });
          return;
        }
      }
      // An edit saved while the push was in flight is not in what was pushed.
      const changedSince = hooks.editGeneration() !== snapshot.generation;
      const written = await setFlags(
        { isErrorState: false, isLocalStateDirty: changedSince, hasPasswordChange: false },
        flagsSeal,
      );
      callback?.(written);
    } catch (error) {
      log.error('tokens.syncUp: Error syncing up', errorKind(error));
      await setFlags({ isErrorState: true }, flagsSeal);
    } finally {
      flagsSeal?.discard();
    }
  }

  return { syncDown, syncUp };
}
