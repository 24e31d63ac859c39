// Catches clock values off by a second or a period, remaining seconds rounded the wrong
// way, flags raised a tick early, and a clock that keeps ticking with nobody watching.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { vi } from 'vitest';
import { get } from 'svelte/store';
import {
  countdownFlags,
  getRemainingSeconds,
  getShowNextToken,
  getShowWarning,
  getTimer,
  readClock,
  remainingSecondsOf,
  type ClockValue,
} from './clock';

// A minute boundary well after the epoch: 1,700,000,040 s is a multiple of 60.
const MINUTE = 1_700_000_040_000;
const at = (elapsedMs: number): ClockValue => readClock(30, MINUTE + elapsedMs);

describe('clock value', () => {
  it.each([
    // ms after a minute boundary, seconds, milliSeconds, secondsUntilTrigger
    [0, 0, 0, 0],
    [999, 0, 999, 0],
    [1_000, 1, 0, 1],
    [29_999, 29, 999, 29],
    [30_000, 30, 0, 0],
    [30_200, 30, 200, 0],
    [59_999, 59, 999, 29],
    [60_000, 0, 0, 0],
  ])('%i ms into a minute', (ms, seconds, milliSeconds, secondsUntilTrigger) => {
    expect(at(ms)).toEqual({ seconds, milliSeconds, secondsUntilTrigger });
  });

  it('periods line up with the code periods of the epoch', () => {
    expect(readClock(30, 0).secondsUntilTrigger).toBe(0);
    expect(readClock(30, 59_999).secondsUntilTrigger).toBe(29);
    expect(readClock(30, 60_000).secondsUntilTrigger).toBe(0);
  });
});

describe('remaining seconds', () => {
  it.each([
    // elapsed ms in the period, seconds shown
    [0, 30],
    [400, 30],
    [500, 30], // 29.5 left rounds half up
    [600, 29],
    [14_500, 16], // 15.5 left
    [15_500, 15], // 14.5 left
    [29_499, 1],
    [29_500, 1], // exactly half a second left rounds up
    [29_600, 0],
    [29_999, 0],
  ])('%i ms elapsed shows %i', (elapsed, shown) => {
    expect(remainingSecondsOf(at(elapsed), 30)).toBe(shown);
    expect(remainingSecondsOf(at(30_000 + elapsed), 30)).toBe(shown);
  });
});

describe('countdown flags', () => {
  it.each([
    // elapsed ms, showWarning, showNextToken
    [0, false, false],
    [21_000, false, false],
    [21_001, false, true],
    [24_000, false, true],
    [24_150, true, true],
    [29_999, true, true],
    [30_000, false, false], // a new period
  ])('%i ms elapsed', (elapsed, showWarning, showNextToken) => {
    expect(countdownFlags(at(elapsed))).toEqual({ showWarning, showNextToken });
  });
});

describe('clock store', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(MINUTE + 1_000);
  });
  afterEach(() => vi.useRealTimers());

  it('publishes at once, then on every 150 ms tick, and stops with its last observer', () => {
    const timer = getTimer(30, 150);
    const seen: ClockValue[] = [];
    const stop = timer.subscribe((v) => seen.push(v));
    expect(seen).toEqual([{ seconds: 1, milliSeconds: 0, secondsUntilTrigger: 1 }]);
    vi.advanceTimersByTime(1_500);
    expect(seen).toHaveLength(11);
    expect(seen.at(-1)).toEqual({ seconds: 2, milliSeconds: 500, secondsUntilTrigger: 2 });
    stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('publishes each tick even when the value is unchanged', () => {
    const timer = getTimer();
    let count = 0;
    const stop = timer.subscribe(() => count++);
    // The clock is held still: every tick reads the same time.
    vi.setSystemTime(MINUTE + 1_000);
    vi.advanceTimersToNextTimer();
    vi.setSystemTime(MINUTE + 1_000);
    vi.advanceTimersToNextTimer();
    stop();
    expect(count).toBe(3);
  });

  it('is one store: later calls return the first whatever they pass', () => {
    expect(getTimer(10, 1_000)).toBe(getTimer());
    const remaining = getRemainingSeconds(getTimer(), { otpCycleDuration: 30 });
    expect(getRemainingSeconds(getTimer(), { otpCycleDuration: 10 })).toBe(remaining);
    expect(getShowWarning()).toBe(getShowWarning());
    expect(getShowNextToken()).toBe(getShowNextToken());
    expect(get(getShowWarning())).toBe(false);
    expect(get(getShowNextToken())).toBe(false);
  });

  it('remaining seconds follow the clock across a period boundary', () => {
    vi.setSystemTime(MINUTE + 28_950);
    const seen: number[] = [];
    const stop = getRemainingSeconds().subscribe((s) => seen.push(s));
    vi.advanceTimersByTime(150 * 10); // to 30.45 s
    stop();
    // Only changes are published: 1 (28.95..29.4), 0 (29.55..29.85), 30 (from 30.0).
    expect(seen).toEqual([1, 0, 30]);
  });
});
