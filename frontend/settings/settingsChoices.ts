// The settings page's choice lists, its one debounced preference writer and the
// storage location text: the page's logic that needs no view.
import { appConfig } from '../core/appConfig';
import { languageNames, translate } from '../core/i18n';
import { escapeHtml } from '../core/text';
import type { PreferencesStore } from '../core/preferences';
import type { ChoiceOption } from '../ui/choice';
import { iconMoon, iconMoonFilled, iconSortAscending, iconSortDescending, iconSun } from '../ui/icons/iconSet';
import { debounce } from '../ui/timing';

/** Quiet time before a preference change made on the page is written. */
export const PREFERENCE_WRITE_DELAY_MS = 600;

// Texts are looked up when a list is made: the page makes its lists again after a
// language switch, since the root draws everything anew.
export function logoutPeriodOptions(): ChoiceOption[] {
  return [
    { value: appConfig.TIMEOUT_1_MN, text: translate('duration.1_minute') },
    { value: appConfig.TIMEOUT_10_MN, text: translate('duration.10_minute') },
    { value: appConfig.TIMEOUT_30_MN, text: translate('duration.30_minute') },
    { value: appConfig.TIMEOUT_NEVER, text: translate('duration.never') },
  ];
}

export function themeOptions(): ChoiceOption[] {
  return [
    { value: 'qz-light', icon: iconSun, ariaLabel: translate('ui.colorModeLight') },
    { value: 'qz-dark', icon: iconMoon, ariaLabel: translate('ui.colorModeDark') },
    { value: 'qz-darker', icon: iconMoonFilled, ariaLabel: translate('ui.colorModeDarker') },
  ];
}

export function accentOptions(): ChoiceOption[] {
  return (['purple', 'blue', 'green', 'orange', 'indigo'] as const).map((colour) => ({
    value: `qz-accent-${colour}`,
    text: translate(`colors.${colour}`),
  }));
}

export function sortOptions(): ChoiceOption[] {
  return [
    { value: 'name', text: translate('systemConf.sortAlphaAscending'), icon: iconSortAscending, iconBefore: true },
    { value: '-name', text: translate('systemConf.sortAlphaDescending'), icon: iconSortDescending, iconBefore: true },
  ];
}

/** The offered languages under their own names (markup, so escaped). */
export function languageOptions(): { value: string; text: string }[] {
  return languageNames.map(({ code, name }) => ({ value: code, text: escapeHtml(name) }));
}

/** The data directory the storage store reports, or "-" when it reports none. */
export function storageLocationText(info: { dataDir?: unknown } | null | undefined): string {
  const dir = info?.dataDir;
  return typeof dir === 'string' && dir !== '' ? dir : '-';
}

export type PreferenceWrite = (name: string, value: unknown) => void;

// One writer per preferences store, so a write still pending when the page is left
// is cancelled by the next change on a page shown again, as on the same page.
const writers = new WeakMap<PreferencesStore, PreferenceWrite>();

/**
 * The page's one debounced writer: every call cancels the pending write, whatever its
 * name, and writes its own after the quiet time; a null value is ignored. The store
 * writes its whole record, so the last write carries every change made before it.
 */
export function debouncedPreferenceWriter(preferences: PreferencesStore): PreferenceWrite {
  let writer = writers.get(preferences);
  if (!writer) {
    const later = debounce((name: string, value: unknown) => {
      void preferences.setKey(name, value);
    }, PREFERENCE_WRITE_DELAY_MS);
    writer = (name, value) => {
      if (value === null) return;
      later(name, value);
    };
    writers.set(preferences, writer);
  }
  return writer;
}

/** Sets one preference in memory now; the write follows through the page's debounced writer. */
export function choosePreference(preferences: PreferencesStore, name: string, value: unknown): void {
  preferences.update((record) => ({ ...record, [name]: value }));
  debouncedPreferenceWriter(preferences)(name, value);
}
