// How a record operation changes one record, and the check every stored list must pass.
// Pure: the tokens store decides when these run and saves the result.
import {
  DEFAULT_TOKEN,
  OP_CREATED,
  OP_MODIFIED,
  OP_UNDELETED,
  isPlainObject,
  isUsableRecord,
  jsonCopy,
  type TokenList,
  type TokenRecord,
} from './tokenRecord';

// The fields a patch may not carry: the id never changes, the code is display-only and
// an envelope is only ever made by a save.
const UNPATCHABLE = new Set(['id', 'token', '__encrypted', '__encryptionConfig']);

/** A new record from the template and what was given, created at `at`, to be sealed by the next save. */
export function createdRecord(record: Partial<TokenRecord> & { id: string }, at: number): TokenRecord {
  const fresh: TokenRecord = {
    ...jsonCopy(DEFAULT_TOKEN),
    ...jsonCopy(record),
    token: '',
    cts: at,
    mts: at,
    lastOp: OP_CREATED,
  };
  delete fresh.__encrypted;
  return fresh;
}

/** Whether a patch can be applied: a plain object whose clear part, if any, is one too. */
export function isUsablePatch(patch: unknown): patch is Partial<TokenRecord> {
  return isPlainObject(patch) && (!('__decrypted' in patch) || isPlainObject(patch.__decrypted));
}

/** The record with the patch applied at `at`, without the fields a patch may not change. */
export function patchedRecord(record: TokenRecord, patch: Partial<TokenRecord>, at: number): TokenRecord {
  const allowed = jsonCopy(Object.fromEntries(Object.entries(patch).filter(([name]) => !UNPATCHABLE.has(name))));
  const merged: TokenRecord = {
    ...record,
    lastOp: record.lastOp === OP_UNDELETED ? OP_UNDELETED : OP_MODIFIED,
    mts: at,
    ...allowed,
    __decrypted: { ...(allowed.__decrypted ?? record.__decrypted) },
  };
  delete merged.__encrypted;
  return merged;
}

/** A stored list is usable only with every envelope in place; anything else is invalid data. */
export function checkStoredList(value: unknown): asserts value is TokenList {
  if (!isPlainObject(value)) throw new TypeError('the stored list is not an object');
  if (!Array.isArray(value.config)) throw new TypeError('the stored list has no records array');
  if (typeof value.__encrypted !== 'string' || !isPlainObject(value.__encryptionConfig)) {
    throw new TypeError('the stored list has no sealed envelope');
  }
  value.config.forEach((record: unknown, index: number) => {
    if (!isUsableRecord(record) || typeof record.__encrypted !== 'string') {
      throw new TypeError(`stored record ${index} has no text id or no sealed envelope`);
    }
  });
}
