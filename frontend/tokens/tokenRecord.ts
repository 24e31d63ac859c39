// The account record and the account list as they are held in memory and stored.
// The template and the last-operation codes are application constants; this module
// adds the shapes around them and the few checks every reader shares.
import { appConfig, type TokenClearPart, type TokenTemplate } from '../core/appConfig';
import { isPlainObject } from '../core/plainObject';
export { isPlainObject } from '../core/plainObject';

export type { TokenClearPart } from '../core/appConfig';

export const { OP_NONE, OP_CREATED, OP_MODIFIED, OP_DELETED, OP_IMPORTED, OP_UNDELETED } = appConfig;

/** The record template: every record is a copy of it with fields overridden. */
export const DEFAULT_TOKEN: Readonly<TokenTemplate> = appConfig.DEFAULT_TOKEN;

/** One account. In storage the clear part is replaced by its envelope `__encrypted`. */
export interface TokenRecord extends Omit<TokenTemplate, 'id' | '__decrypted'> {
  id: string;
  source?: number;
  /** Missing fields read as the template's. */
  __decrypted: Partial<TokenClearPart>;
  __encrypted?: string;
  [field: string]: unknown;
}

/** What pages receive from `getTokens`: a fresh copy they may change freely. */
export interface SanitizedToken {
  id: string;
  token: string;
  usage: number;
  ordering: number;
  pinned: boolean;
  lastOp: number;
  cts: number;
  mts: number;
  __decrypted: TokenClearPart;
}

/** The list's own clear part: the password generation values once sync made them. */
export interface TokenListClearPart {
  pwdChangeToken?: unknown;
  pwdChangeSecret?: unknown;
  [field: string]: unknown;
}

/** The stored account list (storage key `secrets`). */
export interface TokenList {
  format: number;
  modified_at: number;
  config: TokenRecord[];
  pwdChangeSig: string;
  prevPwdChangeSig: string;
  __decrypted: TokenListClearPart;
  __encrypted?: string;
  __encryptionConfig?: unknown;
  [field: string]: unknown;
}

export const CURRENT_LIST_FORMAT = 4;

/** The template of an empty list; never changed, always copied. */
export const TOKENS_CONFIG_DEFAULT: Readonly<TokenList> = Object.freeze({
  format: CURRENT_LIST_FORMAT,
  modified_at: 0,
  config: Object.freeze([]) as unknown as TokenRecord[],
  pwdChangeSig: '',
  prevPwdChangeSig: '',
  __decrypted: Object.freeze({}),
});

/** A fresh empty list. */
export function emptyTokenList(): TokenList {
  return { ...TOKENS_CONFIG_DEFAULT, config: [], __decrypted: {} };
}

/** Deep copy through JSON, the form every stored value takes anyway. */
export function jsonCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

/** A record is "deleted" when its last operation is a deletion, live otherwise. */
export function isDeletedRecord(record: { lastOp?: unknown }): boolean {
  return record.lastOp === OP_DELETED;
}

/** Ids are the identity of an account in merges and sync: they must be non-empty text. */
export function hasTextId(record: unknown): boolean {
  return isPlainObject(record) && typeof record.id === 'string' && record.id !== '';
}

/** A record the store can hold: a text id and a clear part. */
export function isUsableRecord(record: unknown): record is TokenRecord {
  return hasTextId(record) && isPlainObject((record as Record<string, unknown>).__decrypted);
}

/** A new record: a copy of the template with the given fields over it. */
export function makeTokenRecord(fields: Partial<TokenRecord> & { id: string }): TokenRecord {
  const { __decrypted, ...rest } = fields;
  return {
    ...jsonCopy(DEFAULT_TOKEN),
    ...rest,
    __decrypted: __decrypted ? { ...__decrypted } : { ...DEFAULT_TOKEN.__decrypted },
  } as TokenRecord;
}
