// Holds every language file against English, so that no language shows a key, loses a
// placeholder (a count or a name that silently disappears), breaks or drops markup, or
// ships English texts as its translation. Files still being written are checked as they
// come; QAVO_REQUIRE_ALL_LOCALES=1 (or all of them being present) also requires every
// offered language to exist.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, test } from 'vitest';
import { appConfig } from './appConfig';

type Table = Record<string, Record<string, string>>;

const frontendDir = resolve(__dirname, '..');
const localesDir = join(frontendDir, 'static', 'locales');
const fileOf = (code: string) => join(localesDir, code, 'main.json');

const presentCodes = existsSync(localesDir)
  ? readdirSync(localesDir).filter((entry) => existsSync(fileOf(entry))).sort()
  : [];
const requireAll = process.env.QAVO_REQUIRE_ALL_LOCALES === '1' || appConfig.languages.every((code) => presentCodes.includes(code));

function readTable(code: string): Table {
  const text = readFileSync(fileOf(code), 'utf8');
  try {
    return JSON.parse(text) as Table;
  } catch (error) {
    throw new Error(`locales/${code}/main.json is not valid JSON: ${(error as Error).message}`);
  }
}

const keysOf = (table: Table) => Object.entries(table).flatMap(([group, texts]) => Object.keys(texts).map((name) => `${group}.${name}`));
const textOf = (table: Table, key: string) => {
  const [group, name] = key.split('.');
  return table[group]?.[name];
};
const placeholders = (text: string) => [...new Set(text.match(/%\d+/g) ?? [])].sort();
const tags = (text: string) => (text.match(/<\/?[a-zA-Z][^>]*>/g) ?? []).map((tag) => tag.replace(/\s+/g, ' ')).sort();

const english = readTable('en');
const englishKeys = keysOf(english);

describe('English language file', () => {
  test('is a table of groups of non-empty texts', () => {
    for (const [group, texts] of Object.entries(english)) {
      expect(typeof texts, group).toBe('object');
      for (const [name, text] of Object.entries(texts)) {
        expect(typeof text === 'string' && text.trim() !== '', `${group}.${name}`).toBe(true);
      }
    }
  });

  test('holds every key that the code translates by name', () => {
    const sources: string[] = [];
    const walk = (dir: string) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) {
          if (entry.name !== 'static' && entry.name !== 'node_modules') walk(path);
        } else if (/\.(ts|svelte)$/.test(entry.name) && !/\.(test|bench)\.ts$/.test(entry.name)) {
          sources.push(path);
        }
      }
    };
    walk(frontendDir);
    const missing: string[] = [];
    for (const path of sources) {
      const source = readFileSync(path, 'utf8');
      for (const match of source.matchAll(/\btranslate(?:Format)?\(\s*(['"`])([A-Za-z]+\.[A-Za-z0-9_]+)\1/g)) {
        if (textOf(english, match[2]) === undefined) missing.push(`${match[2]} (${relative(frontendDir, path)})`);
      }
    }
    expect(missing).toEqual([]);
  });
});

describe('offered languages', () => {
  test('every language file belongs to an offered language', () => {
    expect(presentCodes.filter((code) => !appConfig.languages.includes(code))).toEqual([]);
  });

  test.runIf(requireAll)('every offered language has its file', () => {
    expect(appConfig.languages.filter((code) => !presentCodes.includes(code))).toEqual([]);
  });
});

const translations = presentCodes.filter((code) => code !== 'en');

describe.runIf(translations.length > 0).each(translations)('language file %s', (code) => {
  const table = readTable(code);

  test('has exactly the keys of English', () => {
    const keys = new Set(keysOf(table));
    expect({
      missing: englishKeys.filter((key) => !keys.has(key)),
      unknown: [...keys].filter((key) => textOf(english, key) === undefined),
    }).toEqual({ missing: [], unknown: [] });
  });

  test('has a non-empty text with the placeholders and tags of English for every key', () => {
    const faults: string[] = [];
    for (const key of englishKeys) {
      const text = textOf(table, key);
      const source = textOf(english, key)!;
      if (text === undefined) continue;
      if (typeof text !== 'string' || text.trim() === '') {
        faults.push(`${key}: empty or not a text`);
        continue;
      }
      if (placeholders(text).join() !== placeholders(source).join()) {
        faults.push(`${key}: placeholders ${placeholders(text).join() || 'none'} instead of ${placeholders(source).join() || 'none'}`);
      }
      if (tags(text).join('') !== tags(source).join('')) faults.push(`${key}: tags differ from English`);
    }
    expect(faults).toEqual([]);
  });

  test('is a translation, not a copy of English', () => {
    const same = englishKeys.filter((key) => textOf(table, key) === textOf(english, key));
    // Names, units and short words ("Version", "Sync", "OK") may stay as they are.
    expect(same.length / englishKeys.length, `texts equal to English: ${same.join(', ')}`).toBeLessThan(0.25);
  });
});
