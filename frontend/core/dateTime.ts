// Local date and time as "YYYY-MM-DD HH:MM:SS", for names such as the backup file's.
import { errorKind, log } from './log';

const pad = (value: number, width = 2) => String(value).padStart(width, '0');

function isBlank(value: unknown): boolean {
  return (
    value === undefined ||
    value === null ||
    (Array.isArray(value) && value.length === 0) ||
    (typeof value === 'string' && value.trim() === '')
  );
}

/** Reads "Y-M-D h:m:s" (any of "-", blanks and ":" between fields; missing fields at their start), as UTC. */
function parseUtc(text: string): Date {
  const fields = text.trim().split(/[-\s:]+/);
  if (fields.length > 6 || !fields.every((field) => /^\d+$/.test(field))) {
    throw new Error(`not a date and time: ${JSON.stringify(text)}`);
  }
  const [year, month = 1, day = 1, hours = 0, minutes = 0, seconds = 0] = fields.map(Number);
  // Set field by field: Date.UTC would read the years 0 to 99 as 1900 to 1999.
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(hours, minutes, seconds, 0);
  const exact =
    date.getUTCFullYear() === year &&
    date.getUTCMonth() === month - 1 &&
    date.getUTCDate() === day &&
    date.getUTCHours() === hours &&
    date.getUTCMinutes() === minutes &&
    date.getUTCSeconds() === seconds;
  if (!exact) throw new Error(`no such date and time: ${JSON.stringify(text)}`);
  return date;
}

function readInstant(value: unknown): Date {
  if (isBlank(value)) return new Date();
  if (Array.isArray(value)) return readInstant(value[0]);
  if (value instanceof Date) {
    if (Number.isNaN(value.getTime())) throw new Error('invalid date');
    return value;
  }
  return parseUtc(String(value));
}

/**
 * The instant in local time as "YYYY-MM-DD HH:MM:SS". Without a value (or with an empty
 * list or blank text) it is now; a list stands for its first element; a text is read as
 * UTC fields. Unreadable input is logged and gives undefined.
 */
export function formatDateTime(value?: unknown): string | undefined {
  try {
    const date = readInstant(value);
    return (
      `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
      `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
    );
  } catch (error) {
    log.error('formatDateTime failed', errorKind(error));
    return undefined;
  }
}
