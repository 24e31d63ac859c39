// @vitest-environment jsdom
// Cards, form sections, indicators and choice controls: each draws from its
// state, so a fault shows as the wrong part shown, a wrong colour class or a
// value the owner never receives.
import { flushSync } from 'svelte';
import { translate } from '../core/i18n';
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import ChoiceGroup from './ChoiceGroup.svelte';
import LoadingLines from './LoadingLines.svelte';
import MeterBar from './MeterBar.svelte';
import NameValue from './NameValue.svelte';
import OnOffIndicator from './OnOffIndicator.svelte';
import RangeSlider from './RangeSlider.svelte';
import SectionTitle from './SectionTitle.svelte';
import Spinner from './Spinner.svelte';
import YesNoSwitch from './YesNoSwitch.svelte';
import Card from './Card.svelte';
import FormSection from './FormSection.svelte';
import WidgetHost from './testing/WidgetHost.svelte';
import { loadEnglish, mountWidget, settle, unmountAll } from './testing/dom';
import { ownerProps } from './testing/props.svelte';

beforeAll(loadEnglish);
afterEach(unmountAll);

describe('Card', () => {
  const card = { id: 'card', title: 'systemConf.display', collapsable: true, collapseTitle: 'Display' };

  test('collapsed, it shows no toggle and only the collapse-title button ending in "..."', () => {
    const props = ownerProps({ ...card, collapsed: true });
    const { target } = mountWidget(WidgetHost, { widget: Card, content: 'text', props });
    expect(target.querySelector('[role="button"]')).toBeNull();
    const box = target.querySelector('section > div')!;
    expect(box.children).toHaveLength(1);
    expect(box.firstElementChild!.tagName).toBe('BUTTON');
    expect(box.textContent!.trim()).toBe('Display...');
    expect(box.className).not.toContain('qz-p-4');
    (box.firstElementChild as HTMLButtonElement).click();
    flushSync();
    expect(props.collapsed).toBe(false);
    expect(target.querySelector('#content')).not.toBeNull();
  });

  test('expanded, its toggle (owning the card) collapses it by click or key', () => {
    const props = ownerProps({ ...card, collapsed: false });
    const { target } = mountWidget(WidgetHost, { widget: Card, content: 'text', props });
    const toggle = target.querySelector<HTMLElement>('[role="button"]')!;
    expect(toggle.getAttribute('aria-owns')).toBe('card');
    expect(toggle.getAttribute('title')).toBe('Collapse expanded item');
    expect(target.querySelector('section > div')!.className).toContain('qz-p-4');
    toggle.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    flushSync();
    expect(props.collapsed).toBe(true);
    expect(target.querySelector('#content')).toBeNull();
  });

  test('its title is translated and shown as text', () => {
    const { target } = mountWidget(SectionTitle, { title: 'systemConf.display' });
    expect(target.textContent).toBe(translate('systemConf.display'));
    expect(target.textContent).not.toBe('systemConf.display');
    const raw = mountWidget(SectionTitle, { title: '<i>not a key</i>' }).target;
    expect(raw.querySelector('i')).toBeNull();
  });
});

describe('Form section', () => {
  const section = { id: 'name', caption: 'Up to 50 characters', withHelp: true, helpExpanded: true };

  test('an error takes the caption place, in red, and gives it back when emptied', async () => {
    const props = ownerProps({ ...section, errors: '' });
    const { target } = mountWidget(WidgetHost, { widget: FormSection, content: 'field', props });
    const caption = () => target.querySelector('#scaption\\.name');
    expect(caption()!.textContent).toBe('Up to 50 characters');
    expect(target.querySelector('#field')!.getAttribute('aria-describedby')).toBe('scaption.name');
    props.errors = 'Too long';
    flushSync();
    expect(caption()).toBeNull();
    const error = target.querySelector('.qz-text-error')!;
    expect(error.textContent).toBe('Too long');
    props.errors = '';
    flushSync();
    await settle();
    expect(caption()).not.toBeNull();
  });

  test('with the help folded the caption is gone and the control is described by nothing', () => {
    const { target } = mountWidget(WidgetHost, { widget: FormSection, content: 'field', props: { ...section, helpExpanded: false } });
    expect(target.querySelector('#scaption\\.name')).toBeNull();
    expect(target.querySelector('#field')!.hasAttribute('aria-describedby')).toBe(false);
  });
});

describe('indicators', () => {
  test.each([
    [0, false, null],
    [37, true, '37%'],
    [100, true, '100%'],
    [140, true, '100%'],
  ])('a Meter bar at %i draws a bar: %s (width %s)', (value, hasBar, width) => {
    const { target } = mountWidget(MeterBar, { title: 'Downloading', value });
    const bar = target.querySelector('.qz-bg-accent') as HTMLElement | null;
    expect(Boolean(bar)).toBe(hasBar);
    if (bar) expect(bar.style.width).toBe(width);
  });

  test.each([
    [4, 4],
    [12, 10],
    [0, 0],
  ])('Loading lines asked for %i lines draw %i', (linesCount, drawn) => {
    const { target } = mountWidget(LoadingLines, { linesCount });
    const lines = target.querySelectorAll('line');
    expect(lines).toHaveLength(drawn);
    if (drawn === 10) expect(lines[9].getAttribute('y1')).toBe('276');
    expect(target.querySelector('section')!.getAttribute('aria-hidden')).toBe('true');
  });

  test.each([
    [{ busy: true }, 'operations.inProgress', 'trn-spinner'],
    [{ busy: true, pending: true }, 'operations.inProgress', 'trn-spinner'],
    [{ pending: true }, 'operations.pending', 'qz-flex'],
    [{}, null, 'qz-h-6'],
  ])('a Spinner with %j announces %s', (props, label, className) => {
    const { target } = mountWidget(Spinner, props);
    const mark = target.firstElementChild!;
    expect(mark.getAttribute('aria-label')).toBe(label ? translate(label) : null);
    expect(mark.getAttribute('role')).toBe(label ? 'status' : null);
    expect(mark.className).toContain(className);
  });

  test('the On/off indicator draws the colours of its state and announces its label', () => {
    const props = ownerProps({ isOn: true, labelOn: 'sync.enabled', labelOff: 'sync.disabled' });
    const { target } = mountWidget(OnOffIndicator, props);
    expect(target.querySelector('.qz-c-pulse')!.className).toContain('qz-bg-gray-200');
    const live = target.querySelector('p[aria-live="polite"]')!;
    const on = live.textContent;
    props.isOn = false;
    flushSync();
    expect(target.querySelector('.qz-c-pulse')!.className).toContain('qz-bg-gray-900');
    expect(live.textContent).not.toBe(on);
  });

  test('a Name/value row shows the name as text and the value as markup', () => {
    const { target } = mountWidget(NameValue, { name: '<b>n</b>', value: '<b>v</b>' });
    const [name, value] = target.querySelectorAll('span');
    expect(name.textContent).toBe('<b>n</b>');
    expect(value.querySelector('b')!.textContent).toBe('v');
  });
});

describe('choice controls', () => {
  const classesOf = (target: HTMLElement) => [...target.querySelectorAll('.qz-c-item')].map((item) => item.className);

  test('a Yes/No switch with checked none selects neither; No turns gray and Yes takes the accent', () => {
    const onInputChange = vi.fn();
    const props = ownerProps({ checked: undefined as boolean | undefined, onInputChange });
    const { target } = mountWidget(YesNoSwitch, props);
    const [no, yes] = target.querySelectorAll('input');
    expect([...target.querySelectorAll('label')].map((label) => label.textContent)).toEqual(['No', 'Yes']);
    expect(no.checked || yes.checked).toBe(false);
    expect(classesOf(target).every((c) => c.includes('qz-bg-toggle-unchecked-unselected'))).toBe(true);
    expect(target.querySelector('.qz-c-selected')).toBeNull();

    no.click();
    flushSync();
    expect(props.checked).toBe(false);
    expect(classesOf(target)[0]).toContain('qz-bg-gray-500 qz-border-gray-500');
    expect(classesOf(target)[0]).toContain('qz-c-selected');

    yes.click();
    flushSync();
    expect(props.checked).toBe(true);
    expect(classesOf(target)[1]).toContain('qz-bg-toggle-checked-selected');
    expect(classesOf(target)[0]).toContain('qz-bg-toggle-unchecked-unselected');
    expect(onInputChange).toHaveBeenCalledTimes(2);
  });

  test('a Choice group names its radios alike, rounds its ends and keeps values of their own type', () => {
    const props = ownerProps({
      selected: 'qz-light' as unknown,
      options: [
        { value: 'qz-light', text: 'Light' },
        { value: 'qz-dark', text: 'Dark' },
        { value: 'qz-darker', ariaLabel: 'Darker' },
      ],
    });
    const { target } = mountWidget(ChoiceGroup, props);
    const radios = [...target.querySelectorAll('input')];
    const names = new Set(radios.map((radio) => radio.name));
    expect(names.size).toBe(1);
    expect([...names][0]).toMatch(/^[0-9a-f-]{36}$/);
    expect(new Set(radios.map((radio) => radio.id)).size).toBe(3);
    expect(radios[2].getAttribute('aria-label')).toBe('Darker');
    const items = classesOf(target);
    expect(items[0]).toContain('qz-rounded-s');
    expect(items[1]).not.toMatch(/qz-rounded-[se]/);
    expect(items[2]).toContain('qz-rounded-e');
    expect(items[0]).toContain('qz-c-selected');
    radios[2].click();
    flushSync();
    expect(props.selected).toBe('qz-darker');
    expect(classesOf(target)[2]).toContain('qz-bg-toggle-checked-selected');
  });

  test('a Choice group with an error shows its legend in red', () => {
    const { target } = mountWidget(ChoiceGroup, { label: 'Theme', errors: 'x', options: [{ value: 1, text: 'a' }] });
    expect(target.querySelector('legend')!.className).toContain('qz-text-error');
  });

  test('a Range slider follows the thumb at every input and reports once when released', () => {
    const onInputChange = vi.fn();
    const props = ownerProps({ value: 16, minValue: 12, maxValue: 48, onInputChange });
    const { target } = mountWidget(RangeSlider, props);
    const slider = target.querySelector('input')!;
    expect([slider.min, slider.max, slider.value]).toEqual(['12', '48', '16']);
    for (const step of ['17', '18', '19']) {
      slider.value = step;
      slider.dispatchEvent(new Event('input', { bubbles: true }));
      flushSync();
    }
    expect(props.value).toBe(19);
    expect(onInputChange).not.toHaveBeenCalled();
    slider.dispatchEvent(new Event('change', { bubbles: true }));
    expect(onInputChange).toHaveBeenCalledTimes(1);
  });

  test('a Range slider leaves a bound of 0 to the platform', () => {
    const slider = mountWidget(RangeSlider, { minValue: 0, maxValue: 100 }).target.querySelector('input')!;
    expect(slider.hasAttribute('min')).toBe(false);
    expect(slider.getAttribute('max')).toBe('100');
  });
});
