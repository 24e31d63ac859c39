// The brand choice reads the catalogue through an index made once per catalogue. This
// catches an index that answers otherwise than the rule it stands for, the two walks of
// `scoreBrand` over every member: a repeated id or keyword not kept by catalogue order,
// a member scored twice or by the wrong word, an empty word or keyword mishandled.
import { describe, expect } from 'vitest';
import fc from 'fast-check';
import { propertyParameters, testProp } from '../testing/propertyRuns';
import { chooseBrandIcon, MAIL_RULES, scoreBrand, type Brand, type BrandCatalogue } from './brands';

// The rule as written: every member scored in catalogue order, a strictly higher score displacing.
function walk(members: Brand[], name: string, pass: 1 | 2): Brand | undefined {
  let best: Brand | undefined;
  let bestScore = pass === 1 ? 0 : -1;
  for (const brand of members) {
    const score = scoreBrand(brand, name, pass);
    if (score !== null && score > bestScore) {
      best = brand;
      bestScore = score;
    }
  }
  return best;
}

function literalChoice(catalogue: BrandCatalogue, rawName: string, old: [string, string]): [string, string] {
  const name = rawName.trim().toLowerCase();
  const rule = MAIL_RULES.find(({ domain }) => name.includes(`@${domain}`));
  if (rule) return [rule.icon, rule.iconName];
  const chosen = walk(catalogue.members, name, 1) ?? walk(catalogue.members, name, 2);
  return chosen ? [chosen.id, chosen.name] : old;
}

// Few distinct pieces, so ids and keywords repeat and names hit them.
const piece = fc.constantFrom('git', 'hub', 'git hub', 'Git', 'bank', 'a', 'ab', '', ' ', 'x  y', 'é', 'İ', '😀');
const brand = fc.record({
  id: piece,
  name: fc.constantFrom('One', 'Two', 'Three', ''),
  keywords: fc.array(piece, { maxLength: 5 }),
});
const catalogue = fc.array(brand, { maxLength: 12 }).map((members): BrandCatalogue => ({ members }));

const cased = piece.chain((text) => fc.constantFrom(text, text.toUpperCase()));
const blank = fc.constantFrom(' ', '  ', '\t', '\n', '\u00a0');
const name = fc.oneof(
  // Words joined by single and double blanks, other white space around them.
  fc
    .tuple(fc.array(fc.tuple(cased, fc.constantFrom(' ', '  ', '')), { maxLength: 4 }), fc.array(blank, { maxLength: 2 }), fc.array(blank, { maxLength: 2 }))
    .map(([words, before, after]) => before.join('') + words.map(([word, gap]) => word + gap).join('') + after.join('')),
  fc.tuple(cased, fc.constantFrom('@gmail.com', '@Outlook.com', '@gmail.co', 'gmail.com')).map(([user, domain]) => user + domain),
  fc.string({ maxLength: 8 }),
);

// A catalogue with names to choose for: free ones, and ids and keywords of its own members.
const choices = catalogue.chain((generated) => {
  const own = generated.members.flatMap((member) => [member.id, ...member.keywords]);
  const names = own.length > 0 ? fc.oneof(name, fc.constantFrom(...own)) : name;
  return fc.tuple(fc.constant(generated), fc.array(names, { minLength: 1, maxLength: 6 }));
});

describe('the indexed brand choice', () => {
  testProp([choices], propertyParameters(500))(
    'chooses what the two walks over every member choose, for each name against one catalogue',
    ([generated, names]) => {
      for (const raw of names) {
        const record = { __decrypted: { name: raw, icon: 'old', iconName: 'Old' } };
        chooseBrandIcon(record, generated);
        expect([record.__decrypted.icon, record.__decrypted.iconName]).toEqual(literalChoice(generated, raw, ['old', 'Old']));
      }
    },
  );
});
