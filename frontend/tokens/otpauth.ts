// The two text checks every entry point applies (secret and account name) and the
// acceptance of account URIs ("otpauth://totp/<label>?secret=..."). Only the label and
// the secret are read: every account uses SHA-1, 6 digits and 30 s.
import { appConfig } from '../core/appConfig';

const OTPAUTH_PREFIX = 'otpauth://totp/';
// The label is parsed as the path of an ordinary URL on a host of our own, so dot
// segments, backslashes and fragments follow the URL standard.
const PLACEHOLDER_ORIGIN = 'https://otpauth.invalid/';

const SECRET_PATTERN = /^[A-Za-z2-7 -]+$/;

/** Base32 letters in either case, the digits 2 to 7, blanks and dashes; nothing else. */
export function isValidSecret(text: unknown): text is string {
  return typeof text === 'string' && SECRET_PATTERN.test(text);
}

/** 1 to `maximum` UTF-16 code units; a name of blanks only passes. */
export function isValidName(text: unknown, maximum: number = appConfig.secretNameMaxLength): text is string {
  return typeof text === 'string' && text.length >= 1 && text.length <= maximum;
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

/**
 * Reads an account URI. Fails with "Invalid protocol", "Invalid name" or "Invalid secret",
 * checked in that order; the error text never quotes the URI, its label or its secret.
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
  if (name === '') throw new Error('Invalid name');

  const key = url.searchParams.get('secret');
  if (!key || !isValidSecret(key)) throw new Error('Invalid secret');

  return { key, name };
}
