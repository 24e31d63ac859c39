// The display list: copies of the records with their current codes, in the chosen
// order (pinned first), and the sanitised form pages receive.
import { appConfig } from '../core/appConfig';
import { DEFAULT_TOKEN, isDeletedRecord, isPlainObject, type SanitizedToken, type TokenRecord } from './tokenRecord';
import { log } from '../core/log';

export type DisplayEntry = TokenRecord;

export type CodeGenerator = (secret: string | null | undefined, period: number, timestamp: number) => string | null;

const collators = new Map<string, Intl.Collator>();

export function collatorFor(language: string): Intl.Collator {
  // Greek is stored as "gr", which is no collation locale; "el" is.
  const locale = language === 'gr' ? 'el' : language;
  let collator = collators.get(locale);
  if (!collator) {
    const options: Intl.CollatorOptions = { usage: 'sort', numeric: true, ignorePunctuation: true };
    try {
      collator = new Intl.Collator(locale || undefined, options);
    } catch {
      collator = new Intl.Collator(undefined, options);
    }
    collators.set(locale, collator);
  }
  return collator;
}

function sortText(entry: DisplayEntry, field: string): string {
  const value = (entry.__decrypted as Record<string, unknown> | undefined)?.[field];
  if (typeof value === 'string') return value;
  return value === undefined || value === null ? '' : String(value);
}

/**
 * Gives `target` the field `name`, made by `make` the first time it is read and kept
 * from then on; a write replaces it. A list of a thousand accounts shows a screenful of
 * codes, so the others are never worked out unless something reads them.
 */
function madeOnRead<T extends object>(target: T, name: keyof T & string, make: () => unknown): void {
  let value: unknown;
  let made = false;
  Object.defineProperty(target, name, {
    enumerable: true,
    configurable: true,
    get() {
      if (!made) {
        value = make();
        made = true;
      }
      return value;
    },
    set(next: unknown) {
      value = next;
      made = true;
    },
  });
}

/** A record's display copy, with the code of the moment `at` (none for a deleted record). */
export function displayCopy(record: TokenRecord, at: number, generateCode: CodeGenerator): DisplayEntry {
  const clear = isPlainObject(record.__decrypted) ? record.__decrypted : undefined;
  if (!clear?.key) log.warn('_updateTokensInConfig, no key for record', record.id);
  const entry: DisplayEntry = { ...record, __decrypted: { ...clear }, token: '' };
  if (!isDeletedRecord(record)) {
    // The key and the moment as they are now, whenever the code is first read.
    const key = clear?.key;
    madeOnRead(entry, 'token', () => generateCode(key, appConfig.otpCycleDuration, at) ?? '');
  }
  return entry;
}

/**
 * The entries in the order of a sort method ("name", "-name": a clear field, descending
 * with a leading minus), pinned ones first, each group sorted on its own.
 */
export function sortedDisplay(display: DisplayEntry[], sortMethod: string, language: string): DisplayEntry[] {
  const descending = sortMethod.startsWith('-');
  const field = descending ? sortMethod.slice(1) : sortMethod;
  const collator = collatorFor(language);
  const sortGroup = (group: DisplayEntry[]) => {
    group.sort((a, b) => collator.compare(sortText(a, field), sortText(b, field)));
    if (descending) group.reverse();
    return group;
  };
  const pinned = display.filter((entry) => entry.pinned === true);
  const others = display.filter((entry) => entry.pinned !== true);
  return [...sortGroup(pinned), ...sortGroup(others)];
}

/** A fresh copy with every field a page reads, missing or mistyped ones at their defaults. */
export function sanitize(entry: DisplayEntry): SanitizedToken {
  const clear = (isPlainObject(entry.__decrypted) ? entry.__decrypted : {}) as Record<string, unknown>;
  const text = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);
  const copy: SanitizedToken = {
    id: entry.id ?? (DEFAULT_TOKEN.id as unknown as string),
    token: '',
    usage: entry.usage ?? DEFAULT_TOKEN.usage,
    ordering: entry.ordering ?? DEFAULT_TOKEN.ordering,
    pinned: entry.pinned ?? DEFAULT_TOKEN.pinned,
    lastOp: entry.lastOp ?? DEFAULT_TOKEN.lastOp,
    cts: entry.cts ?? DEFAULT_TOKEN.cts,
    mts: entry.mts ?? DEFAULT_TOKEN.mts,
    __decrypted: {
      name: text(clear.name, ''),
      group: text(clear.group, 'default'),
      key: text(clear.key, ''),
      icon: text(clear.icon, ''),
      iconName: text(clear.iconName, ''),
    },
  };
  // The code stays unworked until read, as in the entry.
  madeOnRead(copy, 'token', () => text(entry.token, ''));
  return copy;
}
