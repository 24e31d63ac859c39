// Steps shared by the journeys through the real program under WebKitWebDriver.
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach } from 'vitest';
import { startDriver, type Driver, type Session } from './webdriver';

/** A loopback port free right now, for a driver of one's own. */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => (address && typeof address === 'object' ? resolve(address.port) : reject(new Error('no port'))));
    });
  });
}

/**
 * Clicks once nothing on the page moves, so a sliding message never shifts the target under
 * the pointer. Only running animations count: a finished one held at its end (a Yes/No
 * switch's selected segment keeps its scale-in for good) moves nothing.
 */
export async function press(s: Session, selector: string): Promise<void> {
  const element = await s.waitForElement(selector);
  await s.waitFor("return document.getAnimations().every((a) => a.playState !== 'running')");
  await s.click(element);
}

export async function typeInto(s: Session, selector: string, text: string): Promise<void> {
  await s.type(await s.waitForElement(selector), text);
}

/** Resolves once the router shows `path`. */
export const waitForPath = (s: Session, path: string, timeoutMs = 90_000) =>
  s.waitFor(`return document.querySelector('[data-path]')?.dataset.path === ${JSON.stringify(path)}`, timeoutMs);

/** A first start: the password typed twice, then the hint (none when empty), ending on the account list. */
export async function setFirstPassword(s: Session, password: string, hint = ''): Promise<void> {
  await typeInto(s, '#passwordInput', password);
  await typeInto(s, '#passwordConfirmInput', password);
  await press(s, '#passwordContinue');
  await s.waitForElement('#passwordHintInput');
  if (hint) await typeInto(s, '#passwordHintInput', hint);
  await press(s, '#passwordContinue');
  await waitForPath(s, '/');
}

/** Adds an account through the wizard's key page, ending back on the account list. */
export async function addAccount(s: Session, secret: string, name: string): Promise<void> {
  await press(s, '#navAdd');
  await waitForPath(s, '/add/key');
  await typeInto(s, '#key\\.key', secret);
  await press(s, '#key\\.continue');
  await waitForPath(s, '/add/validate');
  await typeInto(s, '#key\\.name', name);
  await press(s, '#key\\.save');
  await waitForPath(s, '/');
}

export interface JourneyOptions {
  /** Environment of the driver and the programs it starts, read when the driver starts. */
  env?: () => NodeJS.ProcessEnv;
  /** A variable that may name the driver's port, to attach to a run by hand; else a free one. */
  portVariable?: string;
  /** A driver for each test: its web profile holds what the page stored, which the next test must not see. */
  driverPerTest?: boolean;
  /** Folder names start with this (under the system's temporary folder). */
  folderPrefix?: string;
  /** Drivers started side by side (default 1): a driver runs one program at a time. */
  drivers?: number;
}

export interface Journey {
  /** The (first) driver of the file, or of the test with `driverPerTest`. */
  readonly driver: Driver;
  /** A new empty folder of the journey, removed after the file. */
  folder(name?: string): string;
  /** Starts the program of this build on a data folder; every session is closed after its test. */
  open(dataDir: string, args?: string[]): Promise<Session>;
  /** The same on the journey's driver number `driver` (from 0), for programs running at once. */
  openOn(driver: number, dataDir: string, args?: string[]): Promise<Session>;
  /** Starts `program` (a copy of this build put elsewhere) with exactly `args`, on the first driver. */
  start(program: string, args: string[]): Promise<Session>;
}

/**
 * The set-up every journey file shares: drivers on ports of their own (the file already
 * has an X server of its own, see journeyDisplay.ts), the program of this build, folders
 * removed at the end, and no session left open after a test. Call it inside the file's
 * describe block, so the block's skip covers it.
 */
export function useJourney(options: JourneyOptions = {}): Journey {
  const binary = process.env.QAVO_BINARY ?? '';
  const folders: string[] = [];
  const sessions: Session[] = [];
  let drivers: Driver[] = [];

  const start = async () => {
    const fixed = options.portVariable ? Number(process.env[options.portVariable] ?? 0) : 0;
    const env = options.env?.();
    const count = options.drivers ?? 1;
    // A port of the variable serves the first driver only.
    const ports = await Promise.all(Array.from({ length: count }, (_, i) => (i === 0 && fixed) || freePort()));
    const started = await Promise.allSettled(ports.map((port) => startDriver({ port, env })));
    drivers = started.flatMap((outcome) => (outcome.status === 'fulfilled' ? [outcome.value] : []));
    const failed = started.find((outcome) => outcome.status === 'rejected');
    if (failed) throw failed.reason;
  };
  const closeSessions = async () => {
    await Promise.all(sessions.splice(0).map((s) => s.close()));
  };
  const stop = async () => {
    await closeSessions();
    await Promise.all(drivers.splice(0).map((d) => d.stop()));
  };

  if (options.driverPerTest) {
    beforeEach(start, 60_000);
    afterEach(stop);
  } else {
    beforeAll(start, 60_000);
    afterEach(closeSessions);
    afterAll(stop);
  }
  afterAll(() => {
    for (const dir of folders.splice(0)) rmSync(dir, { recursive: true, force: true });
  });

  const driverNumber = (index: number) => {
    const driver = drivers[index];
    if (!driver) throw new Error(`journey: no driver ${index} outside a test`);
    return driver;
  };
  const startOn = async (index: number, program: string, args: string[]) => {
    const session = await driverNumber(index).newSession(program, args);
    sessions.push(session);
    return session;
  };
  const openOn = (index: number, dataDir: string, args: string[] = []) =>
    startOn(index, binary, [`--data-dir=${dataDir}`, ...args]);

  return {
    get driver() {
      return driverNumber(0);
    },
    folder(name = 'data') {
      const dir = mkdtempSync(join(tmpdir(), `${options.folderPrefix ?? 'qavo-journey'}-${name}-`));
      folders.push(dir);
      return dir;
    },
    open: (dataDir, args) => openOn(0, dataDir, args),
    openOn,
    start: (program, args) => startOn(0, program, args),
  };
}
