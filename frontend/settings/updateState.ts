// The update store: the update check, download and install. For now a placeholder
// that never finds an update, so the root can already arm the check at mount; the
// update client replaces this module.
import type { AppConfig } from '../core/appConfig';
import type { AppInfo } from '../core/registry';

export interface UpdateState {
  /** Asks the update service for a newer version (placeholder: finds none). */
  checkForUpdate(): Promise<void>;
  /** Arms the periodic check (placeholder: arms nothing). */
  scheduleUpdateCheck(): void;
}

let instance: UpdateState | null = null;

/** The page's one update store (placeholder). */
export function getUpdateState(_appConfig: AppConfig, _appInfo: AppInfo): UpdateState {
  instance ??= Object.freeze({
    checkForUpdate: async () => {},
    scheduleUpdateCheck: () => {},
  });
  return instance;
}
