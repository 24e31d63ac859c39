// One place turns a failed import into its status message: "Error occurred while
// importing", followed by the cause in parentheses when the failure has one. Causes
// are our translated texts, with anything from outside (a file's value, a platform
// error) escaped before it is inserted.
import { translate, translateFormat } from '../core/i18n';
import { escapeHtml } from '../core/text';
import { TOAST_CLASSES, type ToastStore } from '../core/toasts';

/** An import refused for a reason the user is told (`causeHtml`: markup, already escaped). */
export class ImportFailure extends Error {
  readonly causeHtml: string;
  constructor(message: string, causeHtml = '') {
    super(message);
    this.name = 'ImportFailure';
    this.causeHtml = causeHtml;
  }
}

/** The file holds something other than sealed records of accounts. */
export function invalidDataFailure(detail: string): ImportFailure {
  return new ImportFailure(detail, translate('io.importErrorInvalidData'));
}

/** The file names a later format than this version reads: a whole number above the current one. */
export function formatFailure(format: number): ImportFailure {
  return new ImportFailure('unsupported backup format', translateFormat('io.importErrorFormatTooRecent', [String(format)]));
}

/** The file is larger than any backup could be. */
export function tooLargeFailure(limitBytes: number): ImportFailure {
  return new ImportFailure('the file is too large', translateFormat('io.importErrorTooLarge', [String(Math.floor(limitBytes / (1024 * 1024)))]));
}

/** The file was sealed under another master password than the one held. */
export function otherPasswordFailure(): ImportFailure {
  return new ImportFailure('the backup does not open with this password', translate('io.importErrorOtherPassword'));
}

/** The file is sealed in an encryption format this version cannot read. */
export function encryptionFormatFailure(): ImportFailure {
  return new ImportFailure('the backup is sealed in an unknown format', translate('io.encryptionFormatError'));
}

/** A failure whose own message is the cause the user reads (a file chooser's error). */
export function failureWithMessage(message: string, cause: unknown): ImportFailure {
  const text = cause instanceof Error ? cause.message : typeof cause === 'string' ? cause : '';
  return new ImportFailure(message, escapeHtml(text));
}

/** The text of the status message for a failed import. */
export function importErrorText(error: unknown): string {
  const cause = error instanceof ImportFailure ? error.causeHtml : '';
  return cause ? `${translate('io.importError')}(${cause})` : translate('io.importError');
}

export function reportImportError(toastStore: Pick<ToastStore, 'add'>, error: unknown): void {
  toastStore.add({ message: importErrorText(error), classes: TOAST_CLASSES.danger });
}
