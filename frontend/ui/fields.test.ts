// @vitest-environment jsdom
// Text fields, select and password field: the owner must always hold the text
// the user sees (typed, pasted with the pointer or cleared), and the password
// field's reveal and suggestion must follow their states.
import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import PasswordInput from './PasswordInput.svelte';
import Select from './Select.svelte';
import TextArea from './TextArea.svelte';
import TextInput from './TextInput.svelte';
import { loadEnglish, mountWidget, settle, unmountAll } from './testing/dom';
import { ownerProps } from './testing/props.svelte';

beforeAll(loadEnglish);
afterEach(unmountAll);

function typeInto(field: HTMLInputElement | HTMLTextAreaElement, text: string, how: 'keyup' | 'input') {
  field.value = text;
  field.dispatchEvent(new Event(how === 'keyup' ? 'keyup' : 'input', { bubbles: true }));
  flushSync();
}

describe.each([
  ['TextInput', TextInput, 'input'],
  ['TextArea', TextArea, 'textarea'],
] as const)('%s', (_name, widget, selector) => {
  test.each(['keyup', 'input'] as const)('takes the text at %s and tells the owner only when it changed', (how) => {
    const onInputChange = vi.fn();
    const props = ownerProps({ value: '', onInputChange });
    const { target } = mountWidget(widget, props);
    const field = target.querySelector(selector)!;
    typeInto(field, 'abc', how);
    expect(props.value).toBe('abc');
    expect(onInputChange).toHaveBeenCalledExactlyOnceWith('abc');
    typeInto(field, 'abc', how);
    expect(onInputChange).toHaveBeenCalledTimes(1);
  });

  test('text pasted with the pointer (no key release) reaches the owner', () => {
    const props = ownerProps({ value: 'old' });
    const { target } = mountWidget(widget, props);
    const field = target.querySelector(selector)!;
    field.value = 'pasted';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(props.value).toBe('pasted');
  });

  test('an error turns the label red, marks the field invalid and draws the error ring', () => {
    const { target } = mountWidget(widget, { label: 'Name', errors: 'Required' });
    const field = target.querySelector(selector)!;
    expect(target.querySelector('label')!.className).toContain('qz-text-error');
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect(field.className).toContain('qz-c-focusable-error');
    expect(field.className).not.toMatch(/qz-c-focusable(?!-error)/);
  });

  test('the width class is fixed when the widget is created', () => {
    const props = ownerProps({ size: 'full' });
    const { target } = mountWidget(widget, props);
    props.size = 'sm';
    flushSync();
    expect(target.querySelector(selector)!.className).toContain('qz-w-full');
  });
});

describe('autofocus', () => {
  test('takes the focus from the document body but never from another control', async () => {
    const first = mountWidget(TextInput, { id: 'first', autofocus: true }).target;
    await settle();
    expect(document.activeElement).toBe(first.querySelector('#first'));
    mountWidget(TextInput, { id: 'second', autofocus: true });
    await settle();
    expect(document.activeElement!.id).toBe('first');
  });
});

describe('TextInput clear button', () => {
  test('empties the value, tells the owner with the empty text and leaves the focus in the input', () => {
    const onInputChange = vi.fn();
    const props = ownerProps({ value: 'secret name', onInputChange });
    const { target } = mountWidget(TextInput, props);
    const clear = target.querySelector<HTMLElement>('[role="button"]')!;
    expect(clear.className).toContain('qz-visible');
    expect(clear.getAttribute('title')).toBe('Clear text');
    clear.click();
    flushSync();
    const input = target.querySelector('input')!;
    expect(props.value).toBe('');
    expect(input.value).toBe('');
    expect(onInputChange).toHaveBeenCalledExactlyOnceWith('');
    expect(document.activeElement).toBe(input);
    expect(clear.className).toContain('qz-invisible');
  });

  test('labels the input with its plain-text label, never as markup', () => {
    const { target } = mountWidget(TextInput, { label: '<b>Name</b>' });
    expect(target.querySelector('label')!.textContent).toBe('<b>Name</b> ');
    expect(target.querySelector('b')).toBeNull();
    expect(target.querySelector('input')!.getAttribute('title')).toBe('<b>Name</b>');
  });
});

describe('Select', () => {
  test('is labelled by its label and keeps the chosen value of its own type', () => {
    const onchange = vi.fn();
    const props = ownerProps({
      label: 'Auto-logout',
      options: [
        { value: 60000, text: '1 minute' },
        { value: -1, text: 'Never' },
      ],
      selected: 60000 as unknown,
      onchange,
    });
    const { target } = mountWidget(Select, props);
    const select = target.querySelector('select')!;
    const label = target.querySelector('label')!;
    expect(label.htmlFor).toBe(select.id);
    expect(select.selectedIndex).toBe(0);
    select.selectedIndex = 1;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    expect(props.selected).toBe(-1);
    expect(onchange).toHaveBeenCalledTimes(1);
  });
});

describe('PasswordInput', () => {
  const parts = (target: HTMLElement) => {
    const buttons = target.querySelectorAll('button');
    return {
      input: target.querySelector('input')!,
      clear: buttons[0],
      reveal: buttons[1],
      suggest: buttons[2] as HTMLButtonElement | undefined,
      overlay: () => target.querySelector('[data-password-overlay]'),
    };
  };

  test('with an empty password the reveal button is invisible and disabled, and a click reveals nothing', () => {
    const { target } = mountWidget(PasswordInput, ownerProps({ password: '' }));
    const { reveal, overlay, clear } = parts(target);
    expect(reveal.disabled).toBe(true);
    expect(reveal.className).toContain('qz-invisible');
    expect(clear.className).toContain('qz-invisible');
    reveal.click();
    flushSync();
    expect(overlay()).toBeNull();
  });

  test('revealing shows every blank as an open box while the input keeps its place, invisible', () => {
    const props = ownerProps({ password: '' });
    const { target } = mountWidget(PasswordInput, props);
    const { input, reveal, clear, overlay } = parts(target);
    typeInto(input, 'a b', 'input');
    expect(props.password).toBe('a b');
    reveal.click();
    flushSync();
    expect(overlay()!.textContent).toBe('a\u2423b');
    expect(overlay()!.getAttribute('aria-live')).toBe('assertive');
    expect(input.className).toContain('qz-invisible');
    expect(target.contains(input)).toBe(true);
    expect(clear.disabled).toBe(true);
    expect(reveal.querySelector('.qz-sr-only')!.textContent).toBe('Press to hide password.');
    reveal.click();
    flushSync();
    expect(overlay()).toBeNull();
    expect(input.className).not.toContain('qz-invisible');
  });

  test('an owner emptying a revealed password leaves a visible input to type into, and a new text starts hidden', () => {
    const props = ownerProps({ password: '' });
    const { target } = mountWidget(PasswordInput, props);
    const { input, reveal, overlay } = parts(target);
    typeInto(input, 'wrong one', 'input');
    reveal.click();
    flushSync();
    expect(overlay()).not.toBeNull();
    props.password = '';
    flushSync();
    expect(overlay()).toBeNull();
    expect(input.className).not.toContain('qz-invisible');
    expect(reveal.getAttribute('aria-pressed')).toBe('false');
    typeInto(input, 'second one', 'input');
    expect(props.password).toBe('second one');
    expect(input.className).not.toContain('qz-invisible');
    expect(reveal.disabled).toBe(false);
    reveal.click();
    flushSync();
    expect(overlay()!.textContent).toBe('second\u2423one');
  });

  test('a suggestion fills the password, reveals it and runs no callback', () => {
    const onInputChange = vi.fn();
    const onKeyup = vi.fn();
    const props = ownerProps({ password: '', suggest: 'yes' as const, onInputChange, onKeyup });
    const { target } = mountWidget(PasswordInput, props);
    parts(target).suggest!.click();
    flushSync();
    expect(props.password).toMatch(/^[a-z2-9+*\-?&=]{12,13}$/);
    expect(parts(target).overlay()!.textContent).toBe(props.password);
    expect(onInputChange).not.toHaveBeenCalled();
    expect(onKeyup).not.toHaveBeenCalled();
  });

  test('the clear button empties the password and focuses the input without running a callback', () => {
    const onInputChange = vi.fn();
    const props = ownerProps({ password: 'hunter2', onInputChange });
    const { target } = mountWidget(PasswordInput, props);
    const { clear, input } = parts(target);
    clear.click();
    flushSync();
    expect(props.password).toBe('');
    expect(document.activeElement).toBe(input);
    expect(onInputChange).not.toHaveBeenCalled();
  });

  test.each([
    ['no', 0, false],
    ['hidden', 1, true],
    ['yes', 1, false],
  ] as const)('suggest "%s" gives %i suggestion button(s), hidden: %s', (suggest, count, hidden) => {
    const { target } = mountWidget(PasswordInput, { suggest });
    const buttons = target.querySelectorAll('button[title="Let Qavo suggest a new password"]');
    expect(buttons).toHaveLength(count);
    if (count) {
      expect((buttons[0] as HTMLButtonElement).disabled).toBe(hidden);
      expect(buttons[0].className.includes('qz-invisible')).toBe(hidden);
    }
  });

  test('two fields on one page have descriptions of their own', () => {
    const { target } = mountWidget(PasswordInput, { id: 'new', suggest: 'yes' });
    const second = mountWidget(PasswordInput, { id: 'confirm', suggest: 'yes' }).target;
    const all = [...target.querySelectorAll('[id]'), ...second.querySelectorAll('[id]')].map((element) => element.id);
    expect(new Set(all).size).toBe(all.length);
    for (const button of [...target.querySelectorAll('button[aria-describedby]')]) {
      const described = document.getElementById(button.getAttribute('aria-describedby')!);
      expect(button.contains(described)).toBe(true);
    }
  });
});
