// @vitest-environment jsdom
// Catches flags raised a tick early or late, a label that lags the remaining seconds,
// a bar that jumps instead of easing (or never arrives), and visibility that gives up
// the bar's space.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { flushSync } from 'svelte';
import Countdown from './Countdown.svelte';
import { getShowNextToken, getShowWarning } from './clock';

// jsdom has no media queries; svelte/motion asks for one when it loads.
vi.hoisted(() => {
  window.matchMedia ??= ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addEventListener() {},
    removeEventListener() {},
    addListener() {},
    removeListener() {},
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
});

const MINUTE = 1_700_000_040_000; // a minute boundary
// Moves the fake clock and lets the view apply what the ticks changed.
const advanceBy = (ms: number) => {
  vi.advanceTimersByTime(ms);
  flushSync();
};
const advanceTo = (msIntoMinute: number) => advanceBy(MINUTE + msIntoMinute - Date.now());

beforeEach(() =>
  vi.useFakeTimers({
    toFake: [
      'setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date',
      'requestAnimationFrame', 'cancelAnimationFrame', 'performance',
    ],
  }),
);
// Let running animations end on the fake clock: svelte's animation loop is shared, and a
// frame left pending on a clock that is gone would stall the next test's bar.
afterEach(() => {
  vi.advanceTimersByTime(1_000);
  vi.useRealTimers();
});

// Mounts and runs the mount effects, so the bar observes the clock at once.
function mount(props: { isVisible?: boolean } = {}) {
  const result = render(Countdown, props);
  flushSync();
  return result;
}

function parts(container: HTMLElement) {
  const root = container.firstElementChild as HTMLElement;
  const bar = root.querySelector('.qz-h-full') as HTMLElement;
  const label = root.querySelector('#progressBarLabel') as HTMLElement;
  return { root, bar, label, width: () => parseFloat(bar.style.width) };
}

describe('Countdown', () => {
  it.each([
    // ms into the minute at a tick, showWarning, showNextToken, label
    [20_850, false, false, '9'],
    [21_000, false, false, '9'],
    [21_150, false, true, '9'],
    [24_000, false, true, '6'],
    [24_150, true, true, '6'],
    [29_550, true, true, '0'],
    [30_000, false, false, '30'],
    [54_150, true, true, '6'],
  ])('at %i ms: warning %s, next code %s, label %s', (ms, warning, next, label) => {
    // Start 150 ms ahead so a tick lands exactly on `ms`.
    vi.setSystemTime(MINUTE + ms - 150);
    const { container, unmount } = mount();
    advanceBy(150);
    const p = parts(container);
    expect(get(getShowWarning())).toBe(warning);
    expect(get(getShowNextToken())).toBe(next);
    expect(p.label.textContent).toBe(label);
    expect(p.bar.classList.contains('qz-bg-warning')).toBe(warning);
    expect(p.bar.classList.contains('qz-bg-ok')).toBe(!warning);
    unmount();
  });

  it('eases the bar to the elapsed share and runs it back at the boundary', () => {
    vi.setSystemTime(MINUTE + 15_000);
    const { container, unmount } = mount();
    const p = parts(container);
    advanceBy(600); // well past one 400 ms animation from 0
    // Each tick restarts the easing, so the bar trails its target by a little.
    expect(Math.abs(p.width() - (15.6 / 30) * 100)).toBeLessThan(2);

    advanceTo(29_850);
    const before = p.width();
    expect(before).toBeGreaterThan(98);
    advanceTo(30_150); // the target drops to about 0: the bar runs back, not jumps
    expect(p.width()).toBeLessThan(before);
    expect(p.width()).toBeGreaterThan(10);
    advanceTo(30_750);
    expect(p.width()).toBeLessThan(3);
    unmount();
  });

  it('keeps its space when not visible', async () => {
    vi.setSystemTime(MINUTE);
    const { container, rerender, unmount } = mount();
    const { root } = parts(container);
    expect(root.classList.contains('qz-visible')).toBe(true);
    await rerender({ isVisible: false });
    expect(root.classList.contains('qz-invisible')).toBe(true);
    expect(root.classList.contains('qz-visible')).toBe(false);
    expect(root.classList.contains('qz-flex')).toBe(true);
    unmount();
  });

  it('the flags keep their last value once the bar is gone', () => {
    vi.setSystemTime(MINUTE + 25_000);
    const { unmount } = mount();
    unmount();
    advanceBy(1_000); // the last animation ends; nothing ticks any more
    expect(vi.getTimerCount()).toBe(0);
    vi.setSystemTime(MINUTE + 31_000);
    expect(get(getShowWarning())).toBe(true);
    expect(get(getShowNextToken())).toBe(true);
  });
});
