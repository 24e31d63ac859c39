// The two text checks every entry point applies (secret and account name) and the
// acceptance of account URIs ("otpauth://totp/<label>?secret=..."). Every account uses
// SHA-1, 6 digits and 30 s: a URI asking for anything else is refused, since its codes
// would never match the site's.
import { appConfig } from '../core/appConfig';

const OTPAUTH_PREFIX = 'otpauth://totp/';
// The label is parsed as the path of an ordinary URL on a host of our own, so dot
// segments, backslashes and fragments follow the URL standard.
const PLACEHOLDER_ORIGIN = 'https://otpauth.invalid/';

const SECRET_PATTERN = /^[A-Za-z2-7 -]+$/;
// Two base32 characters carry 10 bits: the fewest that make a whole byte of key.
const SECRET_MIN_CHARACTERS = 2;

/**
 * Base32 letters in either case, the digits 2 to 7, blanks and dashes; nothing else, and
 * enough letters and digits for at least one byte of key ("-" or "A" alone gives none).
 */
export function isValidSecret(text: unknown): text is string {
  return (
    typeof text === 'string' &&
    SECRET_PATTERN.test(text) &&
    text.replace(/[ -]/g, '').length >= SECRET_MIN_CHARACTERS
  );
}

/**
 * 1 to `maximum` UTF-16 code units, and more than blanks: one of blanks only would show
 * as no name at all, and the edit page stores names trimmed, so it would be stored empty.
 */
export function isValidName(text: unknown, maximum: number = appConfig.secretNameMaxLength): text is string {
  return typeof text === 'string' && text.trim() !== '' && text.length <= maximum;
}

/** The first `maximum` code units, one fewer when the cut would split a surrogate pair. */
export function cutToLength(text: string, maximum: number): string {
  if (text.length <= maximum) return text;
  const end = maximum > 0 && isHighSurrogate(text.charCodeAt(maximum - 1)) ? maximum - 1 : maximum;
  return text.slice(0, Math.max(0, end));
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

export interface AccountUri {
  key: string;
  name: string;
}

// The only parameters an account can hold, with the texts of a URI that asks for others.
const FIXED_PARAMETERS = [
  { name: 'algorithm', accepts: (value: string) => value.toUpperCase() === 'SHA1', error: 'Unsupported algorithm' },
  { name: 'digits', accepts: (value: string) => /^\d+$/.test(value) && Number(value) === 6, error: 'Unsupported digits' },
  { name: 'period', accepts: (value: string) => /^\d+$/.test(value) && Number(value) === 30, error: 'Unsupported period' },
] as const;

/**
 * Reads an account URI. Fails with "Invalid protocol", "Invalid name", "Invalid secret",
 * then "Unsupported algorithm", "Unsupported digits" or "Unsupported period", checked in
 * that order; the error text never quotes the URI, its label or its secret. An absent or
 * empty `algorithm`, `digits` or `period` means the usual SHA-1, 6 digits and 30 s.
 */
export function parseOtpauthUri(uri: string, maximum: number = appConfig.secretNameMaxLength): AccountUri {
  if (typeof uri !== 'string' || !uri.startsWith(OTPAUTH_PREFIX)) throw new Error('Invalid protocol');

  let url: URL;
  try {
    url = new URL(PLACEHOLDER_ORIGIN + uri.slice(OTPAUTH_PREFIX.length));
  } catch {
    throw new Error('Invalid name');
  }

  let name: string;
  try {
    // "+" is a blank in labels; it is turned into one before the escapes are decoded,
    // so an escaped plus ("%2B") stays a plus.
    name = decodeURIComponent(url.pathname.slice(1).replace(/\+/g, ' '));
  } catch {
    throw new Error('Invalid name');
  }
  name = cutToLength(name, maximum);
  if (!isValidName(name, maximum)) throw new Error('Invalid name');

  const key = url.searchParams.get('secret');
  if (!key || !isValidSecret(key)) throw new Error('Invalid secret');

  for (const parameter of FIXED_PARAMETERS) {
    const value = url.searchParams.get(parameter.name);
    if (value && !parameter.accepts(value)) throw new Error(parameter.error);
  }

  return { key, name };
}
