// The synchronization service client. For now a placeholder that signs and sends
// nothing: the registry holds it under "syncer" so that every store finds its slot;
// the signed client replaces this module.
import type { AppConfig } from '../core/appConfig';
import type { PreferencesStore } from '../core/preferences';
import type { SyncConfigStore } from './syncConfig';
import type { TimeSkewStore } from './timeSkew';

export interface Syncer {
  /** False while this is the placeholder that talks to no service. */
  readonly available: boolean;
}

let instance: Syncer | null = null;

/** The page's one synchronization client (placeholder: it talks to no service). */
export function getSyncer(
  _appConfig: AppConfig,
  _syncConfig: SyncConfigStore,
  _timeSkew: TimeSkewStore,
  _preferences: PreferencesStore,
): Syncer {
  instance ??= Object.freeze({ available: false });
  return instance;
}
