// The record a confirmation shows (built by the Confirmer dialog).

export interface ConfirmerButton {
  /** Translation key of the button text. */
  text: string;
  /** Called with the click, or without an event when Enter in the text field presses it. */
  handler?: (event?: MouseEvent) => void;
  /** The button that takes the first focus. */
  default?: boolean;
  /** Stays disabled until the text to type has been typed. */
  disableOnTextNotTyped?: boolean;
}

export interface ConfirmerNotification {
  /** "1_danger" (red mark), "2_warning" (yellow mark), anything else (green mark). */
  type?: string;
  /** Markup: outside text must come escaped. */
  title: string;
  /** Markup; its presence makes the title bold. */
  message?: string;
  /** A word the user must type before the confirming button works. */
  textToType?: string;
  buttons?: ConfirmerButton[];
  /** Markup shown after the buttons. */
  messageAfterButtons?: string;
}

/** The colour class of the type mark. */
export function typeMarkClass(type: string | undefined): string {
  if (type === '1_danger') return 'qz-bg-red-500';
  if (type === '2_warning') return 'qz-bg-yellow-600';
  return 'qz-bg-green-500';
}

/**
 * Whether a button still waits for the text to type: only a button with the
 * flag, only while there is a text, and only until the typed text matches it
 * in any mix of upper and lower case.
 */
export function waitsForText(button: ConfirmerButton, textToType: string | undefined, typed: string): boolean {
  if (!button.disableOnTextNotTyped || !textToType) return false;
  return typed.toLowerCase() !== textToType.toLowerCase();
}
