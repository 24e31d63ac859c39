// Journeys through the real program (the host's test build, driven by WebKitWebDriver
// in a virtual display): a first start that sets the master password and leaves a
// whole data folder with nothing in clear, a restart that asks for the password and
// refuses a wrong one with its text, and the automatic logout that brings the prompt
// back. Each test has a data folder of its own; the driver and the program always end.
// Needs QAVO_BINARY (ctest sets it to the test build's program); skipped without it.
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDriver, type Driver, type Session } from '../testing/webdriver';
import { freePort, press, typeInto, setFirstPassword } from '../testing/journey';

const binary = process.env.QAVO_BINARY ?? '';
const PASSWORD = 'journey password 1';
const WITNESS_MARKER = 'qavo-witness1';

let driver: Driver;
let session: Session | null = null;
const folders: string[] = [];

function freshDataDir(): string {
  const dir = mkdtempSync(join(tmpdir(), 'qavo-e2e-'));
  folders.push(dir);
  return dir;
}

async function launch(dataDir: string): Promise<Session> {
  session = await driver.newSession(binary, [`--data-dir=${dataDir}`]);
  return session;
}

async function quit(): Promise<void> {
  await session?.close();
  session = null;
}

const pathNow = (s: Session) => s.execute<string | null>("return document.querySelector('[data-path]')?.dataset.path ?? null");

/** Clicks once nothing on the page is moving: an alert sliding shut shifts the button under the pointer. */

async function signIn(s: Session, password: string) {
  await typeInto(s, '#passwordInput', password);
  await press(s, '#passwordContinue');
}

function storedFiles(dataDir: string): Record<string, string> {
  const folder = join(dataDir, '_qavo_storage_');
  return Object.fromEntries(readdirSync(folder).sort().map((name) => [name, readFileSync(join(folder, name), 'utf8')]));
}

describe.skipIf(!binary)('the real program', () => {
  beforeAll(async () => {
    driver = await startDriver({ port: await freePort() });
  }, 60_000);

  afterEach(async () => {
    await quit();
  });

  afterAll(async () => {
    await quit();
    await driver?.stop();
    for (const dir of folders) rmSync(dir, { recursive: true, force: true });
  });

  test('first start, restart, a wrong password refused with its text, then the right one shows the list', async () => {
    const dataDir = freshDataDir();
    let s = await launch(dataDir);
    expect(await s.execute('return location.origin')).toBe('qavo://localhost');
    await s.waitFor("return document.querySelector('h1')?.textContent.includes('Sign-in to Qavo')");
    await setFirstPassword(s, PASSWORD, 'journey hint');

    const files = storedFiles(dataDir);
    expect(Object.keys(files)).toEqual(['encrypt.txt', 'secrets.txt', 'sync_config.txt', 'user_config.txt']);
    for (const [name, text] of Object.entries(files)) {
      expect(text, name).not.toContain(PASSWORD);
      expect(text, name).not.toContain(WITNESS_MARKER);
      expect(text, name).not.toContain('__decrypted');
    }
    expect(JSON.parse(files['user_config.txt'])).toEqual({ passwordHint: 'journey hint' });
    await quit();

    s = await launch(dataDir);
    await s.waitFor("return document.querySelector('h1')?.textContent.includes('Welcome back!')");
    await signIn(s, 'not the journey password');
    await s.waitForElement('#invalidPassword');
    // Read from the document: the alert may still be sliding open, and drawn text would be cut.
    const refusal = await s.execute<string>("return document.getElementById('invalidPassword').textContent");
    expect(refusal).toContain('Unable to decrypt the stored codes with this password. Please enter another one.');
    expect(await pathNow(s)).toBe('/passwordprompt');

    await signIn(s, PASSWORD);
    await s.waitFor("return document.querySelector('[data-path]')?.dataset.path === '/'", 60_000);
    expect(await s.execute("return !!document.getElementById('search.searchTerm')")).toBe(true);
  }, 240_000);

  test('after the logout period without activity the prompt comes back', async () => {
    const dataDir = freshDataDir();
    const s = await launch(dataDir);
    await s.waitForElement('#passwordInput');
    // The shortest period offered, one minute (the preferences live in the web view's
    // storage, read at the next load); anything shorter falls back to the default.
    await s.execute("localStorage.setItem('qavo.preferences', JSON.stringify({ appForcedLogoutPeriod: 60000 }))");
    await s.refresh();
    await setFirstPassword(s, PASSWORD, '');
    await s.waitFor("return document.querySelector('[data-path]')?.dataset.path === '/passwordprompt'", 120_000);
    expect(await s.execute("return document.querySelector('h1')?.textContent")).toContain('Welcome back!');
    await signIn(s, PASSWORD);
    await s.waitFor("return document.querySelector('[data-path]')?.dataset.path === '/'", 60_000);
  }, 240_000);
});
