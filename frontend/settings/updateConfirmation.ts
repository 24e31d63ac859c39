// The Confirmer configuration that asks before an update. Its message is markup and the
// version comes from the update service, so the version goes in escaped.
import { translate, translateFormat } from '../core/i18n';
import type { ConfirmerConfiguration } from '../vault/confirmerConfiguration';

export interface UpdateConfirmationHandlers {
  onConfirmed: () => void;
  onCancelled: () => void;
}

export function updateConfirmation(version: string, handlers: UpdateConfirmationHandlers): ConfirmerConfiguration {
  return {
    type: '0_ok',
    subject: 'doUpdate',
    withConfirm: true,
    withPasswordConfirm: false,
    confirmTitle: translate('updates.confirmTitle'),
    confirmMessage: translateFormat('updates.confirmMessage', version),
    buttonConfirmText: 'updates.confirmButton',
    buttonCancelText: 'updates.cancelButton',
    onConfirmed: handlers.onConfirmed,
    onCancelled: handlers.onCancelled,
  };
}
