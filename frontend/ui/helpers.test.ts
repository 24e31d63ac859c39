// @vitest-environment jsdom
// The view helpers: faults here break ids, rounding, key handling and every focus rule built on them.
import { afterEach, describe, expect, test, vi } from 'vitest';
import { defaultFocusElement, firstAndLastFocusable, focusableElements, focusDefault } from './focus';
import { sanitizeId } from './ids';
import { isActivationKey, isEnterKey, isEscapeKey } from './keys';
import { debounce, roundTo } from './timing';

afterEach(() => {
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('sanitizeId', () => {
  test.each([
    ['caption.abc-123', 'scaption.abc-123'],
    ['a b/c\\d', 'sabcd'],
    ['é-ü_ok:1.2', 's-_ok:1.2'],
    ['', 's'],
    [undefined, 's'],
    ['<script>"x"</script>', 'sscriptxscript'],
  ])('%j keeps only letters, digits, "-", "_", ":" and "." after a leading s', (text, expected) => {
    expect(sanitizeId(text)).toBe(expected);
  });
});

describe('roundTo', () => {
  test.each([
    [1.005, 2, 1.01],
    [2.5, 0, 3],
    [-2.5, 0, -2],
    [-1.005, 2, -1],
    [1.2345, 3, 1.235],
    [0.1 + 0.2, 2, 0.3],
    [123.456, undefined, 123],
    [1e-7, 2, 0],
  ])('roundTo(%f, %s) is %f (halves toward positive infinity, no binary artefacts)', (value, decimals, expected) => {
    expect(roundTo(value, decimals)).toBe(expected);
  });
});

describe('debounce', () => {
  test('runs once with the arguments of the latest call after the quiet period', () => {
    vi.useFakeTimers();
    const fn = vi.fn();
    const debounced = debounce(fn, 600);
    const first = debounced('a');
    vi.advanceTimersByTime(599);
    const second = debounced('b');
    expect(second).not.toBe(first);
    vi.advanceTimersByTime(599);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
    expect(fn).toHaveBeenCalledWith('b');
  });
});

describe('key helpers', () => {
  test.each([
    ['Enter', true, true, false],
    ['NumpadEnter', true, true, false],
    [' ', false, true, false],
    ['Spacebar', false, false, false],
    ['Escape', false, false, true],
    ['Esc', false, false, true],
    ['a', false, false, false],
  ])('%j: enter %s, activation %s, escape %s', (name, enter, activation, escape) => {
    const event = { key: name };
    expect(isEnterKey(event)).toBe(enter);
    expect(isActivationKey(event)).toBe(activation);
    expect(isEscapeKey(event)).toBe(escape);
  });

  test('an event without a key is no key at all', () => {
    expect(isEnterKey(undefined)).toBe(false);
    expect(isActivationKey({} as KeyboardEvent)).toBe(false);
  });
});

describe('focusable elements', () => {
  const markup = `
    <button id="b1">one</button>
    <button id="off" disabled>off</button>
    <a id="nohref">no link</a>
    <a id="link" href="#x">link</a>
    <input id="in">
    <input id="inOff" disabled>
    <select id="sel"><option>x</option></select>
    <textarea id="ta"></textarea>
    <span id="minus" tabindex="-1">skip</span>
    <button id="minusButton" tabindex="-1">skip</button>
    <div id="tab" tabindex="0">tab</div>
    <div id="edit" contenteditable="true">edit</div>
    <div id="noedit" contenteditable="false">no</div>
    <button id="invisible" class="qz-invisible">hidden but focusable</button>
    <button id="fakeDisabled" aria-disabled="true">disabled for the eye only</button>`;

  test('are found in document order, leaving out disabled controls and tabindex -1, keeping invisible ones', () => {
    document.body.innerHTML = `<div id="c">${markup}</div>`;
    const ids = focusableElements(document.getElementById('c')).map((element) => element.id);
    expect(ids).toEqual(['b1', 'link', 'in', 'sel', 'ta', 'tab', 'edit', 'invisible', 'fakeDisabled']);
  });

  test('no container and an empty container give an empty list and no first or last', () => {
    expect(focusableElements(null)).toEqual([]);
    document.body.innerHTML = '<div id="c"><span>text</span></div>';
    expect(firstAndLastFocusable(document.getElementById('c'))).toEqual({ first: undefined, last: undefined });
    expect(defaultFocusElement(document.getElementById('c'))).toBeUndefined();
  });

  test('the default focus is the first element marked data-focusdefault="true", else the first one', () => {
    document.body.innerHTML = `<div id="c"><button id="a" data-focusdefault="false">a</button>
      <button id="b" data-focusdefault="true">b</button><button id="c2" data-focusdefault="true">c</button></div>`;
    const container = document.getElementById('c')!;
    focusDefault(container);
    expect(document.activeElement?.id).toBe('b');
    container.querySelectorAll('[data-focusdefault]').forEach((element) => element.removeAttribute('data-focusdefault'));
    expect(defaultFocusElement(container)?.id).toBe('a');
  });
});
