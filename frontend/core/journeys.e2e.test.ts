// Journeys through the real program (the host's test build, driven by WebKitWebDriver
// in a virtual display): a first start that sets the master password and leaves a
// whole data folder with nothing in clear, a restart that asks for the password and
// refuses a wrong one with its text, and the automatic logout that brings the prompt
// back. Each test has a data folder of its own; the driver and the program always end.
// Needs QAVO_BINARY (ctest sets it to the test build's program); skipped without it.
import { describe, expect, test } from 'vitest';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Session } from '../testing/webdriver';
import { press, typeInto, setFirstPassword, useJourney } from '../testing/journey';

const binary = process.env.QAVO_BINARY ?? '';
const PASSWORD = 'journey password 1';
const WITNESS_MARKER = 'qavo-witness1';

const pathNow = (s: Session) => s.execute<string | null>("return document.querySelector('[data-path]')?.dataset.path ?? null");

async function signIn(s: Session, password: string) {
  await typeInto(s, '#passwordInput', password);
  await press(s, '#passwordContinue');
}

function storedFiles(dataDir: string): Record<string, string> {
  const folder = join(dataDir, '_qavo_storage_');
  return Object.fromEntries(readdirSync(folder).sort().map((name) => [name, readFileSync(join(folder, name), 'utf8')]));
}

describe.skipIf(!binary)('the real program', () => {
  const journey = useJourney({ folderPrefix: 'qavo-e2e' });

  test('first start, restart, a wrong password refused with its text, then the right one shows the list', async () => {
    const dataDir = journey.folder();
    let s = await journey.open(dataDir);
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
    await s.close();

    s = await journey.open(dataDir);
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
    const dataDir = journey.folder();
    const s = await journey.open(dataDir);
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
