// The user's display and behaviour choices: the only thing the front end keeps in the
// web view's local storage, as one JSON record written whole on every change.
import { writable, get, type Writable } from 'svelte/store';
import { appConfig as constants } from './appConfig';
import { errorKind, log } from './log';

/** Local-storage names of the preferences group start with this. */
export const PREFERENCES_GROUP = 'qavo';
export const PREFERENCES_STORAGE_KEY = `${PREFERENCES_GROUP}.preferences`;

// Longest period a browser timer can wait; anything beyond is not a real choice.
const MAX_PERIOD_MS = 2 ** 31 - 1;
// The shortest period offered (one minute): anything shorter would log out, or wipe the
// search, between two key presses.
const MIN_PERIOD_MS = constants.TIMEOUT_1_MN;

/** The colour modes, accents and sort methods the program offers. */
export const COLOUR_MODES: readonly string[] = Object.freeze(['qz-light', 'qz-dark', 'qz-darker']);
export const ACCENT_COLOURS: readonly string[] = Object.freeze([
  'qz-accent-purple',
  'qz-accent-blue',
  'qz-accent-green',
  'qz-accent-orange',
  'qz-accent-indigo',
]);
export const SORT_METHODS: readonly string[] = Object.freeze(['name', '-name']);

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

/** The members this version knows; a stored record may carry others. */
type KnownMember =
  | 'sortMethod'
  | 'userLanguage'
  | 'userTheme'
  | 'accentColor'
  | 'tokenBaseFontSize'
  | 'appForcedLogoutPeriod'
  | 'clearSearchFieldPeriod'
  | 'showIcon'
  | 'showNextToken';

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

/** A period the timers can honour: -1 (never) or one minute to 2^31-1 ms; else undefined. */
export function sanePeriod(value: unknown): number | undefined {
  if (typeof value !== 'number' || !Number.isInteger(value)) return undefined;
  if (value === -1) return value;
  return value >= MIN_PERIOD_MS && value <= MAX_PERIOD_MS ? value : undefined;
}

const oneOf =
  (offered: () => readonly unknown[]) =>
  (value: unknown): unknown =>
    offered().includes(value) ? value : undefined;
const aBoolean = (value: unknown) => (typeof value === 'boolean' ? value : undefined);
const aFontSize = (value: unknown) =>
  typeof value === 'number' && value >= constants.tokenBaseFontSizeMin && value <= constants.tokenBaseFontSizeMax
    ? value
    : undefined;

// What each member may hold; anything else is undefined and gives way to the default.
const OFFERED: Record<KnownMember, (value: unknown) => unknown> = {
  sortMethod: oneOf(() => SORT_METHODS),
  userLanguage: oneOf(() => ['', ...constants.languages]),
  userTheme: oneOf(() => COLOUR_MODES),
  accentColor: oneOf(() => ACCENT_COLOURS),
  tokenBaseFontSize: aFontSize,
  appForcedLogoutPeriod: sanePeriod,
  clearSearchFieldPeriod: sanePeriod,
  showIcon: aBoolean,
  showNextToken: aBoolean,
};

// A hand-edited or damaged value must never hide or break the program: a class name of
// its own in the root's classes, a sort method the list cannot sort by, a period of 0
// that logs out at once. Each member takes only its offered values, else its default;
// members of other versions pass unchanged.
function withOfferedValues(record: Preferences, defaults: Preferences): Preferences {
  for (const name of Object.keys(OFFERED) as (keyof typeof OFFERED)[]) {
    const value = OFFERED[name](record[name]);
    record[name] = (value === undefined ? defaults[name] : value) as never;
  }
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
        log.error('Failed to read saved preferences, resetting to default', errorKind(error));
        store.set(defaults());
        return;
      }
      if (parsed === null) return;
      store.set(withOfferedValues({ ...defaults(), ...(parsed as Record<string, unknown>) }, defaults()));
    },

    async setKey(name, value) {
      const previous = get(store);
      const next = withOfferedValues({ ...previous, [name]: value }, defaults());
      store.set(next);
      try {
        storage().setItem(PREFERENCES_STORAGE_KEY, JSON.stringify(next));
      } catch (error) {
        // The entry still holds the record before this change; show that record again
        // rather than a change that will be gone at the next start.
        log.error('Failed to save preferences', errorKind(error));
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
        log.error('Failed to clear all preferences', errorKind(error));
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
