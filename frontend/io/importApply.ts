// The last step of every import: the merged list replaces the store's records, brand
// icons are chosen again, the list is saved (and pushed when synchronization is on),
// and the user is told the counts.
import type { AppConfig } from '../core/appConfig';
import { markBoot as markStep } from '../core/boot/bootTiming';
import { translateFormat } from '../core/i18n';
import { TOAST_CLASSES, type ToastStore } from '../core/toasts';
import type { SavePreparation, TokensStore } from '../tokens/tokens';
import { InvalidRecordsError, mergeTokenLists, type MergeResult } from '../tokens/merge';
import { ImportFailure, invalidDataFailure, reportImportError } from './importFailure';
import { errorKind, log } from '../core/log';

type ImportTokens = Pick<TokensStore, 'getTokensConfig' | 'setTokensConfig' | 'updateIcons' | 'saveToStorage'> &
  Partial<Pick<TokensStore, 'stampTime'>>;

/**
 * Merges the incoming records into the store's and saves. Rejects, with the store
 * untouched, when a record cannot be merged (an `ImportFailure` naming invalid data),
 * and rejects when the merged list could not be saved (the store then holds the list as
 * stored, as after any failed save). `prepared` is the save's preparation, made while the records were read.
 */
export async function applyImport(
  incoming: unknown,
  tokens: ImportTokens,
  appConfig: AppConfig,
  prepared?: SavePreparation,
): Promise<MergeResult> {
  const local = tokens.getTokensConfig() ?? [];
  let result: MergeResult;
  try {
    // On the clock the store stamps its records with, or its fresh edits read as times ahead.
    result = mergeTokenLists(appConfig, incoming, local, tokens.stampTime ?? Date.now);
  } catch (error) {
    if (error instanceof InvalidRecordsError) throw invalidDataFailure(error.message);
    throw error;
  }
  markStep('import:merged');
  if (!tokens.setTokensConfig(result.config)) throw invalidDataFailure('the merged records were refused');
  try {
    await tokens.updateIcons(result.config);
  } catch (error) {
    // The accounts matter more than their icons: the list is saved with the icons it has.
    log.error('Import: brand icon choice failed', errorKind(error));
  }
  markStep('import:icons');
  if ((await tokens.saveToStorage(true, prepared)) !== true) throw new ImportFailure('the imported list was not saved');
  markStep('import:saved');
  return result;
}

/** The report of a successful import (zero counts shown as 0). */
export function importSuccessText(result: MergeResult): string {
  const counts = [result.processed, result.added, result.deleted, result.modified, result.total].map(String);
  return translateFormat('io.importSuccess', counts);
}

/**
 * `applyImport`, then the report: the counts on success, "Error occurred while
 * importing" (with its cause) on failure. Answers the Merge result, or null after a failure.
 */
export async function applyImportWithReport(
  incoming: unknown,
  tokens: ImportTokens,
  appConfig: AppConfig,
  toastStore: Pick<ToastStore, 'add'>,
  prepared?: SavePreparation,
): Promise<MergeResult | null> {
  try {
    const result = await applyImport(incoming, tokens, appConfig, prepared);
    toastStore.add({ message: importSuccessText(result), classes: TOAST_CLASSES.ok });
    return result;
  } catch (error) {
    log.error('Import: applying the records failed', error instanceof ImportFailure ? error.message : errorKind(error));
    reportImportError(toastStore, error);
    return null;
  } finally {
    prepared?.discard();
  }
}
