// The one way the page writes to the console, and the rule for what a line may say: the
// operation that failed and what it concerned (ids, field names, counts, status codes) and
// an error's kind. Never a value: not a password, key, secret, name or file content, and
// not an error's message, since a library's text can quote the input it choked on.
//
// The types keep error objects and records out of the details; what slips through anyway
// is logged by its kind alone.

/** What a line may carry beside its text: ids, field names, counts, codes, kinds. */
export type LogDetail = string | number | boolean | null | undefined | readonly (string | number)[];

const IDENTIFIER = /^[A-Za-z_$][\w$]{0,63}$/;
const CODE = /^[\w.:()[\]-]{1,64}$/;

/**
 * An error's kind for a log line: an Error's name, with its code when that is a short
 * text (a host's or the platform's code); for anything else, its type.
 */
export function errorKind(error: unknown): string {
  if (error instanceof Error) {
    const name = IDENTIFIER.test(error.name) ? error.name : 'Error';
    const code = (error as { code?: unknown }).code;
    return typeof code === 'string' && CODE.test(code) ? `${name} (${code})` : name;
  }
  return error === null ? 'null' : typeof error;
}

function safe(detail: unknown): LogDetail {
  switch (typeof detail) {
    case 'string':
    case 'number':
    case 'boolean':
    case 'undefined':
      return detail;
    case 'object':
      if (detail === null) return null;
      if (Array.isArray(detail)) return detail.map((item) => (typeof item === 'string' || typeof item === 'number' ? item : errorKind(item)));
      return errorKind(detail);
    default:
      return typeof detail;
  }
}

type Line = (what: string, ...details: LogDetail[]) => void;

function writer(level: 'error' | 'warn' | 'log'): Line {
  return (what, ...details) => {
    // Looked up at each call, so a test's spy on the console sees the line.
    console[level](what, ...details.map(safe));
  };
}

export const log: { readonly error: Line; readonly warn: Line; readonly info: Line } = {
  error: writer('error'),
  warn: writer('warn'),
  info: writer('log'),
};
