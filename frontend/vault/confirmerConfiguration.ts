// The configuration a page sets on the Confirmer dialog, and the two notification
// records (confirmation step, password step) the dialog draws from it. Every text
// field left empty takes its default; button texts are translation keys, titles and
// messages final texts (markup, so outside text in them must come escaped).
import { translate } from '../core/i18n';
import type { ConfirmerNotification } from '../ui/confirmer';

export type ConfirmerSubject = 'changePassword' | 'deleteAllData' | 'importData' | 'importGoogleData' | 'doUpdate';

export interface ConfirmerConfiguration {
  subject?: ConfirmerSubject | string;
  withConfirm?: boolean;
  withPasswordConfirm?: boolean;
  /** Typed before the confirm button is enabled, in any mix of upper and lower case. */
  textToType?: string;
  onConfirmed?: () => void;
  onCancelled?: () => void;
  /** Judges the typed password (true: accepted). */
  isValidPassword?: (password: string) => boolean | Promise<boolean>;
  confirmTitle?: string;
  confirmMessage?: string;
  buttonConfirmText?: string;
  buttonCancelText?: string;
  pwdTitle?: string;
  /** Plain text shown above the password field. */
  pwdInputLabel?: string;
  pwdTip?: string;
  pwdVerifyButtonText?: string;
  pwdCancelButtonText?: string;
  messageAfterButtons?: string;
  /** "1_danger" (default), "2_warning", or anything else for an ok mark. */
  type?: string;
}

export type ConfirmerStep = 'confirm' | 'password' | 'none';

/** The step a newly set configuration opens on ("none": the dialog closes). */
export function firstStep(configuration: ConfirmerConfiguration | null | undefined): ConfirmerStep {
  if (configuration?.withConfirm) return 'confirm';
  if (configuration?.withPasswordConfirm) return 'password';
  return 'none';
}

const or = (value: string | undefined, fallback: () => string): string => (value ? value : fallback());

export interface StepHandlers {
  confirm: () => void;
  cancel: () => void;
}

export function confirmationNotification(configuration: ConfirmerConfiguration, handlers: StepHandlers): ConfirmerNotification {
  const withPassword = Boolean(configuration.withPasswordConfirm);
  const passwordNote = () => (withPassword ? translate('confirmer.withPasswordConfirmationMessage') : '');
  return {
    type: or(configuration.type, () => '1_danger'),
    title: or(configuration.confirmTitle, () => translate('confirmer.title')),
    message: or(configuration.confirmMessage, passwordNote),
    textToType: configuration.textToType ?? '',
    buttons: [
      {
        text: or(configuration.buttonConfirmText, () => 'confirmer.buttonConfirm'),
        handler: handlers.confirm,
        default: false,
        disableOnTextNotTyped: true,
      },
      {
        text: or(configuration.buttonCancelText, () => 'confirmer.buttonCancel'),
        handler: handlers.cancel,
        default: true,
        disableOnTextNotTyped: false,
      },
    ],
    messageAfterButtons: or(configuration.messageAfterButtons, () =>
      withPassword
        ? `<p class="qz-mx-auto qz-text-center qz-text-balance qz-text-xs">${translate('confirmer.withPasswordConfirmationMessage')}</p>`
        : '',
    ),
  };
}

export function passwordNotification(configuration: ConfirmerConfiguration, handlers: StepHandlers): ConfirmerNotification {
  return {
    type: or(configuration.type, () => '1_danger'),
    title: or(configuration.pwdTitle, () => translate('password.verifyTitle')),
    message: or(configuration.pwdTip, () => translate('password.confirmTip')),
    buttons: [
      { text: or(configuration.pwdVerifyButtonText, () => 'confirmer.buttonConfirm'), handler: handlers.confirm },
      { text: or(configuration.pwdCancelButtonText, () => 'confirmer.buttonCancel'), handler: handlers.cancel },
    ],
  };
}
