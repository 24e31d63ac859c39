// What these catch in the master-password change: a key left sealed under the old
// password (or under both), the new password reaching the user store before the commit,
// synchronization left running while keys are switched, a dirty flag cleared, a failed
// step that changes live data or leaves the new password in force, a failed restore that
// throws away the only good copy, and a crash at any write that leaves data no single
// password opens. The store runs over an in-memory driver that can fail one operation or
// stop dead after the n-th write, as a killed process would.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { appConfig } from '../core/appConfig';
import { loadEnglish } from '../ui/testing/dom';
import { createSyncConfig, type SyncConfigStore } from '../sync/syncConfig';
import { utf8Encode } from './bytes';
import type { StorageDriver } from './fileDriver';
import { changeMasterPassword, type PasswordChangeDeps } from './passwordChange';
import { PASSWORD_CHANGE_JOURNAL_KEY, recoverPasswordChange } from './passwordChangeJournal';
import { createStorageStore, type StorageStore } from './storage';
import { createUserStore, type UserStore } from './user';

// The change's logic, not the derivation's strength, is under test here.
vi.mock('./encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('./encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});

const OLD = 'the old master password';
const NEW = 'a brand new master password';
const LIVE = ['secrets', 'sync_config', 'encrypt', 'user_config'];
const SEALED = ['secrets', 'sync_config', 'encrypt'];

type Files = Map<string, string>;

/** An in-memory driver. `failOp` fails that one operation (1-based); `crashAfterWrites` stops every operation after that many writes. */
function memoryDriver(files: Files, faults: { failOp?: number; crashAfterWrites?: number; failWrite?: (key: string) => boolean } = {}) {
  let ops = 0;
  let writes = 0;
  const log: Array<{ key: string; text: string | null }> = [];
  const dead = () => faults.crashAfterWrites !== undefined && writes >= faults.crashAfterWrites;
  const step = () => {
    ops += 1;
    if (dead()) throw new Error('crashed');
    if (ops === faults.failOp) throw new Error('injected failure');
  };
  const driver: StorageDriver & { log: typeof log; onWrite?: (key: string, value: unknown) => void } = {
    log,
    init: async () => undefined,
    async setKey(key, value) {
      step();
      if (faults.failWrite?.(key)) throw new Error('injected write failure');
      driver.onWrite?.(key, value);
      files.set(key, JSON.stringify(value));
      writes += 1;
      log.push({ key, text: files.get(key)! });
    },
    async getKey(key, fallback = null) {
      try {
        step();
      } catch {
        return fallback;
      }
      const text = files.get(key);
      return text === undefined ? fallback : JSON.parse(text);
    },
    async hasKey(key) {
      step();
      return files.has(key);
    },
    async removeKey(key) {
      step();
      files.delete(key);
      writes += 1;
      log.push({ key, text: null });
    },
    clear: async () => undefined,
    info: () => null,
  };
  return driver;
}

function storeOver(driver: StorageDriver, password: string | null): { storage: StorageStore; user: UserStore } {
  const storage = createStorageStore(driver, { config: appConfig });
  const user = createUserStore(appConfig, storage);
  user.set({ password: password === null ? null : utf8Encode(password), passwordHint: 'old hint' });
  storage.setUserStore(user);
  return { storage, user };
}

function seededSync() {
  const sync = createSyncConfig('desk').current();
  sync.__decrypted.apiKey = 'an access key';
  return sync;
}

async function seededFiles(): Promise<Files> {
  const files: Files = new Map();
  const { storage } = storeOver(memoryDriver(files), OLD);
  const list = {
    format: 4,
    modified_at: 1,
    config: ['GitHub', 'Mail', 'Bank'].map((name, i) => ({ id: `id${i}`, ordering: i, __decrypted: { name, key: `JBSWY3DPEHPK3PX${i}` } })),
    pwdChangeSig: '',
    prevPwdChangeSig: '',
    __decrypted: {},
  };
  const sync = seededSync();
  expect(await storage.setKey('secrets', list)).toBe(true);
  expect(await storage.setKey('sync_config', sync)).toBe(true);
  expect(await storage.setKey('encrypt', { __decrypted: { witness: appConfig.witnessValue } })).toBe(true);
  expect(await storage.setKey('user_config', { passwordHint: 'old hint' }, false)).toBe(true);
  return files;
}

/** Which of the sealed keys open (every envelope, right contents) under a password. */
async function opening(files: Files, password: string): Promise<string[]> {
  const { storage } = storeOver(memoryDriver(new Map(files)), password);
  const opened: string[] = [];
  for (const key of SEALED) {
    const read = await storage.getKeyResult<Record<string, any>>(key);
    if (!read.ok || !read.found) continue;
    const value = read.value!;
    if (key === 'secrets') expect(value.config.map((r: any) => r.__decrypted.name)).toEqual(['GitHub', 'Mail', 'Bank']);
    if (key === 'sync_config') expect(value.__decrypted.apiKey).toBe('an access key');
    if (key === 'encrypt') expect(value.__decrypted.witness).toBe(appConfig.witnessValue);
    opened.push(key);
  }
  return opened;
}

interface Harness {
  deps: PasswordChangeDeps;
  user: UserStore;
  syncConfig: SyncConfigStore;
  calls: string[];
}

function harness(driver: StorageDriver, options: { records?: number; sync?: Partial<ReturnType<SyncConfigStore['current']>> } = {}): Harness {
  const { storage, user } = storeOver(driver, OLD);
  const syncConfig = createSyncConfig('desk');
  syncConfig.set({ ...seededSync(), ...options.sync });
  const calls: string[] = [];
  const deps: PasswordChangeDeps = {
    config: appConfig,
    storage,
    user,
    syncConfig,
    tokens: { getTokensCount: () => options.records ?? 3, getDeletedTokensCount: () => 0 },
    syncManager: {
      stopSync: async () => void calls.push('stopSync'),
      startSync: async () => void calls.push('startSync'),
    },
    busyState: { startSpinner: (id) => calls.push(`start:${id}`), stopSpinner: (id) => calls.push(`stop:${id}`) },
    toastStore: { add: (toast) => (calls.push(`toast:${toast.message}`), 'toast') },
  };
  return { deps, user, syncConfig, calls };
}

const liveOnly = (files: Files) => [...files.keys()].sort();
const pick = (files: Files, keys: string[]) => Object.fromEntries(keys.map((key) => [key, files.get(key)]));
const passwordOf = (user: UserStore) => new TextDecoder().decode(user.current().password!);

beforeEach(async () => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  await loadEnglish();
});
afterEach(() => vi.restoreAllMocks());

describe('a change that runs through', () => {
  test.each([
    ['a new hint', 'my new hint'],
    ['an empty hint field, which removes the stored hint', ''],
  ])('re-seals every key under the new password only and leaves no copies behind (%s)', async (_name, hint) => {
    const files = await seededFiles();
    const { deps, user, calls } = harness(memoryDriver(files));
    const outcome = await changeMasterPassword(deps, NEW, hint);
    expect(outcome).toEqual({ ok: true });
    expect(await opening(files, NEW)).toEqual(SEALED);
    expect(await opening(files, OLD)).toEqual([]);
    expect(liveOnly(files)).toEqual([...LIVE].sort());
    expect(JSON.parse(files.get('user_config')!)).toEqual({ passwordHint: hint });
    expect(passwordOf(user)).toBe(NEW);
    expect(user.current().passwordHint).toBe(hint);
    expect(calls).toEqual([
      'start:passwordChange',
      'stopSync',
      'toast:New password has been applied to data on this device',
      'startSync',
      'stop:passwordChange',
    ]);
  });

  test('synchronization stays stopped until a request in flight has ended, and nothing is written before', async () => {
    const files = await seededFiles();
    const driver = memoryDriver(files);
    const { deps } = harness(driver);
    let release!: () => void;
    deps.syncManager.stopSync = () => new Promise<void>((resolve) => (release = resolve));
    const change = changeMasterPassword(deps, NEW, '');
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(driver.log).toEqual([]);
    release();
    expect((await change).ok).toBe(true);
  });

  test('the user store keeps the old password until the commit, so anything sealed meanwhile seals under it', async () => {
    const files = await seededFiles();
    const driver = memoryDriver(files);
    const { deps, user } = harness(driver);
    const writes: Array<{ key: string; held: string }> = [];
    driver.onWrite = (key, value) => {
      const phase = key === PASSWORD_CHANGE_JOURNAL_KEY ? `:${(value as { phase: string }).phase}` : '';
      writes.push({ key: key.replace(/_[a-z0-9]{11}_/, '_<id>_') + phase, held: passwordOf(user) });
    };
    expect((await changeMasterPassword(deps, NEW, '')).ok).toBe(true);
    const commit = writes.findIndex((w) => w.key === `${PASSWORD_CHANGE_JOURNAL_KEY}:commit`);
    expect(writes.slice(0, commit).map((w) => w.key)).toEqual([
      `${PASSWORD_CHANGE_JOURNAL_KEY}:prepare`,
      ...LIVE.map((key) => `work_<id>_${key}`),
      ...LIVE.map((key) => `bkp_<id>_${key}`),
    ]);
    expect(new Set(writes.slice(0, commit + 1).map((w) => w.held))).toEqual(new Set([OLD]));
    expect(new Set(writes.slice(commit + 1).map((w) => w.held))).toEqual(new Set([NEW]));
  });

  test.each([
    // enabled, registered, records, dirty before, expected dirty, expected password change
    [true, true, 3, false, true, true],
    [true, true, 0, false, false, false],
    [true, false, 3, false, false, false],
    [false, true, 3, false, false, false],
    [false, false, 3, true, true, false],
  ])('sync on %s, registered %s, %s records, dirty %s: dirty %s, password change %s', async (enabled, isRegistered, records, dirty, wantDirty, wantChange) => {
    const files = await seededFiles();
    const { deps, syncConfig } = harness(memoryDriver(files), { records, sync: { enabled, isRegistered, isLocalStateDirty: dirty } });
    expect((await changeMasterPassword(deps, NEW, '')).ok).toBe(true);
    expect(syncConfig.current()).toMatchObject({ isLocalStateDirty: wantDirty, hasPasswordChange: wantChange });
    const { storage } = storeOver(memoryDriver(files), NEW);
    expect(await storage.getKey('sync_config')).toMatchObject({ isLocalStateDirty: wantDirty, hasPasswordChange: wantChange });
  });
});

describe('a change that fails', () => {
  test('a failure of any one storage operation, in turn, leaves the live data as it was and the old password in force', async () => {
    const seeded = await seededFiles();
    const counting = memoryDriver(new Map(seeded));
    let operations = 0;
    const countingOps = new Proxy(counting, {
      get: (target, name) => {
        const member = (target as any)[name];
        return typeof member === 'function' && name !== 'info' && name !== 'init'
          ? (...args: unknown[]) => ((operations += 1), member.apply(target, args))
          : member;
      },
    });
    expect((await changeMasterPassword(harness(countingOps).deps, NEW, '')).ok).toBe(true);
    expect(operations).toBeGreaterThan(30);

    const outcomes = new Set<string>();
    for (let failOp = 1; failOp <= operations; failOp++) {
      const files = new Map(seeded);
      const { deps, user } = harness(memoryDriver(files, { failOp }));
      const outcome = await changeMasterPassword(deps, NEW, 'new hint');
      outcomes.add(outcome.ok ? 'ok' : outcome.error.causeKey);
      if (outcome.ok) {
        // Only the clean-up or the later saves failed: the new password stands.
        expect(passwordOf(user)).toBe(NEW);
        await recoverPasswordChange(storeOver(memoryDriver(files), null).storage, appConfig);
        expect(await opening(files, NEW), `operation ${failOp}`).toEqual(SEALED);
        expect(await opening(files, OLD), `operation ${failOp}`).toEqual([]);
      } else {
        expect(passwordOf(user), `operation ${failOp}`).toBe(OLD);
        expect(user.current().passwordHint).toBe('old hint');
        expect(pick(files, LIVE), `operation ${failOp}`).toEqual(pick(seeded, LIVE));
      }
      // What a fault left over goes at the next start at the latest.
      await recoverPasswordChange(storeOver(memoryDriver(files), null).storage, appConfig);
      expect(liveOnly(files), `operation ${failOp}`).toEqual([...LIVE].sort());
    }
    // Every way of failing was met on the way.
    expect(outcomes).toEqual(
      new Set(['ok', 'password.errorCreatingWorkCopies', 'password.failedMakingBackups', 'password.failedEnablingCopies']),
    );
  });

  test('a restore that fails keeps the backups and reports it, refuses a new change over them, and the next start puts them back', async () => {
    const files = await seededFiles();
    // The live sync_config cannot be written: the swap stops there, and so does its restore.
    const { deps, user } = harness(memoryDriver(files, { failWrite: (key) => key === 'sync_config' }));
    const outcome = await changeMasterPassword(deps, NEW, '');
    expect(outcome.ok).toBe(false);
    expect(!outcome.ok && outcome.error.causeKey).toBe('password.failedRestoringBackups');
    expect(!outcome.ok && outcome.error.message).toBe('There was an error trying to change the password.');
    expect(passwordOf(user)).toBe(OLD);
    const kept = [...files.keys()].filter((key) => key.startsWith('bkp_'));
    expect(kept.map((key) => key.slice(16))).toEqual(['sync_config']);
    expect([...files.keys()].some((key) => key.startsWith('work_'))).toBe(false);

    // Another change before the next start would write over what is still to restore.
    const before = new Map(files);
    const again = await changeMasterPassword(harness(memoryDriver(files)).deps, NEW, '');
    expect(!again.ok && again.error.causeKey).toBe('password.failedRestoringBackups');
    expect(files).toEqual(before);

    expect(await recoverPasswordChange(storeOver(memoryDriver(files), null).storage, appConfig)).toBe('rolledBack');
    expect(await opening(files, OLD)).toEqual(SEALED);
    expect(await opening(files, NEW)).toEqual([]);
    expect(liveOnly(files)).toEqual([...LIVE].sort());
  });
  test.each([
    ['while the working copies are written', (key: string) => key.startsWith('work_')],
    ['at the commit', (key: string) => key === PASSWORD_CHANGE_JOURNAL_KEY],
  ])('a logout %s is not undone: no password is put back in memory', async (_name, when) => {
    const files = await seededFiles();
    const driver = memoryDriver(files);
    const { deps, user } = harness(driver);
    let writes = 0;
    let loggedOut = false;
    driver.onWrite = (key) => {
      writes += 1;
      // The first journal write opens the change; the next one is the commit.
      if (!loggedOut && when(key) && (key !== PASSWORD_CHANGE_JOURNAL_KEY || writes > 1)) {
        loggedOut = true;
        user.clearPassword();
      }
    };
    await changeMasterPassword(deps, NEW, '');
    expect(user.current().password).toBeNull();
  });
});

describe('a change cut short', () => {
  test('killed after any one of its writes, the next start leaves one password opening everything and the other nothing', async () => {
    const seeded = await seededFiles();
    const probe = memoryDriver(new Map(seeded));
    expect((await changeMasterPassword(harness(probe).deps, NEW, '')).ok).toBe(true);
    const commitWrite =
      probe.log.findIndex((w) => w.key === PASSWORD_CHANGE_JOURNAL_KEY && JSON.parse(w.text!).phase === 'commit') + 1;
    expect(commitWrite).toBeGreaterThan(1);

    for (let crashAfterWrites = 1; crashAfterWrites <= probe.log.length; crashAfterWrites++) {
      const files = new Map(seeded);
      await changeMasterPassword(harness(memoryDriver(files, { crashAfterWrites })).deps, NEW, '');
      const disk = new Map(files);

      // The start after the crash may itself be killed after any of its writes.
      const recovery = memoryDriver(new Map(disk));
      await recoverPasswordChange(storeOver(recovery, null).storage, appConfig);
      const recoveryWrites = recovery.log.length;
      for (let cut = 0; cut <= recoveryWrites; cut++) {
        const after = new Map(disk);
        if (cut < recoveryWrites) {
          await recoverPasswordChange(storeOver(memoryDriver(after, { crashAfterWrites: cut }), null).storage, appConfig);
        }
        await recoverPasswordChange(storeOver(memoryDriver(after), null).storage, appConfig);
        const [inForce, other] = crashAfterWrites < commitWrite ? [OLD, NEW] : [NEW, OLD];
        const where = `crash after write ${crashAfterWrites}, start cut after ${cut}`;
        expect(await opening(after, inForce), where).toEqual(SEALED);
        expect(await opening(after, other), where).toEqual([]);
        expect(liveOnly(after), where).toEqual([...LIVE].sort());
      }
    }
  });
});

describe('the journal read at start', () => {
  test.each([
    ['a key that is not ours', { id: 'pabcdefghij', phase: 'commit', keys: ['../../elsewhere'] }],
    ['an id of another shape', { id: 'x', phase: 'commit', keys: ['secrets'] }],
    ['an unknown phase', { id: 'pabcdefghij', phase: 'later', keys: ['secrets'] }],
  ])('%s: nothing is copied and the record is kept', async (_name, journal) => {
    const files = await seededFiles();
    files.set(PASSWORD_CHANGE_JOURNAL_KEY, JSON.stringify(journal));
    files.set('work_pabcdefghij_secrets', '{"forged":true}');
    const before = new Map(files);
    expect(await recoverPasswordChange(storeOver(memoryDriver(files), null).storage, appConfig)).toBe('failed');
    expect(files).toEqual(before);
  });
});
