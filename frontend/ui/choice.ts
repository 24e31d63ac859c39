// Option records of a Choice group.

export interface ChoiceOption {
  value: unknown;
  /** Markup: outside text must come escaped. */
  text?: string;
  ariaLabel?: string;
  /** An icon of the set. */
  icon?: string;
  /** The icon stands before the text. */
  iconBefore?: boolean;
  id?: string;
}

/** Colour classes of one option: (empty text, index, option value, selected value). */
export type ColorCustomizer = (text: string, index: number, value: unknown, selected: unknown) => string;

export const SELECTED_COLORS = 'qz-border-toggle-checked-selected qz-bg-toggle-checked-selected';
export const UNSELECTED_COLORS = 'qz-border-toggle-unchecked-unselected qz-bg-toggle-unchecked-unselected';

/** The Yes/No switch's colours: a chosen "No" turns gray, a chosen "Yes" takes the accent. */
export const yesNoColors: ColorCustomizer = (_text, _index, value, selected) => {
  if (value !== selected) return UNSELECTED_COLORS;
  return value === true ? SELECTED_COLORS : 'qz-bg-gray-500 qz-border-gray-500';
};
