// Catches date faults in file names: missing zero padding, months off by one, UTC
// fields read as local time, and garbage silently turned into some date.
import { afterEach, describe, expect, test, vi } from 'vitest';
import { formatDateTime } from './dateTime';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const localText = (date: Date) =>
  `${String(date.getFullYear()).padStart(4, '0')}-${String(date.getMonth() + 1).padStart(2, '0')}-` +
  `${String(date.getDate()).padStart(2, '0')} ${String(date.getHours()).padStart(2, '0')}:` +
  `${String(date.getMinutes()).padStart(2, '0')}:${String(date.getSeconds()).padStart(2, '0')}`;

describe('formatDateTime', () => {
  test.each([[undefined], [null], [[]], ['  ']])('%j means now', (value) => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 0, 5, 7, 8, 9));
    expect(formatDateTime(value)).toBe('2026-01-05 07:08:09');
  });

  const utc = (year: number, month: number, day: number, h = 0, m = 0, sec = 0) => {
    const date = new Date(0);
    date.setUTCFullYear(year, month - 1, day);
    date.setUTCHours(h, m, sec);
    return date;
  };

  test.each([
    ['2024-02-29 23:59:58', utc(2024, 2, 29, 23, 59, 58)],
    ['2024-03-01', utc(2024, 3, 1)],
    ['2024 03 01 10:05', utc(2024, 3, 1, 10, 5)],
    ['0099-01-01 12:00:00', utc(99, 1, 1, 12)],
  ])('%j is read as UTC and written in local time', (text, expected) => {
    expect(formatDateTime(text)).toBe(localText(expected));
  });

  test('a list stands for its first element', () => {
    expect(formatDateTime(['2024-03-01 12:00:00', 'ignored'])).toBe(localText(utc(2024, 3, 1, 12)));
  });

  test.each([['2024-13-01'], ['2024-02-30'], ['yesterday'], ['2024-01-01T10:00'], ['1-2-3-4-5-6-7']])(
    '%j is refused with a console error and yields nothing',
    (text) => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      expect(formatDateTime(text)).toBeUndefined();
      expect(console.error).toHaveBeenCalled();
    },
  );
});
