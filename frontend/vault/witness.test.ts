// What these catch: a witness that lets a wrong password through (damaged, unsealed or
// foreign records), a first start taken when an account list already exists, a
// failed existence check mistaken for a first start, a marker or password left in the
// clear on disk, a refused password kept in memory, and the failure count and
// withdrawal rules (hint after the third, withdrawal after the ninth for 30 s, reset on
// a right password). Runs over the real storage store, file driver and fake host.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { get, writable } from 'svelte/store';
import { appConfig } from '../core/appConfig';
import { initialAppState, type AppState } from '../core/appState';
import { installFakeHost, uninstallFakeHost, type FakeHost } from '../testing/fakeHost';
import { createFileStorageDriver } from './fileDriver';
import { createStorageStore, type StorageStore } from './storage';
import { createUserStore, type UserStore } from './user';
import { createPasswordWitness, initialPromptState, type PasswordWitness } from './witness';

// The witness's rules, not the derivation's strength, are under test here.
vi.mock('./encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('./encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});

const RIGHT = 'correct horse battery';
const WRONG = 'correct horse battery!';

let host: FakeHost;
let storage: StorageStore;
let user: UserStore;
let appState: ReturnType<typeof writable<AppState>>;
let witness: PasswordWitness;

async function open(files: Record<string, string> = {}) {
  host = installFakeHost({ files });
  storage = createStorageStore(createFileStorageDriver());
  await storage.init(appConfig.storageKeyPrefix);
  user = createUserStore(appConfig, storage);
  storage.setUserStore(user);
  appState = writable({ ...initialAppState(), contentState: 'onboarding' });
  witness = createPasswordWitness({ config: appConfig, storage, user, appState });
}

/** Writes a value sealed under a password, as an earlier run would have. */
async function sealAs(password: string, key: string, value: unknown) {
  user.update((v) => ({ ...v, password: new TextEncoder().encode(password) }));
  expect(await storage.setKey(key, value)).toBe(true);
  user.clearPassword();
}

const held = () => user.current().password;
const prompt = () => get(witness.prompt);

beforeEach(async () => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  await open();
});

afterEach(() => {
  witness.dispose();
  uninstallFakeHost();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('first start', () => {
  test('creates a sealed witness that holds neither the marker nor the password in clear, and only that password opens it', async () => {
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
    const text = host.readFile('encrypt.txt') as string;
    const record = JSON.parse(text);
    expect(typeof record.__encrypted).toBe('string');
    expect(record.__encryptionConfig).toBeTruthy();
    expect(record.__decrypted).toBeUndefined();
    expect(text).not.toContain(appConfig.witnessValue);
    expect(text).not.toContain(RIGHT);
    expect(new TextDecoder().decode(held()!)).toBe(RIGHT);

    expect(await witness.verifyPasswordWitness(WRONG)).toBe(false);
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
  });

  test('a password shorter than the minimum is never sealed in', async () => {
    expect(await witness.verifyPasswordWitness('123456789')).toBe(false);
    expect(host.readFile('encrypt.txt')).toBeUndefined();
    expect(prompt()).toMatchObject({ invalidPassword: true, failureCount: 0 });
  });

  test('a witness that cannot be written fails the attempt without counting it', async () => {
    host.failCall(1, 'disk full', 'plugin:fs|write_text_file');
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(false);
    expect(prompt()).toMatchObject({ invalidPassword: true, failureCount: 0 });
    expect(held()).toBeNull();
  });

  test('an existence check that fails is not taken for a first start', async () => {
    host.failCall(1, 'io error', 'plugin:fs|exists');
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(false);
    expect(host.readFile('encrypt.txt')).toBeUndefined();
    expect(prompt().failureCount).toBe(0);
  });
});

describe('an account list without a witness', () => {
  beforeEach(async () => {
    await sealAs(RIGHT, appConfig.storageKey, { format: 4, config: [], __decrypted: {} });
  });

  test('a wrong password is refused and counted, and no witness is written under it', async () => {
    expect(await witness.verifyPasswordWitness(WRONG)).toBe(false);
    expect(host.readFile('encrypt.txt')).toBeUndefined();
    expect(prompt()).toMatchObject({ invalidPassword: true, failureCount: 1 });
  });

  test('the password that opens the list passes and the witness is then written', async () => {
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
    expect(host.readFile('encrypt.txt')).toBeDefined();
    expect(await witness.verifyPasswordWitness(WRONG)).toBe(false);
  });
});

/** Puts a folder where the key's file belongs, as a damaged data folder may hold. */
async function folderInPlaceOf(name: string) {
  await host.invoke('plugin:fs|mkdir', { path: `${host.dataFolder}/${name}`, options: { recursive: false } });
}

describe('an account list that cannot be read, without a witness', () => {
  test.each<[string, string | null]>([
    ['empty', ''],
    ['cut short', '{"format":4,"__encrypted":"abc"'],
    ['not a sealed record', JSON.stringify({ format: 4, config: [] })],
    ['a folder in its place', null],
  ])('%s: told as unreadable codes, not a wrong password; nothing counted, written or changed', async (_name, text) => {
    if (text === null) await folderInPlaceOf('secrets.txt');
    else host.writeFile('secrets.txt', text);
    for (const password of [RIGHT, WRONG]) {
      expect(await witness.verifyPasswordWitness(password)).toBe(false);
      expect(prompt()).toMatchObject({ invalidPassword: true, unreadableData: true, failureCount: 0 });
    }
    expect(host.readFile('encrypt.txt')).toBeUndefined();
    expect(host.readFile('secrets.txt')).toBe(text === null ? undefined : text);
    expect(await storage.hasKey(appConfig.storageKey)).toBe(true);
    expect(held()).toBeNull();
  });
});

describe('a witness replaced by a folder beside a sound account list', () => {
  test('the list checks the password: a wrong one is refused and counted, the right one passes, the folder stays', async () => {
    await sealAs(RIGHT, appConfig.storageKey, { format: 4, config: [], __decrypted: {} });
    await folderInPlaceOf('encrypt.txt');
    expect(await witness.verifyPasswordWitness(WRONG)).toBe(false);
    expect(prompt()).toMatchObject({ invalidPassword: true, unreadableData: false, failureCount: 1 });
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
    expect(prompt()).toMatchObject({ invalidPassword: false, unreadableData: false, failureCount: 0 });
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
    expect(await storage.hasKey(appConfig.witnessStorageKey)).toBe(true);
    expect(host.readFile('encrypt.txt')).toBeUndefined();
  });
});

// A witness file that is no sealed record tells nothing: it is read as no witness, so
// the list decides, and a damaged witness never locks the owner of the list out.
const DAMAGED_WITNESSES: [string, string][] = [
  ['cut short', '{"__encrypted": "abc"'],
  ['empty', ''],
  ['holding only a clear part with the right marker', JSON.stringify({ __decrypted: { witness: appConfig.witnessValue } })],
  ['holding an envelope but no configuration', JSON.stringify({ __encrypted: '{"encryptedB64":"AAAA"}' })],
];

describe('a damaged witness beside an account list', () => {
  test.each(DAMAGED_WITNESSES)('%s: a wrong password still fails, the one that opens the list passes and seals a new witness', async (_name, text) => {
    await sealAs(RIGHT, appConfig.storageKey, { format: 4, config: [], __decrypted: {} });
    host.writeFile('encrypt.txt', text);
    expect(await witness.verifyPasswordWitness(WRONG)).toBe(false);
    expect(prompt()).toMatchObject({ invalidPassword: true, failureCount: 1 });
    expect(host.readFile('encrypt.txt')).toBe(text);

    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
    const rewritten = JSON.parse(host.readFile('encrypt.txt')!);
    expect(rewritten).toMatchObject({ __encrypted: expect.any(String), __encryptionConfig: expect.any(Object) });
    expect(host.readFile('encrypt.txt')).not.toContain(appConfig.witnessValue);
    // The new witness now tells the passwords apart by itself.
    expect(await witness.verifyPasswordWitness(WRONG)).toBe(false);
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
  });
});

describe('a damaged witness without an account list', () => {
  test.each(DAMAGED_WITNESSES)('%s: taken as a first start, with its length rule', async (_name, text) => {
    host.writeFile('encrypt.txt', text);
    expect(await witness.verifyPasswordWitness('short')).toBe(false);
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
    expect(await witness.verifyPasswordWitness(WRONG)).toBe(false);
  });
});

describe('a returning user', () => {
  test.each([
    ['opens to an object without the marker member', () => sealAs(RIGHT, 'encrypt', { __decrypted: { other: appConfig.witnessValue } })],
    ['opens to another marker', () => sealAs(RIGHT, 'encrypt', { __decrypted: { witness: 'qavo-witness2' } })],
  ])('a witness record that %s rejects every password', async (_name, make) => {
    await make();
    for (const password of [RIGHT, WRONG]) expect(await witness.verifyPasswordWitness(password)).toBe(false);
    expect(prompt()).toMatchObject({ invalidPassword: true, failureCount: 2 });
  });

  test('after the read ahead at the prompt a wrong password is still refused and the right one passes, each file read once', async () => {
    await sealAs(RIGHT, 'encrypt', { __decrypted: { witness: appConfig.witnessValue } });
    await sealAs(RIGHT, appConfig.storageKey, { format: 4, config: [], __decrypted: {} });
    const reads = (name: string) =>
      host.calls.filter((call) => call.cmd === 'plugin:fs|read_text_file' && String((call.args as { path?: string })?.path).endsWith(name)).length;
    witness.readAhead();
    expect(await witness.verifyPasswordWitness(WRONG)).toBe(false);
    expect(prompt()).toMatchObject({ invalidPassword: true, failureCount: 1 });
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
    const list = await storage.getKeyResult<{ __decrypted: unknown }>(appConfig.storageKey);
    expect(list).toMatchObject({ ok: true, found: true, value: { __decrypted: {} } });
    expect(reads(`${appConfig.storageKey}.txt`)).toBe(1);
  });

  test('a refused password is not kept in memory, a right one is', async () => {
    await sealAs(RIGHT, 'encrypt', { __decrypted: { witness: appConfig.witnessValue } });
    expect(await witness.verifyPasswordWitness(WRONG)).toBe(false);
    expect(held()).toBeNull();
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
    expect(prompt()).toMatchObject({ invalidPassword: false, failureCount: 0 });
    expect(new TextDecoder().decode(held()!)).toBe(RIGHT);
  });
});

describe('failure count and withdrawal', () => {
  beforeEach(async () => {
    await sealAs(RIGHT, 'encrypt', { __decrypted: { witness: appConfig.witnessValue } });
  });

  test('a right password after eight failures unlocks and resets the count', async () => {
    for (let i = 1; i <= 8; i++) expect(await witness.verifyPasswordWitness(WRONG)).toBe(false);
    expect(prompt().failureCount).toBe(8);
    expect(get(appState).contentState).toBe('onboarding');
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
    expect(prompt().failureCount).toBe(0);
  });

  test('the ninth failure withdraws the prompt for 30 s, refuses even the right password meanwhile, then starts afresh', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    for (let i = 1; i <= 9; i++) await witness.verifyPasswordWitness(WRONG);
    expect(prompt()).toEqual({
      invalidPassword: true,
      failureCount: 9,
      appMessage: 'passwordPrompt.tooManyAttempts',
      notice: '',
      unreadableData: false,
    });
    expect(get(appState).contentState).toBe('loading');

    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(false);
    vi.advanceTimersByTime(appConfig.passwordTooManyFailsDelay - 1);
    expect(get(appState).contentState).toBe('loading');
    vi.advanceTimersByTime(1);
    expect(get(appState).contentState).toBe('onboarding');
    expect(prompt()).toEqual(initialPromptState());

    // Eight more failures are tolerated before the next withdrawal.
    for (let i = 1; i <= 8; i++) await witness.verifyPasswordWitness(WRONG);
    expect(get(appState).contentState).toBe('onboarding');
    expect(await witness.verifyPasswordWitness(RIGHT)).toBe(true);
  });
});
