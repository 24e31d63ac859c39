// The password prompt in the real program (the host's test build, driven by
// WebKitWebDriver): a wrong password sent while shown in clear must leave a field the
// user can type the next one into. The field is emptied after the refusal; had it kept
// its revealed state, the input would stay invisible and WebKit would refuse to type
// into it. Needs QAVO_BINARY (ctest sets it to the test build's program); skipped without it.
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDriver, type Driver, type Session } from '../testing/webdriver';
import { freePort, press, typeInto, setFirstPassword, waitForPath } from '../testing/journey';

const binary = process.env.QAVO_BINARY ?? '';
const PASSWORD = 'prompt journey password';

let driver: Driver;
let session: Session | null = null;
const folders: string[] = [];

/** A loopback port nobody listens on right now (other runs on this machine pick their own). */


/** Clicks once nothing on the prompt is moving: an alert sliding shut shifts the button under the pointer. */

describe.skipIf(!binary)('the password prompt in the real program', () => {
  beforeAll(async () => {
    const port = Number(process.env.QAVO_PROMPT_WEBDRIVER_PORT ?? 0) || (await freePort());
    driver = await startDriver({ port });
  }, 60_000);

  afterEach(async () => {
    await session?.close();
    session = null;
  });

  afterAll(async () => {
    await session?.close();
    await driver?.stop();
    for (const dir of folders) rmSync(dir, { recursive: true, force: true });
  });

  test('after a wrong password sent revealed, the next one can be typed and unlocks', async () => {
    const dataDir = mkdtempSync(join(tmpdir(), 'qavo-prompt-'));
    folders.push(dataDir);
    let s = (session = await driver.newSession(binary, [`--data-dir=${dataDir}`]));
    await setFirstPassword(s, PASSWORD);
    await s.close();

    s = session = await driver.newSession(binary, [`--data-dir=${dataDir}`]);
    await s.waitFor("return document.querySelector('h1')?.textContent.includes('Welcome back!')");
    await typeInto(s, '#passwordInput', 'a wrong password');
    await press(s, 'button[aria-pressed]');
    await s.waitForElement('[data-password-overlay]');
    await press(s, '#passwordContinue');
    await s.waitForElement('#invalidPassword');
    await s.waitFor("return document.getElementById('passwordInput').value === ''");
    expect(await s.execute("return getComputedStyle(document.getElementById('passwordInput')).visibility")).toBe('visible');

    await typeInto(s, '#passwordInput', PASSWORD);
    await press(s, '#passwordContinue');
    await waitForPath(s, '/');
    expect(await s.execute("return !!document.getElementById('search.searchTerm')")).toBe(true);
  }, 240_000);
});
