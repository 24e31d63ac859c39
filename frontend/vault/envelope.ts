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
  const head = `,"encryptionConfig":{"encryptedEncryptionKey":${JSON.stringify(config.encryptedEncryptionKey)},"encryptionIv":[`;
  const shared =
    `],"passwordSalt":[${config.passwordSalt.join(',')}],` +
    `"passwordStretchSalt":[${config.passwordStretchSalt.join(',')}],` +
    `"userStretchedIv":[${config.userStretchedIv.join(',')}],` +
    `"format":${JSON.stringify(config.format)}}}`;
  return (encryptedB64, iv) => `{"encryptedB64":${JSON.stringify(encryptedB64)}${head}${iv.join(',')}${shared}`;
}

/** The envelope text of one sealed value. */
export function buildEnvelope(encryptedB64: string, config: EncryptionFullConfig, iv: Uint8Array): string {
  return envelopeWriter(config)(encryptedB64, iv);
}

function formatIsPresent(format: unknown): boolean {
  return format !== undefined && format !== null && format !== 0 && format !== '';
}

/** The configuration of a parsed envelope, checked; an unaccepted format raises the user's format error text. */
function checkedConfig(config: unknown): StoredEncryptionParameters {
  if (config === null || typeof config !== 'object' || Array.isArray(config)) throw new Error('Invalid encryption envelope');
  const format = (config as Record<string, unknown>).format;
  if (formatIsPresent(format) && !(typeof format === 'number' && ACCEPTED_FORMATS.includes(format))) {
    throw new Error(encryptionFormatErrorText());
  }
  return readStoredEncryptionConfig(config);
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
  if (typeof envelope.encryptedB64 !== 'string') throw new Error('Invalid encryption envelope');
  return { encryptedB64: envelope.encryptedB64, encryptionConfig: checkedConfig(envelope.encryptionConfig) };
}

// The layout this program writes: `{"encryptedB64":"…","encryptionConfig":{"encryptedEncryptionKey":"…",
// "encryptionIv":[…],` then the members every envelope of one save shares, then `}}`.
const LAYOUT_HEAD = '{"encryptedB64":"';
const LAYOUT_KEY = '","encryptionConfig":{"encryptedEncryptionKey":"';
const LAYOUT_IV = '","encryptionIv":[';
const PLAIN_BASE64 = /^[A-Za-z0-9+/=]*$/;
const IV_NUMBERS = /^(?:0|[1-9]\d{0,2})(?:,(?:0|[1-9]\d{0,2}))*$/;

type SharedPart = { parameters: Omit<StoredEncryptionParameters, 'encryptionIv' | 'encryptedEncryptionKey'> } | { error: Error };

/**
 * A reader of many envelopes, as one save writes them: each distinct shared part (salts,
 * wrapping IV, format) is parsed and checked once, and only the ciphertext, the wrapped
 * key and the IV are read from each text. Anything else, or anything unusual in that
 * layout, goes through `parseEnvelope`, so both give the same parts and the same errors.
 * The byte arrays of the shared part are shared between the envelopes it reads: callers
 * only read them.
 */
export function createEnvelopeReader(): (text: string) => ParsedEnvelope {
  const shared = new Map<string, SharedPart>();

  function sharedPart(rest: string): SharedPart | null {
    let part = shared.get(rest);
    if (part) return part;
    let members: unknown;
    try {
      // `rest` is "}}" or "," + more members + "}}"; the first brace closes the configuration.
      members = JSON.parse(`{${rest.slice(rest.startsWith(',') ? 1 : 0, -1)}`);
    } catch {
      return null;
    }
    if (members === null || typeof members !== 'object' || Array.isArray(members)) return null;
    // A comma with nothing after it is no JSON, however the rest reads on its own.
    if (rest.startsWith(',') && Object.keys(members).length === 0) return null;
    // A member repeated further on would take the place of the one read here.
    if (Object.prototype.hasOwnProperty.call(members, 'encryptionIv')) return null;
    if (Object.prototype.hasOwnProperty.call(members, 'encryptedEncryptionKey')) return null;
    try {
      const { passwordSalt, passwordStretchSalt, userStretchedIv, format } = checkedConfig({
        encryptedEncryptionKey: '',
        encryptionIv: [],
        ...members,
      });
      part = { parameters: { passwordSalt, passwordStretchSalt, userStretchedIv, format } };
    } catch (error) {
      part = { error: error instanceof Error ? error : new Error('Invalid encryption envelope') };
    }
    shared.set(rest, part);
    return part;
  }

  function readLayout(text: string): ParsedEnvelope | null {
    if (!text.startsWith(LAYOUT_HEAD)) return null;
    const dataEnd = text.indexOf('"', LAYOUT_HEAD.length);
    if (dataEnd < 0 || !text.startsWith(LAYOUT_KEY, dataEnd)) return null;
    const keyStart = dataEnd + LAYOUT_KEY.length;
    const keyEnd = text.indexOf('"', keyStart);
    if (keyEnd < 0 || !text.startsWith(LAYOUT_IV, keyEnd)) return null;
    const ivStart = keyEnd + LAYOUT_IV.length;
    const ivEnd = text.indexOf(']', ivStart);
    if (ivEnd < 0) return null;
    const rest = text.slice(ivEnd + 1);
    if (!rest.endsWith('}}') || !(rest === '}}' || rest.startsWith(','))) return null;
    const encryptedB64 = text.slice(LAYOUT_HEAD.length, dataEnd);
    const encryptedEncryptionKey = text.slice(keyStart, keyEnd);
    const ivText = text.slice(ivStart, ivEnd);
    // Escapes, numbers past a byte or written otherwise: the full parser decides.
    if (!PLAIN_BASE64.test(encryptedB64) || !PLAIN_BASE64.test(encryptedEncryptionKey)) return null;
    if (ivText !== '' && !IV_NUMBERS.test(ivText)) return null;
    const numbers = ivText === '' ? [] : ivText.split(',').map(Number);
    if (numbers.some((n) => n > 255)) return null;
    const part = sharedPart(rest);
    if (!part) return null;
    if ('error' in part) throw part.error;
    return {
      encryptedB64,
      encryptionConfig: { ...part.parameters, encryptionIv: Uint8Array.from(numbers), encryptedEncryptionKey },
    };
  }

  return (text) => {
    if (typeof text !== 'string') throw new Error('Invalid encryption envelope');
    return readLayout(text) ?? parseEnvelope(text);
  };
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
  return clearValue(await subtle().decrypt({ name: 'AES-GCM', iv: ownBytes(iv) }, config.encryptionKey, ownBytes(sealed)));
}

/** The clear value of one decrypted envelope; its bytes are zeroed whatever happens. */
export function clearValue(buffer: ArrayBuffer): unknown {
  const clear = new Uint8Array(buffer);
  try {
    return JSON.parse(utf8Decode(clear));
  } catch {
    // Never pass on the parser's message: it quotes the clear text.
    throw new Error('Opened value is not JSON');
  } finally {
    clear.fill(0);
  }
}
