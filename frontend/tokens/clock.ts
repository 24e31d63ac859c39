// The code period's clock: one store that ticks while observed, the seconds left in
// the period derived from it, and the two flags the countdown raises for other views.
import { derived, readable, writable, type Readable, type Writable } from 'svelte/store';
import { appConfig } from '../core/appConfig';

export interface ClockValue {
  /** UTC seconds of the current minute, 0..59. */
  seconds: number;
  /** UTC milliseconds of the current second, 0..999. */
  milliSeconds: number;
  /** Whole seconds elapsed in the current period, 0 during its first second. */
  secondsUntilTrigger: number;
}

export type ClockStore = Readable<ClockValue>;

/** The constants the clock's derived values need. */
export interface PeriodConstants {
  otpCycleDuration: number;
}

/** Reads the device clock; a fresh object every time, so every tick publishes. */
export function readClock(period: number, now: number = Date.now()): ClockValue {
  const date = new Date(now);
  return {
    seconds: date.getUTCSeconds(),
    milliSeconds: date.getUTCMilliseconds(),
    // From the epoch seconds rather than the minute's, so any period length lines up
    // with the code's periods (for 30 s the two agree).
    secondsUntilTrigger: Math.floor(now / 1000) % period,
  };
}

/** Elapsed share of the period, 0 to just under 1. */
export function elapsedFraction(value: ClockValue, period: number): number {
  return (value.secondsUntilTrigger + value.milliSeconds / 1000) / period;
}

/** Seconds left in the period, to the nearest whole second, halves up. */
export function remainingSecondsOf(value: ClockValue, period: number): number {
  // In whole milliseconds, so 29.5 s elapsed is exactly half a second left.
  const leftMs = period * 1000 - (value.secondsUntilTrigger * 1000 + value.milliSeconds);
  return Math.floor((leftMs + 500) / 1000);
}

let timer: ClockStore | undefined;
let remainingSeconds: Readable<number> | undefined;
let showWarning: Writable<boolean> | undefined;
let showNextToken: Writable<boolean> | undefined;

/**
 * The one clock store. The first call fixes its period and resolution; later calls
 * return the same store whatever they pass.
 */
export function getTimer(
  period: number = appConfig.otpCycleDuration,
  resolution: number = appConfig.timerResolution,
): ClockStore {
  timer ??= readable(readClock(period), (set) => {
    set(readClock(period));
    const handle = setInterval(() => set(readClock(period)), resolution);
    return () => clearInterval(handle);
  });
  return timer;
}

/** The one store of the seconds left in the period, derived from the clock. */
export function getRemainingSeconds(
  clock: ClockStore = getTimer(),
  constants: PeriodConstants = appConfig,
): Readable<number> {
  const period = constants.otpCycleDuration;
  remainingSeconds ??= derived(clock, (value) => remainingSecondsOf(value, period));
  return remainingSeconds;
}

/** Set while the period is nearly over; written only by the countdown. */
export function getShowWarning(): Writable<boolean> {
  showWarning ??= writable(false);
  return showWarning;
}

/** Set while the next code may be offered; written only by the countdown. */
export function getShowNextToken(): Writable<boolean> {
  showNextToken ??= writable(false);
  return showNextToken;
}

/** The thresholds of the countdown, as elapsed shares of the period. */
export interface CountdownConstants extends PeriodConstants {
  percentLeftToShowWarning: number;
  percentLeftToShowNextToken: number;
}

/** Whether the period is nearly over and whether the next code may be offered. */
export function countdownFlags(
  value: ClockValue,
  constants: CountdownConstants = appConfig,
): { showWarning: boolean; showNextToken: boolean } {
  // Compared in milliseconds: exactly 24 s of 30 is not yet a warning.
  const periodMs = constants.otpCycleDuration * 1000;
  const elapsedMs = value.secondsUntilTrigger * 1000 + value.milliSeconds;
  return {
    showWarning: elapsedMs > constants.percentLeftToShowWarning * periodMs,
    showNextToken: elapsedMs > constants.percentLeftToShowNextToken * periodMs,
  };
}
