// What these catch: a user record that smuggles anything but the hint into memory (a
// password above all), a rewrite that loses the stored hint or replaces a record it
// could not read, and a hint write that touches memory.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { appConfig } from '../core/appConfig';
import { installFakeHost, uninstallFakeHost, type FakeHost } from '../testing/fakeHost';
import { createFileStorageDriver } from './fileDriver';
import { createStorageStore } from './storage';
import { createUserStore, type UserStore } from './user';

let host: FakeHost;
let user: UserStore;

async function open(record?: string) {
  host = installFakeHost({ files: record === undefined ? {} : { 'user_config.txt': record } });
  const storage = createStorageStore(createFileStorageDriver());
  await storage.init(appConfig.storageKeyPrefix);
  user = createUserStore(appConfig, storage);
  storage.setUserStore(user);
}

const stored = () => host.readFile('user_config.txt');
const password = new TextEncoder().encode('held password');

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
});
afterEach(() => {
  uninstallFakeHost();
  vi.restoreAllMocks();
});

describe('load', () => {
  test.each([
    ['a hint', '{"passwordHint":"<b>blue</b>"}', '<b>blue</b>'],
    ['no record', undefined, 'kept'],
    ['a record that is not JSON', '{"passwordHint":', 'kept'],
    ['a hint that is not text', '{"passwordHint":42}', 'kept'],
  ])('with %s lays only the hint over memory', async (_name, record, hint) => {
    await open(record);
    user.set({ password: null, passwordHint: 'kept' });
    await user.load();
    expect(user.current()).toEqual({ password: null, passwordHint: hint });
  });

  test('a stored password member never reaches memory', async () => {
    await open('{"password":[1,2,3],"passwordHint":"h"}');
    await user.load();
    expect(user.current()).toEqual({ password: null, passwordHint: 'h' });
  });
});

describe('delete', () => {
  test.each([
    ['keeps a stored hint alone', '{"passwordHint":"h","other":1}', '{"passwordHint":"h"}'],
    ['writes the empty object when the stored hint is empty', '{"passwordHint":"","x":2}', '{}'],
    ['writes the empty object when there is no record', undefined, '{}'],
  ])('%s', async (_name, record, expected) => {
    await open(record);
    user.set({ password, passwordHint: 'in memory' });
    expect(await user.delete(false)).toBe(true);
    expect(stored()).toBe(expected);
    expect(user.current()).toEqual({ password, passwordHint: 'in memory' });
    await user.delete();
    expect(user.current()).toEqual({ password: null, passwordHint: '' });
  });

  test.each([
    ['only the hint', '{"passwordHint":"h"}'],
    ['nothing', '{}'],
  ])('a record that already holds %s is not written again', async (_name, record) => {
    await open(record);
    const writes = () => host.calls.filter((call) => call.cmd === 'plugin:fs|write_text_file').length;
    expect(await user.delete(false)).toBe(true);
    expect(writes()).toBe(0);
    expect(stored()).toBe(record);
  });

  test('a record that cannot be read is not replaced', async () => {
    await open('{"passwordHint":"h"}');
    host.failCall(1, 'io error', 'plugin:fs|read_text_file');
    expect(await user.delete(false)).toBe(false);
    expect(stored()).toBe('{"passwordHint":"h"}');
  });
});

test('storeHint writes the hint (the empty text too) and leaves memory alone', async () => {
  await open('{"passwordHint":"old"}');
  user.set({ password, passwordHint: 'mine' });
  await user.storeHint('');
  expect(stored()).toBe('{"passwordHint":""}');
  await user.storeHint('new');
  expect(stored()).toBe('{"passwordHint":"new"}');
  expect(user.current()).toEqual({ password, passwordHint: 'mine' });
});
