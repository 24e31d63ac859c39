// Translation: language tables, key lookup with its English fallback, and the loader
// that chooses a language and fetches its file once per page.
//
// A key is "group.name". Lookup goes: requested (or current) language, then English,
// then the key itself, so a missing text never leaves a hole in the interface.
import { appConfig } from './appConfig';
import { formatText, type FormatArguments } from './text';
import { errorKind, log } from './log';

/** A language file: groups of key names mapped to HTML texts. */
export type LanguageTable = Record<string, Record<string, string>>;

/** The offered languages with the names the language choosers show, in the offered order. */
export const languageNames: ReadonlyArray<{ readonly code: string; readonly name: string }> = Object.freeze([
  { code: 'ar', name: 'العربية' },
  { code: 'cs', name: 'Čeština' },
  { code: 'da', name: 'Dansk' },
  { code: 'de', name: 'Deutsch' },
  { code: 'en', name: 'English' },
  { code: 'es', name: 'Español' },
  { code: 'fi', name: 'Suomi' },
  { code: 'fr', name: 'Français' },
  { code: 'gr', name: 'Ελληνικά' },
  { code: 'hu', name: 'Magyar' },
  { code: 'it', name: 'Italiano' },
  { code: 'lt', name: 'Lietuvių' },
  { code: 'nl', name: 'Nederlands' },
  { code: 'no', name: 'Norsk' },
  { code: 'pl', name: 'Polski' },
  { code: 'pt', name: 'Português' },
  { code: 'ro', name: 'Română' },
  { code: 'ru', name: 'Русский' },
  { code: 'sk', name: 'Slovenčina' },
  { code: 'sv', name: 'Svenska' },
  { code: 'tr', name: 'Türkçe' },
  { code: 'zh', name: '中文' },
]);

const tables = new Map<string, LanguageTable>();
// Before the first load the current language has no table, so every lookup falls
// through to English.
let current = 'en-GB';
let fallback = 'en';

/** Installs a table; each group replaces the group of the same name. */
function addStrings(code: string, table: LanguageTable): void {
  if (!code) return;
  tables.set(code, { ...(tables.get(code) ?? {}), ...table });
}

function setLanguage(code: string): void {
  if (code) current = code;
}

function setDefaultLanguage(code: string): void {
  if (code) fallback = code;
}

function lookup(language: string, group: string, name: string): string | undefined {
  // Own members only: "constructor.name" must not reach the prototype's.
  const table = tables.get(language);
  const texts = table && Object.hasOwn(table, group) ? table[group] : undefined;
  const text = texts && typeof texts === 'object' && Object.hasOwn(texts, name) ? texts[name] : undefined;
  return typeof text === 'string' && text !== '' ? text : undefined;
}

/** The text of "group.name" in the language (default: the current one), else English, else the key. */
export function translate(key: string | null | undefined, language?: string): string {
  if (!key) return '';
  const firstPoint = key.indexOf('.');
  if (firstPoint < 0) return key;
  const group = key.slice(0, firstPoint);
  const rest = key.slice(firstPoint + 1);
  const secondPoint = rest.indexOf('.');
  const name = secondPoint < 0 ? rest : rest.slice(0, secondPoint);
  return lookup(language || current, group, name) ?? lookup(fallback, group, name) ?? key;
}

/**
 * The translated text with its placeholders filled. Arguments are escaped unless
 * `escape` is false, which is for our own translated texts inserted as markup.
 */
export function translateFormat(
  key: string | null | undefined,
  args?: FormatArguments,
  language?: string,
  escape = true,
): string {
  return formatText(translate(key, language), args, escape);
}

/** The code chosen by the last `loadLanguage`. */
export function currentLanguage(): string {
  return current;
}

// Languages written right to left among the offered ones.
const RIGHT_TO_LEFT = new Set(['ar']);

/**
 * Marks the document with a language (its BCP 47 tag: Greek is stored as "gr" but is
 * "el") and its writing direction, so screen readers speak it and the sheet's logical
 * utilities lay the page out from the right for Arabic.
 */
export function applyDocumentLanguage(root: HTMLElement, code: string): void {
  if (!code) return;
  root.lang = code === 'gr' ? 'el' : code;
  root.dir = RIGHT_TO_LEFT.has(code) ? 'rtl' : 'ltr';
}

function languageFileUrl(code: string): string {
  // From the origin's root, not from the page: routes are real paths ("/settings/sync"),
  // and a relative fetch from there would get the page instead of the file.
  const base = import.meta.env?.BASE_URL ?? '/';
  return `${base.endsWith('/') ? base : `${base}/`}locales/${code}/main.json`;
}

function isTable(value: unknown): value is LanguageTable {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Keeps only text members of object groups, so a damaged file cannot put non-texts on screen. */
function cleanTable(raw: LanguageTable): LanguageTable {
  const table: LanguageTable = {};
  for (const [group, members] of Object.entries(raw)) {
    if (!isTable(members)) continue;
    const texts: Record<string, string> = {};
    for (const [name, text] of Object.entries(members)) if (typeof text === 'string') texts[name] = text;
    table[group] = texts;
  }
  return table;
}

// One fetch per file per page: a load in flight is shared, a failed one is forgotten
// so that the next call tries again.
const pending = new Map<string, Promise<void>>();

function ensureLoaded(code: string): Promise<void> {
  if (tables.has(code)) return Promise.resolve();
  let load = pending.get(code);
  if (!load) {
    load = (async () => {
      const response = await fetch(languageFileUrl(code));
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const parsed: unknown = await response.json();
      if (!isTable(parsed)) throw new Error('not a language table');
      addStrings(code, cleanTable(parsed));
    })().finally(() => pending.delete(code));
    pending.set(code, load);
  }
  return load;
}

function deviceLanguage(): string {
  const nav = (globalThis as { navigator?: { language?: string } }).navigator;
  return typeof nav?.language === 'string' ? nav.language : '';
}

/** The first offered code among the requested one (or the device's full tag), the device's primary code, its tag and the configured language. */
function chooseLanguage(requested: string | undefined): string {
  const device = deviceLanguage();
  const primary = device.split('-')[0].toLowerCase();
  const candidates = [requested || device, primary, device, appConfig.language];
  return candidates.find((code) => !!code && appConfig.languages.includes(code)) ?? fallback;
}

let loadSequence = 0;

/**
 * Chooses, fetches and installs a language and returns its code. A file that cannot be
 * loaded leaves the interface in the language it had (English at start-up): the call
 * returns that code, so a caller that compares it with what it asked for sees no change
 * to react to and cannot end up reloading in a loop.
 */
export async function loadLanguage(requested?: string): Promise<string> {
  const sequence = ++loadSequence;
  setDefaultLanguage('en');
  // The choice needs nothing of English's table, so both files are fetched at once.
  const chosen = chooseLanguage(requested);
  const [english, other] = await Promise.allSettled([
    ensureLoaded(fallback),
    chosen !== fallback ? ensureLoaded(chosen) : Promise.resolve(),
  ]);
  if (english.status === 'rejected') {
    // Without English every text shows its key; the chosen language may still load.
    log.error(`Qavo: could not load ${fallback} language strings, using default`, errorKind(english.reason));
  }
  if (other.status === 'rejected') {
    log.error(`Qavo: could not load ${chosen} language strings, using default`, errorKind(other.reason));
    const previous = appConfig.language;
    if (sequence === loadSequence) setLanguage(tables.has(previous) ? previous : fallback);
    return previous;
  }
  // A later call has already chosen; an older load that finishes last must not win.
  if (sequence !== loadSequence) return chosen;
  setLanguage(chosen);
  appConfig.language = chosen;
  return chosen;
}

/**
 * Switches to the user's chosen language when it is offered and not already in use, and
 * answers whether the interface language changed. A caller redraws the interface only on
 * true, so a hand-edited code that is not offered, or a file that cannot be loaded, never
 * sets off a redraw that asks again.
 */
export async function switchLanguage(requested: string | null | undefined): Promise<boolean> {
  if (!requested || requested === current || !appConfig.languages.includes(requested)) return false;
  const before = current;
  await loadLanguage(requested);
  return current !== before;
}
