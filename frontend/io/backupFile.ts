// The backup file: its name, its one line of content, and the reading of a chosen file
// into opened account records. A file comes from outside: every clear part in it is
// dropped before anything is opened, and a list or record without its envelope is
// invalid data, so a file made from a real backup without the password cannot add or
// change a single account.
import { markBoot as markStep } from '../core/bootTiming';
import { formatDateTime } from '../core/dateTime';
import { CURRENT_LIST_FORMAT, isPlainObject, type TokenList, type TokenRecord } from '../tokens/tokenRecord';
import type { StorageStore } from '../vault/storage';
import { checkMergeRecords, InvalidRecordsError } from './merge';
import { formatFailure, ImportFailure, invalidDataFailure } from './importFailure';
import { buildSharedState } from './sharedState';

/** Larger files are refused unread: a thousand accounts make well under 2 MB. */
export const MAX_BACKUP_FILE_BYTES = 20 * 1024 * 1024;

/** "YYYY-MM-DD-HH-MM-SS-keys-export.v4.qavo.txt" from the local date and time. */
export function backupFileName(at: Date = new Date()): string {
  const stamp = (formatDateTime(at) ?? '').replace(/[: ]/g, '-');
  return `${stamp}-keys-export.v${CURRENT_LIST_FORMAT}.qavo.txt`;
}

/** The file's content: `{"state":...}` as one compact line, no final line break. */
export function backupFileText(list: TokenList): string {
  // The shared state's own compact text, wrapped: the same text as the object's, made once.
  return `{"state":${buildSharedState(list)}}`;
}

/**
 * Removes every `__decrypted` member of a value, at any depth, in place: for values that
 * belong to the caller alone, such as text it has just parsed. Answers the value.
 */
export function dropClearParts<T>(value: T): T {
  if (Array.isArray(value)) {
    for (const item of value) dropClearParts(item);
  } else if (isPlainObject(value)) {
    delete value.__decrypted;
    // Own members only, a "__proto__" member of parsed JSON included.
    for (const member of Object.keys(value)) dropClearParts(value[member]);
  }
  return value;
}

function isSupportedFormat(format: unknown): boolean {
  return Number.isInteger(format) && (format as number) >= 1 && (format as number) <= CURRENT_LIST_FORMAT;
}

/**
 * The opened records of a backup file's text; rejects with an `ImportFailure` whose
 * cause the user is shown (none for text that is not JSON or a state that does not open).
 */
export async function parseBackupFile(
  text: string,
  storage: Pick<StorageStore, 'decryptFields'>,
  storageKey = 'secrets',
): Promise<TokenRecord[]> {
  if (typeof text !== 'string' || text.length > MAX_BACKUP_FILE_BYTES) throw invalidDataFailure('the file is too large');
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new ImportFailure('the file is not JSON');
  }
  markStep('import:parsed');
  const state = isPlainObject(parsed) && isPlainObject(parsed.state) ? parsed.state : undefined;
  if (!state || !isSupportedFormat(state.format)) throw formatFailure(state?.format);

  // The parse is this call's own: its clear parts go without a copy.
  const sealed = dropClearParts(state);
  if (typeof sealed.__encrypted !== 'string' || !isPlainObject(sealed.__encryptionConfig)) {
    throw invalidDataFailure('the state has no sealed envelope');
  }
  if (sealed.config !== undefined && !Array.isArray(sealed.config)) throw invalidDataFailure('the state holds no list of records');
  const records = (sealed.config ?? []) as unknown[];
  records.forEach((record, index) => {
    if (!isPlainObject(record) || typeof record.__encrypted !== 'string') {
      throw invalidDataFailure(`record ${index} has no sealed envelope`);
    }
  });
  try {
    checkMergeRecords(records, 'backup');
  } catch (error) {
    if (error instanceof InvalidRecordsError) throw invalidDataFailure(error.message);
    throw error;
  }

  markStep('import:checked');
  let opened: Record<string, unknown>;
  try {
    opened = await storage.decryptFields(storageKey, sealed, true);
  } catch (error) {
    // Another password, or a damaged envelope: nothing in the file is readable.
    console.error('Import: the backup does not open', error instanceof Error ? error.name : typeof error);
    throw new ImportFailure('the backup does not open');
  }
  markStep('import:opened');
  const openedRecords = (opened.config ?? []) as TokenRecord[];
  if (!openedRecords.every((record) => isPlainObject(record.__decrypted))) {
    throw invalidDataFailure('a record opened to something other than an account');
  }
  return openedRecords;
}
