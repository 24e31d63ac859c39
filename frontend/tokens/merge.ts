// The merge of an incoming account list into the local one, id by id. Between two
// copies of an account the last operation and the modification time decide: a
// deletion beats every later change but an undelete, and equal times go to the copy
// met first (the incoming one) only where the table says so.
//
// Every copy of an id takes part: the rule is folded over all of them in the order
// they were met, so a third copy is judged like the second instead of being dropped
// unseen, and the merged list never holds an id twice.
//
// Times are the one thing a list from outside can forge without the password (they sit
// beside the sealed parts), and a device whose clock runs ahead writes them ahead: a time
// further ahead than clocks drift apart is taken as the merge's now, so that a copy set
// years ahead cannot win every later merge. A pulled record is bounded more tightly, by
// when the service received the state that holds it (it cannot have changed later), and
// keeps that bound: taken as now at every merge, an old copy pushed again would beat
// every edit made since.
import type { AppConfig } from '../core/appConfig';
import { isPlainObject, type TokenRecord } from './tokenRecord';
import { log } from '../core/log';

export interface MergeResult {
  config: TokenRecord[];
  /** Incoming records, duplicates included. */
  processed: number;
  /** Records of `config` that are not deleted. */
  total: number;
  added: number;
  deleted: number;
  modified: number;
}

type MergeConfig = Pick<AppConfig, 'OP_NONE' | 'OP_CREATED' | 'OP_DELETED' | 'OP_IMPORTED' | 'OP_UNDELETED' | 'DEFAULT_TOKEN'>;

/**
 * How far ahead of the merge's now a record's time may lie and still be taken as it is:
 * two devices' clocks may disagree by this much. As far as a signed request may be from
 * the service's clock.
 */
export const CLOCK_SKEW_ALLOWANCE = 300_000;

/** Incoming data that cannot be merged: a record that is not an object, or has no text id or no usable clear part. */
export class InvalidRecordsError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'InvalidRecordsError';
  }
}

/** An integer, or a text holding only one; anything else is no integer. */
export function readInteger(value: unknown): number | undefined {
  if (typeof value === 'number') return Number.isSafeInteger(value) ? value : undefined;
  if (typeof value === 'string' && /^\s*[+-]?\d+\s*$/.test(value)) {
    const read = Number(value);
    return Number.isSafeInteger(read) ? read : undefined;
  }
  return undefined;
}

/** Refuses, before anything is done with them, records the merge cannot judge. */
export function checkMergeRecords(records: readonly unknown[], side: string): asserts records is TokenRecord[] {
  records.forEach((record, index) => {
    if (!isPlainObject(record)) throw new InvalidRecordsError(`${side} record ${index} is not an object`);
    if (typeof record.id !== 'string' || record.id === '') throw new InvalidRecordsError(`${side} record ${index} has no text id`);
    if (record.__decrypted !== undefined && !isPlainObject(record.__decrypted)) {
      throw new InvalidRecordsError(`${side} record ${index} has a clear part that is not an object`);
    }
  });
}

// A copy over the template: fields the record lacks come from it, its own clear part
// (or a copy of the template's) comes whole. Spread defines own members, so a "__proto__"
// member of parsed JSON stays a plain member and never reaches a prototype.
function overlay(config: MergeConfig, record: TokenRecord): TokenRecord {
  const template = config.DEFAULT_TOKEN;
  const clear = isPlainObject(record.__decrypted) ? record.__decrypted : template.__decrypted;
  return { ...template, ...record, __decrypted: { ...clear } } as TokenRecord;
}

/**
 * A time as the merge reads it: missing or 0 is now; one beyond `limit` (when given) is
 * `limit`; one too far ahead of now is now.
 */
function readTime(value: unknown, now: number, limit?: number): number {
  let time = readInteger(value) || now;
  if (limit !== undefined && time > limit) time = limit;
  return time > now + CLOCK_SKEW_ALLOWANCE ? now : time;
}

// Local copies go through the same reading: one stored far ahead by an earlier merge
// would otherwise keep winning on this device and be pushed back out.
function normalizeTimes(config: MergeConfig, record: TokenRecord, now: number, limit?: number): TokenRecord {
  record.lastOp = readInteger(record.lastOp) || config.OP_CREATED;
  record.cts = readTime(record.cts, now, limit);
  record.mts = readTime(record.mts, now, limit);
  return record;
}

/**
 * An incoming record as the merge keeps it: `source` imported, a group, integer operation
 * and times, the times at most `limit` when one is given.
 */
export function normalizeIncomingRecord(config: MergeConfig, record: TokenRecord, now: number, limit?: number): TokenRecord {
  const copy = overlay(config, record);
  copy.source = config.OP_IMPORTED;
  const group = copy.__decrypted.group;
  if (typeof group !== 'string' || group === '') copy.__decrypted.group = 'default';
  return normalizeTimes(config, copy, now, limit);
}

/** A local record as the merge keeps it: `source` none, integer operation and times; its group as it is. */
export function normalizeLocalRecord(config: MergeConfig, record: TokenRecord, now: number): TokenRecord {
  const copy = overlay(config, record);
  copy.source = config.OP_NONE;
  return normalizeTimes(config, copy, now);
}

type Counter = 'modified' | 'deleted' | null;

/**
 * The decision between two copies of one account, A met first and B second: which one
 * stays, and which counter the comparison moves.
 */
export function decideBetween(
  config: MergeConfig,
  a: { lastOp?: unknown; mts?: unknown },
  b: { lastOp?: unknown; mts?: unknown },
  now: number,
): { keep: 'a' | 'b'; counter: Counter } {
  const opOf = (record: { lastOp?: unknown }) => readInteger(record.lastOp) ?? config.OP_CREATED;
  const mtsOf = (record: { mts?: unknown }) => readInteger(record.mts) ?? now;
  const aOp = opOf(a);
  const bOp = opOf(b);
  const aMts = mtsOf(a);
  const bMts = mtsOf(b);
  const aDeleted = aOp === config.OP_DELETED;
  const bDeleted = bOp === config.OP_DELETED;
  if (!aDeleted && !bDeleted) return aMts > bMts ? { keep: 'a', counter: 'modified' } : { keep: 'b', counter: null };
  // Of two deletions the older one stays.
  if (aDeleted && bDeleted) return aMts < bMts ? { keep: 'a', counter: 'modified' } : { keep: 'b', counter: null };
  // A live copy beats a deletion only as an undelete made at the same time or later.
  if (aDeleted) {
    return bOp === config.OP_UNDELETED && bMts >= aMts ? { keep: 'b', counter: null } : { keep: 'a', counter: 'deleted' };
  }
  return aOp === config.OP_UNDELETED && aMts >= bMts ? { keep: 'a', counter: null } : { keep: 'b', counter: 'deleted' };
}

interface Fold {
  records: TokenRecord[];
  added: number;
  modified: number;
  deleted: number;
  /** Ids met more than once. */
  folded: string[];
}

/** Groups by id in order of first appearance and folds the rule over each group's copies. */
function foldGroups(config: MergeConfig, copies: readonly TokenRecord[], now: number): Fold {
  const groups = new Map<string, TokenRecord[]>();
  for (const copy of copies) {
    const group = groups.get(copy.id);
    if (group) group.push(copy);
    else groups.set(copy.id, [copy]);
  }
  const fold: Fold = { records: [], added: 0, modified: 0, deleted: 0, folded: [] };
  for (const [id, group] of groups) {
    let kept = group[0];
    // A lone incoming copy is an account new to the local list.
    if (group.length === 1 && kept.source === config.OP_IMPORTED) {
      if (kept.lastOp === config.OP_DELETED) fold.deleted += 1;
      else fold.added += 1;
    }
    for (let i = 1; i < group.length; i++) {
      const { keep, counter } = decideBetween(config, kept, group[i], now);
      if (counter) fold[counter] += 1;
      if (keep === 'b') kept = group[i];
    }
    if (group.length > 1) fold.folded.push(id);
    fold.records.push(kept);
  }
  return fold;
}

function liveCount(config: MergeConfig, records: readonly TokenRecord[]): number {
  return records.filter((record) => readInteger(record.lastOp) !== config.OP_DELETED).length;
}

export interface MergeOptions {
  /**
   * The latest time an incoming record can carry, on the merge's clock: later times are
   * taken as this one, and kept so.
   */
  incomingLimit?: number;
}

/**
 * Merges the incoming records into the local ones. Works on copies; the given lists and
 * records stay as they were. Throws `InvalidRecordsError` when a record of either list
 * is not an object with a text id, before anything is merged.
 */
export function mergeTokenLists(
  config: MergeConfig,
  incoming: unknown,
  local: unknown,
  clock: () => number = Date.now,
  options: MergeOptions = {},
): MergeResult {
  const localRecords = Array.isArray(local) ? (local as unknown[]) : [];
  if (!Array.isArray(incoming) || incoming.length === 0) {
    return {
      config: localRecords as TokenRecord[],
      processed: 0,
      total: liveCount(config, localRecords as TokenRecord[]),
      added: 0,
      deleted: 0,
      modified: 0,
    };
  }
  checkMergeRecords(incoming, 'incoming');
  checkMergeRecords(localRecords, 'local');
  const now = clock();
  const incomingCopies = incoming.map((record) => normalizeIncomingRecord(config, record, now, options.incomingLimit));

  if (localRecords.length === 0) {
    // Nothing to merge with; copies of one id within the file are still folded into one.
    const { records } = foldGroups(config, incomingCopies, now);
    const live = liveCount(config, records);
    return { config: records, processed: incoming.length, total: live, added: live, deleted: 0, modified: 0 };
  }

  const localCopies = localRecords.map((record) => normalizeLocalRecord(config, record, now));
  const fold = foldGroups(config, [...incomingCopies, ...localCopies], now);
  return {
    config: fold.records,
    processed: incoming.length,
    total: liveCount(config, fold.records),
    added: fold.added,
    deleted: fold.deleted,
    modified: fold.modified,
  };
}

/** A merged pulled state, and whether it holds something the pulled state lacks. */
export interface PulledMerge {
  config: TokenRecord[];
  /**
   * True when some account of the merged list is missing from the pulled state, or is
   * kept in another version (last operation and modification time) than the pulled
   * state's own copy wins with: this device holds what the service lacks, to be pushed.
   * A pulled time only bounded (or taken as now) is no difference, so two devices whose
   * clocks disagree do not push to each other without end.
   */
  aheadOfPulled: boolean;
}

/**
 * The merge of a pulled state's records (incoming) with the local list, by the merge rule;
 * a record the local list holds and the pulled state lacks stays. `receivedAt`, when
 * known, is when the service received the state, on the merge's clock: no record of it
 * changed later, so its times are bounded by it plus the allowance.
 */
export function mergePulledRecords(
  config: MergeConfig,
  pulled: unknown,
  local: unknown,
  clock: () => number = Date.now,
  receivedAt?: number,
): PulledMerge {
  const now = clock();
  const incomingLimit = receivedAt === undefined ? undefined : Math.floor(receivedAt) + CLOCK_SKEW_ALLOWANCE;
  const merged = mergeTokenLists(config, pulled, local, () => now, { incomingLimit }).config;
  const pulledRecords = Array.isArray(pulled) ? (pulled as TokenRecord[]) : [];
  // The pulled state's own winner of each id, read as the merge read it.
  const versions = new Map<string, TokenRecord>();
  const { records } = foldGroups(
    config,
    pulledRecords.map((record) => normalizeIncomingRecord(config, record, now, incomingLimit)),
    now,
  );
  for (const record of records) versions.set(record.id, record);
  const aheadOfPulled =
    merged.length !== versions.size ||
    merged.some((record) => {
      const own = versions.get(record.id);
      return !own || readInteger(own.lastOp) !== readInteger(record.lastOp) || own.mts !== readTime(record.mts, now);
    });
  return { config: merged, aheadOfPulled };
}

/**
 * The list with every id once: copies of one id are folded by the merge rule into the
 * copy that wins, which stays as it was (no field is added or changed). Answers the
 * list itself when no id repeats, or when a record is not an object (the caller refuses it).
 */
export function foldDuplicateIds(
  config: MergeConfig,
  records: TokenRecord[],
  clock: () => number = Date.now,
): TokenRecord[] {
  // Records the caller's checks refuse are left to them.
  if (!Array.isArray(records) || !records.every(isPlainObject)) return records;
  const seen = new Set<unknown>();
  if (records.every((record) => !seen.has(record.id) && seen.add(record.id))) return records;
  const { records: folded, folded: ids } = foldGroups(config, records, clock());
  log.warn('Tokens: folded copies of one account into one', ids);
  return folded;
}
