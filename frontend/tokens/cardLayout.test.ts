// Catches an off-by-one in the column height (a card that does not fit, or a row lost)
// and badge sizes taken from the wrong step.
import { describe, expect, it } from 'vitest';
import { SMALL_SIZES, STAR_SIZES, badgeSize, rowsCount } from './cardLayout';

describe('rowsCount', () => {
  const base = { paddingTop: 0, paddingBottom: 0, codeFontSize: 16, rootFontSize: 16 };
  it.each([
    ['600 px holds 4 (5 would take 624 px)', { ...base, height: 600 }, 4],
    ['exactly two cards and a gap of room gives 1 (strictly less)', { ...base, height: 240 + 32 }, 1],
    ['one pixel more gives 2', { ...base, height: 240 + 33 }, 2],
    ['room for not even one card gives 1', { ...base, height: 50 }, 1],
    ['a zero-height container gives 1', { ...base, height: 0 }, 1],
    ['paddings are taken off', { ...base, height: 600, paddingTop: 40, paddingBottom: 40 }, 3],
    ['a larger code font', { ...base, height: 800, codeFontSize: 32 }, 3],
    ['a tall window', { ...base, height: 5000 }, 38],
  ])('%s', (_what, input, rows) => {
    expect(rowsCount(input)).toBe(rows);
  });

  it('never returns a count whose cards overflow, nor leaves room for one more', () => {
    for (let height = 0; height < 1500; height += 7) {
      const k = rowsCount({ ...base, height });
      const available = height - 32;
      if (k > 1) expect(k * 112 + (k - 1) * 16).toBeLessThan(available);
      expect((k + 1) * 112 + k * 16).toBeGreaterThanOrEqual(available);
    }
  });
});

describe('badgeSize', () => {
  it.each([
    [12, 'xs', 'xs'],
    [16, 'xs', 's'],
    [17, 's', 's'],
    [20, 's', 'l'],
    [24, 'l', 'xl'],
    [31, 'xl', 'xl'],
    [32, 'xl', 'xxl'],
    [48, 'xxl', 'xxl'],
    [60, 'xxl', 'xxl'],
  ])('%i px: star %s, small %s', (px, star, small) => {
    expect(badgeSize(px, STAR_SIZES)).toBe(star);
    expect(badgeSize(px, SMALL_SIZES)).toBe(small);
  });
});
