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

/** A record's display copy, with the code of the moment `at` (none for a deleted record). */
export function displayCopy(record: TokenRecord, at: number, generateCode: CodeGenerator): DisplayEntry {
  const clear = isPlainObject(record.__decrypted) ? record.__decrypted : undefined;
  if (!clear?.key) log.warn('_updateTokensInConfig, no key for record', record.id);
  const token = isDeletedRecord(record) ? '' : (generateCode(clear?.key, appConfig.otpCycleDuration, at) ?? '');
  return { ...record, __decrypted: { ...clear }, token };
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
  return {
    id: entry.id ?? (DEFAULT_TOKEN.id as unknown as string),
    token: text(entry.token, ''),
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
}
