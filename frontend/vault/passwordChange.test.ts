// What these catch in the master-password change: a key left sealed under the old
// password (or under both), the new password reaching the user store before the commit,
// synchronization left running while keys are switched, a dirty flag cleared, a failed
// step before the commit that changes live data or leaves the new password in force, a
// disk that fills during the change and leaves data that no single password opens or
// loses what was saved after the failure, a journal left behind that blocks every later
// change, a crash at any write that leaves data no single password opens or the old hint
// with the new password, and the text of a failure said twice. The store runs over an
// in-memory driver that can fail one operation, fail every write from the n-th on (a
// full disk, where removals still work), or stop dead after the n-th write, as a killed
// process would.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { appConfig } from '../core/appConfig';
import { loadEnglish } from '../ui/testing/dom';
import { createSyncConfig, type SyncConfigStore } from '../sync/syncConfig';
import { utf8Encode } from './bytes';
import type { StorageDriver } from './fileDriver';
import { changeMasterPassword, failureText, type PasswordChangeDeps } from './passwordChange';
import {
  PASSWORD_CHANGE_JOURNAL_KEY,
  recoverPasswordChange,
  recoveryNotice,
  REFUSED_JOURNAL_KEY,
  resolveAtStart,
} from './passwordChangeJournal';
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

/** The account list as the tokens store hands it to a save. */
function listOf(names: string[]) {
  return {
    format: 4,
    modified_at: 1,
    config: names.map((name, i) => ({ id: `id${i}`, ordering: i, __decrypted: { name, key: `JBSWY3DPEHPK3PX${i}` } })),
    pwdChangeSig: '',
    prevPwdChangeSig: '',
    __decrypted: {},
  };
}

async function seededFiles(): Promise<Files> {
  const files: Files = new Map();
  const { storage } = storeOver(memoryDriver(files), OLD);
  const sync = seededSync();
  expect(await storage.setKey('secrets', listOf(ACCOUNTS))).toBe(true);
  expect(await storage.setKey('sync_config', sync)).toBe(true);
  expect(await storage.setKey('encrypt', { __decrypted: { witness: appConfig.witnessValue } })).toBe(true);
  expect(await storage.setKey('user_config', { passwordHint: 'old hint' }, false)).toBe(true);
  return files;
}

const ACCOUNTS = ['GitHub', 'Mail', 'Bank'];

/** Which of the sealed keys open (every envelope, right contents) under a password, through a store given or a fresh one. */
async function opening(files: Files | StorageStore, password: string, accounts = ACCOUNTS): Promise<string[]> {
  const storage = files instanceof Map ? storeOver(memoryDriver(new Map(files)), password).storage : files;
  const opened: string[] = [];
  for (const key of SEALED) {
    const read = await storage.getKeyResult<Record<string, any>>(key);
    if (!read.ok || !read.found) continue;
    const value = read.value!;
    if (key === 'secrets') expect(value.config.map((r: any) => r.__decrypted.name)).toEqual(accounts);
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
  test('a failure of any one storage operation, in turn, leaves either the data as it was under the old password or the change made', async () => {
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
        // A copy put in place at the second try, the clean-up or the later saves failed: the new password stands.
        expect(passwordOf(user)).toBe(NEW);
        await recoverPasswordChange(storeOver(memoryDriver(files), null).storage, appConfig);
        expect(await opening(files, NEW), `operation ${failOp}`).toEqual(SEALED);
        expect(await opening(files, OLD), `operation ${failOp}`).toEqual([]);
      } else {
        expect(outcome.passwordChanged, `operation ${failOp}`).toBe(false);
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

  test.each([
    ['the working copies', { failWrite: (key: string) => key.startsWith('work_') }, 'There was an error trying to change the password. Working copies of the data could not be made.'],
    ['the backups', { failWrite: (key: string) => key.startsWith('bkp_') }, 'There was an error trying to change the password. Backup copies of the data could not be made.'],
  ])('a failure of %s is told once, with its cause', async (_name, faults, text) => {
    const { deps } = harness(memoryDriver(await seededFiles(), faults));
    const outcome = await changeMasterPassword(deps, NEW, '');
    expect(!outcome.ok && failureText(outcome.error)).toBe(text);
  });

  test('a live key that cannot be written stops the swap: the new password stays in force, the live keys are held, and the next start finishes it', async () => {
    const files = await seededFiles();
    // The live sync_config cannot be written: the swap stops there.
    let stuck = true;
    const { deps, user } = harness(memoryDriver(files, { failWrite: (key) => stuck && key === 'sync_config' }));
    const outcome = await changeMasterPassword(deps, NEW, 'new hint');
    expect(outcome.ok).toBe(false);
    expect(!outcome.ok && outcome.passwordChanged).toBe(true);
    expect(!outcome.ok && failureText(outcome.error)).toBe(
      'There was an error trying to change the password. The new password is already the one in force, but Qavo could not yet write all the data with it (the disk may be full). It finishes as soon as it can write again, at the latest at the next start; until then no other change is saved.',
    );
    expect(passwordOf(user)).toBe(NEW);
    expect(user.current().passwordHint).toBe('new hint');

    // The session reads the state the change decided, and a write waits for it rather
    // than land where the rest of the copies would overwrite it.
    const { storage } = deps;
    expect(await opening(storage, NEW)).toEqual(SEALED);
    expect(await storage.setKey('secrets', listOf([...ACCOUNTS, 'Later']))).toBe(false);
    // A new change is refused for what is true, and touches nothing.
    const before = new Map(files);
    const again = await changeMasterPassword(deps, 'a third master password', '');
    expect(!again.ok && again.error.causeKey).toBe('password.earlierChangeUnfinished');
    expect(files).toEqual(before);

    // Once the key takes writes again, the next write finishes the change first.
    stuck = false;
    expect(await storage.setKey('secrets', listOf([...ACCOUNTS, 'Later']))).toBe(true);
    expect(liveOnly(files)).toEqual([...LIVE].sort());
    expect(await opening(files, NEW, [...ACCOUNTS, 'Later'])).toEqual(SEALED);
    expect(await opening(files, OLD, [...ACCOUNTS, 'Later'])).toEqual([]);
    expect(JSON.parse(files.get('user_config')!)).toEqual({ passwordHint: 'new hint' });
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

describe('a disk that fills during the change', () => {
  /** Every write from the `at`-th on fails (removals still work, as on a full disk) until freed; or that write alone. */
  function disk(at: number, alone: boolean) {
    let writes = 0;
    let freed = false;
    return {
      failWrite: () => {
        writes += 1;
        return !freed && (alone ? writes === at : writes >= at);
      },
      free: () => void (freed = true),
    };
  }

  test.each([
    ['fills at that write and stays full until the change has answered', false, false],
    ['fails that write alone', true, false],
    ['fills at that write and stays full across a restart', false, true],
  ])('a disk that %s, for every write of the change: at the next start one password opens every key and every account, one added after the failure included', async (_name, alone, fullAcrossRestart) => {
    const seeded = await seededFiles();
    const probe = memoryDriver(new Map(seeded));
    expect((await changeMasterPassword(harness(probe).deps, NEW, 'new hint')).ok).toBe(true);
    const writes = probe.log.filter((entry) => entry.text !== null);
    const commitWrite = writes.findIndex((w) => w.key === PASSWORD_CHANGE_JOURNAL_KEY && JSON.parse(w.text!).phase === 'commit') + 1;
    expect(commitWrite).toBeGreaterThan(1);
    const added = [...ACCOUNTS, 'Added after the failure'];

    for (let at = 1; at <= writes.length + 1; at++) {
      const files = new Map(seeded);
      const fault = disk(at, alone);
      const { deps, user } = harness(memoryDriver(files, { failWrite: fault.failWrite }));
      const outcome = await changeMasterPassword(deps, NEW, 'new hint');
      const [inForce, other] = at <= commitWrite ? [OLD, NEW] : [NEW, OLD];
      const where = `write ${at}`;
      expect(passwordOf(user), where).toBe(inForce);
      expect(outcome.ok || outcome.passwordChanged, where).toBe(inForce === NEW);

      let session = deps.storage;
      if (fullAcrossRestart) {
        // Closed with the disk still full and started again: the session reads the one
        // state the change decided, under the password in force.
        session = storeOver(memoryDriver(files, { failWrite: fault.failWrite }), inForce).storage;
        await resolveAtStart(session, appConfig);
        expect(await opening(session, inForce), where).toEqual(SEALED);
      }
      // Room again: the account added now is saved, and stays.
      fault.free();
      expect(await session.setKey('secrets', listOf(added)), where).toBe(true);

      const restart = storeOver(memoryDriver(files), null).storage;
      await resolveAtStart(restart, appConfig);
      expect(await opening(files, inForce, added), where).toEqual(SEALED);
      expect(await opening(files, other, added), where).toEqual([]);
      expect(liveOnly(files), where).toEqual([...LIVE].sort());
      expect(JSON.parse(files.get('user_config')!), where).toEqual({ passwordHint: inForce === NEW ? 'new hint' : 'old hint' });
    }
  });
});

describe('a change cut short', () => {
  test('killed after any one of its writes, the next start leaves one password opening everything and the other nothing, with its hint and the flags that publish it, and tells which', async () => {
    const seeded = await seededFiles();
    const probe = memoryDriver(new Map(seeded));
    const published = { sync: { enabled: true, isRegistered: true } };
    expect((await changeMasterPassword(harness(probe, published).deps, NEW, 'new hint')).ok).toBe(true);
    const commitWrite =
      probe.log.findIndex((w) => w.key === PASSWORD_CHANGE_JOURNAL_KEY && JSON.parse(w.text!).phase === 'commit') + 1;
    expect(commitWrite).toBeGreaterThan(1);

    for (let crashAfterWrites = 1; crashAfterWrites <= probe.log.length; crashAfterWrites++) {
      const files = new Map(seeded);
      await changeMasterPassword(harness(memoryDriver(files, { crashAfterWrites }), published).deps, NEW, 'new hint');
      const disk = new Map(files);
      const [inForce, other] = crashAfterWrites < commitWrite ? [OLD, NEW] : [NEW, OLD];
      const where = `crash after write ${crashAfterWrites}`;

      // The start after the crash may itself be killed after any of its writes.
      const recovery = memoryDriver(new Map(disk));
      const first = await recoverPasswordChange(storeOver(recovery, null).storage, appConfig);
      const left = disk.has(PASSWORD_CHANGE_JOURNAL_KEY);
      const told = !left ? '' : inForce === NEW ? 'passwordPrompt.changeCompleted' : 'passwordPrompt.changeUndone';
      expect(recoveryNotice(first), where).toBe(told);
      const recoveryWrites = recovery.log.length;
      for (let cut = 0; cut <= recoveryWrites; cut++) {
        const after = new Map(disk);
        if (cut < recoveryWrites) {
          await recoverPasswordChange(storeOver(memoryDriver(after, { crashAfterWrites: cut }), null).storage, appConfig);
        }
        await recoverPasswordChange(storeOver(memoryDriver(after), null).storage, appConfig);
        const at = `${where}, start cut after ${cut}`;
        expect(await opening(after, inForce), at).toEqual(SEALED);
        expect(await opening(after, other), at).toEqual([]);
        expect(liveOnly(after), at).toEqual([...LIVE].sort());
        expect(JSON.parse(after.get('user_config')!), at).toEqual({ passwordHint: inForce === NEW ? 'new hint' : 'old hint' });
        expect(JSON.parse(after.get('sync_config')!), at).toMatchObject({ hasPasswordChange: inForce === NEW, isLocalStateDirty: inForce === NEW });
      }
    }
  });
});

describe('a journal left in the data folder', () => {
  test.each([
    ['a key that is not ours', { id: 'pabcdefghij', phase: 'commit', keys: ['../../elsewhere'] }],
    ['an id of another shape', { id: 'x', phase: 'commit', keys: ['secrets'] }],
    ['an unknown phase', { id: 'pabcdefghij', phase: 'later', keys: ['secrets'] }],
  ])('%s: nothing is copied on its word, it is set aside, and a later change goes through', async (_name, journal) => {
    const files = await seededFiles();
    files.set(PASSWORD_CHANGE_JOURNAL_KEY, JSON.stringify(journal));
    files.set('work_pabcdefghij_secrets', '{"forged":true}');
    const before = new Map(files);
    expect((await resolveAtStart(storeOver(memoryDriver(files), null).storage, appConfig)).outcome).toBe('refused');
    expect(pick(files, LIVE)).toEqual(pick(before, LIVE));
    expect(files.get('work_pabcdefghij_secrets')).toBe('{"forged":true}');
    expect(files.get(REFUSED_JOURNAL_KEY)).toBe(JSON.stringify(journal));

    // Also when it could not be set aside at start.
    files.set(PASSWORD_CHANGE_JOURNAL_KEY, JSON.stringify(journal));
    expect((await changeMasterPassword(harness(memoryDriver(files)).deps, NEW, '')).ok).toBe(true);
    expect(await opening(files, NEW)).toEqual(SEALED);
  });

  test("an earlier failed change's leftovers that could not be removed stand in the way of no later change", async () => {
    const files = await seededFiles();
    // The backups fail, and so do the removals after it: the journal and the working copies stay.
    let failing = true;
    const driver = memoryDriver(files, { failWrite: (key) => failing && key.startsWith('bkp_') });
    const removeKey = driver.removeKey.bind(driver);
    driver.removeKey = async (key) => (failing ? Promise.reject(new Error('cannot remove')) : removeKey(key));
    const { deps } = harness(driver);
    const first = await changeMasterPassword(deps, NEW, '');
    expect(!first.ok && first.error.causeKey).toBe('password.failedMakingBackups');
    expect(files.has(PASSWORD_CHANGE_JOURNAL_KEY)).toBe(true);

    failing = false;
    expect((await changeMasterPassword(deps, NEW, '')).ok).toBe(true);
    expect(await opening(files, NEW)).toEqual(SEALED);
    expect(liveOnly(files)).toEqual([...LIVE].sort());
  });
});
