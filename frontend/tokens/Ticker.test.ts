// @vitest-environment jsdom
// Catches a Ticker that misses a boundary (a clock jump over one included), fires twice
// in one boundary second, fires while disabled, shares its memory with another Ticker,
// or leaves the clock running.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render } from '@testing-library/svelte';
import Ticker from './Ticker.svelte';

const MINUTE = 1_700_000_040_000; // a minute boundary
const advanceTo = (msIntoMinute: number) =>
  vi.advanceTimersByTime(MINUTE + msIntoMinute - Date.now());

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  // A failed test leaves its Ticker mounted: unmount it, or its clock outlives the test.
  cleanup();
  vi.useRealTimers();
});

describe('Ticker', () => {
  it('fires once per period boundary while enabled', () => {
    vi.setSystemTime(MINUTE + 28_000);
    const onperiodicEvent = vi.fn();
    const { unmount } = render(Ticker, { enabled: true, onperiodicEvent });
    advanceTo(29_900);
    expect(onperiodicEvent).not.toHaveBeenCalled();
    advanceTo(30_950); // the whole boundary second: some 6 or 7 ticks
    expect(onperiodicEvent).toHaveBeenCalledTimes(1);
    advanceTo(59_900);
    expect(onperiodicEvent).toHaveBeenCalledTimes(1);
    advanceTo(60_200);
    expect(onperiodicEvent).toHaveBeenCalledTimes(2);
    unmount();
  });

  it.each([
    // ms into the minute when enabled, ms by which it has fired (or null: by 59.9 s it has not)
    [30_200, 30_350],
    [30_900, 31_050],
    [31_000, null],
    [45_000, null],
  ])('enabled at %i ms fires by %s', async (enabledAt, firedBy) => {
    vi.setSystemTime(MINUTE + 29_000);
    const onperiodicEvent = vi.fn();
    const { rerender, unmount } = render(Ticker, { enabled: false, onperiodicEvent });
    advanceTo(enabledAt);
    expect(onperiodicEvent).not.toHaveBeenCalled();
    await rerender({ enabled: true, onperiodicEvent });
    if (firedBy === null) {
      advanceTo(59_900);
      expect(onperiodicEvent).not.toHaveBeenCalled();
      advanceTo(60_150);
    } else {
      advanceTo(firedBy);
    }
    expect(onperiodicEvent).toHaveBeenCalledTimes(1);
    unmount();
  });

  it('a disabled Ticker never fires, and each Ticker keeps its own memory', async () => {
    vi.setSystemTime(MINUTE + 29_000);
    const first = vi.fn();
    const second = vi.fn();
    const idle = vi.fn();
    const a = render(Ticker, { enabled: true, onperiodicEvent: first });
    const b = render(Ticker, { enabled: false, onperiodicEvent: second });
    const c = render(Ticker, { onperiodicEvent: idle }); // disabled by default
    advanceTo(30_200); // a has fired in this boundary second
    await b.rerender({ enabled: true, onperiodicEvent: second });
    advanceTo(30_500);
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(1);
    advanceTo(90_500);
    expect(first).toHaveBeenCalledTimes(3);
    expect(second).toHaveBeenCalledTimes(3);
    expect(idle).not.toHaveBeenCalled();
    a.unmount();
    b.unmount();
    c.unmount();
  });

  it.each([
    // ms into the minute the clock jumps to with no tick in between
    ['over one boundary, past its first second (suspend and resume)', 31_500],
    ['over several periods', 3 * 60_000 + 47_000],
    ['back into the previous period (the clock was set back)', -5_000],
  ])('a clock jump %s fires at the next tick, once', (_what, jumpTo) => {
    vi.setSystemTime(MINUTE + 29_000);
    const onperiodicEvent = vi.fn();
    const { unmount } = render(Ticker, { enabled: true, onperiodicEvent });
    advanceTo(29_500);
    expect(onperiodicEvent).not.toHaveBeenCalled();
    vi.setSystemTime(MINUTE + jumpTo);
    vi.advanceTimersByTime(150);
    expect(onperiodicEvent).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1_500);
    expect(onperiodicEvent).toHaveBeenCalledTimes(1);
    unmount();
  });

  it('a disabled Ticker that sees a clock jump does not fire when enabled later in that period', async () => {
    vi.setSystemTime(MINUTE + 29_000);
    const onperiodicEvent = vi.fn();
    const { rerender, unmount } = render(Ticker, { enabled: false, onperiodicEvent });
    vi.setSystemTime(MINUTE + 31_500);
    vi.advanceTimersByTime(150);
    advanceTo(40_000);
    await rerender({ enabled: true, onperiodicEvent });
    advanceTo(59_900);
    expect(onperiodicEvent).not.toHaveBeenCalled();
    advanceTo(60_150);
    expect(onperiodicEvent).toHaveBeenCalledTimes(1);
    unmount();
  });

  it('the clock stops when the last Ticker goes', () => {
    vi.setSystemTime(MINUTE);
    const { unmount } = render(Ticker, { enabled: true });
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
