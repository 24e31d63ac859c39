// The icon set and its drawing: a missing or stroked icon, or a size that draws wrong, shows on every page.
import { afterEach, describe, expect, test } from 'vitest';
import { features } from '../core/features';
import { drawIcon, iconLength } from './iconDrawing';
import { iconSet } from './icons/iconSet';

afterEach(() => features.setAll({}));

const NAMES = [
  'iconAdd', 'iconArrowLeft', 'iconArrowRight', 'iconArrowRightSmall', 'iconChevronUp', 'iconChevronSort',
  'iconClose', 'iconCloud', 'iconCloudOffline', 'iconCloudSync', 'iconDocumentExport', 'iconDocumentImport',
  'iconHome', 'iconInProgress', 'iconKeyboard', 'iconLightbulb', 'iconLogin', 'iconMoon', 'iconMoonFilled',
  'iconSun', 'iconNextFilled', 'iconPreviousFilled', 'iconOverflowMenuVertical', 'iconKey', 'iconQrCode',
  'iconRenew', 'iconSave', 'iconSettings', 'iconStar', 'iconStarFilled', 'iconTrashCan', 'iconUndo', 'iconView',
  'iconViewOff', 'iconSortAscending', 'iconSortDescending',
];

describe('icon set', () => {
  test('holds exactly the 36 named icons, each a distinct drawing', () => {
    expect(Object.keys(iconSet).sort()).toEqual([...NAMES].sort());
    expect(new Set(Object.values(iconSet)).size).toBe(36);
  });

  test.each(NAMES)('%s is a filled 24 by 24 drawing hidden from screen readers', (name) => {
    const svg = iconSet[name as keyof typeof iconSet];
    expect(svg).toMatch(/^<svg [^>]*viewBox="0 0 24 24"[^>]*aria-hidden="true"[^>]*>/);
    expect(svg).toMatch(/<\/svg>$/);
    expect(svg).toMatch(/<(path|circle)\b/);
    // Colour comes from the text colour only: no stroke and no fixed fill colour.
    expect(svg).not.toMatch(/stroke|fill="(?!none")/);
    expect(svg.match(/<svg\b/g)).toHaveLength(1);
  });
});

describe('icon drawing', () => {
  test.each([
    ['xs', '0.75rem'],
    ['s', '1rem'],
    ['l', '1.25rem'],
    ['xl', '1.5rem'],
    ['xxl', '2rem'],
    ['xxxl', '4rem'],
    ['3.5em', '3.5em'],
  ])('size %s draws %s wide and high', (size, length) => {
    expect(iconLength(size)).toBe(length);
    expect(drawIcon(iconSet.iconAdd, size, '')).toContain(`width="${length}" height="${length}"`);
  });

  test.each([
    [{}, 'qz-fill-current qz-max-w-none'],
    [{ 'ui.icons.withFillCurrent': false }, 'qz-max-w-none'],
    [{ 'ui.icons.withFillCurrent': true, 'ui.icons.withStrokeCurrent': true }, 'qz-fill-current qz-stroke-current qz-max-w-none'],
  ])('feature options %j give the drawing the classes "%s"', (options, classes) => {
    features.setAll(options);
    expect(drawIcon(iconSet.iconAdd, 'l', 'qz-max-w-none')).toContain(`class="${classes}"`);
  });

  test('a size text cannot break out of its attribute', () => {
    expect(drawIcon(iconSet.iconAdd, '1rem" onload="x', '')).toContain('width="1rem&quot; onload=&quot;x"');
  });
});
