// The encryption container: the key hierarchy (PBKDF2, then HKDF, then a random content
// key wrapped under the stretched key), the envelopes that replace clear parts in
// storage, and the small primitives other parts use. Everything runs on Web Crypto.
//
// Key material never leaves Web Crypto in a form we keep: the PBKDF2 result is imported
// as a non-extractable HKDF key, the content key of a save is wrapped and re-imported as
// non-extractable, and an opened content key is imported for decryption only.
import { appConfig } from '../core/appConfig';
import { translate } from '../core/i18n';
import {
  bytesAsObject,
  fromBase64,
  ownBytes,
  randomBytes,
  randomIv,
  readByteField,
  subtle,
  toBase64,
  toHex,
  utf8Decode,
  utf8Encode,
} from './bytes';
import { createDerivedKeyCache } from './keyCache';

export { constantTimeEqual, fromBase64, randomBytes, randomId, randomIv, toBase64 } from './bytes';

export const CURRENT_FORMAT = 4;
export const ACCEPTED_FORMATS: readonly number[] = Object.freeze([2, 3, 4]);
export const ITERATIONS_FORMAT_2 = 100_000;
export const ITERATIONS = 600_002;
export const STRETCH_INFO = 'qavo_encryption_key';
const SALT_LENGTH = 16;
const WRAP_IV_LENGTH = 16;
const CONTENT_IV_LENGTH = 12;
const KEY_LENGTH = 32;

const FORMAT_ERROR_KEY = 'io.encryptionFormatError';
const FORMAT_ERROR_ENGLISH = 'This data is encrypted in a format that this version of Qavo cannot read.';

/** The key-wrapping configuration of one save, in memory. */
export interface EncryptionFullConfig {
  passwordSalt: Uint8Array;
  passwordStretchSalt: Uint8Array;
  userStretchedIv: Uint8Array;
  userStretchedKey: CryptoKey | null;
  encryptionKey: CryptoKey | null;
  encryptionIv: Uint8Array;
  encryptedEncryptionKey: string;
  format: number;
}

/** What stored data says about its configuration (no keys). */
export interface StoredEncryptionParameters {
  passwordSalt: Uint8Array;
  passwordStretchSalt: Uint8Array;
  userStretchedIv: Uint8Array;
  encryptionIv: Uint8Array;
  encryptedEncryptionKey: string;
  format: number;
}

export interface ParsedEnvelope {
  encryptedB64: string;
  encryptionConfig: StoredEncryptionParameters;
}

/** The stored form of a configuration: byte fields as objects keyed "0".."n-1", keys as `{}`. */
export interface StoredEncryptionConfig {
  passwordSalt: Record<string, number>;
  passwordStretchSalt: Record<string, number>;
  userStretchedIv: Record<string, number>;
  userStretchedKey: Record<string, never>;
  encryptionKey: Record<string, never>;
  encryptionIv: Record<string, number>;
  encryptedEncryptionKey: string;
  format: number;
}

/** The user's text for data of a format this version cannot read. */
export function encryptionFormatErrorText(): string {
  const text = translate(FORMAT_ERROR_KEY);
  return text && text !== FORMAT_ERROR_KEY ? text : FORMAT_ERROR_ENGLISH;
}

export function iterationsForFormat(format: number): number {
  return format === 2 ? ITERATIONS_FORMAT_2 : ITERATIONS;
}

// --- Derived-key cache -------------------------------------------------------------

const keyCache = createDerivedKeyCache(appConfig.keyDerivationCacheTtl);

/** Empties the derived-key cache (logout). */
export function clearDerivedKeys(): void {
  keyCache.clear();
}

/** Entries in the derived-key cache (tests and diagnostics). */
export function derivedKeyCount(): number {
  return keyCache.size;
}

// --- Key hierarchy -----------------------------------------------------------------

async function computePasswordKey(
  passwordBytes: Uint8Array,
  salt: Uint8Array,
  iterations: number,
  submitted: () => void,
): Promise<CryptoKey> {
  const secret = ownBytes(passwordBytes);
  let base: CryptoKey;
  try {
    base = await subtle().importKey('raw', secret, 'PBKDF2', false, ['deriveBits']);
  } finally {
    secret.fill(0);
  }
  const running = subtle().deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: ownBytes(salt), iterations }, base, KEY_LENGTH * 8);
  submitted();
  const bits = new Uint8Array(await running);
  try {
    return await subtle().importKey('raw', bits, 'HKDF', false, ['deriveKey', 'deriveBits']);
  } finally {
    bits.fill(0);
  }
}

/** `derivePasswordKey`, telling `submitted` once the derivation has been handed to Web Crypto (or was not needed). */
function derivePasswordKeyNotifying(
  passwordBytes: Uint8Array,
  salt: Uint8Array,
  iterations: number,
  submitted: () => void,
): Promise<CryptoKey> {
  if (!Number.isInteger(iterations) || iterations < 1) {
    submitted();
    return Promise.reject(new Error('Invalid iteration count'));
  }
  let told = false;
  const tell = () => {
    if (!told) {
      told = true;
      submitted();
    }
  };
  const key = keyCache.get(passwordBytes, salt, iterations, () => computePasswordKey(passwordBytes, salt, iterations, tell));
  key.then(tell, tell);
  return key;
}

/**
 * The PBKDF2-HMAC-SHA-256 key (256 bits) of a password, salt and iteration count,
 * through the derived-key cache. It is held as a non-extractable HKDF key, the only
 * thing it is ever used for.
 */
export function derivePasswordKey(passwordBytes: Uint8Array, salt: Uint8Array, iterations: number): Promise<CryptoKey> {
  return derivePasswordKeyNotifying(passwordBytes, salt, iterations, () => undefined);
}

/** HKDF-SHA-256 of the PBKDF2 key into the AES-256-GCM key that wraps the content key. */
export async function stretchKey(
  key: CryptoKey,
  salt: Uint8Array,
  info: Uint8Array = utf8Encode(STRETCH_INFO),
  hash = 'SHA-256',
): Promise<CryptoKey> {
  if (hash !== 'SHA-256') throw new Error('Invalid stretchKey hash algorithm');
  return subtle().deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: ownBytes(salt), info: ownBytes(info) },
    key,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

/** A new random AES-256-GCM key that can be exported for wrapping. */
export async function generateContentKey(): Promise<CryptoKey> {
  return subtle().generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']) as Promise<CryptoKey>;
}

/** A configuration being made: its content key is usable long before the wrapping is done. */
export interface PendingEncryptionConfig {
  /** The new content key (non-extractable), ready as soon as it is made. */
  encryptionKey: Promise<CryptoKey>;
  /** The whole configuration, once the password key is derived and the content key wrapped. */
  complete: Promise<EncryptionFullConfig>;
}

async function makeContentKey(): Promise<{ key: CryptoKey; raw: Uint8Array<ArrayBuffer> }> {
  const generated = await generateContentKey();
  const raw = new Uint8Array(await subtle().exportKey('raw', generated));
  const key = await subtle().importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
  return { key, raw };
}

/**
 * Starts a new configuration. The content key is drawn while PBKDF2 runs, so a caller
 * can seal with it meanwhile; the slow derivation then overlaps that work.
 */
export function startEncryptionConfig(
  passwordBytes: Uint8Array,
  passwordSalt?: Uint8Array,
  passwordStretchSalt?: Uint8Array,
  userStretchedIv?: Uint8Array,
): PendingEncryptionConfig {
  const salt = ownBytes(passwordSalt ?? randomBytes(SALT_LENGTH));
  const stretchSalt = ownBytes(passwordStretchSalt ?? randomBytes(SALT_LENGTH));
  const wrapIv = ownBytes(userStretchedIv ?? randomBytes(WRAP_IV_LENGTH));
  let submitted!: () => void;
  const derivationSubmitted = new Promise<void>((resolve) => (submitted = resolve));
  const stretched = derivePasswordKeyNotifying(passwordBytes, salt, ITERATIONS, submitted).then((key) =>
    stretchKey(key, stretchSalt),
  );
  const content = makeContentKey();
  const complete = (async (): Promise<EncryptionFullConfig> => {
    try {
      const [userStretchedKey, { key: encryptionKey, raw }] = await Promise.all([stretched, content]);
      let encryptedEncryptionKey: string;
      try {
        // The wrapped form is the JSON text of the key's 32 numbers, sealed under the stretched key.
        encryptedEncryptionKey = await encryptText(JSON.stringify(Array.from(raw)), userStretchedKey, wrapIv);
      } finally {
        raw.fill(0);
      }
      return {
        passwordSalt: salt,
        passwordStretchSalt: stretchSalt,
        userStretchedIv: wrapIv,
        userStretchedKey,
        encryptionKey,
        encryptionIv: new Uint8Array(0),
        encryptedEncryptionKey,
        format: CURRENT_FORMAT,
      };
    } catch (error) {
      console.error('Error generating encryption full config:', error);
      // The content key's bytes go even when the derivation failed.
      void content.then(({ raw }) => raw.fill(0), () => undefined);
      throw error;
    }
  })();
  // The key is handed out only once the derivation is queued, so that work sealed with it
  // runs beside the derivation instead of ahead of it.
  const encryptionKey = Promise.all([content, derivationSubmitted]).then(([{ key }]) => key);
  // Failures are reported through `complete`; a caller that never waits for the key alone must not see them twice.
  encryptionKey.catch(() => undefined);
  return { encryptionKey, complete };
}

/** A complete new configuration; salts and wrapping IV not given are drawn fresh. */
export async function buildEncryptionFullConfig(
  passwordBytes: Uint8Array,
  passwordSalt?: Uint8Array,
  passwordStretchSalt?: Uint8Array,
  userStretchedIv?: Uint8Array,
): Promise<EncryptionFullConfig> {
  return startEncryptionConfig(passwordBytes, passwordSalt, passwordStretchSalt, userStretchedIv).complete;
}

/** A fresh configuration with a fresh 12-byte content IV: one per save. */
export async function newEncryptionConfig(passwordBytes: Uint8Array): Promise<EncryptionFullConfig> {
  const config = await buildEncryptionFullConfig(passwordBytes);
  config.encryptionIv = randomIv(CONTENT_IV_LENGTH);
  return config;
}

async function unwrapContentKey(stored: StoredEncryptionParameters, userStretchedKey: CryptoKey): Promise<CryptoKey> {
  const text = await decryptText(stored.encryptedEncryptionKey, userStretchedKey, stored.userStretchedIv);
  let numbers: unknown;
  try {
    numbers = JSON.parse(text);
  } catch {
    throw new Error('Wrapped content key is not a list of numbers');
  }
  if (
    !Array.isArray(numbers) ||
    numbers.length !== KEY_LENGTH ||
    !numbers.every((n) => Number.isInteger(n) && n >= 0 && n <= 255)
  ) {
    throw new Error('Wrapped content key is not a list of 32 bytes');
  }
  const raw = Uint8Array.from(numbers as number[]);
  try {
    return await subtle().importKey('raw', raw, 'AES-GCM', false, ['decrypt']);
  } finally {
    raw.fill(0);
    numbers.fill(0);
  }
}

/**
 * Rebuilds the configuration of stored data and unwraps its content key. A wrong
 * password (or a damaged wrapped key) raises nothing here: the configuration then holds
 * a random key that opens nothing, and the first envelope opened with it fails.
 */
export function openEncryptionConfig(
  stored: StoredEncryptionParameters,
  passwordBytes: Uint8Array,
): Promise<EncryptionFullConfig> {
  return startOpeningEncryptionConfig(stored, passwordBytes).config;
}

/** An opening under way; `queued` tells when its derivation has been handed to Web Crypto. */
export interface OpeningEncryptionConfig {
  queued: Promise<void>;
  config: Promise<EncryptionFullConfig>;
}

/** `openEncryptionConfig`, for callers that prepare their envelopes while the derivation runs. */
export function startOpeningEncryptionConfig(
  stored: StoredEncryptionParameters,
  passwordBytes: Uint8Array,
): OpeningEncryptionConfig {
  const format = stored.format || CURRENT_FORMAT;
  let submitted!: () => void;
  const queued = new Promise<void>((resolve) => (submitted = resolve));
  const passwordKey = derivePasswordKeyNotifying(passwordBytes, stored.passwordSalt, iterationsForFormat(format), submitted);
  const config = (async (): Promise<EncryptionFullConfig> => {
    const userStretchedKey = await stretchKey(await passwordKey, stored.passwordStretchSalt);
    let encryptionKey: CryptoKey;
    try {
      encryptionKey = await unwrapContentKey(stored, userStretchedKey);
    } catch (error) {
      // The parameters are named, not printed: salts and wrapped key together are what an
      // offline guess at the password needs, and logs travel further than data files.
      console.error('Failed to decrypt encryptionkey,raw data', describeParameters(stored));
      console.error('Full error is ', error);
      encryptionKey = await subtle().importKey('raw', randomBytes(KEY_LENGTH), 'AES-GCM', false, ['decrypt']);
    }
    return {
      passwordSalt: ownBytes(stored.passwordSalt),
      passwordStretchSalt: ownBytes(stored.passwordStretchSalt),
      userStretchedIv: ownBytes(stored.userStretchedIv),
      userStretchedKey,
      encryptionKey,
      encryptionIv: ownBytes(stored.encryptionIv),
      encryptedEncryptionKey: stored.encryptedEncryptionKey,
      format,
    };
  })();
  return { queued, config };
}

function describeParameters(stored: StoredEncryptionParameters): Record<string, unknown> {
  return {
    format: stored.format,
    passwordSalt: `${stored.passwordSalt.length} bytes`,
    passwordStretchSalt: `${stored.passwordStretchSalt.length} bytes`,
    userStretchedIv: `${stored.userStretchedIv.length} bytes`,
    encryptionIv: `${stored.encryptionIv.length} bytes`,
    encryptedEncryptionKey: `${stored.encryptedEncryptionKey.length} characters`,
  };
}

/** Stored parameters from a stored `__encryptionConfig` object (either byte encoding). */
export function readStoredEncryptionConfig(storedObject: unknown): StoredEncryptionParameters {
  if (storedObject === null || typeof storedObject !== 'object' || Array.isArray(storedObject)) {
    throw new Error('Invalid encryption configuration');
  }
  const stored = storedObject as Record<string, unknown>;
  const wrapped = stored.encryptedEncryptionKey;
  if (wrapped !== undefined && wrapped !== null && typeof wrapped !== 'string') {
    throw new Error('Invalid encryption configuration');
  }
  const format = stored.format;
  if (format !== undefined && format !== null && format !== '' && typeof format !== 'number') {
    throw new Error('Invalid encryption configuration');
  }
  return {
    passwordSalt: readByteField(stored.passwordSalt, 'passwordSalt'),
    passwordStretchSalt: readByteField(stored.passwordStretchSalt, 'passwordStretchSalt'),
    userStretchedIv: readByteField(stored.userStretchedIv, 'userStretchedIv'),
    encryptionIv: readByteField(stored.encryptionIv, 'encryptionIv'),
    encryptedEncryptionKey: wrapped ?? '',
    format: typeof format === 'number' && format !== 0 ? format : CURRENT_FORMAT,
  };
}

/** The stored form of a configuration (the `__encryptionConfig` member). */
export function toStoredEncryptionConfig(config: EncryptionFullConfig): StoredEncryptionConfig {
  return {
    passwordSalt: bytesAsObject(config.passwordSalt),
    passwordStretchSalt: bytesAsObject(config.passwordStretchSalt),
    userStretchedIv: bytesAsObject(config.userStretchedIv),
    userStretchedKey: {},
    encryptionKey: {},
    encryptionIv: bytesAsObject(config.encryptionIv),
    encryptedEncryptionKey: config.encryptedEncryptionKey,
    format: config.format,
  };
}

// --- Sealing and opening -----------------------------------------------------------

/** Base64 of AES-GCM(key, iv) over the text's UTF-8 bytes, the 16-byte tag appended. */
export async function encryptText(text: string, key: CryptoKey, iv: Uint8Array): Promise<string> {
  const sealed = await subtle().encrypt({ name: 'AES-GCM', iv: ownBytes(iv) }, key, utf8Encode(text));
  return toBase64(new Uint8Array(sealed));
}

/** The text sealed by `encryptText`; fails when the tag does not verify. */
export async function decryptText(encryptedB64: string, key: CryptoKey, iv: Uint8Array): Promise<string> {
  const clear = new Uint8Array(await subtle().decrypt({ name: 'AES-GCM', iv: ownBytes(iv) }, key, fromBase64(encryptedB64)));
  try {
    return utf8Decode(clear);
  } finally {
    clear.fill(0);
  }
}

/**
 * A writer of envelope texts for one configuration: compact JSON, members in their fixed
 * order, byte fields as arrays. The parts shared by every envelope of a save are built once.
 */
export function envelopeWriter(config: EncryptionFullConfig): (encryptedB64: string, iv: Uint8Array) => string {
  const wrapped = JSON.stringify(config.encryptedEncryptionKey);
  const shared =
    `"passwordSalt":${JSON.stringify(Array.from(config.passwordSalt))},` +
    `"passwordStretchSalt":${JSON.stringify(Array.from(config.passwordStretchSalt))},` +
    `"userStretchedIv":${JSON.stringify(Array.from(config.userStretchedIv))},` +
    `"format":${JSON.stringify(config.format)}}}`;
  return (encryptedB64, iv) =>
    `{"encryptedB64":${JSON.stringify(encryptedB64)},"encryptionConfig":{"encryptedEncryptionKey":${wrapped},` +
    `"encryptionIv":${JSON.stringify(Array.from(iv))},${shared}`;
}

/** The envelope text of one sealed value. */
export function buildEnvelope(encryptedB64: string, config: EncryptionFullConfig, iv: Uint8Array): string {
  return envelopeWriter(config)(encryptedB64, iv);
}

function formatIsPresent(format: unknown): boolean {
  return format !== undefined && format !== null && format !== 0 && format !== '';
}

/** The parts of an envelope; an unaccepted format raises the user's format error text. */
export function parseEnvelope(text: string): ParsedEnvelope {
  if (typeof text !== 'string') throw new Error('Invalid encryption envelope');
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error('Invalid encryption envelope');
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error('Invalid encryption envelope');
  const envelope = parsed as Record<string, unknown>;
  const config = envelope.encryptionConfig;
  if (typeof envelope.encryptedB64 !== 'string' || config === null || typeof config !== 'object' || Array.isArray(config)) {
    throw new Error('Invalid encryption envelope');
  }
  const format = (config as Record<string, unknown>).format;
  if (formatIsPresent(format) && !(typeof format === 'number' && ACCEPTED_FORMATS.includes(format))) {
    throw new Error(encryptionFormatErrorText());
  }
  return { encryptedB64: envelope.encryptedB64, encryptionConfig: readStoredEncryptionConfig(config) };
}

/** The envelope of one clear value, sealed with the configuration's content key and `iv` (12 bytes). */
export async function sealValue(clearValue: unknown, config: EncryptionFullConfig, iv: Uint8Array): Promise<string> {
  if (!config.encryptionKey) throw new Error('Encryption configuration has no content key');
  if (iv.length !== CONTENT_IV_LENGTH) throw new Error('Content IV must be 12 bytes');
  const text = JSON.stringify(clearValue);
  if (text === undefined) throw new Error('Value cannot be sealed');
  return buildEnvelope(await encryptText(text, config.encryptionKey, iv), config, iv);
}

/** The clear value of one envelope, opened with the configuration's content key and the envelope's own IV. */
export async function openValue(encryptedB64: string, config: EncryptionFullConfig, iv: Uint8Array): Promise<unknown> {
  return openSealedBytes(fromBase64(encryptedB64), config, iv);
}

/** `openValue` of a ciphertext already decoded from its base64 text. */
export async function openSealedBytes(sealed: Uint8Array, config: EncryptionFullConfig, iv: Uint8Array): Promise<unknown> {
  if (!config.encryptionKey) throw new Error('Encryption configuration has no content key');
  const clear = new Uint8Array(await subtle().decrypt({ name: 'AES-GCM', iv: ownBytes(iv) }, config.encryptionKey, ownBytes(sealed)));
  try {
    return JSON.parse(utf8Decode(clear));
  } catch {
    // Never pass on the parser's message: it quotes the clear text.
    throw new Error('Opened value is not JSON');
  } finally {
    clear.fill(0);
  }
}

// --- Keyed hash --------------------------------------------------------------------

/** Lower-case hex HMAC-SHA-256 of a text keyed by a text; null when Web Crypto fails. */
export async function hmacSha256Hex(message: string, key: string, algorithm = 'SHA-256'): Promise<string | null> {
  if (algorithm !== 'SHA-256') throw new Error('Invalid hash algorithm');
  try {
    const hmacKey = await subtle().importKey('raw', utf8Encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return toHex(new Uint8Array(await subtle().sign('HMAC', hmacKey, utf8Encode(message))));
  } catch (error) {
    console.error('Error computing HMAC-SHA256:', error);
    return null;
  }
}
