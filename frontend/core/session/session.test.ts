// What these catch in the root's flows: an unlock that logs in over an account list it
// could not open, a first start that leaves the data folder incomplete or holding a
// secret in clear, an automatic logout that fires too early, never, or leaves the page
// (and the engine process that holds what the session typed and opened) running, a
// prompt shown while the window is hidden, a stored period that locks the user out, a
// search text cleared on the wrong schedule, showing the window during the
// withdrawal after too many failures, two attempts running at once, an unlock whose
// list waits for work it does not show (the sync configuration's key derivation), and
// work after the drawing that goes on after a logout.
// Runs over the real storage store, witness, user and tokens stores and the fake host.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { get, writable, type Writable } from 'svelte/store';
import { appConfig } from '../appConfig';
import { initialAppState, type AppState } from '../appState';
import { preferenceDefaults, type Preferences } from '../preferences';
import { createSession, PROMPT_PATH, type Session } from './session';
import { installFakeHost, uninstallFakeHost, type FakeHost } from '../../testing/fakeHost';
import { createFileStorageDriver } from '../../vault/fileDriver';
import { createStorageStore, type StorageStore } from '../../vault/storage';
import { createUserStore, type UserStore } from '../../vault/user';
import { createPasswordWitness, type PasswordWitness } from '../../vault/witness';
import { createSyncConfig, type SyncConfigStore } from '../../sync/syncConfig';
import { createTokensStore, type TokensStore } from '../../tokens/tokens';
import { clearDerivedKeys, readStoredEncryptionConfig, useDerivationPool } from '../../vault/crypto';
import type { DerivationRequest } from '../../vault/derivationJob';
import { createDerivationPool } from '../../vault/derivationPool';
import { InProcessWorker } from '../../vault/testing/inProcessWorkers';

// The session's rules, not the derivation's strength, are under test here.
vi.mock('../../vault/encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../vault/encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});

const PASSWORD = 'a long master password';

let host: FakeHost;
let storage: StorageStore;
let user: UserStore;
let appState: Writable<AppState>;
let witness: PasswordWitness;
let tokens: TokensStore;
let syncConfig: SyncConfigStore;
let preferences: Writable<Preferences>;
let isLoggedIn: Writable<boolean>;
let searchTerm: Writable<string>;
let session: Session;
let path: string;
let listDrawn: (() => Promise<void>) | undefined;
const syncManager = { startSync: vi.fn(async () => {}), stopSync: vi.fn(async () => {}) };
const startOver = vi.fn();

async function open(files: Record<string, string> = {}, prefs: Partial<Preferences> = {}) {
  host = installFakeHost({ files });
  storage = createStorageStore(createFileStorageDriver());
  await storage.init(appConfig.storageKeyPrefix);
  user = createUserStore(appConfig, storage);
  storage.setUserStore(user);
  appState = writable({ ...initialAppState(), contentState: 'onboarding' });
  witness = createPasswordWitness({ config: appConfig, storage, user, appState });
  syncConfig = createSyncConfig('tester');
  tokens = createTokensStore(storage, syncConfig);
  preferences = writable({ ...preferenceDefaults(appConfig), ...prefs });
  isLoggedIn = writable(false);
  searchTerm = writable('');
  path = PROMPT_PATH;
  session = createSession({
    config: appConfig,
    appState,
    storage,
    user,
    tokens,
    syncConfig,
    syncManager: () => syncManager,
    preferences,
    isLoggedIn,
    searchTerm,
    witness,
    router: {
      navigate: (to: string) => {
        path = to;
      },
      current: () => ({ path, search: '' }),
    },
    listDrawn: () => listDrawn?.() ?? Promise.resolve(),
    startOver,
  });
  session.markMounted();
}

const contentState = () => get(appState).contentState;
const files = () => host.listFiles().map((name) => [name, host.readFile(name) as string] as const);

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  syncManager.startSync.mockReset();
  syncManager.stopSync.mockClear();
  startOver.mockClear();
  listDrawn = undefined;
});

afterEach(() => {
  useDerivationPool(null);
  session?.dispose();
  uninstallFakeHost();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('unlock', () => {
  test('a first start leaves a whole data folder with nothing in clear, and shows the list', async () => {
    await open();
    expect(await session.unlock(PASSWORD, '<i>my hint</i>')).toBe(true);
    expect(files().map(([name]) => name)).toEqual(['encrypt.txt', 'secrets.txt', 'sync_config.txt', 'user_config.txt']);
    for (const [name, text] of files()) {
      expect(text, name).not.toContain(PASSWORD);
      expect(text, name).not.toContain(appConfig.witnessValue);
      expect(text, name).not.toContain('__decrypted');
    }
    expect(JSON.parse(host.readFile('user_config.txt')!)).toEqual({ passwordHint: '<i>my hint</i>' });
    expect(syncConfig.current().clientId).toMatch(/^[0-9a-z]{26}$/);
    expect(syncManager.startSync).toHaveBeenCalledTimes(1);
    expect(get(isLoggedIn)).toBe(true);
    expect([contentState(), path]).toEqual(['ready', '/']);
  });

  // A logout during the work that follows the drawing (the automatic one fires on its
  // timer) must end that work there: nothing is started or written for a session that
  // is over.
  test.each([
    ['the list is drawn', false, () => {
      listDrawn = async () => {
        await session.autoLock();
      };
    }],
    ['the sync configuration loads', false, () => {
      const real = storage.hasKeyResult.bind(storage);
      vi.spyOn(storage, 'hasKeyResult').mockImplementation(async (key) => {
        if (key === appConfig.syncConfigStorageKey && get(isLoggedIn)) await session.autoLock();
        return real(key);
      });
    }],
    ['the hint is stored', true, () => {
      const real = user.storeHint.bind(user);
      vi.spyOn(user, 'storeHint').mockImplementation(async (hint) => {
        await session.autoLock();
        return real(hint);
      });
    }],
  ])('a logout while %s ends the unlock\'s remaining work', async (step, syncStarted, logOutDuring) => {
    await open();
    await session.unlock(PASSWORD, '');
    await open(Object.fromEntries(files()));
    syncManager.startSync.mockClear();
    const syncConfigBefore = host.readFile('sync_config.txt');
    const userRecordBefore = host.readFile('user_config.txt');
    logOutDuring();
    const rewrites = vi.spyOn(user, 'delete');
    expect(await session.unlock(PASSWORD, 'a new hint')).toBe(true);
    expect([contentState(), startOver.mock.calls.length]).toEqual(['booting', 1]);
    expect([user.current().password, get(isLoggedIn)]).toEqual([null, false]);
    expect(syncManager.startSync).toHaveBeenCalledTimes(syncStarted ? 1 : 0);
    expect(rewrites).not.toHaveBeenCalled();
    if (step !== 'the hint is stored') expect(host.readFile('user_config.txt')).toBe(userRecordBefore);
    expect(host.readFile('sync_config.txt')).toBe(syncConfigBefore);
  });

  test('the list is drawn before the sync configuration\'s key is derived, and sync starts after it is read', async () => {
    await open();
    await session.unlock(PASSWORD, '');
    const stored = Object.fromEntries(files());
    const saltOf = (file: string) => Buffer.from(readStoredEncryptionConfig(JSON.parse(stored[file]).__encryptionConfig).passwordSalt).toString('hex');
    const names = new Map(['encrypt.txt', 'secrets.txt', 'sync_config.txt'].map((file) => [saltOf(file), file]));
    await open(stored);
    clearDerivedKeys();
    const events: string[] = [];
    const pool = createDerivationPool(() => {
      const worker = new InProcessWorker();
      const post = worker.postMessage.bind(worker);
      worker.postMessage = (message, transfer) => {
        events.push(`derive ${names.get(Buffer.from((message as DerivationRequest).salt).toString('hex')) ?? 'other'}`);
        post(message, transfer);
      };
      return worker;
    }, 3);
    useDerivationPool(pool);
    listDrawn = async () => {
      events.push(`drawn ${contentState()} ${path}`);
    };
    syncManager.startSync.mockImplementation(async () => {
      events.push('startSync');
    });

    expect(await session.unlock(PASSWORD, null)).toBe(true);
    await vi.waitFor(() => expect(events).toContain('startSync'));
    expect(events.slice(0, 2).sort()).toEqual(['derive encrypt.txt', 'derive secrets.txt']);
    expect(events.slice(2)).toEqual(['drawn ready /', 'derive sync_config.txt', 'startSync']);
    // Nothing was lost on the way: the record read is the one stored.
    expect(syncConfig.current().clientId).toBe(JSON.parse(stored['sync_config.txt']).clientId);
    expect(tokens.isSetTokensConfig()).toBe(true);
  });

  test('a save made before the list is drawn reads the stored sync configuration first, and keeps it', async () => {
    await open();
    await session.unlock(PASSWORD, '');
    const stored = JSON.parse(host.readFile('sync_config.txt')!);
    await open(Object.fromEntries(files()));
    // No frame ever comes (a hidden window, a stalled page).
    listDrawn = () => new Promise(() => undefined);
    const unlocked = session.unlock(PASSWORD, null);
    await vi.waitFor(() => expect(contentState()).toBe('ready'));
    expect(await tokens.saveToStorage(false)).toBe(true);
    expect(JSON.parse(host.readFile('sync_config.txt')!).clientId).toBe(stored.clientId);
    expect(await unlocked).toBe(true);
  });

  // The witness has passed the password, so the prompt names the stored codes as
  // unreadable rather than the password as wrong, and the file is left as it was.
  test.each<[string, (stored: Record<string, string>) => Promise<void>]>([
    ['sealed under another password', async (stored) => {
      user.update((v) => ({ ...v, password: new TextEncoder().encode('another long password') }));
      await storage.setKey(appConfig.storageKey, { format: 4, config: [], __decrypted: {} });
      stored['secrets.txt'] = host.readFile('secrets.txt')!;
    }],
    ['empty', async (stored) => {
      stored['secrets.txt'] = '';
    }],
    ['cut short', async (stored) => {
      stored['secrets.txt'] = stored['secrets.txt'].slice(0, 40);
    }],
    ['a folder', async (stored) => {
      delete stored['secrets.txt'];
    }],
  ])('an account list %s beside a witness that accepts the password fails the attempt as unreadable codes, uncounted', async (name, damage) => {
    await open();
    await session.unlock(PASSWORD, '');
    const stored = Object.fromEntries(files());
    await damage(stored);
    await open(stored);
    if (name === 'a folder') await host.invoke('plugin:fs|mkdir', { path: `${host.dataFolder}/secrets.txt` });
    const listBefore = host.readFile('secrets.txt');

    expect(await session.unlock(PASSWORD, null)).toBe(false);
    expect(get(witness.prompt)).toMatchObject({ invalidPassword: true, unreadableData: true, failureCount: 0 });
    expect(get(isLoggedIn)).toBe(false);
    expect(user.current().password).toBeNull();
    expect(contentState()).toBe('onboarding');
    expect(host.readFile('secrets.txt')).toBe(listBefore);
    expect(await storage.hasKey(appConfig.storageKey)).toBe(true);
  });

  test('a second attempt while the first runs is ignored', async () => {
    await open();
    const [first, second] = await Promise.all([session.unlock(PASSWORD, ''), session.unlock(PASSWORD, '')]);
    expect([first, second]).toEqual([true, false]);
  });
});

describe('automatic logout and search clearing', () => {
  async function unlocked(prefs: Partial<Preferences>) {
    await open({ 'user_config.txt': '{"passwordHint":"stored hint"}' }, prefs);
    expect(await session.unlock(PASSWORD, null)).toBe(true);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    session.armAutoLock();
  }

  test.each([
    ['60,000 ms', 60_000, 60_000],
    ['never (-1)', -1, undefined],
    ['stored as 0, which falls back to the default', 0, appConfig.appForcedLogoutPeriod],
    ['stored as text, which falls back to the default', 'soon' as unknown as number, appConfig.appForcedLogoutPeriod],
  ])('a logout period of %s', async (_name, period, expected) => {
    await unlocked({ appForcedLogoutPeriod: period });
    const limit = expected ?? 10 * appConfig.appForcedLogoutPeriod;
    vi.advanceTimersByTime(limit - 1);
    expect(get(isLoggedIn)).toBe(true);
    vi.advanceTimersByTime(1);
    expect(get(isLoggedIn)).toBe(expected === undefined);
  });

  test('activity postpones the logout, which then hides the list and starts the page over', async () => {
    await unlocked({ appForcedLogoutPeriod: 60_000, clearSearchFieldPeriod: -1 });
    vi.advanceTimersByTime(59_000);
    session.onActivity();
    vi.advanceTimersByTime(59_000);
    expect(get(isLoggedIn)).toBe(true);
    expect(startOver).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1_000);
    expect([get(isLoggedIn), contentState(), user.current().password]).toEqual([false, 'booting', null]);
    expect(syncConfig.current()).toMatchObject({ isRegistered: false, clientId: '' });
    expect(startOver).toHaveBeenCalledTimes(1);
  });

  test('a logout while the window is hidden starts the page over at once; the prompt comes back once shown', async () => {
    await unlocked({ appForcedLogoutPeriod: 60_000 });
    await session.onPause();
    expect(syncManager.stopSync).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(60_000);
    expect(startOver).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(contentState()).toBe('booting');
    const resumed = session.onResume();
    await vi.advanceTimersByTimeAsync(99);
    expect(contentState()).toBe('booting');
    await vi.advanceTimersByTimeAsync(1);
    await resumed;
    expect([contentState(), path]).toEqual(['onboarding', PROMPT_PATH]);
  });

  test.each([
    ['0 clears after 60,000 ms', 0, 60_000],
    ['1,800,000 clears after 1,800,000 ms', 1_800_000, 1_800_000],
    ['30,000, shorter than any offered choice, clears after 60,000 ms', 30_000, 60_000],
    ['-1 never clears', -1, undefined],
  ])('a search clearing period of %s', async (_name, period, expected) => {
    await unlocked({ clearSearchFieldPeriod: period, appForcedLogoutPeriod: -1 });
    searchTerm.set('bank');
    // The unlock arms only the logout; the first activity arms the clearing.
    vi.advanceTimersByTime(10 * 60_000);
    expect(get(searchTerm)).toBe('bank');
    session.onActivity();
    vi.advanceTimersByTime((expected ?? 10 * 60_000) - 1);
    expect(get(searchTerm)).toBe('bank');
    vi.advanceTimersByTime(1);
    expect(get(searchTerm)).toBe(expected === undefined ? 'bank' : '');
  });
});

test('showing the window during the withdrawal after nine failures does not bring the prompt back early', async () => {
  await open();
  await session.unlock(PASSWORD, '');
  await open(Object.fromEntries(files()));
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  for (let i = 0; i < 9; i++) await session.unlock('a wrong long password', null);
  expect(contentState()).toBe('loading');
  await session.onPause();
  await session.onResume();
  await vi.advanceTimersByTimeAsync(1_000);
  expect(contentState()).toBe('loading');
  await vi.advanceTimersByTimeAsync(appConfig.passwordTooManyFailsDelay);
  expect(contentState()).toBe('onboarding');
  expect(await session.unlock(PASSWORD, null)).toBe(true);
});
