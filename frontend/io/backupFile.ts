// The backup file: its name, its one line of content, and the reading of a chosen file
// into opened account records. A file comes from outside: every clear part in it is
// dropped before anything is opened, and a list or record without its envelope is
// invalid data, so a file made from a real backup without the password cannot add or
// change a single account.
import { markBoot as markStep } from '../core/boot/bootTiming';
import { formatDateTime } from '../core/dateTime';
import { CURRENT_LIST_FORMAT, isPlainObject, type TokenList, type TokenRecord } from '../tokens/tokenRecord';
import type { StorageStore } from '../vault/storage';
import { checkMergeRecords, InvalidRecordsError } from '../tokens/merge';
import { encryptionFormatErrorText } from '../vault/envelope';
import { encryptionFormatFailure, formatFailure, ImportFailure, invalidDataFailure, otherPasswordFailure, tooLargeFailure } from './importFailure';
import { buildSharedState } from './sharedState';
import { errorKind, log } from '../core/log';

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

/**
 * Why the state's `format` is refused, or null when it is one this version reads (1 to
 * the current one). Only a whole number above the current format is a later version's;
 * anything else (none, 0, a negative or broken number, a text) is no backup of ours.
 */
function formatRefusal(format: unknown): ImportFailure | null {
  if (!Number.isInteger(format)) return invalidDataFailure('the state has no format number');
  const number = format as number;
  if (number > CURRENT_LIST_FORMAT) return formatFailure(number);
  return number >= 1 ? null : invalidDataFailure('the state has no format number');
}

/**
 * Why a sealed state did not open. Its own envelope alone is opened again: when that
 * fails to open (not merely to read), the keys derived from the password held are the
 * wrong ones, so the file was made under another password; when it opens, a record's
 * envelope is damaged.
 */
async function whyNotOpened(
  state: Record<string, unknown>,
  error: unknown,
  storage: Pick<StorageStore, 'decryptFields'>,
  storageKey: string,
): Promise<ImportFailure> {
  const unreadableFormat = (failure: unknown) => failure instanceof Error && failure.message === encryptionFormatErrorText();
  if (unreadableFormat(error)) return encryptionFormatFailure();
  try {
    await storage.decryptFields(storageKey, { __encryptionConfig: state.__encryptionConfig, __encrypted: state.__encrypted }, true);
  } catch (failure) {
    if (unreadableFormat(failure)) return encryptionFormatFailure();
    if ((failure as { name?: unknown } | null)?.name === 'OperationError') return otherPasswordFailure();
    return invalidDataFailure('the state\'s envelope cannot be read');
  }
  return invalidDataFailure('a record\'s envelope does not open');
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
  if (typeof text !== 'string') throw invalidDataFailure('the file holds no text');
  if (text.length > MAX_BACKUP_FILE_BYTES) throw tooLargeFailure(MAX_BACKUP_FILE_BYTES);
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new ImportFailure('the file is not JSON');
  }
  markStep('import:parsed');
  const state = isPlainObject(parsed) && isPlainObject(parsed.state) ? parsed.state : undefined;
  if (!state) throw invalidDataFailure('the file holds no backup state');
  const refusal = formatRefusal(state.format);
  if (refusal) throw refusal;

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
    log.error('Import: the backup does not open', errorKind(error));
    throw await whyNotOpened(sealed, error, storage, storageKey);
  }
  markStep('import:opened');
  const openedRecords = (opened.config ?? []) as TokenRecord[];
  if (!openedRecords.every((record) => isPlainObject(record.__decrypted))) {
    throw invalidDataFailure('a record opened to something other than an account');
  }
  return openedRecords;
}
