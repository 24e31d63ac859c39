// The application's shared stores, made once by the root in the registry's order. Later
// calls of each store's getter return these same objects. The storage store is made
// first, by the boot, before the root exists (`getStorage`).
import { writable, type Readable } from 'svelte/store';
import { appConfig, type AppConfig } from './appConfig';
import { getAppState } from './appState';
import { getBusyState } from './busyState';
import { installFeatureDefaults } from './features';
import { getPreferences } from './preferences';
import type { AppInfo, StoreRegistry } from './registry';
import { getToastStore } from './toasts';
import { clearDerivedKeys } from '../vault/crypto';
import { createFileStorageDriver, type StorageDriver } from '../vault/fileDriver';
import { createStorageStore, type StorageStore } from '../vault/storage';
import { getUser } from '../vault/user';
import { getTimeSkew, serviceClock } from '../sync/timeSkew';
import { getSyncConfig } from '../sync/syncConfig';
import { getSyncState } from '../sync/syncState';
import { getSyncer } from '../sync/syncer';
import { createSyncFlows } from '../sync/syncFlows';
import { getSyncManager } from '../sync/syncManager';
import { getTokensStore } from '../tokens/tokens';
import { getRemainingSeconds, getShowNextToken, getShowWarning, getTimer } from '../tokens/clock';
import { getUpdateState } from '../settings/updateState';

export const FILE_STORAGE_DRIVER = 'file';

const drivers: Record<string, () => StorageDriver> = {
  [FILE_STORAGE_DRIVER]: () => createFileStorageDriver(),
};

let storageInstance: StorageStore | null = null;

/** The page's one storage store; the first call chooses the driver, later calls return the same store. */
export function getStorage(driverName: string = FILE_STORAGE_DRIVER, config: AppConfig = appConfig): StorageStore {
  const make = drivers[driverName];
  if (!make) throw new Error('Unknown storage driver');
  if (storageInstance) return storageInstance;
  storageInstance = createStorageStore(make(), { config });
  if (import.meta.env.QAVO_TEST_BUILD) exposeToBenchmarks(storageInstance);
  return storageInstance;
}

declare global {
  interface Window {
    /** Test builds only: the page's storage store, for the benchmarks of the real program. */
    __qavoBench?: { storage: StorageStore; clearDerivedKeys: () => void };
  }
}

function exposeToBenchmarks(storage: StorageStore): void {
  if (typeof window !== 'undefined') window.__qavoBench = { storage, clearDerivedKeys };
}

export interface AppInputs {
  storage: StorageStore;
  isScannerSupported: Readable<boolean>;
  appInfo: AppInfo;
}

/** Every shared store, in the registry's order; the root enters the result into the registry. */
export function createAppStores({ storage, isScannerSupported, appInfo }: AppInputs): StoreRegistry {
  const features = installFeatureDefaults();
  const appState = getAppState();
  const busyState = getBusyState();
  const preferences = getPreferences(appConfig);
  const user = getUser(appConfig, storage);
  storage.setUserStore(user);
  const isLoggedIn = writable(false);
  const timeSkew = getTimeSkew();
  const syncConfig = getSyncConfig();
  const syncState = getSyncState(syncConfig);
  const syncer = getSyncer(appConfig, syncConfig, timeSkew, preferences);
  // Edits are stamped, and merges judged, on the service's clock: the one clock every device
  // shares, so that an edit made later in real time carries the later time whichever
  // device's clock runs ahead. The codes keep the device's own clock.
  const stampClock = serviceClock(timeSkew);
  const tokens = getTokensStore(storage, syncConfig, {
    stampClock,
    syncFlows: createSyncFlows({ storage, syncer, syncConfig }, { now: stampClock }),
  });
  const editedKey = writable<unknown>(undefined);
  const showWarning = getShowWarning();
  const showNextToken = getShowNextToken();
  const updateState = getUpdateState(appConfig, appInfo);
  const searchTerm = writable('');
  const timer = getTimer(appConfig.otpCycleDuration, appConfig.timerResolution);
  const remainingSeconds = getRemainingSeconds(timer, appConfig);
  const toastStore = getToastStore(appConfig);
  const syncManager = getSyncManager({ appConfig, features, busyState, isLoggedIn, syncConfig, tokens, syncer });

  return {
    appConfig,
    features,
    appInfo,
    appState,
    busyState,
    storage,
    preferences,
    user,
    isLoggedIn,
    timeSkew,
    syncConfig,
    syncState,
    syncer,
    tokens,
    editedKey,
    showWarning,
    showNextToken,
    updateState,
    searchTerm,
    timer,
    remainingSeconds,
    isScannerSupported,
    toastStore,
    syncManager,
  };
}
