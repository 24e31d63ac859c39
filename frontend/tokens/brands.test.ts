// Catches brand choices that go wrong: the mail rule not winning first, ties not kept by
// catalogue order, word scores taken from the wrong keyword, a non-match wiping an icon,
// catalogue order not put integer keys first, unsafe ids from a file let through, and a
// failed catalogue load that is cached (or swallowed) instead of tried again.
import { describe, expect, it, vi } from 'vitest';
import {
  brandIconUrl,
  chooseBrandIcon,
  createBrandChooser,
  readBrandCatalogue,
  scoreBrand,
  type FetchLike,
} from './brands';

const brand = (id: string, name: string, keywords: string[]) => ({ id, name, format: 'svg', keywords });

// Small on purpose: each member is here for one rule below.
const FIXTURE = {
  // "10" comes after "9" and both ahead of every other key, whatever the file order.
  apple: brand('apple', 'Apple', ['apple', 'icloud']),
  '10': brand('ten', 'Ten', ['ten']),
  '9': brand('nine', 'Nine', ['nine', 'bank']),
  gmail: brand('gmail', 'Gmail brand', ['gmail', 'google mail']),
  bank: brand('bank', 'Bankly', ['bank', 'finance']),
  steam: brand('steam', 'Steam', ['steam', 'valve']),
  github: brand('github', 'GitHub', ['github', 'git hub']),
  git: brand('git', 'Git', ['git']),
  // The member whose key differs from its id: the id is what counts.
  oldkey: brand('gitlab', 'GitLab', ['gitlab', 'Gitlab']),
  caps: brand('caps', 'Caps', ['Steam']),
  qavo: brand('qavo', 'Qavo', ['qavo']),
  tarnel: brand('tarnel', 'Tarnel', ['tarnel']),
};

const catalogue = readBrandCatalogue(JSON.parse(JSON.stringify(FIXTURE)));

function choose(name: string, icon = '', iconName = '') {
  const record = { __decrypted: { name, key: 'JBSW', group: 'default', icon, iconName } };
  chooseBrandIcon(record, catalogue);
  return [record.__decrypted.icon, record.__decrypted.iconName];
}

describe('catalogue order and reading', () => {
  it('puts integer keys first in ascending order, then file order', () => {
    expect(catalogue.members.map((m) => m.id)).toEqual([
      'nine', 'ten', 'apple', 'gmail', 'bank', 'steam', 'github', 'git', 'gitlab', 'caps', 'qavo', 'tarnel',
    ]);
  });

  it('leaves out members whose id could escape the icon folder or whose name is not text', () => {
    const read = readBrandCatalogue({
      a: brand('../../etc/passwd', 'Evil', ['evil']),
      b: brand('Upper', 'Upper', ['upper']),
      c: { id: 'ok', name: 7, keywords: ['ok'] },
      d: { id: 'fine.one_2', name: 'Fine', keywords: ['fine', 3, null] },
      e: 'not a member',
    });
    expect(read.members).toEqual([{ id: 'fine.one_2', name: 'Fine', keywords: ['fine'] }]);
    expect(() => readBrandCatalogue([1, 2])).toThrow(TypeError);
  });

  it.each([
    ['github', '/img/brands/icons/github.svg'],
    ['fine.one_2', '/img/brands/icons/fine.one_2.svg'],
    ['../x', null],
    ['a/b', null],
    ['GitHub', null],
    ['', null],
    [undefined, null],
  ])('icon id %j gives %j', (icon, url) => {
    expect(brandIconUrl(icon)).toBe(url);
  });
});

describe('chooseBrandIcon', () => {
  it.each([
    ['the mail rule wins over an id equal to the rest of the name', 'steam@gmail.com', 'gmail', 'GMail'],
    ['the mail rule needs the "@"', 'gmail', 'gmail', 'Gmail brand'],
    ['the second mail rule', 'John@Outlook.com', 'outlook', 'Outlook'],
    ['an id in any case with blanks around it', '  GitHub ', 'github', 'GitHub'],
    ['an id beats keywords of other brands', 'bank', 'bank', 'Bankly'],
    ['the id inside the member counts, not its key', 'gitlab', 'gitlab', 'GitLab'],
    ['an exact multi-word keyword', 'google mail', 'gmail', 'Gmail brand'],
    ['the longer word wins across brands', 'git finance', 'bank', 'Bankly'],
    ['equal word lengths keep the earlier brand', 'git ten', 'ten', 'Ten'],
    ['the first matching word scores, not the longest of one brand', 'valve steam', 'steam', 'Steam'],
    ['a keyword with a capital never matches', 'my Gitlab', 'gitlab', 'GitLab'],
    ['two blanks give an empty word, not a match', 'my  icloud', 'apple', 'Apple'],
  ])('%s', (_what, name, icon, iconName) => {
    expect(choose(name)).toEqual([icon, iconName]);
  });

  it('a name matching nothing keeps the previous icon, or none for a new record', () => {
    expect(choose('Unknown Service', 'steam', 'Steam')).toEqual(['steam', 'Steam']);
    expect(choose('Unknown Service')).toEqual(['', '']);
    expect(choose('   ', 'git', 'Git')).toEqual(['git', 'Git']);
  });

  it('does nothing without a catalogue', () => {
    const record = { __decrypted: { name: 'github', icon: 'x', iconName: 'X' } };
    chooseBrandIcon(record, null);
    expect(record.__decrypted).toEqual({ name: 'github', icon: 'x', iconName: 'X' });
  });

  it('scores in UTF-16 code units and only an empty keyword matches an empty name', () => {
    const emoji = { id: 'e', name: 'E', keywords: ['😀'] };
    expect(scoreBrand(emoji, 'a 😀', 2)).toBe(2);
    expect(scoreBrand(emoji, '', 1)).toBe(0);
    expect(scoreBrand(emoji, '', 2)).toBeNull();
    expect(scoreBrand({ id: 'z', name: 'Z', keywords: [''] }, '', 2)).toBe(0);
  });
});

describe('the chooser over fetch', () => {
  const answer = (body: unknown, ok = true): ReturnType<FetchLike> =>
    Promise.resolve({ ok, status: ok ? 200 : 404, json: async () => body });

  it('fetches once for many choices, from the page root', async () => {
    const fetcher = vi.fn<FetchLike>(() => answer(FIXTURE));
    const chooser = createBrandChooser(fetcher);
    const a = { __decrypted: { name: 'steam' } };
    const b = { __decrypted: { name: 'git' } };
    await Promise.all([chooser.updateIcons([a]), chooser.updateIcons([b])]);
    await chooser.updateIcons([]);
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(fetcher).toHaveBeenCalledWith('/img/brands/icons.json');
    expect([a.__decrypted, b.__decrypted]).toEqual([
      { name: 'steam', icon: 'steam', iconName: 'Steam' },
      { name: 'git', icon: 'git', iconName: 'Git' },
    ]);
  });

  it.each([
    ['an HTTP error', () => answer({}, false)],
    ['a parse error', () => Promise.resolve({ ok: true, status: 200, json: async () => JSON.parse('{') })],
    ['a network error', () => Promise.reject(new TypeError('network'))],
  ])('fails on %s, keeps nothing and tries again next time', async (_what, failing) => {
    const fetcher = vi.fn<FetchLike>(failing).mockImplementationOnce(failing).mockImplementation(() => answer(FIXTURE));
    const chooser = createBrandChooser(fetcher);
    const record = { __decrypted: { name: 'steam', icon: 'old', iconName: 'Old' } };
    await expect(chooser.updateIcons([record])).rejects.toBeInstanceOf(Error);
    expect(chooser.catalogue()).toBeNull();
    expect(record.__decrypted.icon).toBe('old');
    await chooser.updateIcons([record]);
    expect(record.__decrypted.icon).toBe('steam');
    expect(fetcher).toHaveBeenCalledTimes(2);
  });
});
