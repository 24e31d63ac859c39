// Element ids.

/** A fresh id for a widget whose owner gave none (a version 4 UUID). */
export function newId(): string {
  return crypto.randomUUID();
}

/**
 * An id made from another text (often another id): "s" followed by the text
 * without any character outside ASCII letters, digits, "-", "_", ":" and ".".
 * The leading letter keeps the result a valid id even when the text starts with a digit.
 */
export function sanitizeId(text: unknown): string {
  return 's' + String(text ?? '').replace(/[^A-Za-z0-9\-_:.]/g, '');
}
