// Small text helpers shared by every view: the placeholder formatter behind the
// translated texts, the HTML escaper, and three prefix and emptiness helpers.
//
// Translated texts are HTML fragments, so anything inserted into one is escaped by
// default; a caller inserts raw markup (another translated text, for example) only
// by asking for it with `escape = false`.

/** A value that may fill a placeholder. */
export type FormatArgument = string | number | boolean | null | undefined;

/** One argument, or the positional list that fills "%1", "%2", ... */
export type FormatArguments = FormatArgument | readonly FormatArgument[] | null | undefined;

const HTML_ESCAPES: Readonly<Record<string, string>> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#x27;',
  '`': '&#x60;',
};

/** The value as text that is safe inside HTML markup and quoted attributes. */
export function escapeHtml(value: unknown): string {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"'`]/g, (c) => HTML_ESCAPES[c]);
}

/** The empty text for an absent, empty, zero or false value; otherwise the value as text. */
export function toText(value: unknown): string {
  return value ? String(value) : '';
}

/** Whether the text (absent counts as empty) begins with one of the prefixes. */
export function startsWithAny(text: string | null | undefined, prefixes: string | readonly string[]): boolean {
  const subject = text ?? '';
  const list = typeof prefixes === 'string' ? [prefixes] : prefixes;
  return list.some((prefix) => subject.startsWith(prefix));
}

/** The text without one leading occurrence of the prefix. */
export function stripPrefix(text: string | null | undefined, prefix: string): string {
  const subject = text ?? '';
  return prefix && subject.startsWith(prefix) ? subject.slice(prefix.length) : subject;
}

// "%" n [type] [.precision]: n counts from 1; type "s" (text), "d" (integer) or "f" (fixed).
const PLACEHOLDER = /%(\d+)([sdf])?(?:\.(\d+))?/g;
// The leading numeric part of a text, the way a C-style number reader takes it.
const LEADING_NUMBER = /^\s*([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?/;
const MAX_PRECISION = 100;

/**
 * Fills the placeholders "%1".."%n" of `text` with the arguments, left to right, in a
 * single pass (an inserted value is never read as a placeholder itself).
 *
 * An absent or falsy argument (null, "", 0, false) prints as the empty text; a count that
 * must show zero is passed as the text "0". "%1d" writes the number rounded half away from
 * zero; "%1f.2" writes it with two decimals. With `escape` on (the default) every inserted
 * value goes through `escapeHtml`; the text around the placeholders is ours and never escaped.
 */
export function formatText(text: unknown, args?: FormatArguments, escape = true): string {
  const template = text === null || text === undefined ? '' : String(text);
  if (args === null || args === undefined) return template;
  const list: readonly FormatArgument[] = Array.isArray(args) ? args : [args as FormatArgument];
  if (list.length === 0) return template;

  return template.replace(PLACEHOLDER, (_match, index: string, type?: string, precision?: string) => {
    const value = list[Number(index) - 1];
    if (!value) return '';
    let inserted: string;
    if (type === 'd') inserted = formatDecimal(value, 0);
    else if (type === 'f') inserted = formatDecimal(value, precision ? Math.min(Number(precision), MAX_PRECISION) : 0);
    else inserted = String(value);
    return escape ? escapeHtml(inserted) : inserted;
  });
}

/** The value read as a decimal number and written with `decimals` places, halves away from zero. */
function formatDecimal(value: Exclude<FormatArgument, null | undefined>, decimals: number): string {
  if (typeof value === 'number' && !Number.isFinite(value)) return String(value);
  // Numbers go through their shortest decimal text so that 2.675 rounds like the 2.675 it
  // prints as, not like its binary neighbour 2.67499999...
  const source = typeof value === 'number' ? numberToPlainText(value) : String(value);
  const match = LEADING_NUMBER.exec(source);
  const sign = match?.[1] ?? '';
  let whole = match?.[2] ?? '';
  let fraction = match?.[3] ?? '';
  const exponent = match?.[4] ? Number(match[4]) : 0;
  if (!whole && !fraction) return roundDigits('', '0', '', decimals);
  if (exponent) [whole, fraction] = shiftPoint(whole, fraction, exponent);
  return roundDigits(sign, whole || '0', fraction, decimals);
}

function numberToPlainText(value: number): string {
  const text = String(value);
  return /e/i.test(text) ? value.toFixed(Math.min(MAX_PRECISION, 20)) : text;
}

/** Moves the decimal point of whole.fraction by `exponent` places (capped for absurd exponents). */
function shiftPoint(whole: string, fraction: string, exponent: number): [string, string] {
  const shift = Math.max(-400, Math.min(400, exponent));
  let digits = whole + fraction;
  let point = whole.length + shift;
  if (point < 0) {
    digits = '0'.repeat(-point) + digits;
    point = 0;
  } else if (point > digits.length) {
    digits += '0'.repeat(point - digits.length);
  }
  return [digits.slice(0, point), digits.slice(point)];
}

/** Rounds the decimal digits whole.fraction to `decimals` places, half away from zero. */
function roundDigits(sign: string, whole: string, fraction: string, decimals: number): string {
  const padded = (fraction + '0'.repeat(decimals + 1)).slice(0, decimals + 1);
  const roundUp = padded[decimals] >= '5';
  let digits = (whole + padded.slice(0, decimals)).split('').map(Number);
  if (roundUp) {
    let i = digits.length - 1;
    while (i >= 0 && digits[i] === 9) digits[i--] = 0;
    if (i >= 0) digits[i] += 1;
    else digits = [1, ...digits];
  }
  const intLength = digits.length - decimals;
  let intPart = digits.slice(0, intLength).join('').replace(/^0+(?=\d)/, '');
  if (!intPart) intPart = '0';
  const fracPart = digits.slice(intLength).join('');
  const isZero = /^0*$/.test(intPart + fracPart);
  const body = decimals > 0 ? `${intPart}.${fracPart}` : intPart;
  return sign === '-' && !isZero ? `-${body}` : body;
}
