// Pure helpers on the two parts of a stored value: its clear parts (`__decrypted`), which
// never reach a file, and its envelopes (`__encrypted`), which the storage store seals
// and opens. They read values and never change them.
import type { StoredEncryptionParameters } from './encryptionConfig';
import { createEnvelopeReader } from './envelope';
import { fromBase64 } from './bytes';
import { jsonCopy } from './jsonCopy';
import { isPlainObject } from '../core/plainObject';

export type Json = Record<string, unknown>;

export function hasOwn(value: Json, member: string): boolean {
  return Object.prototype.hasOwnProperty.call(value, member);
}

/** The value as its JSON text gives it back, without writing the text. */
export function deepCopy<T>(value: T): T {
  const copy = jsonCopy(value);
  if (copy === undefined) throw new Error('Value cannot be stored');
  return copy;
}

/**
 * Where a clear part sits in a value (member names only: "(top)", "config[1]"), or null
 * when there is none, at any depth. The place is spelled out on the way back, once one
 * is found.
 */
export function findClearPart(value: unknown): string | null {
  const found = clearPartBelow(value);
  return found === null ? null : found.replace(/^\./, '') || '(top)';
}

function clearPartBelow(value: unknown): string | null {
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const found = clearPartBelow(value[i]);
      if (found !== null) return `[${i}]${found}`;
    }
  } else if (isPlainObject(value)) {
    if (hasOwn(value, '__decrypted')) return '';
    for (const member in value) {
      if (!hasOwn(value, member)) continue;
      const found = clearPartBelow(value[member]);
      if (found !== null) return `.${member}${found}`;
    }
  }
  return null;
}

export function assertNoClearPart(value: unknown): void {
  const at = findClearPart(value);
  // The place (member names only) travels as the error's code, so the log line names it.
  if (at !== null) throw Object.assign(new Error(`Refusing to write a clear part unsealed (${at})`), { name: 'ClearPartUnsealed', code: at });
}

/** The members of the schema that hold lists of records with clear parts of their own. */
export function listRows(value: Json, rows: readonly string[]): Json[][] {
  return rows.filter((row) => Array.isArray(value[row])).map((row) => value[row] as Json[]);
}

/** Whether the value or one of its listed records holds an envelope. */
export function hasEnvelope(value: unknown, rows: readonly string[]): boolean {
  if (!isPlainObject(value)) return false;
  if (hasOwn(value, '__encrypted')) return true;
  return listRows(value, rows).some((list) => list.some((item) => isPlainObject(item) && hasOwn(item, '__encrypted')));
}

/** The envelopes of a value: each holder of one, with its sealed bytes, IV and stored configuration. */
export interface ReadEnvelopes {
  items: Json[];
  envelopes: { sealed: Uint8Array<ArrayBuffer>; iv: Uint8Array; stored: StoredEncryptionParameters }[];
}

/** Reads and decodes every envelope of a value (its own, then those of its listed records); raises on a bad one. */
export function readEnvelopes(holder: Json, rows: readonly string[]): ReadEnvelopes {
  const items: Json[] = [];
  if (hasOwn(holder, '__encrypted')) items.push(holder);
  for (const list of listRows(holder, rows)) {
    for (const item of list) if (isPlainObject(item) && hasOwn(item, '__encrypted')) items.push(item);
  }
  const readEnvelope = createEnvelopeReader();
  const envelopes = items.map((item) => {
    if (typeof item.__encrypted !== 'string') throw new Error('Invalid encryption envelope');
    const { encryptedB64, encryptionConfig } = readEnvelope(item.__encrypted);
    return { sealed: fromBase64(encryptedB64), iv: encryptionConfig.encryptionIv, stored: encryptionConfig };
  });
  return { items, envelopes };
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((byte, i) => byte === b[i]);
}

/** Whether two stored configurations are the same, salts and wrapped key alike. */
export function sameParameters(a: StoredEncryptionParameters, b: StoredEncryptionParameters): boolean {
  return (
    a.format === b.format &&
    a.encryptedEncryptionKey === b.encryptedEncryptionKey &&
    sameBytes(a.passwordSalt, b.passwordSalt) &&
    sameBytes(a.passwordStretchSalt, b.passwordStretchSalt) &&
    sameBytes(a.userStretchedIv, b.userStretchedIv) &&
    sameBytes(a.encryptionIv, b.encryptionIv)
  );
}
