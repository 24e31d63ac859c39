// What a locked program leaves in memory, in the real program (the host's test build,
// driven by WebKitWebDriver under Xvfb): after the automatic logout, and after delete all
// data, the master password and an account's secret typed in that session must be
// readable in none of the program's processes (the host, and the engine's where the page
// ran), read as any local process of the user could (stopped, their touched pages read
// through /proc/PID/mem, in UTF-8 and UTF-16); the web process that held the session
// must have ended, and the window and the program (which holds the data folder's lock)
// must be the same ones.
// Needs QAVO_BINARY (ctest sets it to the test build's program); skipped without it.
import { describe, expect, test } from 'vitest';
import { randomBytes } from 'node:crypto';
import type { Session } from '../../testing/webdriver';
import { press, useJourney, waitForPath } from '../../testing/journey';
import { countInMemory, ended, programProcesses } from '../../testing/processMemory';

const binary = process.env.QAVO_BINARY ?? '';
// The Confirmer's first button confirms, in both of its steps.
const CONFIRM_BUTTON = 'dialog[open] .qz-justify-center.qz-gap-4 > button:first-child';
const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// Drawn for each run, so that no copy can come from the program's own files.
interface Typed {
  password: string;
  secret: string;
}

const password = () => `pw ${randomBytes(9).toString('hex')}`;
const secret = () => [...randomBytes(32)].map((b) => BASE32[b % 32]).join('');

/** Polls a page script across the page being drawn again: an answer from no page yet counts as not yet. */
async function until(s: Session, script: string, timeoutMs: number): Promise<void> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await s.execute<boolean>(script).catch(() => false)) return;
    if (Date.now() > end) throw new Error(`condition not met within ${timeoutMs} ms: ${script}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

/** Types `text` into a field in two halves, so that no whole copy comes from the driver's own message. */
async function typeInHalves(s: Session, selector: string, text: string): Promise<void> {
  const field = await s.waitForElement(selector);
  const half = Math.ceil(text.length / 2);
  await s.type(field, text.slice(0, half));
  await s.type(field, text.slice(half));
}

/** A first start, then an account added by hand, as the journey helpers do. */
async function firstStartWithAccount(s: Session, typed: Typed): Promise<void> {
  await typeInHalves(s, '#passwordInput', typed.password);
  await typeInHalves(s, '#passwordConfirmInput', typed.password);
  await press(s, '#passwordContinue');
  await s.waitForElement('#passwordHintInput');
  await press(s, '#passwordContinue');
  await waitForPath(s, '/');
  await press(s, '#navAdd');
  await waitForPath(s, '/add/key');
  await typeInHalves(s, '#key\\.key', typed.secret);
  await press(s, '#key\\.continue');
  await waitForPath(s, '/add/validate');
  await typeInHalves(s, '#key\\.name', 'Bank');
  await press(s, '#key\\.save');
  await waitForPath(s, '/');
  await s.waitFor("return document.querySelector('[data-token-id]') !== null");
}

/** Clicks once no status message lies over the page and nothing moves, scrolled into view. */
async function tap(s: Session, selector: string): Promise<void> {
  const element = await s.waitForElement(selector);
  await s.waitFor("return document.querySelectorAll('li[aria-live]').length === 0 && document.getAnimations().every((a) => a.playState !== 'running')");
  await s.execute(`document.querySelector(${JSON.stringify(selector)}).scrollIntoView({ block: 'center', behavior: 'instant' })`);
  await s.click(element);
}

const windowSize = (s: Session) => s.execute<string>('return String(window.outerWidth) + "x" + String(window.outerHeight)');

describe.skipIf(!binary)('the real program after a logout', () => {
  const journey = useJourney({ folderPrefix: 'qavo-e2e-logout' });

  /**
   * Runs `end` (what ends the session) once the session's web process holds what was
   * typed, waits for the prompt of `title` on a page drawn again, and checks that the
   * program's processes hold none of it (the host too: the engine hands it the text of
   * the field being typed in, for the input method, in blocks it then frees), that the
   * session's process has ended, and that the program and its window are the same.
   */
  async function nothingLeftAfter(s: Session, dataDir: string, typed: Typed, title: string, end: () => Promise<void>) {
    const before = programProcesses(dataDir);
    expect(before.web.length).toBeGreaterThan(0);
    // The session's own process holds both, or this test would show nothing.
    const held = before.web.map((pid) => countInMemory(pid, typed));
    expect(held.some((c) => c.password > 0) && held.some((c) => c.secret > 0)).toBe(true);
    const size = await windowSize(s);

    await end();
    await until(
      s,
      `return document.querySelector('[data-path]')?.dataset.path === '/passwordprompt' && document.querySelector('h1')?.textContent.includes(${JSON.stringify(title)})`,
      150_000,
    );
    // Let the session's process finish ending (checked below, after the read that matters).
    for (let wait = Date.now() + 30_000; Date.now() < wait && !before.web.every(ended); ) await new Promise((r) => setTimeout(r, 200));
    const after = programProcesses(dataDir);
    for (const pid of [after.host, ...after.engine]) expect(countInMemory(pid, typed), `process ${pid}`).toEqual({ password: 0, secret: 0 });
    expect(before.web.filter((pid) => !ended(pid))).toEqual([]);
    expect(after.host).toBe(before.host);
    expect(await windowSize(s)).toBe(size);
  }

  test('the automatic logout leaves neither the password nor a secret typed in the session in any of the program processes', async () => {
    const dataDir = journey.folder();
    const typed = { password: password(), secret: secret() };
    const s = await journey.open(dataDir);
    await s.waitForElement('#passwordInput');
    // The shortest period offered, one minute; the preferences are read at the next load.
    await s.execute("localStorage.setItem('qavo.preferences', JSON.stringify({ appForcedLogoutPeriod: 60000 }))");
    await s.refresh();
    await until(s, "return !!document.querySelector('#passwordInput')", 60_000);
    await firstStartWithAccount(s, typed);
    // The logout comes by itself after a minute without activity.
    await nothingLeftAfter(s, dataDir, typed, 'Welcome back!', async () => {});
  }, 300_000);

  test('delete all data leaves neither in any of the program processes either', async () => {
    const dataDir = journey.folder();
    const typed = { password: password(), secret: secret() };
    const s = await journey.open(dataDir);
    await s.waitForElement('#passwordInput');
    await firstStartWithAccount(s, typed);
    await nothingLeftAfter(s, dataDir, typed, 'Sign-in to Qavo', async () => {
      await press(s, '#navMore');
      await s.waitForElement('[data-settings-page]');
      await tap(s, '#settingsDangerZone > div > button');
      await tap(s, '#deleteAllData');
      await typeInHalves(s, 'dialog[open] input[type="text"]', 'qavo');
      await tap(s, CONFIRM_BUTTON);
      await typeInHalves(s, '#confirmerPassword', typed.password);
      await tap(s, CONFIRM_BUTTON);
    });
  }, 300_000);
});
