// Test entry: the transfer wizards over real stores (storage on the fake host's data folder,
// a user store holding the master password, no scanner), reachable as `window.__transferPage`.
import { mount } from 'svelte';
import { readable, writable } from 'svelte/store';
import '../../../ui/styles/app.css';
import { appConfig } from '../../../core/appConfig';
import { getAppState } from '../../../core/appState';
import { installFeatureDefaults } from '../../../core/features';
import { loadLanguage } from '../../../core/i18n';
import { getPreferences } from '../../../core/preferences';
import { getRouter } from '../../../core/routing/router';
import { getToastStore } from '../../../core/toasts';
import { createSyncConfig } from '../../../sync/syncConfig';
import { makeTokenRecord, type TokenRecord } from '../../../tokens/tokenRecord';
import { createTokensStore } from '../../../tokens/tokens';
import { createFileStorageDriver } from '../../../vault/fileDriver';
import { createStorageStore } from '../../../vault/storage';
import { createUserStore } from '../../../vault/user';
import TransferHost from './TransferHost.svelte';

const features = installFeatureDefaults();
await loadLanguage('en');
const storage = createStorageStore(createFileStorageDriver());
await storage.init(appConfig.storageKeyPrefix);
const user = createUserStore(appConfig, storage);
user.set({ password: new TextEncoder().encode('page test password'), passwordHint: '' });
storage.setUserStore(user);
const tokens = createTokensStore(storage, createSyncConfig('device'));
await tokens.loadFromStorage();
const preferences = getPreferences(appConfig);
const toastStore = getToastStore(appConfig);
const appState = getAppState();
appState.update((state) => ({ ...state, listMode: 'undelete' }));
const router = getRouter();
router.navigate('/settings', { replace: true });
const stores = {
  appConfig,
  features,
  storage,
  tokens,
  toastStore,
  appState,
  user,
  preferences,
  isLoggedIn: writable(true),
  isScannerSupported: readable(false),
};

let scan: (text: string) => void = () => {};
let held: () => string = () => '';

const page = {
  tokens,
  router,
  /** Puts accounts in place and saves them. */
  async seed(accounts: Array<Partial<TokenRecord> & { id: string }>) {
    tokens.setTokensConfig(accounts.map((fields) => makeTokenRecord({ cts: 1, mts: 1, lastOp: 1, ...fields })));
    return tokens.saveToStorage(false);
  },
  sortBy: (method: string) => preferences.update((value) => ({ ...value, sortMethod: method })),
  /** What a scanner would hand the wizard, then the confirmation route. */
  scanned(text: string) {
    scan(text);
    router.navigate('/importgoogle/confirm');
  },
  held: () => held(),
  names: () => tokens.getTokensConfig().map((record) => `${record.__decrypted.name}:${record.__decrypted.key}:${record.lastOp}`),
  ids: () => tokens.getTokensConfig().map((record) => record.id),
  toasts: () => toastStore.get().map((toast) => toast.message),
  listMode: () => {
    let mode = '';
    appState.subscribe((state) => (mode = state.listMode))();
    return mode;
  },
};
(window as unknown as { __transferPage: typeof page }).__transferPage = page;

mount(TransferHost, {
  target: document.getElementById('qavoly_app')!,
  props: {
    stores,
    toasts: () => toastStore.get(),
    toastCount: toastStore,
    scanner: { onScan: (take: typeof scan) => (scan = take), held: (read: typeof held) => (held = read) },
  },
});
(window as unknown as { __transferPageReady: boolean }).__transferPageReady = true;
