// The key-wrapping configuration: its in-memory shape, its stored form (the
// `__encryptionConfig` member beside sealed values) and the formats it comes in.
import { bytesAsObject, readByteField } from './bytes';

export const CURRENT_FORMAT = 4;
export const ACCEPTED_FORMATS: readonly number[] = Object.freeze([2, 3, 4]);
export const ITERATIONS_FORMAT_2 = 100_000;
export const ITERATIONS = 600_002;
export const STRETCH_INFO = 'qavo_encryption_key';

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

export function iterationsForFormat(format: number): number {
  return format === 2 ? ITERATIONS_FORMAT_2 : ITERATIONS;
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
