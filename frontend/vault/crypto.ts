// The encryption container: the key hierarchy (PBKDF2, then HKDF, then a random content
// key wrapped under the stretched key) and the small primitives other parts use. It is
// also the one door to the envelopes (envelope.ts) and the stored configuration
// (encryptionConfig.ts). Everything runs on Web Crypto.
//
// Key material never leaves Web Crypto in a form we keep: the PBKDF2 result is imported
// as a non-extractable HKDF key, the content key of a save is wrapped and re-imported as
// non-extractable, and an opened content key is imported for decryption only.
import { appConfig } from '../core/appConfig';
import { ownBytes, randomBytes, randomIv, subtle, toHex, utf8Encode } from './bytes';
import type { DerivationPool } from './derivationPool';
import { createDerivedKeyCache } from './keyCache';
import {
  CURRENT_FORMAT,
  ITERATIONS,
  STRETCH_INFO,
  iterationsForFormat,
  type EncryptionFullConfig,
  type StoredEncryptionParameters,
} from './encryptionConfig';
import { decryptText, encryptText } from './envelope';
import { errorKind, log } from '../core/log';

export { constantTimeEqual, fromBase64, randomBytes, randomId, randomIv, toBase64 } from './bytes';
export * from './encryptionConfig';
export * from './envelope';

const SALT_LENGTH = 16;
const WRAP_IV_LENGTH = 16;
const CONTENT_IV_LENGTH = 12;
const KEY_LENGTH = 32;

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

// --- Derivation workers ------------------------------------------------------------

let derivationPool: DerivationPool | null = null;

/**
 * Hands password-key derivations to a pool of workers (null: the page derives them
 * itself). The cache stays here; a derivation the pool fails is made on the page.
 */
export function useDerivationPool(pool: DerivationPool | null): void {
  derivationPool = pool;
}

// --- Key hierarchy -----------------------------------------------------------------

async function computePasswordKey(
  passwordBytes: Uint8Array,
  salt: Uint8Array,
  iterations: number,
  submitted: () => void,
): Promise<CryptoKey> {
  if (derivationPool) {
    const inWorker = derivationPool.derive(passwordBytes, salt, iterations);
    submitted();
    try {
      return await inWorker;
    } catch (error) {
      log.warn('Key derivation falls back to the page:', errorKind(error));
    }
  }
  return computePasswordKeyHere(passwordBytes, salt, iterations, submitted);
}

async function computePasswordKeyHere(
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
  let submitted!: () => void;
  const derivationSubmitted = new Promise<void>((resolve) => (submitted = resolve));
  const passwordKey = derivePasswordKeyNotifying(passwordBytes, salt, ITERATIONS, submitted);
  return buildPendingConfig(salt, passwordStretchSalt, userStretchedIv, passwordKey, derivationSubmitted);
}

/** The rest of a new configuration once its password key is on the way. */
function buildPendingConfig(
  salt: Uint8Array<ArrayBuffer>,
  passwordStretchSalt: Uint8Array | undefined,
  userStretchedIv: Uint8Array | undefined,
  passwordKey: Promise<CryptoKey>,
  derivationSubmitted: Promise<void>,
): PendingEncryptionConfig {
  const stretchSalt = ownBytes(passwordStretchSalt ?? randomBytes(SALT_LENGTH));
  const wrapIv = ownBytes(userStretchedIv ?? randomBytes(WRAP_IV_LENGTH));
  const stretched = passwordKey.then((key) => stretchKey(key, stretchSalt));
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
      log.error('Error generating encryption full config:', errorKind(error));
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

/** A new configuration made ahead of the one save that will use it. */
export interface PreparedEncryptionConfig {
  /**
   * The finished configuration for the save that takes it, or null when it failed, was
   * taken already or was dropped. Taking it puts its password key in the derived-key
   * cache, as a save's own derivation would; until then it is held nowhere else.
   */
  take(): Promise<PendingEncryptionConfig | null>;
  /** Drops it unused; its keys are left to be collected and never reach the cache. */
  discard(): void;
}

/**
 * Starts a complete new configuration (fresh salts, wrapping IV and content key) for a
 * save that will come later, so that its derivation runs beside other work, such as
 * opening what the save will store.
 */
export function prepareEncryptionConfig(passwordBytes: Uint8Array): PreparedEncryptionConfig {
  let password: Uint8Array | null = passwordBytes;
  const salt = ownBytes(randomBytes(SALT_LENGTH));
  // Derived outside the cache: a preparation that is never used must leave nothing there.
  const passwordKey = computePasswordKey(passwordBytes, salt, ITERATIONS, () => undefined);
  let pending: PendingEncryptionConfig | null = buildPendingConfig(salt, undefined, undefined, passwordKey, Promise.resolve());
  pending.complete.catch(() => undefined);
  const drop = () => {
    password = null;
    pending = null;
  };
  return {
    async take() {
      const mine = pending;
      const held = password;
      drop();
      if (!mine || !held) return null;
      try {
        await mine.complete;
        // Through the cache as a save's own derivation would go; a logout meanwhile keeps it out.
        await keyCache.get(held, salt, ITERATIONS, () => passwordKey);
      } catch {
        return null;
      }
      return mine;
    },
    discard: drop,
  };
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
      log.error('Failed to decrypt encryptionkey,raw data', describeParameters(stored));
      log.error('Full error is ', errorKind(error));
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

function describeParameters(stored: StoredEncryptionParameters): string {
  return [
    `format ${stored.format}`,
    `passwordSalt ${stored.passwordSalt.length} bytes`,
    `passwordStretchSalt ${stored.passwordStretchSalt.length} bytes`,
    `userStretchedIv ${stored.userStretchedIv.length} bytes`,
    `encryptionIv ${stored.encryptionIv.length} bytes`,
    `encryptedEncryptionKey ${stored.encryptedEncryptionKey.length} characters`,
  ].join(', ');
}

// --- Keyed hash --------------------------------------------------------------------

/** Lower-case hex HMAC-SHA-256 of a text keyed by a text; null when Web Crypto fails. */
export async function hmacSha256Hex(message: string, key: string, algorithm = 'SHA-256'): Promise<string | null> {
  if (algorithm !== 'SHA-256') throw new Error('Invalid hash algorithm');
  try {
    const hmacKey = await subtle().importKey('raw', utf8Encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return toHex(new Uint8Array(await subtle().sign('HMAC', hmacKey, utf8Encode(message))));
  } catch (error) {
    log.error('Error computing HMAC-SHA256:', errorKind(error));
    return null;
  }
}
