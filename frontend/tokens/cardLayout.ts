// Sizes of the account list: how many cards fit in a column, and which icon size a
// card's badges take for its code font size.
import { appConfig } from '../core/appConfig';

export type BadgeSize = 'xs' | 's' | 'l' | 'xl' | 'xxl';

/** Pinned badge: bound (px of the code font) -> icon size. */
export const STAR_SIZES: readonly [number, BadgeSize][] = [
  [16, 'xs'],
  [20, 's'],
  [24, 'l'],
  [32, 'xl'],
  [48, 'xxl'],
];

/** Next-code arrow, deleted marker, edit badge and restore marker. */
export const SMALL_SIZES: readonly [number, BadgeSize][] = [
  [12, 'xs'],
  [19, 's'],
  [23, 'l'],
  [31, 'xl'],
  [47, 'xxl'],
];

/** The first size whose bound is at least the font size; `xxl` above the last bound. */
export function badgeSize(fontSizePx: number, table: readonly [number, BadgeSize][]): BadgeSize {
  return table.find(([bound]) => bound >= fontSizePx)?.[1] ?? 'xxl';
}

export interface RowsInput {
  /** The list container's height and its vertical paddings, in px. */
  height: number;
  paddingTop: number;
  paddingBottom: number;
  /** The code font size (`tokenBaseFontSize`) and the root font size, in px. */
  codeFontSize: number;
  rootFontSize: number;
}

type RowConstants = Pick<typeof appConfig, 'tokenHeight' | 'tokenVerticalGap' | 'tokenContainerVerticalPadding'>;

/**
 * The largest k >= 1 for which k cards and k - 1 gaps take strictly less than the
 * available height; 1 when not even one card fits.
 */
export function rowsCount(input: RowsInput, constants: RowConstants = appConfig): number {
  const card = constants.tokenHeight * input.codeFontSize;
  const gap = constants.tokenVerticalGap * input.rootFontSize;
  const pad = constants.tokenContainerVerticalPadding * input.rootFontSize;
  const available = input.height - input.paddingTop - input.paddingBottom - gap - pad;
  if (!(card > 0) || !Number.isFinite(available)) return 1;
  // k cards and k - 1 gaps: k * (card + gap) - gap < available.
  let k = Math.max(1, Math.ceil((available + gap) / (card + gap)) - 1);
  while (k > 1 && k * card + (k - 1) * gap >= available) k -= 1;
  while ((k + 1) * card + k * gap < available) k += 1;
  return k;
}
