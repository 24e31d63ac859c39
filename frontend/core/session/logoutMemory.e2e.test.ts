// What a locked program leaves in memory, in the real program (the host's test build,
// driven by WebKitWebDriver under Xvfb): after the automatic logout, the master password
// and an account's secret typed in that session must be readable in none of the
// engine's processes (where the page ran), read as any local process of the user could (stopped,
// their readable mappings read through /proc/PID/mem, in UTF-8 and UTF-16); the web
// process that held the session must have ended, and the window and the program
// (which holds the data folder's lock) must be the same ones.
// Needs QAVO_BINARY (ctest sets it to the test build's program); skipped without it.
import { describe, expect, test } from 'vitest';
import { randomBytes } from 'node:crypto';
import type { Session } from '../../testing/webdriver';
import { press, useJourney, waitForPath } from '../../testing/journey';
import { countInMemory, ended, programProcesses } from '../../testing/processMemory';

const binary = process.env.QAVO_BINARY ?? '';
const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// Drawn for each run, so that no copy can come from the program's own files.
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

const windowSize = (s: Session) => s.execute<string>('return String(window.outerWidth) + "x" + String(window.outerHeight)');

describe.skipIf(!binary)('the real program after a logout', () => {
  const journey = useJourney({ folderPrefix: 'qavo-e2e-logout' });

  test('leaves neither the password nor a secret typed in the session in the engine processes', async () => {
    const dataDir = journey.folder();
    const typed = { password: password(), secret: secret() };
    const s = await journey.open(dataDir);
    await s.waitForElement('#passwordInput');
    // The shortest period offered, one minute; the preferences are read at the next load.
    await s.execute("localStorage.setItem('qavo.preferences', JSON.stringify({ appForcedLogoutPeriod: 60000 }))");
    await s.refresh();
    await until(s, "return !!document.querySelector('#passwordInput')", 60_000);
    // A first start, then an account added by hand, as the journey helpers do.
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

    const before = programProcesses(dataDir);
    expect(before.web.length).toBeGreaterThan(0);
    // The session's own process holds both, or this test would show nothing.
    const held = before.web.map((pid) => countInMemory(pid, typed));
    expect(held.some((c) => c.password > 0) && held.some((c) => c.secret > 0)).toBe(true);
    const size = await windowSize(s);

    await until(
      s,
      "return document.querySelector('[data-path]')?.dataset.path === '/passwordprompt' && document.querySelector('h1')?.textContent.includes('Welcome back!')",
      150_000,
    );
    await waitForPath(s, '/passwordprompt');
    // Let the session's process finish ending (checked below, after the read that matters).
    for (let end = Date.now() + 30_000; Date.now() < end && !before.web.every(ended); ) await new Promise((r) => setTimeout(r, 200));
    const after = programProcesses(dataDir);
    // The host is left out: it is handed the text of the field being typed in (for the
    // input method), and a freed copy of it can stay in its heap.
    const found = Object.fromEntries(after.engine.map((pid) => [pid, countInMemory(pid, typed)]));
    for (const [pid, counts] of Object.entries(found)) expect(counts, `process ${pid}`).toEqual({ password: 0, secret: 0 });
    // The session's web process has ended; the program and its window are the same.
    expect(before.web.filter((pid) => !ended(pid))).toEqual([]);
    expect(after.host).toBe(before.host);
    expect(await windowSize(s)).toBe(size);
  }, 300_000);
});
