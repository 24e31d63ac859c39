// An in-memory fake of the host commands the page uses, answering with the host's own
// error texts. Use it directly in node unit tests, or install it as the page bridge.
//
//   // node unit test
//   const host = installFakeHost({ files: { 'secrets.txt': '{"a":1}' } }); // sets globalThis.__QAVO_IPC__
//   host.readFile('secrets.txt');          // text of a file in the data folder, or undefined
//   host.failCall(2, 'disk full', 'plugin:fs|write_text_file'); // the 2nd write from now fails
//   uninstallFakeHost();
//
//   // page test (startPageHarness): install before the page's scripts run
//   const page = await h.open('frontend/x/entry.ts', { init: fakeHostScript({ dataDir: '/data/qavo' }) });
//   await page.evaluate(() => window.__QAVO_FAKE_HOST__.readFile('secrets.txt'));
//   await page.evaluate(() => window.__QAVO_FAKE_HOST__.handle('plugin:updater|check', () => null));
//
// Options (all optional): `appName` ("Qavo"), `appDataDir` (the answer of
// resolve_directory 14), `dataDir` (the --data-dir value; null or absent = not given),
// `cliError` (cli_matches fails with this text), `folder` ("_qavo_storage_", the data
// folder's name), `files` (name in the data folder -> text, made before the first call),
// `saveDialogPath` (what dialog|save answers; null = the user cancels).
//
// The fake host (`FakeHost`): `invoke` (the bridge call), `calls` (every call made:
// cmd, args, headers), `dataFolder`, `readFile(name)` / `writeFile(name, text or bytes)` /
// `listFiles()` (names relative to the data folder, or absolute paths), `failCall(n,
// error?, command?)` (the n-th call from now, 1 = the next, counting only `command` when
// given, rejects with `error` and touches nothing), `handle(command, fn)` (add or replace
// a command: fn(args, headers) returns the answer or throws the error text),
// `setSaveDialogPath(path)`, `restarts` (how often process|restart was called).
//
// Updates: `update` (option) or `setUpdate(fields)` is what updater|check offers (null,
// the default: no update); each offering check keeps it under a new `rid`, as the host
// does. `setDownload({ contentLength, chunks, hold, error })` shapes the next installs:
// Started with `contentLength` (null: none announced), one Progress per chunk, then, once
// `releaseDownload()` is called when `hold` is set, Finished and the answer (null, or the
// rejection `error`). `Channel` is the bridge's event channel class.
//
// The file-system commands act only inside the data folder and on paths the save dialog
// answered, like the real scope; anything else fails with "forbidden path: ".

import ipc from '../../config/ipc.json';

export interface FakeHostOptions {
  appName?: string;
  appDataDir?: string;
  dataDir?: string | null;
  cliError?: string;
  folder?: string;
  files?: Record<string, string>;
  saveDialogPath?: string | null;
  update?: FakeUpdate | null;
}

/** The fields of an offered update; the fake adds the `rid`. */
export interface FakeUpdate {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export interface FakeDownload {
  contentLength?: number | null;
  chunks?: number[];
  /** Keep the install waiting after the chunks until `releaseDownload()`. */
  hold?: boolean;
  /** The install fails with this text after Finished. */
  error?: string | null;
}

export interface FakeChannel {
  onmessage: (message: unknown) => void;
  toJSON(): string;
}

export interface FakeHostCall {
  cmd: string;
  args: unknown;
  headers: Record<string, string>;
}

export type FakeCommand = (args: unknown, headers: Record<string, string>) => unknown;

export interface FakeHost {
  invoke(cmd: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  readonly calls: FakeHostCall[];
  readonly dataFolder: string;
  readonly restarts: number;
  readFile(name: string): string | undefined;
  writeFile(name: string, content: string | Uint8Array): void;
  listFiles(): string[];
  failCall(n: number, error?: string, command?: string): void;
  handle(command: string, fn: FakeCommand): void;
  setSaveDialogPath(path: string | null): void;
  readonly Channel: new (onmessage?: (message: unknown) => void) => FakeChannel;
  setUpdate(update: FakeUpdate | null): void;
  setDownload(download: FakeDownload): void;
  releaseDownload(): void;
}

const BRIDGE_GLOBAL = ipc.bridgeGlobal;
const FAKE_GLOBAL = '__QAVO_FAKE_HOST__';

// Self-contained on purpose: its source text is what `fakeHostScript` sends to the page,
// so it may use nothing from outside its own body.
function fakeHostFactory(options: FakeHostOptions): FakeHost {
  const appName = options.appName ?? 'Qavo';
  const appDataDir = options.appDataDir ?? '/home/tester/.local/share/app.qavo.desktop';
  let dataDir = options.dataDir ?? null;
  const folderName = options.folder ?? '_qavo_storage_';
  let saveDialogPath = options.saveDialogPath ?? null;
  const NOT_FOUND = 'No such file or directory (os error 2)';

  function normalize(p: string): string | null {
    if (typeof p !== 'string' || !p.startsWith('/')) return null;
    const parts: string[] = [];
    for (const part of p.split('/')) {
      if (part === '' || part === '.') continue;
      if (part === '..') parts.pop();
      else parts.push(part);
    }
    return '/' + parts.join('/');
  }
  function parentOf(p: string): string {
    const i = p.lastIndexOf('/');
    return i <= 0 ? '/' : p.slice(0, i);
  }
  function joinPaths(segments: string[]): string {
    let out = '';
    for (const segment of segments) {
      if (segment.startsWith('/') || out === '') out = segment;
      else out = out.endsWith('/') ? out + segment : out + '/' + segment;
    }
    return out;
  }

  const dataFolder = normalize(joinPaths([dataDir ? dataDir : appDataDir, folderName])) as string;
  const files = new Map<string, Uint8Array>();
  const dirs = new Set<string>();
  const allowed = new Set<string>();
  const calls: FakeHostCall[] = [];
  const failures: Array<{ remaining: number; error: string; command?: string }> = [];
  const commands = new Map<string, FakeCommand>();
  let restarts = 0;
  let offered: FakeUpdate | null = options.update ?? null;
  let nextRid = 1;
  const keptRids = new Set<number>();
  let download: FakeDownload = { contentLength: 1000, chunks: [250, 750], hold: false, error: null };
  const heldDownloads: Array<() => void> = [];
  let nextChannel = 1;

  class Channel implements FakeChannel {
    readonly id = nextChannel++;
    onmessage: (message: unknown) => void = () => {};
    constructor(onmessage?: (message: unknown) => void) {
      if (typeof onmessage === 'function') this.onmessage = onmessage;
    }
    toJSON() {
      return 'fake-channel:' + this.id;
    }
  }
  // The host posts every message as a script of its own.
  const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

  function addDirWithParents(dir: string): void {
    for (let d = dir; ; d = parentOf(d)) {
      dirs.add(d);
      if (d === '/') break;
    }
  }
  // The parents of the application-data folder exist; the folder itself is made by mkdir.
  addDirWithParents(parentOf(normalize(appDataDir) as string));
  if (dataDir) addDirWithParents(normalize(dataDir) as string);

  function inScope(p: string): boolean {
    return p === dataFolder || p.startsWith(dataFolder + '/') || allowed.has(p);
  }
  function resolvePath(raw: unknown): string {
    const p = typeof raw === 'string' ? normalize(raw.startsWith('file://') ? decodeURIComponent(raw.slice(7)) : raw) : null;
    if (p === null || !inScope(p)) throw 'forbidden path: ' + String(raw);
    return p;
  }
  function argsObject(args: unknown): Record<string, unknown> {
    return args && typeof args === 'object' && !Array.isArray(args) && !ArrayBuffer.isView(args) && !(args instanceof ArrayBuffer)
      ? (args as Record<string, unknown>)
      : {};
  }
  function toName(name: string): string {
    return name.startsWith('/') ? (normalize(name) as string) : dataFolder + '/' + name;
  }
  function hasChildren(dir: string): boolean {
    const prefix = dir + '/';
    for (const f of files.keys()) if (f.startsWith(prefix)) return true;
    for (const d of dirs) if (d.startsWith(prefix)) return true;
    return false;
  }
  function bodyBytes(args: unknown): Uint8Array | null {
    if (args instanceof Uint8Array) return args.slice();
    if (args instanceof ArrayBuffer) return new Uint8Array(args.slice(0));
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer.slice(args.byteOffset, args.byteOffset + args.byteLength));
    if (Array.isArray(args) && args.every((n) => Number.isInteger(n) && n >= 0 && n <= 255)) return Uint8Array.from(args);
    return null;
  }

  commands.set('plugin:app|name', () => appName);
  commands.set('plugin:cli|cli_matches', () => {
    if (options.cliError) throw options.cliError;
    return {
      args: { 'data-dir': dataDir !== null ? { value: dataDir, occurrences: 1 } : { value: null, occurrences: 0 } },
      subcommand: null,
    };
  });
  commands.set('plugin:path|resolve_directory', (args) => {
    if (argsObject(args).directory !== 14) throw 'unknown path';
    return appDataDir;
  });
  commands.set('plugin:path|join', (args) => {
    const paths = argsObject(args).paths;
    if (!Array.isArray(paths) || !paths.every((s) => typeof s === 'string')) throw 'invalid args `paths` for command `join`';
    return joinPaths(paths as string[]);
  });
  commands.set('plugin:fs|mkdir', (args) => {
    const a = argsObject(args);
    const p = resolvePath(a.path);
    const recursive = !!(a.options && (a.options as Record<string, unknown>).recursive);
    const fail = (why: string) => {
      throw 'failed to create directory at path: ' + String(a.path) + ' with error: ' + why;
    };
    if (files.has(p)) fail('File exists (os error 17)');
    for (let d = parentOf(p); recursive && d !== '/'; d = parentOf(d)) if (files.has(d)) fail('Not a directory (os error 20)');
    if (!recursive) {
      if (dirs.has(p)) fail('File exists (os error 17)');
      if (!dirs.has(parentOf(p))) fail(NOT_FOUND);
    }
    addDirWithParents(p);
    return null;
  });
  commands.set('plugin:fs|read_text_file', (args) => {
    const a = argsObject(args);
    const p = resolvePath(a.path);
    const content = files.get(p);
    if (dirs.has(p)) throw 'failed to read file at path: ' + String(a.path) + ' with error: Is a directory (os error 21)';
    if (!content) throw 'failed to open file at path: ' + String(a.path) + ' with error: ' + NOT_FOUND;
    return content.slice().buffer;
  });
  commands.set('plugin:fs|write_text_file', (args, headers) => {
    const body = bodyBytes(args);
    if (!body) throw 'unexpected invoke body';
    if (headers.path === undefined) throw 'missing file path';
    let raw: string;
    try {
      raw = decodeURIComponent(headers.path);
    } catch {
      throw 'path is not a valid UTF-8';
    }
    const p = resolvePath(raw);
    let opts: Record<string, unknown> = {};
    try {
      const parsed = headers.options === undefined ? {} : JSON.parse(headers.options);
      if (parsed && typeof parsed === 'object') opts = parsed;
    } catch {
      opts = {};
    }
    if (dirs.has(p) || !dirs.has(parentOf(p))) {
      throw 'failed to open file at path: ' + raw + ' with error: ' + (dirs.has(p) ? 'Is a directory (os error 21)' : NOT_FOUND);
    }
    if (opts.createNew && files.has(p)) throw 'failed to open file at path: ' + raw + ' with error: File exists (os error 17)';
    if (opts.create === false && !files.has(p)) throw 'failed to open file at path: ' + raw + ' with error: ' + NOT_FOUND;
    const before = opts.append ? files.get(p) : undefined;
    if (before) {
      const joined = new Uint8Array(before.length + body.length);
      joined.set(before);
      joined.set(body, before.length);
      files.set(p, joined);
    } else {
      files.set(p, body);
    }
    return null;
  });
  commands.set('plugin:fs|exists', (args) => {
    const p = resolvePath(argsObject(args).path);
    return files.has(p) || dirs.has(p);
  });
  commands.set('plugin:fs|remove', (args) => {
    const a = argsObject(args);
    const p = resolvePath(a.path);
    const recursive = !!(a.options && (a.options as Record<string, unknown>).recursive);
    const fail = (why: string) => {
      throw 'failed to remove path: ' + String(a.path) + ' with error: ' + why;
    };
    if (files.has(p)) {
      files.delete(p);
    } else if (dirs.has(p)) {
      if (hasChildren(p) && !recursive) fail('Directory not empty (os error 39)');
      const prefix = p + '/';
      for (const f of [...files.keys()]) if (f.startsWith(prefix)) files.delete(f);
      for (const d of [...dirs]) if (d === p || d.startsWith(prefix)) dirs.delete(d);
    } else {
      fail(NOT_FOUND);
    }
    return null;
  });
  commands.set('plugin:dialog|save', () => {
    if (saveDialogPath === null) return null;
    const p = normalize(saveDialogPath);
    if (p) {
      allowed.add(p);
      addDirWithParents(parentOf(p));
    }
    return saveDialogPath;
  });
  commands.set('plugin:process|restart', () => {
    restarts++;
    return null;
  });

  commands.set('plugin:updater|check', () => {
    if (!offered) return null;
    const rid = nextRid++;
    keptRids.add(rid);
    return { rid, currentVersion: '2.1.1', date: null, body: null, rawJson: { version: offered.version }, ...offered };
  });
  commands.set('plugin:updater|download_and_install', async (args) => {
    const a = argsObject(args);
    const channel = a.onEvent as FakeChannel | undefined;
    if (!channel || typeof channel.onmessage !== 'function') {
      throw 'invalid args `onEvent` for command `download_and_install`: an event channel is required';
    }
    if (typeof a.rid !== 'number' || !Number.isInteger(a.rid)) {
      throw 'invalid args `rid` for command `download_and_install`: a resource id is required';
    }
    if (!keptRids.has(a.rid)) throw 'The resource id ' + a.rid + ' is invalid.';
    const plan = download;
    await nextTask();
    channel.onmessage({ event: 'Started', data: { contentLength: plan.contentLength ?? null } });
    for (const chunkLength of plan.chunks ?? []) {
      await nextTask();
      channel.onmessage({ event: 'Progress', data: { chunkLength } });
    }
    if (plan.hold) await new Promise<void>((resolve) => heldDownloads.push(resolve));
    await nextTask();
    channel.onmessage({ event: 'Finished' });
    if (plan.error) throw plan.error;
    return null;
  });

  for (const [name, text] of Object.entries(options.files ?? {})) {
    const p = toName(name);
    addDirWithParents(parentOf(p));
    files.set(p, new TextEncoder().encode(text));
  }

  function invoke(cmd: string, args?: unknown, opts?: { headers?: Record<string, string> }): Promise<unknown> {
    const headers: Record<string, string> = {};
    for (const [name, value] of Object.entries((opts && opts.headers) || {})) headers[name.toLowerCase()] = String(value);
    calls.push({ cmd, args: args === undefined ? {} : args, headers });
    for (let i = 0; i < failures.length; i++) {
      const f = failures[i];
      if (f.command !== undefined && f.command !== cmd) continue;
      f.remaining--;
      if (f.remaining === 0) {
        failures.splice(i, 1);
        return Promise.reject(f.error);
      }
    }
    const run = commands.get(cmd);
    if (!run) return Promise.reject('Command ' + cmd + ' not allowed by ACL');
    try {
      return Promise.resolve(run(args === undefined ? {} : args, headers));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  return {
    invoke,
    calls,
    dataFolder,
    get restarts() {
      return restarts;
    },
    readFile(name: string) {
      const content = files.get(toName(name));
      return content ? new TextDecoder().decode(content) : undefined;
    },
    writeFile(name: string, content: string | Uint8Array) {
      const p = toName(name);
      addDirWithParents(parentOf(p));
      files.set(p, typeof content === 'string' ? new TextEncoder().encode(content) : content.slice());
    },
    listFiles() {
      const prefix = dataFolder + '/';
      return [...files.keys()].map((f) => (f.startsWith(prefix) ? f.slice(prefix.length) : f)).sort();
    },
    failCall(n: number, error = 'fake host failure', command?: string) {
      failures.push({ remaining: Math.max(1, Math.floor(n)), error, command });
    },
    handle(command: string, fn: FakeCommand) {
      commands.set(command, fn);
    },
    setSaveDialogPath(p: string | null) {
      saveDialogPath = p;
    },
    Channel,
    setUpdate(update: FakeUpdate | null) {
      offered = update;
    },
    setDownload(next: FakeDownload) {
      download = { ...download, ...next };
    },
    releaseDownload() {
      for (const release of heldDownloads.splice(0)) release();
    },
  };
}

/** A fake host that is not installed anywhere (call its `invoke` yourself). */
export function createFakeHost(options: FakeHostOptions = {}): FakeHost {
  return fakeHostFactory(options);
}

/** Makes a fake host and installs it as the page bridge on `target` (default: globalThis). */
export function installFakeHost(options: FakeHostOptions = {}, target: object = globalThis): FakeHost {
  const host = fakeHostFactory(options);
  const slots = target as Record<string, unknown>;
  slots[BRIDGE_GLOBAL] = { invoke: host.invoke, Channel: host.Channel };
  slots[FAKE_GLOBAL] = host;
  return host;
}

/** Removes an installed fake host from `target`. */
export function uninstallFakeHost(target: object = globalThis): void {
  const slots = target as Record<string, unknown>;
  delete slots[BRIDGE_GLOBAL];
  delete slots[FAKE_GLOBAL];
}

/** Script text that installs a fake host in a page as `window.__QAVO_IPC__` (and `window.__QAVO_FAKE_HOST__`). */
export function fakeHostScript(options: FakeHostOptions = {}): string {
  return (
    `(() => { const host = (${fakeHostFactory.toString()})(${JSON.stringify(options)});` +
    ` window.${BRIDGE_GLOBAL} = { invoke: host.invoke, Channel: host.Channel }; window.${FAKE_GLOBAL} = host; })();`
  );
}

declare global {
  interface Window {
    __QAVO_FAKE_HOST__: FakeHost;
  }
}
