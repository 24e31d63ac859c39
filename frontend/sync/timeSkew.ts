// The clock-skew estimator: learns how far the service clock is from the device clock
// from the four times of every pull (NTP-style), keeping the lower three quarters of
// the offsets so that slow round trips do not drag the estimate.
import { get, writable, type Readable } from 'svelte/store';

/** Four times in ms since the epoch, as they arrive (numbers or decimal texts). */
export interface ClockSample {
  t0: unknown; // client send time, echoed by the service
  t1: unknown; // service receive time
  t2: unknown; // service send time
  t3: unknown; // client receive time
}

export interface ClockEstimate {
  roundTrip: number;
  skew: number; // positive when the service clock is ahead of the device clock
  count: number;
}

export interface TimeSkewStore extends Readable<ClockEstimate> {
  add(sample: ClockSample | null | undefined): void;
  compute(): void;
}

/** Times at or before this instant (2024-12-31 00:12:00 UTC) are refused as nonsense. */
export const SAMPLE_TIME_LOWER_BOUND = 1_735_603_920_000;
/** The window holds at most this many samples. */
export const MAX_SAMPLES = 51;

interface HeldSample {
  t0: number;
  t1: number;
  t2: number;
  t3: number;
}

// parseInt's reading: leading blanks and a sign allowed, stops at the first other
// character; a value with no leading digit gives NaN.
function readTime(value: unknown): number {
  if (value === undefined || value === null) return Number.NaN;
  return Number.parseInt(String(value), 10);
}

function acceptable(time: number): boolean {
  return Number.isFinite(time) && time > SAMPLE_TIME_LOWER_BOUND;
}

export function createTimeSkew(): TimeSkewStore {
  const estimate = writable<ClockEstimate>({ roundTrip: 0, skew: 0, count: 0 });
  const samples: HeldSample[] = [];

  function compute(): void {
    const measured = samples.map((s) => ({
      roundTrip: s.t3 - s.t0 - s.t2 + s.t1,
      offset: (s.t1 - s.t0 + (s.t2 - s.t3)) / 2,
    }));
    // Array sort is stable, so equal offsets keep their order in the window.
    measured.sort((a, b) => a.offset - b.offset);
    const n = measured.length;
    const k = n > 5 ? Math.floor(0.75 * n) : n;
    const used = measured.slice(0, Math.max(0, k - 1));
    if (used.length === 0) {
      estimate.set({ roundTrip: 0, skew: 0, count: 0 });
      return;
    }
    const sum = used.reduce((acc, m) => ({ r: acc.r + m.roundTrip, o: acc.o + m.offset }), { r: 0, o: 0 });
    estimate.set({ roundTrip: sum.r / used.length, skew: sum.o / used.length, count: used.length });
  }

  function add(sample: ClockSample | null | undefined): void {
    if (!sample || typeof sample !== 'object') return;
    const held: HeldSample = {
      t0: readTime(sample.t0),
      t1: readTime(sample.t1),
      t2: readTime(sample.t2),
      t3: readTime(sample.t3),
    };
    if (![held.t0, held.t1, held.t2, held.t3].every(acceptable)) return;
    // A full window drops its oldest sample, so the estimate follows the clocks as
    // they drift instead of freezing on the first fifty pulls.
    while (samples.length >= MAX_SAMPLES) samples.shift();
    samples.push(held);
    compute();
  }

  return { subscribe: estimate.subscribe, add, compute };
}

/**
 * The service's clock as this device reads it: the device clock corrected by the measured
 * skew, once the estimate has samples; the device clock itself until then.
 */
export function serviceClock(estimate: Readable<ClockEstimate>, deviceClock: () => number = Date.now): () => number {
  return () => {
    const { skew, count } = get(estimate);
    // The skew is a mean, not a whole number of milliseconds; times are.
    return count > 0 && Number.isFinite(skew) ? Math.round(deviceClock() + skew) : deviceClock();
  };
}

let instance: TimeSkewStore | null = null;

/** The page's one clock-skew estimator. */
export function getTimeSkew(): TimeSkewStore {
  instance ??= createTimeSkew();
  return instance;
}
