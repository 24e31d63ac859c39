// Catches a wrong clock-skew estimate: refused samples, the trimmed mean of the
// smaller offsets, and the window dropping its oldest sample when full.
import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { createTimeSkew, MAX_SAMPLES, SAMPLE_TIME_LOWER_BOUND, type ClockSample } from './timeSkew';

const BASE = 1_800_000_000_000;

/** A sample with the given offset (service ahead) and round trip. */
function sample(offset: number, roundTrip = 40, at = BASE): ClockSample {
  const t0 = at;
  const t1 = t0 + roundTrip / 2 + offset;
  const t2 = t1;
  const t3 = t0 + roundTrip;
  return { t0, t1, t2, t3 };
}

describe('clock-skew estimator', () => {
  it('uses the smaller offsets only: 100, 200 and 5,000 ms give 150 over two samples', () => {
    const skew = createTimeSkew();
    [5_000, 100, 200].forEach((o) => skew.add(sample(o)));
    expect(get(skew)).toEqual({ roundTrip: 40, skew: 150, count: 2 });
  });

  it.each([
    [1, 0],
    [2, 1],
    [5, 4],
    [6, 3], // k = floor(0.75 * 6) = 4
    [51, 37], // k = 38
  ])('%i samples use %i', (n, used) => {
    const skew = createTimeSkew();
    for (let i = 0; i < n; i++) skew.add(sample(i * 10));
    expect(get(skew).count).toBe(used);
    // The used ones are the smallest offsets 0, 10, 20, ...: their mean.
    expect(get(skew).skew).toBe(used === 0 ? 0 : ((used - 1) * 10) / 2);
  });

  it('starts at zero and keeps zero for a single sample', () => {
    const skew = createTimeSkew();
    expect(get(skew)).toEqual({ roundTrip: 0, skew: 0, count: 0 });
    skew.add(sample(500));
    expect(get(skew)).toEqual({ roundTrip: 0, skew: 0, count: 0 });
  });

  it.each([
    ['a time equal to the bound', { ...sample(0), t1: SAMPLE_TIME_LOWER_BOUND }],
    ['a time the service left out (0)', { ...sample(0), t2: 0 }],
    ['a missing time', { t0: BASE, t1: BASE, t2: BASE }],
    ['a text with no leading digit', { ...sample(0), t3: 'x1800000000000' }],
    ['a negative time', { ...sample(0), t0: -BASE }],
    ['nothing', null],
  ])('refuses %s and leaves the estimate unchanged', (_name, bad) => {
    const skew = createTimeSkew();
    skew.add(sample(100));
    skew.add(sample(300));
    const before = get(skew);
    skew.add(bad as ClockSample);
    skew.compute();
    expect(get(skew)).toEqual(before);
  });

  it('takes all four times one millisecond above the bound, and decimal texts read like parseInt', () => {
    const skew = createTimeSkew();
    const t = SAMPLE_TIME_LOWER_BOUND + 1;
    skew.add({ t0: t, t1: t, t2: t, t3: t });
    skew.add({ t0: ` ${t}`, t1: `+${t + 2}ms`, t2: `${t + 2}.9`, t3: String(t) });
    // offsets 0 and 2: the smaller one is used
    expect(get(skew)).toEqual({ roundTrip: 0, skew: 0, count: 1 });
  });

  it('drops the oldest sample when the window is full', () => {
    const skew = createTimeSkew();
    // 51 samples of a large offset, then 51 of a small one: the window ends up holding
    // only the new ones, so the estimate follows the clock as it is now.
    for (let i = 0; i < MAX_SAMPLES; i++) skew.add(sample(9_000));
    expect(get(skew).skew).toBe(9_000);
    for (let i = 0; i < MAX_SAMPLES; i++) skew.add(sample(-20));
    expect(get(skew)).toEqual({ roundTrip: 40, skew: -20, count: 37 });
  });

  it('replaces one sample at a time once full', () => {
    const skew = createTimeSkew();
    for (let i = 0; i < MAX_SAMPLES; i++) skew.add(sample(1_000 + i)); // offsets 1000..1050
    // Adding a small offset drops 1000 (the oldest); the lower 37 are then 1..36 above 1000 plus the new one.
    skew.add(sample(0));
    const used = [0, ...Array.from({ length: 36 }, (_, i) => 1_001 + i)];
    expect(get(skew).count).toBe(37);
    expect(get(skew).skew).toBeCloseTo(used.reduce((a, b) => a + b, 0) / 37, 9);
  });
});
