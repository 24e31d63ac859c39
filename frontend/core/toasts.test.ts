// Catches status-message faults: a message that expires before anyone saw it, one whose
// life restarts on every redraw and never ends, or a queue copy that leaks changes back.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { get } from 'svelte/store';

const appConfig = { statusMessageTimeout: 6_000 };

async function freshToasts() {
  vi.resetModules();
  return await import('./toasts');
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('status message queue', () => {
  test('a queued message that no view reads never expires', async () => {
    const { getToastStore } = await freshToasts();
    const toasts = getToastStore(appConfig);
    toasts.add({ message: 'Saved', classes: 'qz-pill qz-pill-ok' });
    vi.advanceTimersByTime(60_000);
    expect(get(toasts)).toBe(1);
  });

  test('a message read at second 0 and again at second 3 still vanishes at second 6', async () => {
    const { getToastStore } = await freshToasts();
    const toasts = getToastStore(appConfig);
    toasts.add({ message: 'Saved', classes: 'qz-pill qz-pill-ok' });
    toasts.get();
    vi.advanceTimersByTime(3_000);
    expect(toasts.get()).toHaveLength(1);
    vi.advanceTimersByTime(2_999);
    expect(get(toasts)).toBe(1);
    vi.advanceTimersByTime(1);
    expect(get(toasts)).toBe(0);
    expect(toasts.get()).toEqual([]);
  });

  test('each message lives 6,000 ms from its own first display', async () => {
    const { getToastStore, TOAST_CLASSES } = await freshToasts();
    const toasts = getToastStore(appConfig);
    toasts.add({ message: 'first', classes: TOAST_CLASSES.ok });
    toasts.get();
    vi.advanceTimersByTime(4_000);
    toasts.add({ message: 'second', classes: TOAST_CLASSES.danger });
    toasts.get();
    vi.advanceTimersByTime(2_000);
    expect(toasts.get().map((toast) => toast.message)).toEqual(['second']);
    vi.advanceTimersByTime(4_000);
    expect(get(toasts)).toBe(0);
  });

  test('the store publishes the count, and the queue keeps order, kind and a UUID per message', async () => {
    const { getToastStore } = await freshToasts();
    const toasts = getToastStore(appConfig);
    const counts: number[] = [];
    toasts.subscribe((count) => counts.push(count));
    toasts.add({ message: 'a', classes: 'qz-pill qz-pill-ok' });
    toasts.add({ message: 'b', classes: 'qz-pill qz-pill-warning' });
    const queue = toasts.get();
    expect(counts).toEqual([0, 1, 2]);
    expect(queue.map(({ message, classes }) => [message, classes])).toEqual([
      ['a', 'qz-pill qz-pill-ok'],
      ['b', 'qz-pill qz-pill-warning'],
    ]);
    for (const { id } of queue) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(new Set(queue.map(({ id }) => id)).size).toBe(2);
  });

  test('changing the returned copy does not change the queue', async () => {
    const { getToastStore } = await freshToasts();
    const toasts = getToastStore(appConfig);
    toasts.add({ message: 'a', classes: '' });
    const copy = toasts.get();
    copy[0].message = 'changed';
    copy.pop();
    expect(toasts.get().map((toast) => toast.message)).toEqual(['a']);
  });

  test('the getter hands out one instance and ignores later arguments', async () => {
    const { getToastStore } = await freshToasts();
    const first = getToastStore(appConfig);
    expect(getToastStore({ statusMessageTimeout: 1 })).toBe(first);
  });
});
