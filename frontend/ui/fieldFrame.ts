// The frame every text field shares (TextInput, TextArea): its box, colours, focus ring
// by error state and optional shadow, and the attributes that keep the browser from
// completing, checking or capitalising what is typed.

export interface FieldFrame {
  /** Width step, as in `qz-w-sm`. */
  size: string;
  hasErrors: boolean;
  withShadow: boolean;
  /** The field's own shape: its padding, and for the input room for the clear button. */
  shape: string;
  /** The owner's extra classes. */
  classes: string;
}

/** The field element's classes. */
export function fieldFrameClasses({ size, hasErrors, withShadow, shape, classes }: FieldFrame): string {
  return [
    'qz-appearance-none qz-block',
    `qz-w-${size}`,
    'qz-h-auto qz-max-w-full qz-bg-gray-200 qz-text-gray-900 qz-border qz-border-gray-200 qz-rounded qz-py-2 qz-m-0 qz-leading-normal',
    shape,
    hasErrors ? 'qz-c-focusable-error' : 'qz-c-focusable',
    withShadow ? 'qz-shadow-md' : '',
    classes,
  ]
    .filter(Boolean)
    .join(' ');
}

/** The label's colour: red while the field holds an error. */
export function fieldLabelColour(hasErrors: boolean): string {
  return hasErrors ? 'qz-text-error' : 'qz-text-gray-700';
}

/** Typed text is taken as it is: no completion, spelling check or capitals. */
export const FIELD_TEXT_ATTRIBUTES = Object.freeze({
  autocomplete: 'off',
  spellcheck: 'false',
  autocapitalize: 'off',
  'data-focusdefault': 'false',
} as const);
