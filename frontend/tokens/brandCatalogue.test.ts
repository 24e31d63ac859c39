// Catches catalogue builds that ship an icon whose licence forbids it, let an id with
// path characters through, lose the product's or the mail rules' icons, or produce
// members the chooser cannot read.
import { describe, expect, it } from 'vitest';
import { buildCatalogue, catalogueFiles, keywordsOf, licenceRefusal, type PackageIcon } from './brandCatalogue';
import { MAIL_RULES, readBrandCatalogue } from './brands';

describe('licence rule', () => {
  it.each([
    [undefined, true],
    [{ type: 'CC0-1.0' }, true],
    [{ type: 'MIT' }, true],
    [{ type: 'CC-BY-SA-4.0' }, true],
    [{ type: 'GPL-3.0-only' }, true],
    [{ type: 'CC-BY-NC-4.0' }, false],
    [{ type: 'CC-BY-ND-4.0' }, false],
    [{ type: 'CC-BY-NC-SA-4.0' }, false],
    [{ type: 'custom', url: 'https://example.com/terms' }, false],
    [{ type: 'Made-Up-1.0' }, false],
    [{}, false],
  ])('%j ships: %s', (license, ships) => {
    expect(licenceRefusal({ license } as PackageIcon) === null).toBe(ships);
  });
});

describe('buildCatalogue', () => {
  const icons: PackageIcon[] = [
    { title: 'Ameba', slug: 'ameba', aliases: { aka: ['Ameba Blog', 'Ameblo'], loc: { 'ja-JP': 'アメブロ' } } },
    { title: 'Closed', slug: 'closed', license: { type: 'custom', url: 'https://example.com' } },
    { title: 'Evil', slug: '../evil' },
    { title: 'Shared', slug: 'shared', license: { type: 'CC-BY-4.0' }, source: 'https://example.com/s' },
    { title: 'Fake Qavo', slug: 'qavo' },
  ];
  const own = [{ id: 'qavo', name: 'Qavo', keywords: ['qavo'], svg: '<svg>own</svg>' }];
  const built = buildCatalogue(icons, (slug) => `<svg>${slug}</svg>`, own);

  it('keeps free icons, leaves out the rest with a reason, and lets our own brands win their id', () => {
    expect(Object.keys(built.catalogue)).toEqual(['ameba', 'shared', 'qavo']);
    expect(built.excluded.map((entry) => entry.slug)).toEqual(['closed', '../evil', 'qavo']);
    expect(built.files.get('qavo')).toBe('<svg>own</svg>');
    expect(built.attributed).toEqual([{ slug: 'shared', title: 'Shared', licence: 'CC-BY-4.0', source: 'https://example.com/s' }]);
  });

  it('makes lower-case keywords from the id, title and other names, at most six, no repeats', () => {
    expect(built.catalogue.ameba).toEqual({
      id: 'ameba',
      name: 'Ameba',
      format: 'svg',
      keywords: ['ameba', 'ameba blog', 'ameblo', 'アメブロ'],
    });
    const many = keywordsOf({ title: 'A', slug: 'a', aliases: { aka: ['B', 'C', 'D', 'E', 'F', 'G', 'H'] } });
    expect(many).toEqual(['a', 'b', 'c', 'd', 'e', 'f']);
  });
});

describe('the catalogue made from the pinned package', () => {
  const files = catalogueFiles();
  const parsed = JSON.parse(files.get('img/brands/icons.json')!);
  const members = readBrandCatalogue(parsed).members;

  it('has an icon file for every member and for both mail rules, and no unusable member', () => {
    expect(members.length).toBe(Object.keys(parsed).length);
    expect(members.length).toBeGreaterThan(3000);
    for (const { id } of members) expect(files.has(`img/brands/icons/${id}.svg`)).toBe(true);
    for (const { icon } of MAIL_RULES) expect(files.has(`img/brands/icons/${icon}.svg`)).toBe(true);
    for (const [path, text] of files) if (path.endsWith('.svg')) expect(text).toMatch(/^<svg[\s>]/);
  });

  it('ends with the product and its maker and ships no icon with refused terms', () => {
    expect(members.slice(-2)).toEqual([
      { id: 'qavo', name: 'Qavo', keywords: ['qavo'] },
      { id: 'tarnel', name: 'Tarnel', keywords: ['tarnel'] },
    ]);
    // Icons of the package known to carry non-commercial or custom terms.
    for (const refused of ['cocoapods', 'douban', 'broadcom']) expect(parsed[refused]).toBeUndefined();
  });
});
