// Catches a log line that carries a secret: an error's message (a library's text can
// quote the input it choked on) or a record, and a console call that goes around the
// one module that applies the rule.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { errorKind, log, type LogDetail } from './log';

const SECRET = 'JBSWY3DPEHPK3PXP';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('errorKind', () => {
  class HostFailure extends Error {
    code: unknown;
    constructor(code: unknown) {
      super(`could not open ${SECRET}`);
      this.name = 'HostFailure';
      this.code = code;
    }
  }
  const renamed = new Error(SECRET);
  renamed.name = `Bad ${SECRET} name`;

  test.each<[string, unknown, string]>([
    ['an Error by its name', new TypeError(`Unexpected token ${SECRET}`), 'TypeError'],
    ['a platform exception by its name', new DOMException(SECRET, 'OperationError'), 'OperationError'],
    ['a short text code beside the name', new HostFailure('ENOENT'), 'HostFailure (ENOENT)'],
    ['a code that is not a short text is left out', new HostFailure(`${SECRET} ${SECRET}`), 'HostFailure'],
    ['a numeric code is left out', new HostFailure(7), 'HostFailure'],
    ['a name that is not an identifier reads as Error', renamed, 'Error'],
    ['a thrown text by its type only', SECRET, 'string'],
    ['a thrown record by its type only', { message: SECRET }, 'object'],
    ['null', null, 'null'],
    ['nothing', undefined, 'undefined'],
  ])('names %s', (_what, error, kind) => {
    expect(errorKind(error)).toBe(kind);
  });
});

describe('log', () => {
  test.each([
    ['error', 'error'],
    ['warn', 'warn'],
    ['info', 'log'],
  ] as const)('%s writes the line to console.%s with its details as given', (method, level) => {
    const written = vi.spyOn(console, level).mockImplementation(() => undefined);
    log[method]('Storage: setKey', 'tokens', 3, ['a', 'b']);
    expect(written).toHaveBeenCalledWith('Storage: setKey', 'tokens', 3, ['a', 'b']);
  });

  test('an error or a record that slips past the types is logged by its kind, never its contents', () => {
    const lines: unknown[][] = [];
    vi.spyOn(console, 'error').mockImplementation((...args: unknown[]) => void lines.push(args));
    const smuggled = [new SyntaxError(`Unexpected token in ${SECRET}`), { key: SECRET }, [SECRET.length, new Error(SECRET)]];
    log.error('Import failed', ...(smuggled as unknown as LogDetail[]));
    expect(lines).toEqual([['Import failed', 'SyntaxError', 'object', [16, 'Error']]]);
    expect(JSON.stringify(lines)).not.toContain(SECRET);
  });
});

describe('the page sources', () => {
  const frontend = resolve(__dirname, '..');
  const sources = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
      const path = join(dir, entry.name);
      // Test code and its helpers run in Node, not in the page.
      if (entry.isDirectory()) return entry.name === 'testing' || entry.name === 'static' ? [] : sources(path);
      return /\.(ts|svelte)$/.test(entry.name) && !/\.(test|bench)\.ts$/.test(entry.name) ? [path] : [];
    });

  test('write to the console only through the log module', () => {
    const direct = sources(frontend)
      .filter((path) => path !== join(frontend, 'core', 'log.ts'))
      .filter((path) => /\bconsole\s*\.|\bconsole\s*\[/.test(readFileSync(path, 'utf8')))
      .map((path) => relative(frontend, path));
    expect(direct).toEqual([]);
  });
});
