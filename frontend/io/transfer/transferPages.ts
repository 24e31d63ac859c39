// What the transfer pages do besides drawing: the accounts of the export codes, the records
// of a scanned code, and the import confirmation.
import type { AppConfig } from '../../core/appConfig';
import { escapeHtml } from '../../core/text';
import { translate } from '../../core/i18n';
import { parseOtpauthUri } from '../../tokens/otpauth';
import { makeTokenRecord, OP_IMPORTED, type SanitizedToken, type TokenRecord } from '../../tokens/tokenRecord';

import type { ConfirmerConfiguration } from '../../vault/confirmerConfiguration';
import { importConfirmationFor } from '../backup';
import { importTransferUris, type TransferAccount } from './transferCodec';

/** Status message classes of a scanned code that cannot be read. */
export const UNPARSABLE_CLASSES = 'qz-bg-always-red qz-text-always-light';

/** The entry of each account as the export codes carry it: its name and its secret only. */
export function transferEntriesOf(accounts: readonly Pick<SanitizedToken, '__decrypted'>[]): TransferAccount[] {
  return accounts.map((account) => ({
    type: 'totp',
    name: typeof account.__decrypted?.name === 'string' ? account.__decrypted.name : '',
    secret: typeof account.__decrypted?.key === 'string' ? account.__decrypted.key : '',
  }));
}

/**
 * One new record per account of a scanned transfer code, in its order. Throws, with a message
 * that names the reason only (never a name or a secret), when any account cannot be read:
 * one bad account rejects the whole code.
 */
export function recordsOfScannedCode(scanned: string, appConfig: Pick<AppConfig, 'secretNameMaxLength'>): TokenRecord[] {
  return importTransferUris(scanned).map((uri) => {
    const { name, key } = parseOtpauthUri(uri, appConfig.secretNameMaxLength);
    return makeTokenRecord({ id: crypto.randomUUID(), lastOp: OP_IMPORTED, __decrypted: { group: 'default', name, key } });
  });
}

/** The status message of a scanned text that is not a readable transfer code. */
export function unparsableMessage(reason: string): string {
  return `${translate('qrCode.unparsable')}<div class="qz-text-xs">(${escapeHtml(reason)})</div>`;
}

/** The Confirmer configuration that asks before the records of a scanned code are imported. */
export function importGoogleConfiguration(
  count: number,
  onConfirmed: () => void,
  onCancelled: () => void,
): ConfirmerConfiguration {
  return importConfirmationFor('importGoogleData', 'io.importGoogleConfirmWithCount', count, onConfirmed, onCancelled);
}
