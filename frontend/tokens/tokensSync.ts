// The tokens store's side of synchronization: what the sync flows get to work with (the
// hooks, whose bodies live here beside their shape), the store's view of the
// synchronization record, and the push rounds. One push runs at a time; an edit made
// while a push is in flight keeps the list marked dirty and is pushed by the round that
// follows. The sync subsystem supplies the flows; nothing here imports it.
import { appConfig } from '../core/appConfig';
import type { SealPreparation } from '../vault/storage';
import { foldDuplicateIds, type PulledMerge } from './merge';
import type { StoragePort } from './storagePort';
import { emptyTokenList, isPlainObject, isUsableRecord, type TokenList, type TokenListClearPart, type TokenRecord } from './tokenRecord';
import { errorKind, log } from '../core/log';

/**
 * What the tokens store reads and writes of the synchronization record: whether a local
 * change waits to be pushed, marking one, and the record's write that every save of the
 * list makes before the list.
 */
export interface SyncRecordPort {
  current(): { isLocalStateDirty: boolean; isErrorState: boolean };
  patch(fields: { isLocalStateDirty: boolean }): void;
  /** Writes the record held now; false when it was not written. */
  persist(storage: StoragePort, options?: { prepared?: SealPreparation }): Promise<boolean>;
}

/** A write of the synchronization record, sealed ahead of time, applied and written by `commit`. */
export interface PreparedRecordWrite {
  commit(): Promise<boolean>;
}

/** The tokens store as the sync flows use it. */
export interface SyncedTokens {
  getTokensCount(): number;
  getDeletedTokensCount(): number;
  getTokensConfig(): TokenRecord[];
  syncUp(): Promise<void>;
}

/** What the sync flows get to work with. */
export interface TokensSyncHooks {
  store: SyncedTokens;
  /**
   * Sync-down adoption, in the store's queue: the pulled records are always merged with
   * the local ones (`merge(incoming, local)`), never taken over them; the merged list
   * replaces the list once it is saved without a push (memory then holds what was stored,
   * as a load would give it; a failed save leaves the list as it was). When the merged
   * list holds something the pulled state lacks, it is marked as a local change to push.
   * Resolves with whether it was written; false, with nothing changed, when the state has
   * no list of records or a pulled record has no text id or no clear part. `configWrite`,
   * when given, is the save's write of the configuration, sealed ahead of time, and
   * `listSeal` the list's configuration, prepared while the state was opened.
   */
  adoptPulledState(
    opened: Partial<TokenList>,
    merge: (incoming: TokenRecord[], local: TokenRecord[]) => PulledMerge,
    configWrite?: PreparedRecordWrite,
    listSeal?: SealPreparation,
  ): Promise<boolean>;
  /**
   * Sync-up bookkeeping once a password change has been published: the list with the new
   * generation values is written without a push and then held (so a later save keeps
   * them). Resolves with whether it was written; when not, the list stays as stored.
   */
  recordPublishedSignature(values: { pwdChangeToken: unknown; pwdChangeSecret: unknown; pwdChangeSig: string }): Promise<boolean>;
  /** Runs a task in the store's queue, one at a time with every mutation and save. */
  exclusive<T>(task: () => Promise<T>): Promise<T>;
  /** Counts local changes, so a push can tell whether the list changed since it read it. */
  editGeneration(): number;
  /** The store's push under way, if any; a pull waits for it rather than be refused. */
  pushUnderWay(): Promise<void> | null;
}

/** The two synchronization flows, supplied by the sync subsystem. */
export interface TokensSyncFlows {
  syncDown(hooks: TokensSyncHooks, force: boolean): Promise<unknown>;
  syncUp(hooks: TokensSyncHooks, callback?: (written: boolean) => void): Promise<void>;
}

/** What the hooks reach of the store that makes them. */
export interface TokensStoreInside {
  store(): SyncedTokens;
  syncRecord: SyncRecordPort;
  /** The store's stamp clock. */
  now: () => number;
  exclusive<T>(task: () => Promise<T>): Promise<T>;
  /** The list held in memory. */
  list(): TokenList;
  /**
   * The save of `next`, made from the list held, without its push (the caller holds the
   * queue): once written, `next` (as `written`) is the list held; when the write fails,
   * the list held stays as it was and the answer is null.
   */
  writeSealed(
    next: TokenList,
    configWrite?: PreparedRecordWrite,
    listSeal?: SealPreparation,
  ): Promise<{ sealed: TokenList; written: TokenList } | null>;
  editGeneration(): number;
  /** Counts a change that the service lacks without a save of its own. */
  countChange(): void;
  pushUnderWay(): Promise<void> | null;
}

// After a write, the list written carries the envelopes just stored, as a load of the
// file would give it.
function takeEnvelopes(written: TokenList, sealed: TokenList): void {
  if (sealed.config.length !== written.config.length) return;
  written.__encrypted = sealed.__encrypted;
  written.__encryptionConfig = sealed.__encryptionConfig;
  written.config.forEach((record, i) => {
    record.token = '';
    record.__encrypted = sealed.config[i].__encrypted;
  });
}

/** The hooks the store hands the sync flows. */
export function createSyncHooks(inside: TokensStoreInside): TokensSyncHooks {
  const { syncRecord, now, exclusive } = inside;
  return {
    get store() {
      return inside.store();
    },
    exclusive,
    editGeneration: inside.editGeneration,
    pushUnderWay: inside.pushUnderWay,
    adoptPulledState: (opened, merge, configWrite, listSeal) =>
      exclusive(async () => {
        // A shared state always carries its records; one without them is damaged, and
        // taken for an empty list it would delete every account here.
        if (!Array.isArray(opened.config)) {
          log.error('Tokens: refusing a pulled state without a list of records');
          listSeal?.discard();
          return false;
        }
        // Merged, never taken as it is: a record the local list holds and the pulled
        // state lacks stays (deletions travel as records of their own).
        const merged = merge(opened.config, inside.list().config);
        const records = foldDuplicateIds(appConfig, merged.config, now);
        if (!records.every(isUsableRecord)) {
          log.error('Tokens: refusing a pulled state with records lacking a text id or clear part');
          listSeal?.discard();
          return false;
        }
        const next: TokenList = { ...emptyTokenList(), config: records, modified_at: now() };
        if (typeof opened.pwdChangeSig === 'string' && opened.pwdChangeSig !== '') {
          next.pwdChangeSig = opened.pwdChangeSig;
          next.prevPwdChangeSig = opened.pwdChangeSig;
        }
        if (isPlainObject(opened.__decrypted)) next.__decrypted = opened.__decrypted as TokenListClearPart;
        // This device holds what the service lacks: a change to push. Marked before the
        // save, so the configuration written ahead of the list says so (the sync down
        // has usually marked it already, from the records' versions).
        if (merged.aheadOfPulled) {
          inside.countChange();
          if (!syncRecord.current().isLocalStateDirty) syncRecord.patch({ isLocalStateDirty: true });
        }
        // The opened state and the merge's records are copies of their own: they are held as
        // they are once written. A failed write leaves the list as stored, and the next pull
        // brings the state again.
        const saved = await inside.writeSealed(next, configWrite, listSeal);
        if (!saved) return false;
        // What was just written is what memory holds: it is not read back and opened again,
        // unless the list was replaced meanwhile.
        if (inside.list() === saved.written) takeEnvelopes(saved.written, saved.sealed);
        return true;
      }),
    recordPublishedSignature: ({ pwdChangeToken, pwdChangeSecret, pwdChangeSig }) =>
      exclusive(async () => {
        const list = inside.list();
        const next: TokenList = {
          ...list,
          __decrypted: { ...list.__decrypted, pwdChangeToken, pwdChangeSecret },
          pwdChangeSig,
          prevPwdChangeSig: pwdChangeSig,
        };
        return (await inside.writeSealed(next)) !== null;
      }),
  };
}

// Pushes in a row while edits keep arriving during each; the next save pushes the rest.
const MAX_PUSH_ROUNDS = 5;

export interface PushRoundsOptions {
  flows: TokensSyncFlows;
  hooks: TokensSyncHooks;
  syncRecord: SyncRecordPort;
  /** Counts local changes, so a push can tell whether the list changed while it ran. */
  editGeneration: () => number;
}

export interface PushRounds {
  /** The store's `syncUp`. */
  syncUp(callback?: (written: boolean) => void): Promise<void>;
  /** The push under way, if any. */
  underWay(): Promise<void> | null;
}

/** The store's `syncUp`: one push at a time, then more rounds while edits came in during one. */
export function createPushRounds({ flows, hooks, syncRecord, editGeneration }: PushRoundsOptions): PushRounds {
  let pushInFlight: Promise<void> | null = null;

  function syncUp(callback?: (written: boolean) => void): Promise<void> {
    // A request made while a push is in flight waits for it, and the edits it carries
    // are pushed by the round that follows (the generation tells).
    if (pushInFlight) return pushInFlight;
    const run = async () => {
      try {
        let again = false;
        let rounds = 0;
        do {
          const before = editGeneration();
          try {
            await flows.syncUp(hooks, callback);
          } catch (error) {
            // The list is written whatever the push does: a push that broke must not
            // turn the save that asked for it into a failure. Its flags stay as they are.
            log.error('Tokens: push failed', errorKind(error));
            break;
          }
          const changed = editGeneration() !== before;
          const config = syncRecord.current();
          // The push may have cleared the flag, but the list changed while it ran.
          if (changed && !config.isLocalStateDirty) syncRecord.patch({ isLocalStateDirty: true });
          rounds += 1;
          again = changed && !config.isErrorState && rounds < MAX_PUSH_ROUNDS;
        } while (again);
      } finally {
        pushInFlight = null;
      }
    };
    pushInFlight = run();
    return pushInFlight;
  }

  return { syncUp, underWay: () => pushInFlight };
}
