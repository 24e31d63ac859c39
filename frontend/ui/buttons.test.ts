// @vitest-environment jsdom
// Buttons and clickable icons: a disabled button must stay reachable yet inert,
// its accessible names must fall back in order (a shown text names it), and a key on a clickable icon
// must give exactly one click that goes no further.
import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import Button from './Button.svelte';
import DangerButton from './DangerButton.svelte';
import Icon from './Icon.svelte';
import { focusableElements } from './focus';
import { iconClose, iconStar } from './icons/iconSet';
import { ownerProps } from './testing/props.svelte';
import { key, loadEnglish, mountWidget, unmountAll } from './testing/dom';

beforeAll(loadEnglish);
afterEach(unmountAll);

describe('Button', () => {
  test('a disabled Button stays focusable and counted, shows the disabled classes and runs no handler', () => {
    const handler = vi.fn();
    const { target } = mountWidget(Button, { text: 'Go', disabled: true, handler });
    const button = target.querySelector('button')!;
    expect(button.disabled).toBe(false);
    expect(button.getAttribute('tabindex')).toBe('0');
    expect(button.getAttribute('aria-disabled')).toBe('true');
    expect(focusableElements(target)).toEqual([button]);
    button.focus();
    expect(document.activeElement).toBe(button);
    expect(button.className).toContain('qz-opacity-50');
    expect(button.className).not.toContain('hover:qz-bg-gray-900');
    button.click();
    key(button, 'Enter');
    key(button, ' ');
    expect(handler).not.toHaveBeenCalled();
  });

  test('an enabled Button runs its handler once per click with the click event', () => {
    const handler = vi.fn();
    const { target } = mountWidget(Button, { text: 'Go', handler });
    target.querySelector('button')!.click();
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0][0]).toBeInstanceOf(MouseEvent);
  });

  test.each([
    [{ ariaLabel: 'Only aria' }, 'Only aria', 'Only aria'],
    [{ title: 'T', label: 'L', ariaLabel: 'A' }, 'T', 'A'],
    [{ label: 'L' }, 'L', 'L'],
    [{ title: 'T' }, 'T', 'T'],
    [{ text: 'visible text only' }, null, null],
    // A shown text names the button itself: a legend or title that does not hold it
    // would give voice users a name they cannot read off the screen.
    [{ text: 'Scan access key QRCode', label: 'Scan access key' }, 'Scan access key', null],
    [{ text: 'New version...', title: 'Version 9.9 is available' }, 'Version 9.9 is available', null],
    [{ text: 'Shown', ariaLabel: 'Shown, then more' }, 'Shown, then more', 'Shown, then more'],
  ])('names %j give title %j and aria-label %j', (props, title, ariaLabel) => {
    const { target } = mountWidget(Button, props);
    const button = target.querySelector('button')!;
    expect(button.getAttribute('title')).toBe(title);
    expect(button.getAttribute('aria-label')).toBe(ariaLabel);
  });

  test('the class list follows size, minimum width, display, radius, state and classes in order', () => {
    const { target } = mountWidget(Button, { text: 'x', size: '10', minW: '24', classes: 'qz-p-1' });
    expect(target.querySelector('button')!.className).toBe(
      'qz-h-10 qz-max-w-full qz-min-w-24 qz-inline-flex qz-items-center qz-rounded ' +
        'qz-bg-gray-700 qz-text-gray-100 hover:qz-bg-gray-900 focus:qz-bg-gray-900 qz-c-focusable qz-cursor-pointer qz-p-1',
    );
  });

  test('a label puts the button in a fieldset whose legend follows it, or precedes it with labelBefore', () => {
    const after = mountWidget(Button, { text: 'x', label: 'Export' }).target;
    const box = after.querySelector('fieldset > div')!;
    expect([...box.children].map((element) => element.tagName)).toEqual(['BUTTON', 'LEGEND']);
    const before = mountWidget(Button, { text: 'x', label: 'Export', labelBefore: true }).target;
    expect([...before.querySelector('fieldset > div')!.children].map((element) => element.tagName)).toEqual([
      'LEGEND',
      'BUTTON',
    ]);
  });

  test('the icon stands after the text with a gap toward it, or before it with iconBefore', () => {
    const { target } = mountWidget(Button, { text: 'Save', withIcon: iconClose, iconBefore: true });
    const [first, second] = [...target.querySelector('button')!.children];
    expect(first.querySelector('svg')).not.toBeNull();
    expect(first.className).toContain('qz-me-2');
    expect(second.textContent).toBe('Save');
  });

  test('only the Danger button carries aria-expanded, and its legend stands before it', () => {
    const plain = mountWidget(Button, { text: 'x' }).target.querySelector('button')!;
    expect(plain.hasAttribute('aria-expanded')).toBe(false);
    const { target } = mountWidget(DangerButton, { text: 'Delete', label: 'Danger zone' });
    const danger = target.querySelector('button')!;
    expect(danger.getAttribute('aria-expanded')).toBe('false');
    expect(danger.className).toContain('hover:qz-bg-red-500');
    expect(target.querySelector('fieldset > div')!.firstElementChild!.tagName).toBe('LEGEND');
  });
});

describe('clickable Icon', () => {
  test.each(['Enter', ' '])('%j gives exactly one click and does not reach the surrounding view', (keyName) => {
    const onclick = vi.fn();
    const { target } = mountWidget(Icon, { icon: iconClose, listenToClicks: true, tabbable: true, onclick });
    const outside = vi.fn();
    target.addEventListener('keydown', outside);
    const span = target.querySelector('span')!;
    const event = key(span, keyName);
    expect(onclick).toHaveBeenCalledTimes(1);
    expect(event.defaultPrevented).toBe(true);
    expect(outside).not.toHaveBeenCalled();
  });

  test('other keys pass through and give no click', () => {
    const onclick = vi.fn();
    const { target } = mountWidget(Icon, { icon: iconClose, listenToClicks: true, tabbable: true, onclick });
    const event = key(target.querySelector('span')!, 'a');
    expect(onclick).not.toHaveBeenCalled();
    expect(event.defaultPrevented).toBe(false);
  });

  test.each([
    [{ listenToClicks: true, tabbable: true }, '0', 'button'],
    [{ listenToClicks: true, tabbable: false }, '-1', null],
    [{ listenToClicks: false, tabbable: true }, null, null],
  ])('%j gives tabindex %j and role %j', (props, tabindex, role) => {
    const span = mountWidget(Icon, { icon: iconClose, ...props }).target.querySelector('span')!;
    expect(span.getAttribute('tabindex')).toBe(tabindex);
    expect(span.getAttribute('role')).toBe(role);
  });

  test('a plain icon ignores keys and clicks, and its title and alt stand in for each other', () => {
    const onclick = vi.fn();
    const span = mountWidget(Icon, { icon: iconClose, alt: 'Close', onclick }).target.querySelector('span')!;
    span.click();
    key(span, 'Enter');
    expect(onclick).not.toHaveBeenCalled();
    expect(span.getAttribute('title')).toBe('Close');
    expect(span.getAttribute('alt')).toBe('Close');
    expect(span.querySelector('svg')!.getAttribute('width')).toBe('1.25rem');
  });
});

describe('Icon drawing', () => {
  test('icons alike each get their own drawing, sized and classed, and a change of icon or size replaces it', () => {
    const props = ownerProps({ icon: iconClose, size: 'l' });
    const first = mountWidget(Icon, props).target.querySelector('span')!;
    const second = mountWidget(Icon, { icon: iconClose, size: 'l' }).target.querySelector('span')!;
    const drawing = first.querySelector('svg')!;
    expect(drawing.namespaceURI).toBe('http://www.w3.org/2000/svg');
    expect(second.querySelector('svg')).not.toBe(drawing);
    expect(second.innerHTML).toBe(first.innerHTML);
    expect(drawing.getAttribute('class')).toBe('qz-fill-current qz-max-w-none');

    props.size = 'xl';
    flushSync();
    expect(first.querySelectorAll('svg')).toHaveLength(1);
    expect(first.querySelector('svg')!.getAttribute('width')).toBe('1.5rem');
    props.icon = iconStar;
    flushSync();
    expect(first.querySelectorAll('svg')).toHaveLength(1);
    expect(first.innerHTML).toContain(iconStar.slice(iconStar.indexOf('>') + 1, iconStar.indexOf('>') + 40));
    // The other icon kept its own drawing.
    expect(second.querySelector('svg')!.getAttribute('width')).toBe('1.25rem');

    props.icon = '';
    flushSync();
    expect(first.querySelector('svg')).toBeNull();
    props.icon = iconClose;
    flushSync();
    expect(first.querySelectorAll('svg')).toHaveLength(1);
  });
});
