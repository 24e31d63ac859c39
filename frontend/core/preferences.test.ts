// Catches preference faults: a stored value that locks the user out or resets every
// choice, a write that loses an earlier change, members of other versions dropped,
// and entries of other programs removed by "delete all".
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { get } from 'svelte/store';

const appConfig = {
  defaultSortMethod: 'name',
  tokenBaseFontSize: 16,
  appForcedLogoutPeriod: 600_000,
  clearSearchFieldPeriod: 60_000,
};
const KEY = 'qavo.preferences';

/** A local storage whose writes and reads can be made to fail. */
class FakeStorage {
  entries = new Map<string, string>();
  failWrites = false;
  failReads = false;
  failKeys = false;
  get length() {
    if (this.failKeys) throw new Error('storage gone');
    return this.entries.size;
  }
  key(index: number) {
    return [...this.entries.keys()][index] ?? null;
  }
  getItem(key: string) {
    if (this.failReads) throw new Error('SecurityError');
    return this.entries.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.entries.set(key, value);
  }
  removeItem(key: string) {
    this.entries.delete(key);
  }
}

let storage: FakeStorage;

async function freshPreferences() {
  vi.resetModules();
  const module = await import('./preferences');
  return { ...module, preferences: module.getPreferences(appConfig) };
}

beforeEach(() => {
  storage = new FakeStorage();
  vi.stubGlobal('localStorage', storage);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const DEFAULTS = {
  sortMethod: 'name',
  userLanguage: '',
  userTheme: 'qz-light',
  accentColor: 'qz-accent-purple',
  tokenBaseFontSize: 16,
  appForcedLogoutPeriod: 600_000,
  clearSearchFieldPeriod: 60_000,
  showIcon: true,
  showNextToken: true,
};

describe('preferences load', () => {
  test.each([
    ['no entry', undefined, DEFAULTS, false],
    ['an empty entry', '', DEFAULTS, false],
    ['"{}"', '{}', DEFAULTS, false],
    ['a partial record overlays the defaults', '{"userTheme":"qz-dark","showIcon":false}', { ...DEFAULTS, userTheme: 'qz-dark', showIcon: false }, false],
    ['text that is not JSON', 'not json', DEFAULTS, true],
    ['JSON that is not a record', '[1,2]', DEFAULTS, true],
    ['a JSON number', '42', DEFAULTS, true],
  ])('%s', async (_name, stored, expected, complains) => {
    if (stored !== undefined) storage.entries.set(KEY, stored);
    const { preferences } = await freshPreferences();
    preferences.set({ ...DEFAULTS, userTheme: 'qz-darker' });
    await preferences.load();
    expect(get(preferences)).toEqual(expected);
    if (complains) {
      expect(console.error).toHaveBeenCalledWith('Failed to read saved preferences, resetting to default', expect.anything());
    } else {
      expect(console.error).not.toHaveBeenCalled();
    }
  });

  test('stored "null" leaves the current values', async () => {
    storage.entries.set(KEY, 'null');
    const { preferences } = await freshPreferences();
    preferences.set({ ...DEFAULTS, userTheme: 'qz-darker' });
    await preferences.load();
    expect(get(preferences).userTheme).toBe('qz-darker');
  });

  test('an unreadable local storage gives the defaults and the console message', async () => {
    storage.failReads = true;
    const { preferences } = await freshPreferences();
    await preferences.load();
    expect(get(preferences)).toEqual(DEFAULTS);
    expect(console.error).toHaveBeenCalledWith('Failed to read saved preferences, resetting to default', expect.anything());
  });

  test.each([
    [0, 600_000, 60_000],
    [-5, 600_000, 60_000],
    ['600000', 600_000, 60_000],
    [null, 600_000, 60_000],
    [2 ** 31, 600_000, 60_000],
    [1.5, 600_000, 60_000],
    // Below the shortest offered choice: a 1 ms search clearing wipes the search after each key.
    [1, 600_000, 60_000],
    [59_999, 600_000, 60_000],
    [-1, -1, -1],
    [60_000, 60_000, 60_000],
    [2 ** 31 - 1, 2 ** 31 - 1, 2 ** 31 - 1],
  ])('a stored period of %j reads as auto-logout %j and search clearing %j', async (stored, logout, search) => {
    storage.entries.set(KEY, JSON.stringify({ appForcedLogoutPeriod: stored, clearSearchFieldPeriod: stored }));
    const { preferences } = await freshPreferences();
    await preferences.load();
    expect(get(preferences).appForcedLogoutPeriod).toBe(logout);
    expect(get(preferences).clearSearchFieldPeriod).toBe(search);
  });
});

// A hand-edited member outside its offered values must never hide or break the program:
// a class of its own in the root's classes hides the prompt, a number for the sort
// method throws on every rebuild of the list.
const OFF_OFFER: [string, unknown][] = [
  ['userTheme', 'qz-hidden'],
  ['userTheme', 'qz-light qz-hidden'],
  ['userTheme', 7],
  ['accentColor', 'qz-invisible'],
  ['accentColor', null],
  ['sortMethod', 5],
  ['sortMethod', 'constructor'],
  ['userLanguage', 'xx'],
  ['userLanguage', ['fr']],
  ['tokenBaseFontSize', 11],
  ['tokenBaseFontSize', 49],
  ['tokenBaseFontSize', '16'],
  ['tokenBaseFontSize', null],
  ['showIcon', 'false'],
  ['showNextToken', 0],
];

describe('members outside their offered values fall back to their defaults', () => {
  test.each(OFF_OFFER)('stored %s of %j', async (name, value) => {
    storage.entries.set(KEY, JSON.stringify({ [name]: value, futureOption: 1 }));
    const { preferences } = await freshPreferences();
    await preferences.load();
    expect(get(preferences)).toEqual({ ...DEFAULTS, futureOption: 1 });
  });

  test.each(OFF_OFFER)('written %s of %j', async (name, value) => {
    const { preferences } = await freshPreferences();
    await preferences.setKey(name, value);
    expect(get(preferences)).toEqual(DEFAULTS);
    expect(JSON.parse(storage.entries.get(KEY)!)).toEqual(DEFAULTS);
  });

  test('every offered value is kept', async () => {
    const offered = {
      sortMethod: '-name',
      userLanguage: 'gr',
      userTheme: 'qz-darker',
      accentColor: 'qz-accent-indigo',
      tokenBaseFontSize: 48,
      appForcedLogoutPeriod: 1_800_000,
      clearSearchFieldPeriod: -1,
      showIcon: false,
      showNextToken: false,
    };
    storage.entries.set(KEY, JSON.stringify(offered));
    const { preferences } = await freshPreferences();
    await preferences.load();
    expect(get(preferences)).toEqual(offered);
  });
});

describe('preferences write', () => {
  test('each change writes the whole record, so the later write holds both changes', async () => {
    const { preferences } = await freshPreferences();
    await Promise.all([preferences.setKey('userTheme', 'qz-dark'), preferences.setKey('accentColor', 'qz-accent-blue')]);
    expect(JSON.parse(storage.entries.get(KEY)!)).toEqual({ ...DEFAULTS, userTheme: 'qz-dark', accentColor: 'qz-accent-blue' });
  });

  test('subscribers see the change before the write completes', async () => {
    const { preferences } = await freshPreferences();
    const pending = preferences.setKey('showIcon', false);
    expect(get(preferences).showIcon).toBe(false);
    await pending;
  });

  test('members written by another version survive a load and a write', async () => {
    storage.entries.set(KEY, JSON.stringify({ userTheme: 'qz-dark', futureOption: { a: 1 } }));
    const { preferences } = await freshPreferences();
    await preferences.load();
    await preferences.setKey('sortMethod', '-name');
    expect(JSON.parse(storage.entries.get(KEY)!)).toMatchObject({ userTheme: 'qz-dark', sortMethod: '-name', futureOption: { a: 1 } });
  });

  test('a failed write keeps the stored entry and undoes only the change that was not saved', async () => {
    storage.entries.set(KEY, JSON.stringify({ userTheme: 'qz-dark' }));
    const { preferences } = await freshPreferences();
    await preferences.load();
    storage.failWrites = true;
    await preferences.setKey('accentColor', 'qz-accent-green');
    expect(console.error).toHaveBeenCalled();
    expect(get(preferences)).toEqual({ ...DEFAULTS, userTheme: 'qz-dark' });
    expect(JSON.parse(storage.entries.get(KEY)!)).toEqual({ userTheme: 'qz-dark' });
  });

  test('a period that makes no sense is written as its default', async () => {
    const { preferences } = await freshPreferences();
    await preferences.setKey('appForcedLogoutPeriod', 0);
    expect(get(preferences).appForcedLogoutPeriod).toBe(600_000);
    expect(JSON.parse(storage.entries.get(KEY)!).appForcedLogoutPeriod).toBe(600_000);
  });
});

describe('preferences clearAll', () => {
  test('removes every entry of the group, leaves other entries and the values in memory', async () => {
    storage.entries.set(KEY, JSON.stringify({ userTheme: 'qz-dark' }));
    storage.entries.set('qavo.other', 'x');
    storage.entries.set('qavoish', 'kept');
    storage.entries.set('someone.else', 'kept');
    const { preferences } = await freshPreferences();
    await preferences.load();
    await preferences.clearAll();
    expect([...storage.entries.keys()].sort()).toEqual(['qavoish', 'someone.else']);
    expect(get(preferences).userTheme).toBe('qz-dark');
  });

  test('a failure is only reported on the console', async () => {
    storage.failKeys = true;
    const { preferences } = await freshPreferences();
    await expect(preferences.clearAll()).resolves.toBeUndefined();
    expect(console.error).toHaveBeenCalledWith('Failed to clear all preferences', expect.anything());
  });
});
