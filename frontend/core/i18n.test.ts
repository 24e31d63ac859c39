// Catches translation faults users would see: a hole where a text should be, the wrong
// language picked from the device, files fetched over and over, a failed load that
// leaves the interface half switched, and an older load overriding a newer choice.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

type Served = Record<string, unknown> | Error | string;

const english = {
  base: { yes: 'Yes', close: 'Close' },
  list: { pinned: 'Code <b>%1</b> added', onlyEnglish: 'Only in English' },
};
const german = {
  base: { yes: 'Ja', close: '' },
  list: { pinned: 'Code <b>%1</b> hinzugefügt' },
};
const french = { base: { yes: 'Oui' } };

let served: Record<string, Served>;
let fetched: string[];

function fakeFetch(url: string): Promise<Response> {
  fetched.push(url);
  const code = /locales\/([^/]+)\/main\.json$/.exec(url)?.[1] ?? '';
  const answer = served[code];
  if (answer === undefined) return Promise.resolve(new Response('<!doctype html>', { status: 404 }));
  if (answer instanceof Error) return Promise.reject(answer);
  const body = typeof answer === 'string' ? answer : JSON.stringify(answer);
  return Promise.resolve(new Response(body, { status: 200 }));
}

async function fresh(deviceLanguage = 'en-US') {
  vi.resetModules();
  vi.stubGlobal('navigator', { language: deviceLanguage });
  const i18n = await import('./i18n');
  const { appConfig } = await import('./appConfig');
  return { ...i18n, appConfig };
}

const fetchCount = (code: string) => fetched.filter((url) => url.endsWith(`/locales/${code}/main.json`)).length;

beforeEach(() => {
  served = { en: english, de: german, fr: french };
  fetched = [];
  vi.stubGlobal('fetch', vi.fn(fakeFetch));
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('translate', () => {
  test('before any load every key shows itself', async () => {
    const { translate } = await fresh();
    expect(translate('base.yes')).toBe('base.yes');
  });

  test.each([
    ['a text of the current language', 'base.yes', 'Ja'],
    ['an empty text falls back to English', 'base.close', 'Close'],
    ['a key only in English shows English', 'list.onlyEnglish', 'Only in English'],
    ['a key in no table shows the key', 'list.nowhere', 'list.nowhere'],
    ['a group in no table shows the key', 'nogroup.name', 'nogroup.name'],
    ['a key with no point is returned as it is', 'pages', 'pages'],
    ['the empty key gives the empty text', '', ''],
    ['anything after a second point is ignored', 'base.yes.tooltip', 'Ja'],
    // Members every object inherits are no texts.
    ['an inherited group shows the key', 'constructor.name', 'constructor.name'],
    ['an inherited name shows the key', 'base.constructor', 'base.constructor'],
    ['a prototype group shows the key', '__proto__.toString', '__proto__.toString'],
    ['an inherited name of a text shows the key', 'base.hasOwnProperty', 'base.hasOwnProperty'],
  ])('%s', async (_name, key, expected) => {
    const { translate, loadLanguage } = await fresh();
    await loadLanguage('de');
    expect(translate(key)).toBe(expected);
  });

  test('an explicit language is looked up instead of the current one', async () => {
    const { translate, loadLanguage } = await fresh();
    await loadLanguage('de');
    expect(translate('base.yes', 'en')).toBe('Yes');
    expect(translate('base.yes', 'sk')).toBe('Yes');
  });

  test('translateFormat escapes the inserted account name unless raw insertion is asked for', async () => {
    const { translateFormat, loadLanguage } = await fresh();
    await loadLanguage('de');
    expect(translateFormat('list.pinned', ['<i>x</i>'])).toBe('Code <b>&lt;i&gt;x&lt;/i&gt;</b> hinzugefügt');
    expect(translateFormat('list.pinned', ['<i>x</i>'], 'en', false)).toBe('Code <b><i>x</i></b> added');
  });
});

describe('loadLanguage: choosing the language', () => {
  test.each([
    ['the requested code wins', 'de', 'fr-FR', 'de'],
    ['no request: the device full tag when it is offered', undefined, 'fr', 'fr'],
    ['no request: the primary code of the device tag, in lower case', undefined, 'DE-AT', 'de'],
    ['Greek devices report "el", which is not offered: English', undefined, 'el-GR', 'en'],
    ['a device language outside the list gives English', undefined, 'ja-JP', 'en'],
    ['a hand-edited code outside the list falls to the device language', 'xx', 'de-DE', 'de'],
    ['a requested region tag is not offered and falls to the device language', 'de-CH', 'fr-FR', 'fr'],
    ['"gr" is the offered code for Greek', 'gr', 'en-US', 'gr'],
  ])('%s', async (_name, requested, device, expected) => {
    served.gr = { base: { yes: 'Ναι' } };
    const { loadLanguage, currentLanguage, appConfig } = await fresh(device);
    expect(await loadLanguage(requested)).toBe(expected);
    expect(currentLanguage()).toBe(expected);
    expect(appConfig.language).toBe(expected);
  });

  test('English and the chosen language are fetched at once, from the root of the origin, English first', async () => {
    // English answers only once the other file has been asked for: a load that waited
    // for English before fetching German would never finish.
    let releaseEnglish!: () => void;
    const englishGate = new Promise<void>((resolve) => (releaseEnglish = resolve));
    const asked: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        asked.push(url);
        if (url.includes('/en/')) await englishGate;
        else releaseEnglish();
        return fakeFetch(url);
      }),
    );
    const { loadLanguage, translate } = await fresh();
    expect(await loadLanguage('de')).toBe('de');
    expect(asked).toEqual(['/locales/en/main.json', '/locales/de/main.json']);
    // German where it has a text, English where it has none.
    expect([translate('base.yes'), translate('list.onlyEnglish'), translate('base.close')]).toEqual(['Ja', 'Only in English', 'Close']);
  });
});

describe('loadLanguage: each file once per page', () => {
  test('switching back and forth fetches every file once', async () => {
    const { loadLanguage, translate } = await fresh();
    for (const code of ['de', 'fr', 'de', 'en', 'fr', 'de']) await loadLanguage(code);
    expect([fetchCount('en'), fetchCount('de'), fetchCount('fr')]).toEqual([1, 1, 1]);
    expect(translate('base.yes')).toBe('Ja');
  });

  test('loads started together share one fetch', async () => {
    const { loadLanguage } = await fresh();
    await Promise.all([loadLanguage('de'), loadLanguage('de'), loadLanguage('de')]);
    expect([fetchCount('en'), fetchCount('de')]).toEqual([1, 1]);
  });

  test('the language chosen last wins even when an earlier file arrives later', async () => {
    let releaseGerman!: () => void;
    const germanGate = new Promise<void>((resolve) => (releaseGerman = resolve));
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        if (url.includes('/de/')) await germanGate;
        return fakeFetch(url);
      }),
    );
    const { loadLanguage, currentLanguage, translate, appConfig } = await fresh();
    const slow = loadLanguage('de');
    await loadLanguage('fr');
    releaseGerman();
    await slow;
    expect(currentLanguage()).toBe('fr');
    expect(appConfig.language).toBe('fr');
    expect(translate('base.yes')).toBe('Oui');
  });
});

describe('loadLanguage: failures', () => {
  test.each([
    ['a network error', new Error('offline')],
    ['a file that is not JSON', '{"base": '],
    ['a file that is not a table', '["a"]'],
    ['a missing file (the host answers with the page)', undefined],
  ])('%s at start-up: English texts, the console says so, the code falls back', async (_name, answer) => {
    served.de = answer as Served;
    const { loadLanguage, currentLanguage, translate } = await fresh('de-DE');
    expect(await loadLanguage()).toBe('en');
    expect(currentLanguage()).toBe('en');
    expect(translate('base.yes')).toBe('Yes');
    expect(console.error).toHaveBeenCalledWith(
      'Qavo: could not load de language strings, using default',
      expect.anything(),
    );
  });

  test('a failed switch keeps the language in use and reports it, so callers see nothing to redo', async () => {
    const { loadLanguage, currentLanguage, translate } = await fresh();
    await loadLanguage('de');
    served.fr = new Error('offline');
    expect(await loadLanguage('fr')).toBe('de');
    expect(currentLanguage()).toBe('de');
    expect(translate('base.yes')).toBe('Ja');
  });

  test('a file that failed is fetched again at the next call', async () => {
    served.de = new Error('offline');
    const { loadLanguage, translate } = await fresh();
    await loadLanguage('de');
    served.de = german;
    expect(await loadLanguage('de')).toBe('de');
    expect(fetchCount('de')).toBe(2);
    expect(translate('base.yes')).toBe('Ja');
  });

  test('without English every text is its key, and the chosen language still loads', async () => {
    served.en = new Error('offline');
    const { loadLanguage, translate } = await fresh();
    expect(await loadLanguage('de')).toBe('de');
    expect(translate('base.yes')).toBe('Ja');
    expect(translate('base.close')).toBe('base.close');
  });

  test('non-text members of a damaged file are never shown', async () => {
    served.de = { base: { yes: { html: '<script>' }, no: 'Nein' }, list: 'not a group' };
    const { loadLanguage, translate } = await fresh();
    await loadLanguage('de');
    expect(translate('base.yes')).toBe('Yes');
    expect(translate('base.no')).toBe('Nein');
    expect(translate('list.pinned')).toBe('Code <b>%1</b> added');
  });
});

describe('switchLanguage', () => {
  test('answers true only when the interface language really changed', async () => {
    const { loadLanguage, switchLanguage, currentLanguage } = await fresh();
    await loadLanguage();
    expect(await switchLanguage('de')).toBe(true);
    expect(currentLanguage()).toBe('de');
    expect(await switchLanguage('de')).toBe(false);
  });

  test.each([
    ['a code that is not offered', 'xx'],
    ['an empty preference', ''],
  ])('%s changes nothing and fetches nothing', async (_name, code) => {
    const { loadLanguage, switchLanguage, currentLanguage } = await fresh('fr-FR');
    await loadLanguage();
    const before = fetched.length;
    expect(await switchLanguage(code)).toBe(false);
    expect(currentLanguage()).toBe('fr');
    expect(fetched.length).toBe(before);
  });

  test('a file that cannot be loaded answers false and keeps the language in use', async () => {
    served.fr = new Error('offline');
    const { loadLanguage, switchLanguage, currentLanguage } = await fresh('de-DE');
    await loadLanguage();
    expect(await switchLanguage('fr')).toBe(false);
    expect(currentLanguage()).toBe('de');
  });
});

describe('language names', () => {
  test('every offered code has a native name, in the offered order', async () => {
    const { languageNames, appConfig } = await fresh();
    expect(languageNames.map((entry) => entry.code)).toEqual([...appConfig.languages]);
    expect(languageNames.find((entry) => entry.code === 'gr')?.name).toBe('Ελληνικά');
  });
});
