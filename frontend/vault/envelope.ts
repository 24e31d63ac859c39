// Envelopes: the compact JSON texts that replace clear parts in storage, each the
// AES-256-GCM ciphertext of one clear value with the configuration that sealed it and
// its own 12-byte IV.
import { translate } from '../core/i18n';
import { fromBase64, ownBytes, toBase64, utf8Decode, utf8Encode, subtle } from './bytes';
import {
  ACCEPTED_FORMATS,
  readStoredEncryptionConfig,
  type EncryptionFullConfig,
  type StoredEncryptionParameters,
} from './encryptionConfig';

const CONTENT_IV_LENGTH = 12;
const FORMAT_ERROR_KEY = 'io.encryptionFormatError';
const FORMAT_ERROR_ENGLISH = 'This data is encrypted in a format that this version of Qavo cannot read.';

export interface ParsedEnvelope {
  encryptedB64: string;
  encryptionConfig: StoredEncryptionParameters;
}

/** The user's text for data of a format this version cannot read. */
export function encryptionFormatErrorText(): string {
  const text = translate(FORMAT_ERROR_KEY);
  return text && text !== FORMAT_ERROR_KEY ? text : FORMAT_ERROR_ENGLISH;
}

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
