// The tokens store's side of synchronization: what the sync flows get to work with, and
// the push rounds. One push runs at a time; an edit made while a push is in flight keeps
// the list marked dirty and is pushed by the round that follows.
import type { PulledMerge } from './merge';
import type { PreparedSyncConfigWrite, SyncConfigStore } from '../sync/syncConfig';
import type { SealPreparation } from '../vault/storage';
import type { StoragePort } from './storagePort';
import type { TokenList, TokenRecord } from './tokenRecord';
import type { TokensStore } from './tokens';
import { errorKind, log } from '../core/log';

/** What the sync flows get to work with. */
export interface TokensSyncHooks {
  store: TokensStore;
  storage: StoragePort;
  syncer: unknown;
  syncConfig: SyncConfigStore;
  /**
   * Sync-down adoption, in the store's queue: the pulled records are always merged with
   * the local ones (`merge(incoming, local)`), never taken over them; the merged list
   * replaces the list, which is saved without a push (memory then holds what was stored,
   * as a load would give it). When the merged list holds something the pulled state
   * lacks, it is marked as a local change to push. Resolves with whether it was written;
   * false, with nothing changed, when the state has no list of records or a pulled
   * record has no text id or no clear part. `configWrite`, when given, is the save's
   * write of the configuration, sealed ahead of time, and `listSeal` the list's
   * configuration, prepared while the state was opened.
   */
  adoptPulledState(
    opened: Partial<TokenList>,
    merge: (incoming: TokenRecord[], local: TokenRecord[]) => PulledMerge,
    configWrite?: PreparedSyncConfigWrite,
    listSeal?: SealPreparation,
  ): Promise<boolean>;
  /**
   * Sync-up bookkeeping once a password change has been published: the new generation
   * values go into the list held in memory (so a later save keeps them) and the list is
   * written without a push. Resolves with whether it was written.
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

// Pushes in a row while edits keep arriving during each; the next save pushes the rest.
const MAX_PUSH_ROUNDS = 5;

export interface PushRoundsOptions {
  flows: TokensSyncFlows;
  hooks: TokensSyncHooks;
  syncConfig: SyncConfigStore;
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
export function createPushRounds({ flows, hooks, syncConfig, editGeneration }: PushRoundsOptions): PushRounds {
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
          const config = syncConfig.current();
          // The push may have cleared the flag, but the list changed while it ran.
          if (changed && !config.isLocalStateDirty) syncConfig.patch({ isLocalStateDirty: true });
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
