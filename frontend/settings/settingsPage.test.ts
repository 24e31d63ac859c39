// The settings page's logic apart from its view: a debounce that writes once per burst
// of changes (and never an old value over a newer one), delete-all steps in the wrong
// order or reporting success over a failed clear, and a password check that refuses an
// empty text or accepts another password.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { writable } from 'svelte/store';
import type { PreferencesStore } from '../core/preferences';
import { deleteAllConfiguration, deleteAllData, isHeldPassword, type DeleteAllSteps } from './deleteAllData';
import { PREFERENCE_WRITE_DELAY_MS, debouncedPreferenceWriter, storageLocationText } from './settingsChoices';

function fakePreferences() {
  const writes: [string, unknown][] = [];
  const store = writable({});
  const preferences = {
    ...store,
    load: async () => {},
    clearAll: async () => {},
    setKey: async (name: string, value: unknown) => void writes.push([name, value]),
  } as unknown as PreferencesStore;
  return { preferences, writes };
}

describe('the debounced preference writer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test('changes within the quiet time end in one write, the last one', () => {
    const { preferences, writes } = fakePreferences();
    const write = debouncedPreferenceWriter(preferences);
    write('userTheme', 'qz-dark');
    vi.advanceTimersByTime(PREFERENCE_WRITE_DELAY_MS - 1);
    write('accentColor', 'qz-accent-blue');
    vi.advanceTimersByTime(PREFERENCE_WRITE_DELAY_MS - 1);
    expect(writes).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(writes).toEqual([['accentColor', 'qz-accent-blue']]);
  });

  test('a null value neither writes nor cancels the pending write', () => {
    const { preferences, writes } = fakePreferences();
    const write = debouncedPreferenceWriter(preferences);
    write('showIcon', false);
    vi.advanceTimersByTime(300);
    write('tokenBaseFontSize', null);
    vi.advanceTimersByTime(300);
    expect(writes).toEqual([['showIcon', false]]);
  });

  test('a page shown again shares the pending write, so an older value never lands after a newer one', () => {
    const { preferences, writes } = fakePreferences();
    debouncedPreferenceWriter(preferences)('userTheme', 'qz-dark');
    debouncedPreferenceWriter(preferences)('userTheme', 'qz-darker');
    vi.advanceTimersByTime(PREFERENCE_WRITE_DELAY_MS);
    expect(writes).toEqual([['userTheme', 'qz-darker']]);
  });
});

test.each([
  [{ dataDir: '/home/a/.local/share/app' }, '/home/a/.local/share/app'],
  [{ dataDir: '' }, '-'],
  [{}, '-'],
  [null, '-'],
])('the storage location of %j reads %j', (info, text) => {
  expect(storageLocationText(info)).toBe(text);
});

describe('the delete-all password check', () => {
  const held = new TextEncoder().encode('clé à molette');
  test.each([
    ['clé à molette', true],
    ['cle a molette', false],
    ['clé à molett', false],
    ['clé à molette ', false],
    ['', false],
  ])('%j is accepted: %s', (typed, accepted) => {
    expect(isHeldPassword(typed, held)).toBe(accepted);
  });

  test('without a held password nothing is accepted, not even an empty text', () => {
    expect(isHeldPassword('', new Uint8Array(0))).toBe(false);
    expect(isHeldPassword('anything', null)).toBe(false);
  });

  test('the configuration asks for the word and then the password it checks', async () => {
    const configuration = deleteAllConfiguration({ heldPassword: () => held, onConfirmed: () => {}, onCancelled: () => {} });
    expect(configuration).toMatchObject({ subject: 'deleteAllData', withConfirm: true, withPasswordConfirm: true, textToType: 'Qavo' });
    expect(await configuration.isValidPassword!('clé à molette')).toBe(true);
    expect(await configuration.isValidPassword!('other password')).toBe(false);
  });
});

describe('delete all data', () => {
  function steps(clearWorks: boolean, stopFails = false) {
    const log: string[] = [];
    const value: DeleteAllSteps = {
      syncManager: {
        stopSync: async () => {
          log.push('stopSync');
          if (stopFails) throw new Error('stop failed');
        },
        startSync: async () => void log.push('startSync'),
      },
      tokens: {
        setTokensConfig: (records) => (log.push(`setTokensConfig ${records.length}`), true),
        refresh: (sortMethod) => void log.push(`refresh ${sortMethod}`),
        loadFromStorage: async () => void log.push('loadFromStorage'),
      },
      storage: { clear: async () => (log.push('clear'), clearWorks) },
      preferences: { clearAll: async () => void log.push('clearAll') },
      toastStore: { add: (toast) => (log.push(`toast ${toast.classes}: ${toast.message}`), '1') },
      sortMethod: () => '-name',
      reload: () => void log.push('reload'),
    };
    return { value, log };
  }

  test('stops synchronization first, then empties the list, the folder and the preferences, and starts over', async () => {
    const { value, log } = steps(true);
    expect(await deleteAllData(value)).toBe(true);
    expect(log).toEqual([
      'stopSync',
      'setTokensConfig 0',
      'refresh -name',
      'clear',
      'clearAll',
      'toast qz-pill qz-pill-ok: systemConf.allDataDeleted',
      'reload',
    ]);
  });

  test('a failed clear says so, keeps the preferences and the page, shows what is still stored and synchronizes it again', async () => {
    const { value, log } = steps(false);
    expect(await deleteAllData(value)).toBe(false);
    expect(log.slice(3)).toEqual([
      'clear',
      'toast qz-pill qz-pill-danger: systemConf.deleteAllDataFailed',
      'loadFromStorage',
      'refresh -name',
      'startSync',
    ]);
  });

  test('a synchronization that fails to stop does not keep the data', async () => {
    const { value, log } = steps(true, true);
    expect(await deleteAllData(value)).toBe(true);
    expect(log).toContain('clear');
  });
});
