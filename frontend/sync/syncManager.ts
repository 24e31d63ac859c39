// The sync manager: retries, polling and the live-update stream. For now a
// placeholder whose start and stop do nothing, so the unlock, pause and resume flows
// already call it where they must; the real manager replaces this module.

export interface SyncManager {
  /** Starts synchronization when it is on (placeholder: does nothing). */
  startSync(): Promise<void>;
  /** Closes the live-update stream and cancels pending timers (placeholder: does nothing). */
  stopSync(): Promise<void>;
}

let instance: SyncManager | null = null;

/** The page's one sync manager (placeholder). */
export function getSyncManager(): SyncManager {
  instance ??= Object.freeze({
    startSync: async () => {},
    stopSync: async () => {},
  });
  return instance;
}
