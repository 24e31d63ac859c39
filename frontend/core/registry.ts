// The store registry: the shared objects the application root creates once and hands
// to every view below it by name. A page reads a store with `useStore('tokens')`;
// it never imports another page's state.
import { getContext, setContext } from 'svelte';
import type { Readable, Writable } from 'svelte/store';
import type { AppConfig } from './appConfig';
import type { AppState } from './appState';
import type { BusyState } from './busyState';
import type { Features } from './features';
import type { PreferencesStore } from './preferences';
import type { ToastStore } from './toasts';
import type { StorageStore } from '../vault/storage';
import type { UserStore } from '../vault/user';
import type { TimeSkewStore } from '../sync/timeSkew';
import type { SyncConfigStore } from '../sync/syncConfig';
import type { SyncStateStore } from '../sync/syncState';
import type { Syncer } from '../sync/syncer';
import type { SyncManager } from '../sync/syncManager';
import type { TokensStore } from '../tokens/tokens';
import type { ClockStore } from '../tokens/clock';
import type { UpdateState } from '../settings/updateState';

/** The application info record made at start-up. */
export interface AppInfo {
  name: string;
  id: string;
  build: number;
  version: string;
}

/** Every registered object by its name, in the order the root creates them. */
export interface StoreRegistry {
  appConfig: AppConfig;
  features: Features;
  appInfo: AppInfo;
  appState: Writable<AppState>;
  busyState: BusyState;
  storage: StorageStore;
  preferences: PreferencesStore;
  user: UserStore;
  isLoggedIn: Writable<boolean>;
  timeSkew: TimeSkewStore;
  syncConfig: SyncConfigStore;
  syncState: SyncStateStore;
  syncer: Syncer;
  tokens: TokensStore;
  /** The record handed from the account list to the edit page. */
  editedKey: Writable<unknown>;
  showWarning: Writable<boolean>;
  showNextToken: Writable<boolean>;
  updateState: UpdateState;
  searchTerm: Writable<string>;
  timer: ClockStore;
  remainingSeconds: Readable<number>;
  isScannerSupported: Readable<boolean>;
  toastStore: ToastStore;
  syncManager: SyncManager;
}

export type StoreName = keyof StoreRegistry;

/** The names in creation order. */
export const STORE_NAMES: readonly StoreName[] = Object.freeze([
  'appConfig',
  'features',
  'appInfo',
  'appState',
  'busyState',
  'storage',
  'preferences',
  'user',
  'isLoggedIn',
  'timeSkew',
  'syncConfig',
  'syncState',
  'syncer',
  'tokens',
  'editedKey',
  'showWarning',
  'showNextToken',
  'updateState',
  'searchTerm',
  'timer',
  'remainingSeconds',
  'isScannerSupported',
  'toastStore',
  'syncManager',
]);

/** Enters every object into the component context; call during the root's initialisation. */
export function provideStores(registry: StoreRegistry): void {
  for (const name of STORE_NAMES) setContext(name, registry[name]);
}

/** A registered object, read by a view below the root (during its initialisation). */
export function useStore<K extends StoreName>(name: K): StoreRegistry[K] {
  const found = getContext<StoreRegistry[K] | undefined>(name);
  if (found === undefined) throw new Error(`Store "${name}" is not registered`);
  return found;
}
