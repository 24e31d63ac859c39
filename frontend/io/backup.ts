// The two handlers behind the backup buttons: export (the opened list, sealed again
// only in the sense that its clear parts are left out, saved through the save dialog)
// and import (a chosen file, checked and opened, confirmed, merged and reported).
import type { Writable } from 'svelte/store';
import type { AppConfig } from '../core/appConfig';
import type { AppState } from '../core/appState';
import { markBoot as markStep } from '../core/boot/bootTiming';
import { translate, translateFormat } from '../core/i18n';
import type { Router } from '../core/routing/router';
import { TOAST_CLASSES, type ToastStore } from '../core/toasts';
import { isPlainObject, type TokenList, type TokenRecord } from '../tokens/tokenRecord';
import type { SavePreparation, TokensStore } from '../tokens/tokens';
import type { ConfirmerConfiguration } from '../vault/confirmerConfiguration';
import type { StorageStore } from '../vault/storage';
import { backupFileName, backupFileText, MAX_BACKUP_FILE_BYTES, parseBackupFile } from './backupFile';
import { saveWithDialog } from './exportFile';
import { applyImportWithReport } from './importApply';
import { failureWithMessage, ImportFailure, reportImportError, tooLargeFailure } from './importFailure';
import { errorKind, log } from '../core/log';

type Toasts = Pick<ToastStore, 'add'>;

export interface ExportDependencies {
  appConfig: AppConfig;
  storage: Pick<StorageStore, 'getKeyResult' | 'decryptFields'>;
  toastStore: Toasts;
  /**
   * The export file helper (the desktop's save dialog unless a test gives another). The
   * text may still be in the making while the dialog is up; one that cannot be made
   * fails the helper's call, and nothing is written.
   */
  saveFile?: (text: string | Promise<string>, fileName: string, title: string) => Promise<boolean | undefined>;
  now?: () => Date;
}

/** The success message after a written file; nothing for a cancelled one. */
export function showExportResult(toastStore: Toasts, count: number, result: boolean | undefined): void {
  if (result !== true) return;
  toastStore.add({ message: translateFormat('io.exportSuccess', [String(count)]), classes: TOAST_CLASSES.ok });
}

function exportFailed(toastStore: Toasts, error: unknown): void {
  log.error('Export: the backup was not written', errorKind(error));
  toastStore.add({ message: translate('io.exportFailure'), classes: TOAST_CLASSES.danger });
}

/**
 * Saves every record, deleted ones included, in a backup file the user names. The file
 * holds the list as stored, and is written only once that list has opened with the
 * password held: no backup is made that could not be read back. The file's text is
 * made, and the save dialog asked for, while the list opens.
 */
export async function exportBackup(deps: ExportDependencies): Promise<void> {
  const { appConfig, storage, toastStore } = deps;
  const saveFile = deps.saveFile ?? saveWithDialog;
  const key = appConfig.storageKey;
  try {
    // Read as stored; the store derives the list's key meanwhile when it knows its configuration.
    const read = await storage.getKeyResult<TokenList>(key, { decrypt: false });
    if (!read.ok || !read.found || !isPlainObject(read.value)) throw new Error('the stored list could not be read');
    const list = read.value;
    if (!Array.isArray(list.config) || typeof list.__encrypted !== 'string') throw new Error('the stored list is not sealed');
    const opens = storage.decryptFields(key, list).then(
      () => true,
      () => false,
    );
    const text = backupFileText(list);
    const written = opens.then((opened) => (opened ? text : Promise.reject(new Error('the stored list does not open'))));
    written.catch(() => undefined);
    const fileName = backupFileName(deps.now?.() ?? new Date());
    const result = await saveFile(written, fileName, fileName);
    // A list that does not open is reported even when the dialog was cancelled.
    if (!(await opens)) throw new Error('the stored list does not open');
    // The helper answers nothing after a failure it has logged: the user is told too.
    if (result === undefined) throw new Error('the file could not be saved');
    showExportResult(toastStore, list.config.length, result);
  } catch (error) {
    exportFailed(toastStore, error);
  }
}

// For bytes under 0x80, UTF-8 gives the same text as one character per byte, and the
// engine's decoder makes it many times faster than char codes do.
const asciiDecoder = new TextDecoder();

function isAscii(bytes: Uint8Array): boolean {
  // Four bytes at a time where the view is aligned (a file's read always is).
  const words = bytes.byteOffset % 4 === 0 ? new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.length >> 2) : new Uint32Array(0);
  let seen = 0;
  for (let i = 0; i < words.length; i++) seen |= words[i];
  for (let i = words.length * 4; i < bytes.length; i++) seen |= bytes[i];
  return (seen & 0x80808080) === 0;
}

/** One character per byte: the export writes only ASCII, so that is the fast case. */
function bytesToText(bytes: Uint8Array): string {
  if (isAscii(bytes)) return asciiDecoder.decode(bytes);
  let text = '';
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) text += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return text;
}

/**
 * The text of the file chosen in the page's file chooser (`input`, of type file), or
 * null when none was chosen. A file over the size limit is refused unread.
 */
export async function pickBackupFile(input: Pick<HTMLInputElement, 'files'>): Promise<string | null> {
  const file = input.files?.[0];
  if (!file) return null;
  if (file.size > MAX_BACKUP_FILE_BYTES) throw tooLargeFailure(MAX_BACKUP_FILE_BYTES);
  const bytes = new Uint8Array(await file.arrayBuffer());
  markStep('import:file-read');
  const text = bytesToText(bytes);
  markStep('import:file-text');
  return text;
}

export interface ImportDependencies {
  appConfig: AppConfig;
  storage: Pick<StorageStore, 'decryptFields'>;
  tokens: Pick<TokensStore, 'getTokensConfig' | 'setTokensConfig' | 'updateIcons' | 'saveToStorage'> &
    Partial<Pick<TokensStore, 'prepareSave' | 'prepareIcons' | 'stampTime'>>;
  toastStore: Toasts;
  appState: Pick<Writable<AppState>, 'update'>;
  router: Pick<Router, 'navigate'>;
  /** Hands the page's Confirmer dialog its configuration (an empty one closes it). */
  confirm: (configuration: ConfirmerConfiguration) => void;
  /** The chosen file's text, null when the user chose none (`pickBackupFile` over the page's chooser). */
  pickFile: () => Promise<string | null>;
}

/**
 * The confirmation asked before records from outside are merged in: a backup file
 * ("importData") or a scanned transfer code ("importGoogleData"), each with its count text.
 */
export function importConfirmationFor(
  subject: 'importData' | 'importGoogleData',
  messageKey: string,
  count: number,
  onConfirmed: () => void,
  onCancelled: () => void,
): ConfirmerConfiguration {
  return {
    subject,
    withConfirm: true,
    withPasswordConfirm: false,
    confirmTitle: translate('confirmer.areYouSure'),
    confirmMessage: translateFormat(messageKey, [String(count)]),
    buttonConfirmText: 'io.importConfirmButton',
    buttonCancelText: 'io.importCancelButton',
    pwdTitle: '',
    pwdInputLabel: '',
    pwdTip: '',
    pwdVerifyButtonText: 'confirmer.buttonConfirm',
    pwdCancelButtonText: 'confirmer.buttonCancel',
    onConfirmed,
    onCancelled,
  };
}

/** The import confirmation for the records found in a file. */
export function importConfirmation(
  records: TokenRecord[],
  onConfirmed: () => void,
  onCancelled: () => void,
): ConfirmerConfiguration {
  return importConfirmationFor('importData', 'io.importConfirmWithCount', records.length, onConfirmed, onCancelled);
}

/**
 * Reads a backup file the user chooses and, once confirmed, merges its records into the
 * list. Answers when the import has ended: refused, cancelled, or confirmed and saved.
 */
export async function importBackup(deps: ImportDependencies): Promise<void> {
  const { appConfig, storage, tokens, toastStore, appState, router, confirm, pickFile } = deps;
  let prepared: SavePreparation | undefined;
  try {
    let text: string | null;
    try {
      text = await pickFile();
    } catch (error) {
      if (error instanceof ImportFailure) throw error;
      log.error('Qavo: Error picking file', errorKind(error));
      throw failureWithMessage('the file chooser failed', error);
    }
    if (text === null) return;
    // The save's keys are derived while the file is opened; a refused file or a
    // cancelled confirmation drops them. The brand catalogue loads meanwhile too.
    prepared = tokens.prepareSave?.();
    tokens.prepareIcons?.();
    const records = await parseBackupFile(text, storage, appConfig.storageKey);
    const forSave = prepared;
    prepared = undefined;
    // The import lasts until the user has decided and a confirmed one has been saved.
    await new Promise<void>((ended) => {
      confirm(
        importConfirmation(
          records,
          async () => {
            try {
              const result = await applyImportWithReport(records, tokens, appConfig, toastStore, forSave);
              appState.update((state) => ({ ...state, listMode: 'list' }));
              if (result && result.processed > 0) router.navigate('/');
            } finally {
              ended();
            }
          },
          () => {
            forSave?.discard();
            confirm({});
            ended();
          },
        ),
      );
    });
  } catch (error) {
    prepared?.discard();
    log.error('Import: the backup file was refused', error instanceof ImportFailure ? error.message : errorKind(error));
    reportImportError(toastStore, error);
  }
}
