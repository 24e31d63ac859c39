// Test entry: the synchronization settings pages over real stores (storage on the fake
// host's data folder, a syncer that talks to the service double the test names), with a
// sync manager that records its calls and registers the way the real one starts, and an
// event log of pings, writes, starts and stops, reachable as `window.__syncSettings`.
// Options come as `window.__syncSettingsOptions` from an init script.
import { flushSync, mount } from 'svelte';
import { get, readable, writable } from 'svelte/store';
import '../../ui/styles/app.css';
import { appConfig } from '../../core/appConfig';
import { getAppState } from '../../core/appState';
import { installFeatureDefaults } from '../../core/features';
import { loadLanguage } from '../../core/i18n';
import { getPreferences } from '../../core/preferences';
import { getRouter } from '../../core/routing/router';
import { getToastStore } from '../../core/toasts';
import { createFileStorageDriver } from '../../vault/fileDriver';
import { createStorageStore } from '../../vault/storage';
import { createSyncConfig, loadOrCreateSyncConfig, type SyncConfigRecord } from '../syncConfig';
import { createSyncState, SYNC_STATUS_NONE, type SyncStatus } from '../syncState';
import { createSyncer } from '../syncer';
import type { SyncManager } from '../syncManager';
import { createTimeSkew, type ClockEstimate } from '../timeSkew';
import SyncSettingsHost from './SyncSettingsHost.svelte';

export interface SyncSettingsOptions {
  /** The service double's base address. */
  base: string;
  /** Fields of the configuration in memory when the page opens. */
  record?: Partial<SyncConfigRecord>;
  /** Status and clock estimate set by the test instead of derived (for the display table). */
  fakeStatus?: boolean;
  path?: string;
}

const options = (window as unknown as { __syncSettingsOptions: SyncSettingsOptions }).__syncSettingsOptions;
const events: string[] = [];
/** When each write started (performance.now()). */
const writesAt: number[] = [];

const features = installFeatureDefaults();
await loadLanguage('en');
const user = writable({ password: new TextEncoder().encode('page test password') as Uint8Array | null, passwordHint: '' });
const storage = createStorageStore(createFileStorageDriver());
await storage.init(appConfig.storageKeyPrefix);
storage.setUserStore(user);
const loggedSetKey = storage.setKey;
storage.setKey = (key, ...rest) => {
  events.push(`write:${key}`);
  writesAt.push(performance.now());
  return loggedSetKey(key, ...rest);
};

const syncConfig = createSyncConfig('device');
syncConfig.patch({ clientId: '01jpagetestdevice', serverToUse: 'local', ...options.record });
const preferences = getPreferences(appConfig);
await preferences.load();
const realSkew = createTimeSkew();
const estimate = writable<ClockEstimate>({ roundTrip: 0, skew: 0, count: 0 });
const timeSkew = options.fakeStatus ? { ...realSkew, subscribe: estimate.subscribe } : realSkew;
const status = writable<SyncStatus>(SYNC_STATUS_NONE);
const syncState = options.fakeStatus ? status : createSyncState(syncConfig);

const service = { sync: { server: { prod: options.base, local: options.base } } };
const syncer = createSyncer(service, syncConfig, timeSkew, preferences);
const ping = syncer.ping;
syncer.ping = (candidate) => {
  events.push('ping');
  return ping(candidate).finally(() => (page.pingsAnswered += 1));
};

// What the real manager does first on start: register, and publish the outcome.
const syncManager: SyncManager = {
  async startSync() {
    events.push('start');
    const clientId = await syncer.registerWithServer();
    syncConfig.patch({ isRegistered: clientId !== undefined, clientId: clientId ?? '' });
  },
  async stopSync() {
    events.push('stop');
  },
};

const toastStore = getToastStore(appConfig);
const stores = {
  appConfig,
  features,
  appState: getAppState(),
  toastStore,
  preferences,
  user,
  storage,
  syncConfig,
  syncState,
  syncer,
  timeSkew,
  syncManager,
  isScannerSupported: readable(false),
};

const router = getRouter();
router.navigate(options.path ?? '/syncsettings', { replace: true });

const page = {
  events,
  writesAt,
  /** Pings whose answer (or failure) has arrived. */
  pingsAnswered: 0,
  router,
  flushSync,
  config: () => syncConfig.current(),
  /** The record as stored, opened with the page's password. */
  async stored() {
    const read = await storage.getKeyResult<SyncConfigRecord>(appConfig.syncConfigStorageKey);
    return read.found ? read.value : null;
  },
  setStatus: (state: number) => status.set({ ...get(status), state, icon: 'iconCloud', text: 'sync.none' }),
  setSkew: (skew: number) => estimate.set({ roundTrip: 10, skew, count: 3 }),
  toasts: () => toastStore.get().map((toast) => toast.message),
  /** The unlock's read of the stored record, as the session makes it. */
  loadStored: () => loadOrCreateSyncConfig(storage, syncConfig),
};
(window as unknown as { __syncSettings: typeof page }).__syncSettings = page;

mount(SyncSettingsHost, {
  target: document.getElementById('qavoly_app')!,
  props: { stores, toasts: () => toastStore.get(), toastCount: toastStore },
});
(window as unknown as { __syncSettingsReady: boolean }).__syncSettingsReady = true;
