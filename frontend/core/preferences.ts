// The user's display and behaviour choices: the only thing the front end keeps in the
// web view's local storage, as one JSON record written whole on every change.
import { writable, get, type Writable } from 'svelte/store';

/** Local-storage names of the preferences group start with this. */
export const PREFERENCES_GROUP = 'qavo';
export const PREFERENCES_STORAGE_KEY = `${PREFERENCES_GROUP}.preferences`;

// Longest period a browser timer can wait; anything beyond is not a real choice.
const MAX_PERIOD_MS = 2 ** 31 - 1;

export interface Preferences {
  sortMethod: string;
  userLanguage: string;
  userTheme: string;
  accentColor: string;
  tokenBaseFontSize: number;
  appForcedLogoutPeriod: number;
  clearSearchFieldPeriod: number;
  showIcon: boolean;
  showNextToken: boolean;
  /** Members written by other versions are kept and written back unchanged. */
  [member: string]: unknown;
}

export interface PreferenceDefaultsSource {
  readonly defaultSortMethod: string;
  readonly tokenBaseFontSize: number;
  readonly appForcedLogoutPeriod: number;
  readonly clearSearchFieldPeriod: number;
}

export interface PreferencesStore extends Writable<Preferences> {
  /** Reads the stored record into the store. */
  load(): Promise<void>;
  /** Sets one field and writes the whole record. */
  setKey<K extends string>(name: K, value: K extends keyof Preferences ? Preferences[K] : unknown): Promise<void>;
  /** Removes every entry of the preferences group from local storage; memory keeps its values. */
  clearAll(): Promise<void>;
}

export function preferenceDefaults(appConfig: PreferenceDefaultsSource): Preferences {
  return {
    sortMethod: appConfig.defaultSortMethod,
    userLanguage: '',
    userTheme: 'qz-light',
    accentColor: 'qz-accent-purple',
    tokenBaseFontSize: appConfig.tokenBaseFontSize,
    appForcedLogoutPeriod: appConfig.appForcedLogoutPeriod,
    clearSearchFieldPeriod: appConfig.clearSearchFieldPeriod,
    showIcon: true,
    showNextToken: true,
  };
}

/** A period the timers can honour: -1 (never) or 1 ms to 2^31-1 ms; else undefined. */
export function sanePeriod(value: unknown): number | undefined {
  if (typeof value !== 'number' || !Number.isInteger(value)) return undefined;
  if (value === -1) return value;
  return value >= 1 && value <= MAX_PERIOD_MS ? value : undefined;
}

const PERIODS = ['appForcedLogoutPeriod', 'clearSearchFieldPeriod'] as const;

// A stored period of 0 or of garbage would log the user out at once, or never arm the
// timer at all; such a value falls back to its default so it can never lock anyone out.
function withSanePeriods(record: Preferences, defaults: Preferences): Preferences {
  for (const name of PERIODS) record[name] = sanePeriod(record[name]) ?? defaults[name];
  return record;
}

function storage(): Storage {
  return globalThis.localStorage;
}

function createPreferences(appConfig: PreferenceDefaultsSource): PreferencesStore {
  const defaults = () => preferenceDefaults(appConfig);
  const store = writable<Preferences>(defaults());

  return {
    subscribe: store.subscribe,
    set: store.set,
    update: store.update,

    async load() {
      let raw: string | null;
      let parsed: unknown;
      try {
        raw = storage().getItem(PREFERENCES_STORAGE_KEY);
        if (raw === null || raw === '') {
          store.set(defaults());
          return;
        }
        parsed = JSON.parse(raw);
        if (parsed !== null && (typeof parsed !== 'object' || Array.isArray(parsed))) {
          throw new Error('stored preferences are not a record');
        }
      } catch (error) {
        console.error('Failed to read saved preferences, resetting to default', error);
        store.set(defaults());
        return;
      }
      if (parsed === null) return;
      store.set(withSanePeriods({ ...defaults(), ...(parsed as Record<string, unknown>) }, defaults()));
    },

    async setKey(name, value) {
      const previous = get(store);
      const next: Preferences = { ...previous, [name]: value };
      if ((PERIODS as readonly string[]).includes(name)) withSanePeriods(next, defaults());
      store.set(next);
      try {
        storage().setItem(PREFERENCES_STORAGE_KEY, JSON.stringify(next));
      } catch (error) {
        // The entry still holds the record before this change; show that record again
        // rather than a change that will be gone at the next start.
        console.error('Failed to save preferences', error);
        store.set(previous);
      }
    },

    async clearAll() {
      try {
        const local = storage();
        const prefix = `${PREFERENCES_GROUP}.`;
        const names: string[] = [];
        for (let i = 0; i < local.length; i++) {
          const key = local.key(i);
          if (key !== null && key.startsWith(prefix)) names.push(key);
        }
        for (const key of names) local.removeItem(key);
      } catch (error) {
        console.error('Failed to clear all preferences', error);
      }
    },
  };
}

let instance: PreferencesStore | undefined;

/** The single preferences store; its defaults come from the application constants. */
export function getPreferences(appConfig: PreferenceDefaultsSource): PreferencesStore {
  instance ??= createPreferences(appConfig);
  return instance;
}
