// The shared state: the sealed form of the account list that leaves the program. Every
// clear part stays behind; what remains are ids, numbers, flags, times and envelopes.
export interface SharedState {
  format: unknown;
  modified_at: unknown;
  pwdChangeSig?: string;
  prevPwdChangeSig: string;
  __encrypted: unknown;
  __encryptionConfig: unknown;
  config: Record<string, unknown>[];
}

/** What the shared state is built from: an account list as storage hands it out. */
export interface SharedStateSource {
  format?: unknown;
  modified_at?: unknown;
  config?: readonly unknown[];
  pwdChangeSig?: string;
  prevPwdChangeSig?: string;
  __encrypted?: unknown;
  __encryptionConfig?: unknown;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A record's deep copy through JSON (only values with a JSON form), without its clear part. */
function sealedRecordCopy(record: unknown): Record<string, unknown> {
  const copy = JSON.parse(JSON.stringify(record ?? null)) as unknown;
  if (!isObject(copy)) return {};
  delete copy.__decrypted;
  return copy;
}

/** The shared state of `list`, as an object or (the default) as its compact JSON text. */
export function buildSharedState(list: SharedStateSource, asText?: true): string;
export function buildSharedState(list: SharedStateSource, asText: false): SharedState;
export function buildSharedState(list: SharedStateSource, asText = true): string | SharedState {
  const state: SharedState = {
    format: list.format,
    modified_at: list.modified_at,
    ...(list.pwdChangeSig ? { pwdChangeSig: list.pwdChangeSig } : {}),
    prevPwdChangeSig: list.prevPwdChangeSig || '',
    __encrypted: list.__encrypted,
    __encryptionConfig: list.__encryptionConfig,
    config: Array.isArray(list.config) ? list.config.map(sealedRecordCopy) : [],
  };
  return asText ? JSON.stringify(state) : state;
}
