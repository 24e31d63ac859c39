// The shared state: the sealed form of the account list that leaves the program, as
// the `state` of a backup file and as the state pushed to the synchronization service.
// Every secret stays in its envelope; no clear part goes into it.
import type { TokenList } from '../tokens/tokenRecord';

export interface SharedState {
  format: number;
  modified_at: number;
  pwdChangeSig?: string;
  prevPwdChangeSig: string;
  __encrypted: unknown;
  __encryptionConfig: unknown;
  config: Record<string, unknown>[];
}

/** The shared state of a list, as an object or (`asText`, the default) as its compact JSON text. */
export function buildSharedState(list: TokenList, asText?: true): string;
export function buildSharedState(list: TokenList, asText: false): SharedState;
export function buildSharedState(list: TokenList, asText = true): string | SharedState {
  const state: SharedState = {
    format: list.format,
    modified_at: list.modified_at,
    ...(list.pwdChangeSig ? { pwdChangeSig: list.pwdChangeSig } : {}),
    prevPwdChangeSig: list.prevPwdChangeSig || '',
    __encrypted: list.__encrypted,
    __encryptionConfig: list.__encryptionConfig,
    // Each record without its clear part; the text made below is the deep copy.
    config: (list.config ?? []).map((record) => {
      // eslint-disable-next-line @typescript-eslint/no-unused-vars
      const { __decrypted, ...sealed } = record;
      return sealed as Record<string, unknown>;
    }),
  };
  const text = JSON.stringify(state);
  // The fields are copied by name above; this holds whatever a record carried besides.
  if (text.includes('"__decrypted"')) throw new Error('a clear part would leave the program');
  return asText ? text : (JSON.parse(text) as SharedState);
}
