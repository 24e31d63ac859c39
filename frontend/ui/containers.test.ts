// @vitest-environment jsdom
// Dialog, focus trap and confirmer content: a dialog must open and close
// exactly once per change (however many paths report the closing), the trap
// must wrap at both ends, and the confirming button must wait for the text to type.
import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import { appConfig } from '../core/appConfig';
import { translate } from '../core/i18n';
import ConfirmerContent from './ConfirmerContent.svelte';
import { typeMarkClass, type ConfirmerNotification } from './confirmer';
import Dialog from './Dialog.svelte';
import FocusTrap from './FocusTrap.svelte';
import WidgetHost from './testing/WidgetHost.svelte';
import { installDialogMethods, key, loadEnglish, mountWidget, settle, unmountAll } from './testing/dom';
import { ownerProps } from './testing/props.svelte';

beforeAll(async () => {
  installDialogMethods();
  await loadEnglish();
});
afterEach(unmountAll);

describe('Dialog', () => {
  test('created open, it runs onOpen once and then shows; closing runs onClose exactly once', async () => {
    const events: string[] = [];
    const props = ownerProps({
      open: true,
      onOpen: () => events.push(`open:${document.querySelector('dialog')!.open}`),
      onClose: () => events.push('close'),
    });
    mountWidget(WidgetHost, { widget: Dialog, content: 'buttons', props });
    await settle();
    const dialog = document.querySelector('dialog')!;
    expect(dialog.open).toBe(true);
    // onOpen ran before the dialog was shown.
    expect(events).toEqual(['open:false']);
    props.open = false;
    flushSync();
    // The owner's change and the platform's later "close" event report the same closing.
    await settle();
    expect(dialog.open).toBe(false);
    expect(events).toEqual(['open:false', 'close']);
  });

  test('Escape with the default handler closes it once and does not reach the page behind', async () => {
    const onClose = vi.fn();
    const props = ownerProps({ open: true, onClose });
    const { target } = mountWidget(WidgetHost, { widget: Dialog, content: 'buttons', props });
    await settle();
    const page = vi.fn();
    target.addEventListener('keydown', page);
    document.addEventListener('keydown', page);
    const event = key(document.getElementById('one')!, 'Escape');
    await settle();
    expect(event.defaultPrevented).toBe(true);
    expect(page).not.toHaveBeenCalled();
    expect(props.open).toBe(false);
    expect(document.querySelector('dialog')!.open).toBe(false);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  test('a closing by the platform itself leaves open false and runs onClose once; it can open again', async () => {
    const onOpen = vi.fn();
    const onClose = vi.fn();
    const props = ownerProps({ open: true, onOpen, onClose, onKeydown: null });
    mountWidget(WidgetHost, { widget: Dialog, content: 'buttons', props });
    await settle();
    const dialog = document.querySelector('dialog')!;
    // Nothing of ours handles the key: the platform closes the dialog as it does on Escape.
    expect(key(dialog, 'Escape').defaultPrevented).toBe(false);
    dialog.close();
    await settle();
    expect(props.open).toBe(false);
    expect(onClose).toHaveBeenCalledTimes(1);
    props.open = true;
    flushSync();
    await settle();
    expect(dialog.open).toBe(true);
    expect(onOpen).toHaveBeenCalledTimes(2);
  });

  test('an owner key handler gets every key press and Escape is left to it', async () => {
    const onKeydown = vi.fn();
    const props = ownerProps({ open: true, onKeydown });
    mountWidget(WidgetHost, { widget: Dialog, content: 'buttons', props });
    await settle();
    key(document.getElementById('two')!, 'a');
    key(document.getElementById('two')!, 'Escape');
    await settle();
    expect(onKeydown).toHaveBeenCalledTimes(2);
    expect(props.open).toBe(true);
  });

  test('open set and cleared before the view settles does not show the dialog at all', async () => {
    const onOpen = vi.fn();
    const props = ownerProps({ open: false, onOpen });
    mountWidget(WidgetHost, { widget: Dialog, content: 'buttons', props });
    props.open = true;
    flushSync();
    props.open = false;
    flushSync();
    await settle();
    expect(onOpen).not.toHaveBeenCalled();
    expect(document.querySelector('dialog')!.open).toBe(false);
  });
});

describe('Focus trap', () => {
  const tab = (shiftKey = false) => key(document.activeElement!, 'Tab', { shiftKey, keyCode: 9 } as KeyboardEventInit);

  test('around a single button, Tab and Shift+Tab keep the focus on it', () => {
    mountWidget(WidgetHost, { widget: FocusTrap, content: 'trap' });
    document.getElementById('b1')!.focus();
    expect(tab().defaultPrevented).toBe(true);
    expect(tab(true).defaultPrevented).toBe(true);
    expect(document.activeElement!.id).toBe('b1');
  });

  test('with more elements, Tab wraps from the last to the first and Shift+Tab from the first to the last', () => {
    mountWidget(WidgetHost, { widget: FocusTrap, content: 'trap', count: 3 });
    document.getElementById('b3')!.focus();
    expect(tab().defaultPrevented).toBe(true);
    expect(document.activeElement!.id).toBe('b1');
    expect(tab(true).defaultPrevented).toBe(true);
    expect(document.activeElement!.id).toBe('b3');
    // In between, the platform moves the focus as usual.
    document.getElementById('b2')!.focus();
    expect(tab().defaultPrevented).toBe(false);
    expect(tab(true).defaultPrevented).toBe(false);
  });

  test('adding a second element turns the blocked Tab into a wrap', async () => {
    const host = ownerProps({ widget: FocusTrap, content: 'trap' as const, count: 1 });
    mountWidget(WidgetHost, host);
    host.count = 2;
    flushSync();
    document.getElementById('b2')!.focus();
    tab();
    expect(document.activeElement!.id).toBe('b1');
  });

  test('a disabled trap and key presses outside it are left alone', () => {
    mountWidget(WidgetHost, { widget: FocusTrap, content: 'trap', props: { enabled: false } });
    document.getElementById('b1')!.focus();
    expect(tab().defaultPrevented).toBe(false);
    document.getElementById('before')!.focus();
    expect(tab().defaultPrevented).toBe(false);
  });
});

describe('Confirmer content', () => {
  const confirmThis = (extra: Partial<ConfirmerNotification> = {}): ConfirmerNotification => ({
    type: '1_danger',
    title: 'Delete all data',
    message: 'This cannot be undone.',
    textToType: 'Delete',
    buttons: [
      { text: 'systemConf.deleteAllDataConfirmButton', disableOnTextNotTyped: true, handler: vi.fn() },
      { text: 'systemConf.deleteAllDataCancelButton', default: true, handler: vi.fn() },
    ],
    ...extra,
  });

  test('the confirming button waits for the whole text, in any case, and the cancelling one never waits', () => {
    const notification = confirmThis();
    const { target } = mountWidget(ConfirmerContent, { notification });
    const field = target.querySelector<HTMLInputElement>('#delete\\.validate')!;
    const [confirm, cancel] = target.querySelectorAll('button');
    const states: Array<[string, string, string]> = [];
    for (const typed of ['', 'd', 'dele', 'delet', 'delete', 'DELETE', 'DeLeTe', 'deletex', 'delet']) {
      field.value = typed;
      field.dispatchEvent(new KeyboardEvent('keyup', { bubbles: true }));
      flushSync();
      states.push([typed, confirm.getAttribute('aria-disabled')!, cancel.getAttribute('aria-disabled')!]);
    }
    expect(states).toEqual([
      ['', 'true', 'false'],
      ['d', 'true', 'false'],
      ['dele', 'true', 'false'],
      ['delet', 'true', 'false'],
      ['delete', 'false', 'false'],
      ['DELETE', 'false', 'false'],
      ['DeLeTe', 'false', 'false'],
      ['deletex', 'true', 'false'],
      ['delet', 'true', 'false'],
    ]);
    confirm.click();
    expect(notification.buttons![0].handler).not.toHaveBeenCalled();
    cancel.click();
    expect(notification.buttons![1].handler).toHaveBeenCalledTimes(1);
  });

  test('the help names the text in upper and lower case, and the field points to it', () => {
    const { target } = mountWidget(ConfirmerContent, { notification: confirmThis() });
    const help = target.querySelector('#confirmer-description')!;
    expect(help.textContent).toContain('DELETE');
    expect(help.textContent).toContain('delete');
    expect(target.querySelector('#delete\\.validate')!.getAttribute('aria-describedby')).toBe('confirmer-description');
  });

  test('the default button is marked for the first focus; without buttons the content is an alert', () => {
    const { target } = mountWidget(ConfirmerContent, { notification: confirmThis() });
    const [, cancel] = target.querySelectorAll('button');
    expect(cancel.dataset.focusdefault).toBe('true');
    expect(target.firstElementChild!.getAttribute('role')).toBeNull();
    const alert = mountWidget(ConfirmerContent, { notification: { title: 'Saved' } }).target;
    expect(alert.firstElementChild!.getAttribute('role')).toBe('alert');
    expect(alert.querySelector('button')).toBeNull();
  });

  test('a confirmation step shown in place of another focuses its default button, else its first control', () => {
    mountWidget(ConfirmerContent, { notification: confirmThis({ textToType: undefined }) });
    expect(document.activeElement!.textContent).toContain(translate('systemConf.deleteAllDataCancelButton'));
    unmountAll();
    mountWidget(ConfirmerContent, {
      notification: { title: 't', buttons: [{ text: 'confirmer.buttonConfirm' }, { text: 'confirmer.buttonCancel' }] },
    });
    expect(document.activeElement!.textContent).toContain(translate('confirmer.buttonConfirm'));
  });

  test('the text field takes the first focus on the desktop when the dialog opens', () => {
    const previous = appConfig.platform;
    appConfig.platform = 'desktop';
    try {
      const { target } = mountWidget(ConfirmerContent, { notification: confirmThis() });
      expect(target.querySelector<HTMLInputElement>('#delete\\.validate')!.autofocus).toBe(true);
    } finally {
      appConfig.platform = previous;
    }
  });

  test.each([
    ['1_danger', 'qz-bg-red-500'],
    ['2_warning', 'qz-bg-yellow-600'],
    ['3_ok', 'qz-bg-green-500'],
    ['', 'qz-bg-green-500'],
    [undefined, 'qz-bg-green-500'],
  ])('type %j gives the mark %s', (type, colour) => {
    expect(typeMarkClass(type)).toBe(colour);
    const { target } = mountWidget(ConfirmerContent, { notification: { type, title: 't' } });
    expect(target.querySelector('[data-type-mark]')!.className).toContain(colour);
  });

  test('a message makes the title bold; without one it is semibold', () => {
    const bold = mountWidget(ConfirmerContent, { notification: { title: 'T', message: 'M' } }).target;
    expect(bold.querySelector('.qz-text-lg')!.className).toContain('qz-font-bold');
    const plain = mountWidget(ConfirmerContent, { notification: { title: 'T' } }).target;
    expect(plain.querySelector('.qz-text-lg')!.className).toContain('qz-font-semibold');
  });
});
