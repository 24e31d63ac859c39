// The brand catalogue, made at build time from the pinned `simple-icons` package plus our
// own drawings (the product's mark, its maker and the mail icon the package lacks), and written
// into the build output as "img/brands/icons.json" with one SVG per brand under
// "img/brands/icons/". The dev server serves the same files from memory.
//
// Licences: the package is CC0, but some icons carry a licence of their own. An icon
// goes in when it has no licence entry (the package's CC0 applies) or a licence on the
// list below, all of which allow redistribution (those asking for attribution are named
// in "licenses/brand-icons.txt"). "custom" terms, non-commercial (NC) and no-derivatives
// (ND) licences, and any identifier not on the list are left out.
import type { Plugin } from 'vite';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const packageDir = resolve(import.meta.dirname, '../../node_modules/simple-icons');
const ownIconsDir = resolve(import.meta.dirname, 'brandIcons');

const CATALOGUE_PATH = 'img/brands/icons.json';
const ICONS_DIR = 'img/brands/icons';
const NOTICE_PATH = 'licenses/brand-icons.txt';
const ID_PATTERN = /^[a-z0-9._]+$/;
const MAX_KEYWORDS = 6;

/** SPDX identifiers that allow redistributing the drawing. */
export const FREE_LICENCES: ReadonlySet<string> = new Set([
  'CC0-1.0',
  'Unlicense',
  'MIT',
  'ISC',
  'Apache-2.0',
  'BSD-2-Clause',
  'BSD-3-Clause',
  'MPL-2.0',
  'OFL-1.1',
  'CC-BY-2.0',
  'CC-BY-2.5',
  'CC-BY-3.0',
  'CC-BY-4.0',
  'CC-BY-SA-2.0',
  'CC-BY-SA-2.5',
  'CC-BY-SA-3.0',
  'CC-BY-SA-4.0',
  'GPL-2.0-only',
  'GPL-2.0-or-later',
  'GPL-3.0-only',
  'GPL-3.0-or-later',
  'LGPL-2.1-only',
  'LGPL-2.1-or-later',
  'LGPL-3.0-only',
  'LGPL-3.0-or-later',
  'AGPL-3.0-only',
  'AGPL-3.0-or-later',
]);

/** One icon's entry in the package's data file (the fields we read). */
export interface PackageIcon {
  title: string;
  slug: string;
  source?: string;
  license?: { type?: string; url?: string };
  aliases?: {
    aka?: string[];
    dup?: { title?: string }[];
    old?: string[];
    loc?: Record<string, string>;
  };
}

/** A brand of our own, drawn for this program. */
export interface OwnBrand {
  id: string;
  name: string;
  keywords: string[];
  svg: string;
}

export interface CatalogueMember {
  id: string;
  name: string;
  format: 'svg';
  keywords: string[];
}

export interface BuiltCatalogue {
  /** The catalogue object in its file order. */
  catalogue: Record<string, CatalogueMember>;
  /** Icon file text by brand id. */
  files: Map<string, string>;
  /** Icons left out, with the reason. */
  excluded: { slug: string; reason: string }[];
  /** Icons in whose licence attribution is asked for, for the notice file. */
  attributed: { slug: string; title: string; licence: string; source: string }[];
}

/** Why an icon may not be shipped, or null when it may. */
export function licenceRefusal(icon: Pick<PackageIcon, 'license'>): string | null {
  const licence = icon.license;
  if (licence === undefined) return null;
  const type = typeof licence?.type === 'string' ? licence.type : '';
  if (FREE_LICENCES.has(type)) return null;
  return `licence ${type || 'unknown'} does not allow redistribution`;
}

/** Up to six lower-case match words: the id, the title and the brand's other names. */
export function keywordsOf(icon: PackageIcon): string[] {
  const names = [
    icon.slug,
    icon.title,
    ...(icon.aliases?.aka ?? []),
    ...(icon.aliases?.dup ?? []).map((dup) => dup.title ?? ''),
    ...(icon.aliases?.old ?? []),
    ...Object.values(icon.aliases?.loc ?? {}),
  ];
  const words: string[] = [];
  for (const name of names) {
    const word = typeof name === 'string' ? name.trim().toLowerCase() : '';
    if (word && !words.includes(word)) words.push(word);
    if (words.length === MAX_KEYWORDS) break;
  }
  return words;
}

/** The catalogue from the package's icons (in their order) and our own brands at the end. */
export function buildCatalogue(
  icons: readonly PackageIcon[],
  readIcon: (slug: string) => string,
  ownBrands: readonly OwnBrand[],
): BuiltCatalogue {
  const catalogue: Record<string, CatalogueMember> = {};
  const files = new Map<string, string>();
  const excluded: BuiltCatalogue['excluded'] = [];
  const attributed: BuiltCatalogue['attributed'] = [];
  const own = new Set(ownBrands.map((brand) => brand.id));

  for (const icon of icons) {
    const refusal = !ID_PATTERN.test(icon.slug)
      ? 'id outside the allowed characters'
      : own.has(icon.slug)
        ? 'id taken by a brand of our own'
        : licenceRefusal(icon);
    if (refusal) {
      excluded.push({ slug: icon.slug, reason: refusal });
      continue;
    }
    catalogue[icon.slug] = { id: icon.slug, name: icon.title, format: 'svg', keywords: keywordsOf(icon) };
    files.set(icon.slug, readIcon(icon.slug));
    if (icon.license?.type && icon.license.type !== 'CC0-1.0' && icon.license.type !== 'Unlicense') {
      attributed.push({ slug: icon.slug, title: icon.title, licence: icon.license.type, source: icon.source ?? '' });
    }
  }
  for (const brand of ownBrands) {
    catalogue[brand.id] = { id: brand.id, name: brand.name, format: 'svg', keywords: brand.keywords };
    files.set(brand.id, brand.svg);
  }
  return { catalogue, files, excluded, attributed };
}

function ownBrands(): OwnBrand[] {
  const svg = (id: string) => readFileSync(join(ownIconsDir, `${id}.svg`), 'utf8');
  // The product's brand icon is the application mark itself.
  const mark = readFileSync(resolve(import.meta.dirname, '../static/img/2023-10-27-qavo-icon-v1.svg'), 'utf8');
  // The mail icon goes first so that the catalogue ends with the product and its maker.
  return [
    { id: 'outlook', name: 'Outlook', keywords: ['outlook', 'hotmail'], svg: svg('outlook') },
    { id: 'qavo', name: 'Qavo', keywords: ['qavo'], svg: mark },
    { id: 'tarnel', name: 'Tarnel', keywords: ['tarnel'], svg: svg('tarnel') },
  ];
}

function noticeText(built: BuiltCatalogue): string {
  const lines = [
    'Brand icons: Simple Icons (https://simpleicons.org), released under CC0 1.0.',
    'The brand names and logos are trademarks of their owners.',
    'The icons below carry licences of their own:',
    '',
    ...built.attributed.map((entry) => `${entry.title} (${entry.slug}.svg): ${entry.licence}, ${entry.source}`),
    '',
    'qavo.svg (the application mark), tarnel.svg and outlook.svg are drawings of this program.',
  ];
  return `${lines.join('\n')}\n`;
}

/** The served files: path under the output root -> content. */
export function catalogueFiles(): Map<string, string> {
  const icons = JSON.parse(readFileSync(join(packageDir, 'data/simple-icons.json'), 'utf8')) as PackageIcon[];
  const built = buildCatalogue(icons, (slug) => readFileSync(join(packageDir, 'icons', `${slug}.svg`), 'utf8'), ownBrands());
  const out = new Map<string, string>();
  out.set(CATALOGUE_PATH, JSON.stringify(built.catalogue));
  for (const [id, svg] of built.files) out.set(`${ICONS_DIR}/${id}.svg`, svg);
  out.set(NOTICE_PATH, noticeText(built));
  return out;
}

export function brandCatalogue(): Plugin {
  let outDir = '';
  let served: Map<string, string> | null = null;
  return {
    name: 'qavo-brand-catalogue',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname.slice(1);
        if (!path.startsWith('img/brands/') && path !== NOTICE_PATH) return next();
        served ??= catalogueFiles();
        const text = served.get(path);
        if (text === undefined) return next();
        const type = path.endsWith('.json') ? 'application/json' : path.endsWith('.svg') ? 'image/svg+xml' : 'text/plain';
        res.setHeader('Content-Type', `${type}; charset=utf-8`);
        res.end(text);
      });
    },
    writeBundle() {
      mkdirSync(join(outDir, ICONS_DIR), { recursive: true });
      mkdirSync(join(outDir, 'licenses'), { recursive: true });
      for (const [path, text] of catalogueFiles()) writeFileSync(join(outDir, path), text);
    },
  };
}
