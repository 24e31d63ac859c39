// Catches busy-indicator faults: a flicker for quick operations, an operation that
// stays "busy" after it ended, and one operation's end hiding another that still runs.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { get } from 'svelte/store';

async function freshBusyState() {
  vi.resetModules();
  return (await import('./busyState')).getBusyState();
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('busy state', () => {
  test('an operation that ends within 1,500 ms never shows the indicator', async () => {
    const busy = await freshBusyState();
    const seen: boolean[] = [];
    busy.subscribe((value) => seen.push(value.isBusy));
    busy.startSpinner('addTokenConfig');
    vi.advanceTimersByTime(1_499);
    busy.stopSpinner('addTokenConfig');
    vi.advanceTimersByTime(10_000);
    expect(seen.every((isBusy) => !isBusy)).toBe(true);
    expect(get(busy).running).toEqual([]);
  });

  test('a delayed operation shows once 1,500 ms have passed and hides when it stops', async () => {
    const busy = await freshBusyState();
    busy.startSpinner('passwordChange');
    vi.advanceTimersByTime(1_500);
    expect(get(busy)).toEqual({ running: ['passwordChange'], isBusy: true });
    busy.stopSpinner('passwordChange');
    expect(get(busy)).toEqual({ running: [], isBusy: false });
  });

  test('a quick operation ending does not hide one that runs on', async () => {
    const busy = await freshBusyState();
    busy.startSpinner('syncUp', true);
    busy.startSpinner('addTokenConfig');
    vi.advanceTimersByTime(1_000);
    busy.stopSpinner('addTokenConfig');
    vi.advanceTimersByTime(5_000);
    expect(get(busy)).toEqual({ running: ['syncUp'], isBusy: true });
  });

  test('starting the same id twice within the delay appends it once', async () => {
    const busy = await freshBusyState();
    busy.startSpinner('doSyncDown');
    vi.advanceTimersByTime(1_000);
    busy.startSpinner('doSyncDown');
    vi.advanceTimersByTime(1_499);
    expect(get(busy).running).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(get(busy).running).toEqual(['doSyncDown']);
  });

  test('stop removes only the last occurrence of its id', async () => {
    const busy = await freshBusyState();
    busy.startSpinner('syncUp', true);
    busy.startSpinner('editTokenConfig', true);
    busy.startSpinner('syncUp', true);
    busy.stopSpinner('syncUp');
    expect(get(busy).running).toEqual(['syncUp', 'editTokenConfig']);
  });

  test('stopping an id that never started changes nothing', async () => {
    const busy = await freshBusyState();
    busy.startSpinner('syncUp', true);
    busy.stopSpinner('deleteTokenConfig');
    expect(get(busy)).toEqual({ running: ['syncUp'], isBusy: true });
  });

  test('an empty id is refused with a console error', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const busy = await freshBusyState();
    busy.startSpinner('', true);
    expect(get(busy).running).toEqual([]);
    expect(console.error).toHaveBeenCalled();
  });

  test('the getter hands out one instance', async () => {
    vi.resetModules();
    const { getBusyState } = await import('./busyState');
    expect(getBusyState()).toBe(getBusyState());
  });
});
