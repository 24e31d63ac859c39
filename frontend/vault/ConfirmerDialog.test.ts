// @vitest-environment jsdom
// The Confirmer dialog: a step that opens or closes wrongly, a callback called twice or
// not at all (Escape is a cancel, a confirmation closes before it calls), Enter in the
// password field doing otherwise than the verify button, a wrong password accepted, a password left behind for the
// next confirmation, and a missing check passing for success.
import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import { translate } from '../core/i18n';
import { installDialogMethods, key, loadEnglish, mountWidget, settle, unmountAll } from '../ui/testing/dom';
import { ownerProps } from '../ui/testing/props.svelte';
import type { ConfirmerConfiguration } from './confirmerConfiguration';
import ConfirmerHost from './testing/ConfirmerHost.svelte';

beforeAll(async () => {
  installDialogMethods();
  await loadEnglish();
});
afterEach(() => {
  unmountAll();
  vi.restoreAllMocks();
});

const dialog = () => document.querySelector('dialog')!;
const buttonByText = (text: string) =>
  Array.from(dialog().querySelectorAll('button')).find((b) => b.textContent!.trim() === text) as HTMLButtonElement;
const passwordField = () => dialog().querySelector<HTMLInputElement>('#confirmerPassword');

function typePassword(text: string) {
  const field = passwordField()!;
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

async function open(configuration: ConfirmerConfiguration) {
  const props = ownerProps({ configuration: configuration as ConfirmerConfiguration | null });
  mountWidget(ConfirmerHost, props);
  await settle();
  return props;
}

function callbacks() {
  return { onConfirmed: vi.fn(), onCancelled: vi.fn() };
}

describe('confirmation step', () => {
  test('a configuration with neither step closes the dialog at once and calls nothing', async () => {
    const calls = callbacks();
    const props = await open({ subject: 'importData', withConfirm: true, ...calls });
    expect(dialog().open).toBe(true);
    props.configuration = { ...calls };
    await settle();
    expect(dialog().open).toBe(false);
    expect(calls.onConfirmed).not.toHaveBeenCalled();
    expect(calls.onCancelled).not.toHaveBeenCalled();
  });

  test('empty texts take their defaults: title, buttons, red mark; cancel is the default button', async () => {
    await open({ withConfirm: true, confirmTitle: '', buttonConfirmText: '' });
    expect(dialog().textContent).toContain(translate('confirmer.title'));
    expect(buttonByText('Confirm')).toBeTruthy();
    expect(buttonByText('Cancel').dataset.focusdefault).toBe('true');
    expect(buttonByText('Confirm').dataset.focusdefault).not.toBe('true');
    expect(dialog().querySelector('[data-type-mark]')!.className).toContain('qz-bg-red-500');
    // No password step: no note about it.
    expect(dialog().textContent).not.toContain(translate('confirmer.withPasswordConfirmationMessage'));
  });

  test('confirming closes the dialog and then calls onConfirmed once, never onCancelled', async () => {
    const calls = callbacks();
    const order: string[] = [];
    calls.onConfirmed.mockImplementation(() => order.push(`confirmed:${dialog().open ? 'still shown' : 'closing'}`));
    await open({
      withConfirm: true,
      confirmTitle: 'Are you sure?',
      confirmMessage: '3 record(s) found in the file you selected.',
      buttonConfirmText: 'io.importConfirmButton',
      buttonCancelText: 'io.importCancelButton',
      ...calls,
    });
    expect(dialog().textContent).toContain('3 record(s) found in the file you selected.');
    buttonByText('Import these records').click();
    await settle();
    expect(dialog().open).toBe(false);
    expect(calls.onConfirmed).toHaveBeenCalledTimes(1);
    expect(calls.onCancelled).not.toHaveBeenCalled();
  });

  test.each([
    ['the cancel button', () => buttonByText('Do not import them').click()],
    ['Escape', () => key(buttonByText('Do not import them'), 'Escape')],
  ])('%s cancels: onCancelled once, never onConfirmed', async (_name, act) => {
    const calls = callbacks();
    await open({ withConfirm: true, buttonCancelText: 'io.importCancelButton', ...calls });
    act();
    await settle();
    expect(dialog().open).toBe(false);
    expect(calls.onCancelled).toHaveBeenCalledTimes(1);
    expect(calls.onConfirmed).not.toHaveBeenCalled();
  });

  test('the text to type keeps the confirm button disabled until typed in any case', async () => {
    const calls = callbacks();
    await open({ withConfirm: true, textToType: 'Qavo', ...calls });
    const confirmButton = buttonByText('Confirm');
    confirmButton.click();
    await settle();
    expect(calls.onConfirmed).not.toHaveBeenCalled();
    const field = dialog().querySelector<HTMLInputElement>('#delete\\.validate')!;
    field.value = 'qAVO';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    buttonByText('Confirm').click();
    await settle();
    expect(calls.onConfirmed).toHaveBeenCalledTimes(1);
  });
});

describe('password step', () => {
  const withPassword = (extra: Partial<ConfirmerConfiguration> = {}): ConfirmerConfiguration => ({
    subject: 'deleteAllData',
    withConfirm: true,
    withPasswordConfirm: true,
    ...extra,
  });

  async function toPasswordStep(configuration: ConfirmerConfiguration) {
    const props = await open(configuration);
    buttonByText('Confirm').click();
    await settle();
    expect(passwordField()).not.toBeNull();
    return props;
  }

  test('the confirmation step tells a password follows, and confirming leads to an empty, focused password field', async () => {
    await open(withPassword());
    const note = translate('confirmer.withPasswordConfirmationMessage');
    expect(dialog().querySelector('p.qz-text-xs.qz-text-center')!.textContent).toBe(note);
    buttonByText('Confirm').click();
    await settle();
    expect(dialog().open).toBe(true);
    expect(dialog().textContent).toContain(translate('password.verifyTitle'));
    expect(dialog().textContent).toContain(translate('password.confirmTip'));
    expect(passwordField()!.value).toBe('');
    expect(document.activeElement).toBe(passwordField());
  });

  test('a wrong password shows the alert and keeps the step; a key press clears it; the right one confirms', async () => {
    const calls = callbacks();
    const isValidPassword = vi.fn((typed: string) => typed === 'correct horse');
    await toPasswordStep(withPassword({ isValidPassword, ...calls }));
    typePassword('wrong one');
    buttonByText('Confirm').click();
    await settle();
    const alert = dialog().querySelector('#notAcceptablePassword')!;
    expect(alert.getAttribute('role')).toBe('alert');
    expect(alert.textContent!.trim()).toBe('This password is invalid. Please try again.');
    expect(dialog().open).toBe(true);
    key(passwordField()!, 'a');
    expect(dialog().querySelector('#notAcceptablePassword')).toBeNull();
    typePassword('correct horse');
    buttonByText('Confirm').click();
    await settle();
    expect(isValidPassword.mock.calls.map(([typed]) => typed)).toEqual(['wrong one', 'correct horse']);
    expect(dialog().open).toBe(false);
    expect(calls.onConfirmed).toHaveBeenCalledTimes(1);
    expect(calls.onCancelled).not.toHaveBeenCalled();
  });

  test('Enter in the password field verifies as the verify button does, and goes no further', async () => {
    const calls = callbacks();
    const isValidPassword = vi.fn((typed: string) => typed === 'correct horse');
    await toPasswordStep(withPassword({ isValidPassword, ...calls }));
    const behind = vi.fn();
    document.addEventListener('keydown', behind);
    typePassword('wrong horse');
    const refused = key(passwordField()!, 'Enter');
    await settle();
    expect(refused.defaultPrevented).toBe(true);
    expect(isValidPassword).toHaveBeenLastCalledWith('wrong horse');
    expect(calls.onConfirmed).not.toHaveBeenCalled();
    expect(dialog().open).toBe(true);

    typePassword('correct horse');
    key(passwordField()!, 'Enter');
    await settle();
    document.removeEventListener('keydown', behind);
    expect(behind).not.toHaveBeenCalled();
    expect(calls.onConfirmed).toHaveBeenCalledTimes(1);
    expect(dialog().open).toBe(false);
  });

  test('Escape in the password field cancels, and the typed password is not there for the next confirmation', async () => {
    const calls = callbacks();
    const props = await toPasswordStep(withPassword({ isValidPassword: () => true, ...calls }));
    typePassword('secret typed');
    key(passwordField()!, 'Escape');
    await settle();
    expect(dialog().open).toBe(false);
    expect(calls.onCancelled).toHaveBeenCalledTimes(1);
    expect(calls.onConfirmed).not.toHaveBeenCalled();
    props.configuration = withPassword({ withConfirm: false, isValidPassword: () => true });
    await settle();
    expect(dialog().open).toBe(true);
    expect(passwordField()!.value).toBe('');
  });

  test('without a validation function, verify logs it and closes without calling either callback', async () => {
    const calls = callbacks();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const configuration = withPassword(calls);
    await toPasswordStep(configuration);
    typePassword('anything');
    buttonByText('Confirm').click();
    await settle();
    expect(log).toHaveBeenCalledWith('No pwd validation function');
    expect(dialog().open).toBe(false);
    expect(calls.onConfirmed).not.toHaveBeenCalled();
    expect(calls.onCancelled).not.toHaveBeenCalled();
  });

  test('a configuration with only the password step opens on it', async () => {
    await open({ withPasswordConfirm: true, isValidPassword: () => false });
    expect(dialog().open).toBe(true);
    expect(passwordField()).not.toBeNull();
  });
});
