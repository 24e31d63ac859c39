// Test entry: the account pages over real stores (storage on the fake host's data
// folder, the page's tokens store with its brand matching), reachable from the test as
// `window.__tokensPage`.
import { flushSync, mount } from 'svelte';
import { get, readable, writable } from 'svelte/store';
import '../../ui/styles/app.css';
import { appConfig } from '../../core/appConfig';
import { getAppState } from '../../core/appState';
import { getBusyState } from '../../core/busyState';
import { installFeatureDefaults } from '../../core/features';
import { loadLanguage } from '../../core/i18n';
import { getPreferences } from '../../core/preferences';
import { getRouter } from '../../core/routing/router';
import { getToastStore } from '../../core/toasts';
import { createSyncConfig } from '../../sync/syncConfig';
import { createFileStorageDriver } from '../../vault/fileDriver';
import { createStorageStore } from '../../vault/storage';
import { getShowNextToken, getShowWarning, getTimer } from '../clock';
import { generateCode } from '../otp';
import { getTokensStore } from '../tokens';
import { makeTokenRecord, OP_CREATED, type TokenRecord } from '../tokenRecord';
import PagesHost from './PagesHost.svelte';

const features = installFeatureDefaults();
await loadLanguage('en');
const storage = createStorageStore(createFileStorageDriver());
await storage.init(appConfig.storageKeyPrefix);
storage.setUserStore(writable({ password: new TextEncoder().encode('page test password') }));
const syncConfig = createSyncConfig('device');
const tokens = getTokensStore(storage, syncConfig);
const preferences = getPreferences(appConfig);
await preferences.load();
const toastStore = getToastStore(appConfig);
const stores = {
  appConfig,
  features,
  tokens,
  preferences,
  appState: getAppState(),
  busyState: getBusyState(),
  toastStore,
  editedKey: writable<unknown>(undefined),
  isLoggedIn: writable(true),
  showNextToken: getShowNextToken(),
  showWarning: getShowWarning(),
  searchTerm: writable(''),
  isScannerSupported: readable(false),
  timer: getTimer(),
};

const router = getRouter();
router.navigate('/', { replace: true });

const page = {
  ...stores,
  router,
  storage,
  /** Puts accounts in place (live unless told) and saves them. */
  async seed(accounts: Partial<TokenRecord>[]) {
    const records = accounts.map((fields, index) =>
      makeTokenRecord({ id: `id-${index}`, lastOp: OP_CREATED, cts: 1, mts: 1, ...fields } as TokenRecord),
    );
    tokens.setTokensConfig(records);
    const saved = await tokens.saveToStorage(false);
    tokens.refresh(get(preferences).sortMethod);
    return saved;
  },
  /** Puts accounts in place without saving them (for measurements). */
  place(accounts: Partial<TokenRecord>[]) {
    const records = accounts.map((fields, index) =>
      makeTokenRecord({ id: `id-${index}`, lastOp: OP_CREATED, cts: 1, mts: 1, ...fields } as TokenRecord),
    );
    tokens.setTokensConfig(records);
    tokens.refresh(get(preferences).sortMethod);
  },
  flushSync,
  generateCode,
  toasts: () => toastStore.get().map((toast) => toast.message),
  records: () => tokens.getTokensConfig(),
};
(window as unknown as { __tokensPage: typeof page }).__tokensPage = page;

mount(PagesHost, {
  target: document.getElementById('qavoly_app')!,
  props: { stores, toasts: () => toastStore.get(), toastCount: toastStore },
});
(window as unknown as { __tokensPageReady: boolean }).__tokensPageReady = true;
