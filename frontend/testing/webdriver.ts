// A small WebDriver client for driving the real program with WebKitWebDriver: plain
// fetch to the driver on 127.0.0.1, a timeout on every request (a session the program
// cannot serve never answers), and a driver process that is always ended with its
// whole process group (driver, program, and the X server when we started one).
//
//   const driver = await startDriver({ port: 4455 });
//   const session = await driver.newSession(binary, ['--data-dir=/tmp/x']);
//   const field = await session.waitForElement('#passwordInput');
//   await session.type(field, 'secret text');
//   await session.close();
//   await driver.stop();
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(
    readonly status: number,
    readonly error: string,
    message: string,
  ) {
    super(`${error}: ${message}`);
    this.name = 'WebDriverError';
  }
}

export interface ElementRef {
  [ELEMENT_KEY]: string;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function request<T>(base: string, method: string, path: string, body?: unknown, timeoutMs = 30_000): Promise<T> {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? undefined : { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await response.text();
  let parsed: { value?: unknown } = {};
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    throw new WebDriverError(response.status, 'bad answer', text.slice(0, 200));
  }
  const value = parsed.value as { error?: string; message?: string } | undefined;
  if (!response.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
    throw new WebDriverError(response.status, value?.error ?? 'error', value?.message ?? '');
  }
  return parsed.value as T;
}

export interface Session {
  readonly id: string;
  /** Finds one element by CSS selector, or null when there is none. */
  find(selector: string): Promise<ElementRef | null>;
  /** Polls for an element until it appears or `timeoutMs` passes. */
  waitForElement(selector: string, timeoutMs?: number): Promise<ElementRef>;
  /** Polls a script (returning a truthy value when done) until it holds or `timeoutMs` passes. */
  waitFor<T>(script: string, timeoutMs?: number): Promise<T>;
  type(element: ElementRef, text: string): Promise<void>;
  click(element: ElementRef): Promise<void>;
  text(element: ElementRef): Promise<string>;
  execute<T = unknown>(script: string, args?: unknown[]): Promise<T>;
  /** Reloads the page and waits for the next one. */
  refresh(): Promise<void>;
  title(): Promise<string>;
  /** Ends the session; the driver ends the program. */
  close(): Promise<void>;
}

export interface Driver {
  readonly port: number;
  newSession(binary: string, args?: string[]): Promise<Session>;
  /** Ends the driver and everything it started. */
  stop(): Promise<void>;
}

export interface DriverOptions {
  port: number;
  /** Start a virtual X server for the driver (default: when DISPLAY is not set). */
  virtualDisplay?: boolean;
  /** Environment of the driver and the program it starts. */
  env?: NodeJS.ProcessEnv;
  startTimeoutMs?: number;
  /** Holds the driver and everything it starts (X server, program) to these CPUs (`taskset -c`), e.g. "0,1". */
  cpus?: string;
}

function sessionOf(base: string, id: string): Session {
  const at = `/session/${id}`;
  const send = <T>(method: string, path: string, body?: unknown, timeoutMs?: number) =>
    request<T>(base, method, `${at}${path}`, body, timeoutMs);
  // The program draws a page that starts over (a reload, a logout) in a new view of its
  // one window: the driver lists it as a new window, and the session follows it.
  const call = async <T>(method: string, path: string, body?: unknown, timeoutMs?: number): Promise<T> => {
    try {
      return await send<T>(method, path, body, timeoutMs);
    } catch (error) {
      if (!(error instanceof WebDriverError) || error.error !== 'no such window') throw error;
      const handles = await send<string[]>('GET', '/window/handles');
      if (handles.length !== 1) throw error;
      await send('POST', '/window', { handle: handles[0] });
      return send<T>(method, path, body, timeoutMs);
    }
  };

  const session: Session = {
    id,
    async find(selector) {
      try {
        return await call<ElementRef>('POST', '/element', { using: 'css selector', value: selector });
      } catch (error) {
        if (error instanceof WebDriverError && error.error === 'no such element') return null;
        throw error;
      }
    },
    async waitForElement(selector, timeoutMs = 30_000) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        let found: ElementRef | null = null;
        try {
          found = await session.find(selector);
        } catch (error) {
          // As in waitFor: the page may start over while it is searched.
          if (!(error instanceof WebDriverError) || error.error !== 'unknown error' || Date.now() > end) throw error;
        }
        if (found) return found;
        if (Date.now() > end) throw new Error(`no element ${selector} within ${timeoutMs} ms`);
        await sleep(100);
      }
    },
    async waitFor<T>(script: string, timeoutMs = 30_000) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        let value: T | undefined;
        try {
          value = await session.execute<T>(script);
        } catch (error) {
          // A page that starts over (a logout, a reload) can go while the script runs:
          // the driver then has no result to give ("unknown error"), and the poll goes on
          // in the next page. A fault of the script itself still ends the wait at once.
          if (!(error instanceof WebDriverError) || error.error !== 'unknown error' || Date.now() > end) throw error;
        }
        if (value) return value;
        if (Date.now() > end) throw new Error(`condition not met within ${timeoutMs} ms: ${script}`);
        await sleep(100);
      }
    },
    async type(element, text) {
      // One request types the whole text, a key event at a time, each handled by the page
      // before the next: its bound grows with the text (an access key is about a hundred
      // keys, which took over 30 s on two busy cores).
      await call('POST', `/element/${element[ELEMENT_KEY]}/value`, { text }, 30_000 + 500 * [...text].length);
    },
    async click(element) {
      await call('POST', `/element/${element[ELEMENT_KEY]}/click`, {});
    },
    text: (element) => call<string>('GET', `/element/${element[ELEMENT_KEY]}/text`),
    execute: <T>(script: string, args: unknown[] = []) => call<T>('POST', '/execute/sync', { script, args }),
    async refresh() {
      // The host answers a reload by drawing the page again in a fresh web process, a
      // navigation of its own that the driver's refresh takes for a failed one: the page
      // reloads itself, and the next page is waited for.
      await session.execute("window.__qavoLeftPage = true; setTimeout(() => location.reload(), 0)");
      const end = Date.now() + 60_000;
      for (;;) {
        const next = await session
          .execute<boolean>("return !window.__qavoLeftPage && document.readyState === 'complete'")
          .catch(() => false);
        if (next) return;
        if (Date.now() > end) throw new Error('no page after a reload within 60 s');
        await sleep(100);
      }
    },
    title: () => call<string>('GET', '/title'),
    async close() {
      await call('DELETE', '', undefined, 20_000).catch(() => undefined);
    },
  };
  return session;
}

/** Starts WebKitWebDriver on 127.0.0.1:`port` and waits until it answers. */
export async function startDriver(options: DriverOptions): Promise<Driver> {
  // The web view keeps its profile (local storage, so the preferences) under the app data
  // folder, which --data-dir does not move: each driver gets a folder of its own, so no
  // run inherits another's preferences and none writes into the user's own profile.
  const profile = options.env?.XDG_DATA_HOME ? null : mkdtempSync(join(tmpdir(), 'qavo-profile-'));
  const env: NodeJS.ProcessEnv = { ...process.env, ...(profile ? { XDG_DATA_HOME: profile } : {}), ...options.env };
  const removeProfile = () => {
    if (profile) rmSync(profile, { recursive: true, force: true });
  };
  const virtual = options.virtualDisplay ?? !env.DISPLAY;
  const driverArgs = [`--port=${options.port}`, '--host=127.0.0.1'];
  const driven: string[] = virtual ? ['xvfb-run', '-a', 'WebKitWebDriver', ...driverArgs] : ['WebKitWebDriver', ...driverArgs];
  const [command, ...args] = options.cpus ? ['taskset', '-c', options.cpus, ...driven] : driven;
  // A process group of its own, so that stopping it ends every process below it.
  const child: ChildProcess = spawn(command, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const keep = (chunk: Buffer) => {
    output = (output + chunk.toString()).slice(-20_000);
  };
  child.stdout?.on('data', keep);
  child.stderr?.on('data', keep);
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  // Should this process end before `stop` (a crashed run), the group goes with it.
  const killGroupAtExit = () => {
    try {
      process.kill(-(child.pid as number), 'SIGKILL');
    } catch {
      // Already gone.
    }
  };
  process.once('exit', killGroupAtExit);
  void exited.then(() => process.off('exit', killGroupAtExit));
  const base = `http://127.0.0.1:${options.port}`;

  async function stop(): Promise<void> {
    await stopProcesses();
    removeProfile();
  }

  async function stopProcesses(): Promise<void> {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const group = -(child.pid as number);
    try {
      process.kill(group, 'SIGTERM');
    } catch {
      return;
    }
    const ended = await Promise.race([exited.then(() => true), sleep(5_000).then(() => false)]);
    if (!ended) {
      try {
        process.kill(group, 'SIGKILL');
      } catch {
        // Already gone.
      }
      await exited;
    }
  }

  const end = Date.now() + (options.startTimeoutMs ?? 20_000);
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended at start:\n${output}`);
    try {
      const status = await request<{ ready?: boolean }>(base, 'GET', '/status', undefined, 2_000);
      if (status?.ready !== false) break;
    } catch {
      // Not listening yet.
    }
    if (Date.now() > end) {
      await stop();
      throw new Error(`WebKitWebDriver did not answer on port ${options.port}:\n${output}`);
    }
    await sleep(150);
  }

  return {
    port: options.port,
    async newSession(binary, programArgs = []) {
      const answer = await request<{ sessionId: string }>(
        base,
        'POST',
        '/session',
        { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: programArgs } } } },
        60_000,
      );
      return sessionOf(base, answer.sessionId);
    },
    stop,
  };
}
