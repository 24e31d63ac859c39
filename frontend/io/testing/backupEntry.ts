// Test entry: the backup section over real stores (storage on the fake host's data
// folder, a user store holding the master password), reachable as `window.__backupPage`.
import { mount } from 'svelte';
import { writable } from 'svelte/store';
import '../../ui/styles/app.css';
import { appConfig } from '../../core/appConfig';
import { getAppState } from '../../core/appState';
import { installFeatureDefaults } from '../../core/features';
import { loadLanguage } from '../../core/i18n';
import { getRouter } from '../../core/routing/router';
import { getToastStore } from '../../core/toasts';
import { createSyncConfig } from '../../sync/syncConfig';
import { makeTokenRecord, type TokenRecord } from '../../tokens/tokenRecord';
import { createTokensStore } from '../../tokens/tokens';
import { createFileStorageDriver } from '../../vault/fileDriver';
import { createStorageStore } from '../../vault/storage';
import { createUserStore } from '../../vault/user';
import BackupHost from './BackupHost.svelte';

const params = new URLSearchParams(location.search);
const features = installFeatureDefaults();
// The export needs the host's save dialog, which the boot finds on the desktop platform.
appConfig.platform = 'desktop';
await loadLanguage('en');
const storage = createStorageStore(createFileStorageDriver());
await storage.init(appConfig.storageKeyPrefix);
const user = createUserStore(appConfig, storage);
const password = (text: string) => user.set({ password: new TextEncoder().encode(text), passwordHint: '' });
password(params.get('password') ?? 'page test password');
storage.setUserStore(user);
const tokens = createTokensStore(storage, createSyncConfig('device'));
await tokens.loadFromStorage();
const toastStore = getToastStore(appConfig);
// Every message queued since the page opened, in order: a message lives a few seconds on
// screen, less than one import may take on a busy machine.
const toastLog: string[] = [];
const addToast = toastStore.add;
toastStore.add = (toast) => {
  toastLog.push(toast.message);
  return addToast(toast);
};
const appState = getAppState();
appState.update((state) => ({ ...state, listMode: 'undelete' }));
const router = getRouter();
router.navigate('/settings', { replace: true });
const stores = { appConfig, features, storage, tokens, toastStore, appState, user, isLoggedIn: writable(true), isScannerSupported: writable(false) };

const page = {
  tokens,
  storage,
  router,
  setPassword: password,
  listMode: () => {
    let mode = '';
    appState.subscribe((state) => (mode = state.listMode))();
    return mode;
  },
  /** Puts accounts in place and saves them. */
  async seed(accounts: Array<Partial<TokenRecord> & { id: string }>) {
    tokens.setTokensConfig(accounts.map((fields) => makeTokenRecord({ cts: 1, mts: 1, lastOp: 1, ...fields })));
    return tokens.saveToStorage(false);
  },
  names: () => tokens.getTokensConfig().map((record) => `${record.id}:${record.__decrypted.name}:${record.lastOp}`),
  toasts: () => toastLog.slice(),
};
(window as unknown as { __backupPage: typeof page }).__backupPage = page;

mount(BackupHost, {
  target: document.getElementById('qavoly_app')!,
  props: { stores, toasts: () => toastStore.get(), toastCount: toastStore },
});
(window as unknown as { __backupPageReady: boolean }).__backupPageReady = true;
