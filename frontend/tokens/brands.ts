// Brand icon matching: an account's name is compared with the brand catalogue (the ids,
// then the keywords) when the account is added, changed or imported, and the chosen
// brand's id and display name go into the record's clear part. Display never matches.
import type { TokenRecord } from './tokenRecord';

/** Where the catalogue and its icons are served, from the page's own origin. */
export const BRAND_CATALOGUE_URL = '/img/brands/icons.json';
export const BRAND_ICONS_PATH = '/img/brands/icons/';

/** The only icon ids ever put into a path: anything else from outside is no icon. */
export const BRAND_ID_PATTERN = /^[a-z0-9._]+$/;

export interface Brand {
  id: string;
  name: string;
  keywords: string[];
}

export interface BrandCatalogue {
  /** Every usable member, in catalogue order; not changed once icons are chosen from it. */
  members: Brand[];
}

/** The mail services recognised by the address in a name, checked before both passes. */
export const MAIL_RULES: readonly { domain: string; icon: string; iconName: string }[] = Object.freeze([
  { domain: 'gmail.com', icon: 'gmail', iconName: 'GMail' },
  { domain: 'outlook.com', icon: 'outlook', iconName: 'Outlook' },
]);

/** Whether a text may be used as an icon id. */
export function isBrandId(value: unknown): value is string {
  return typeof value === 'string' && BRAND_ID_PATTERN.test(value);
}

/** The icon file of an id, or null for an id that is not one. */
export function brandIconUrl(icon: unknown): string | null {
  return isBrandId(icon) ? `${BRAND_ICONS_PATH}${icon}.svg` : null;
}

/**
 * Reads a parsed catalogue file. Members come in catalogue order, which is the order
 * of the object's own keys (integer keys first, ascending, then file order); members
 * without a usable id or name are left out, as are keywords that are not text.
 */
export function readBrandCatalogue(parsed: unknown): BrandCatalogue {
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    throw new TypeError('the brand catalogue is not an object');
  }
  const members: Brand[] = [];
  for (const member of Object.values(parsed as Record<string, unknown>)) {
    if (typeof member !== 'object' || member === null) continue;
    const { id, name, keywords } = member as Record<string, unknown>;
    if (!isBrandId(id) || typeof name !== 'string') continue;
    const words = Array.isArray(keywords) ? keywords.filter((word): word is string => typeof word === 'string') : [];
    members.push({ id, name, keywords: words });
  }
  return { members };
}

/**
 * One brand's score for a lower-cased name: pass 1 compares with the id, pass 2 with the
 * keywords (the whole name first, then word by word, the first keyword equal to a word
 * scoring its length). Null is "no score".
 */
export function scoreBrand(brand: Brand, name: string, pass: 1 | 2): number | null {
  if (pass === 1) return name !== '' && name === brand.id ? name.length : 0;
  if (brand.keywords.includes(name)) return name.length;
  for (const word of name.split(' ')) {
    const keyword = brand.keywords.find((candidate) => candidate === word);
    if (keyword !== undefined) return keyword.length;
  }
  return null;
}

// The catalogue read for choosing: `scoreBrand`'s comparisons become lookups, so a
// choice costs a few map reads instead of two walks over every member.
interface BrandIndex {
  members: readonly Brand[];
  /** Each id's first member: pass 1 scores every equal id alike, so the first one wins. */
  byId: Map<string, Brand>;
  /** Each keyword's members, as positions in catalogue order, each member once. */
  byKeyword: Map<string, number[]>;
}

function indexBrands(members: readonly Brand[]): BrandIndex {
  const byId = new Map<string, Brand>();
  const byKeyword = new Map<string, number[]>();
  members.forEach((brand, position) => {
    if (!byId.has(brand.id)) byId.set(brand.id, brand);
    for (const keyword of brand.keywords) {
      const holders = byKeyword.get(keyword);
      if (!holders) byKeyword.set(keyword, [position]);
      else if (holders[holders.length - 1] !== position) holders.push(position);
    }
  });
  return { members, byId, byKeyword };
}

// One index per catalogue, made as it loads (or at its first choice, for one made elsewhere).
const indexes = new WeakMap<BrandCatalogue, BrandIndex>();

function brandIndex(catalogue: BrandCatalogue): BrandIndex {
  let index = indexes.get(catalogue);
  if (!index || index.members !== catalogue.members) {
    index = indexBrands(catalogue.members);
    indexes.set(catalogue, index);
  }
  return index;
}

/** Pass 1: the first member whose id is the whole name. */
function bestById(index: BrandIndex, name: string): Brand | undefined {
  return name === '' ? undefined : index.byId.get(name);
}

/**
 * Pass 2, as `scoreBrand` scores it for every member: a member's score comes from the
 * first of these texts among its keywords, the whole name, then each word in order.
 * The highest score wins; of equal ones, the member earlier in the catalogue.
 */
function bestByKeywords(index: BrandIndex, name: string): Brand | undefined {
  // The whole name outscores each of its words, which are shorter unless the name is
  // one word, and then they have the same holders.
  const whole = index.byKeyword.get(name);
  if (whole) return index.members[whole[0]];
  let scores: Map<number, number> | undefined;
  for (const word of name.split(' ')) {
    const holders = index.byKeyword.get(word);
    if (!holders) continue;
    scores ??= new Map();
    for (const position of holders) {
      if (!scores.has(position)) scores.set(position, word.length);
    }
  }
  if (!scores) return undefined;
  let best = -1;
  let bestScore = -1;
  for (const [position, points] of scores) {
    if (points > bestScore || (points === bestScore && position < best)) {
      best = position;
      bestScore = points;
    }
  }
  return index.members[best];
}

/**
 * Sets `icon` and `iconName` of the record's clear part from the catalogue, or leaves
 * them as they are when nothing matches (or no catalogue is given).
 */
export function chooseBrandIcon(record: Pick<TokenRecord, '__decrypted'>, catalogue: BrandCatalogue | null | undefined): void {
  const clear = record.__decrypted;
  if (!catalogue || typeof clear !== 'object' || clear === null) return;
  const name = (typeof clear.name === 'string' ? clear.name : '').trim().toLowerCase();

  for (const rule of MAIL_RULES) {
    if (name.includes(`@${rule.domain}`)) {
      clear.icon = rule.icon;
      clear.iconName = rule.iconName;
      return;
    }
  }
  const index = brandIndex(catalogue);
  const chosen = bestById(index, name) ?? bestByKeywords(index, name);
  if (chosen) {
    clear.icon = chosen.id;
    clear.iconName = chosen.name;
  }
}

export type FetchLike = (url: string) => Promise<Pick<Response, 'ok' | 'status' | 'json'>>;

export interface BrandChooser {
  /** The catalogue once loaded, else null. */
  catalogue(): BrandCatalogue | null;
  /** Loads the catalogue once per page; a failed load keeps nothing, so the next call tries again. */
  loadBrandCatalogue(): Promise<BrandCatalogue>;
  /** Loads the catalogue when needed, then chooses each record's icon in place. Fails when it cannot load. */
  updateIcons(records: Pick<TokenRecord, '__decrypted'>[]): Promise<void>;
}

export function createBrandChooser(fetchCatalogue: FetchLike = (url) => fetch(url)): BrandChooser {
  let loaded: BrandCatalogue | null = null;
  let pending: Promise<BrandCatalogue> | null = null;

  function loadBrandCatalogue(): Promise<BrandCatalogue> {
    if (loaded) return Promise.resolve(loaded);
    pending ??= (async () => {
      const response = await fetchCatalogue(BRAND_CATALOGUE_URL);
      if (!response.ok) throw new Error(`brand catalogue: HTTP ${response.status}`);
      const catalogue = readBrandCatalogue(await response.json());
      // Indexed with the load, which the caller waits on anyway.
      brandIndex(catalogue);
      loaded = catalogue;
      return loaded;
    })().finally(() => {
      pending = null;
    });
    return pending;
  }

  return {
    catalogue: () => loaded,
    loadBrandCatalogue,
    async updateIcons(records) {
      const catalogue = await loadBrandCatalogue();
      for (const record of records) chooseBrandIcon(record, catalogue);
    },
  };
}

let pageChooser: BrandChooser | null = null;

/** The page's one chooser: the catalogue is fetched at most once per page life. */
export function getBrandChooser(): BrandChooser {
  pageChooser ??= createBrandChooser();
  return pageChooser;
}

/** The tokens store's icon seam, over the page's chooser. */
export function chooseBrandIcons(records: TokenRecord[]): Promise<void> {
  return getBrandChooser().updateIcons(records);
}
