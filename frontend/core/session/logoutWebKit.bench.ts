// The logout in the real program (the test build, its production front end served from
// the asset table, WebKitGTK driven by WebKitWebDriver under Xvfb), on every core and
// with the whole run held to two cores: from the automatic logout to the password
// prompt drawn again (the page started over in a fresh web process, the old one ended),
// against the prompt drawn at start, from the program's spawn. Both are read on the
// wall clock: the spawn from the kernel's record of the program's start, the logout
// from the page's own timer as it fires, the prompt from the "qavo:prompt-frame" mark
// of the page that draws it. Target: the logout under 1.5x the start. Prints medians;
// never fails on time. Set QAVO_BINARY to measure another build of the program.
import { expect, it } from 'vitest';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, typeInto } from '../../testing/journey';
import { repoRoot } from '../../testing/page';
import { median } from '../../testing/pageBench';
import { programProcesses } from '../../testing/processMemory';
import { startDriver, type Session } from '../../testing/webdriver';
import { makeDataFolder } from '../testing/dataFolder';

const ROUNDS = Number(process.env.QAVO_BENCH_ROUNDS) || 5;
const PASSWORD = 'benchmark password';
const binary = process.env.QAVO_BINARY ?? join(repoRoot, 'build/test/src/qavo');
// A period no other timer of the page uses, so the bench can find the logout's.
const LOGOUT_PERIOD = 61_234;
const CLOCK_TICKS = 100;  // USER_HZ, the unit of a process's start time in /proc
const TARGET = 1.5;

/** Wall-clock time (ms since the epoch) at which `pid` was started. */
function startedAt(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - (uptime - ticks / CLOCK_TICKS) * 1000;
}

/** Wall-clock time at which the shown page drew its prompt's first frame, once a page has after `after`. */
async function promptDrawnAt(s: Session, after = 0): Promise<number> {
  const end = Date.now() + 120_000;
  for (;;) {
    // Across the page being drawn again the driver may find no page for a moment.
    const at = await s
      .execute<number | null>(
        "const m = performance.getEntriesByName('qavo:prompt-frame')[0]; return m ? performance.timeOrigin + m.startTime : null",
      )
      .catch(() => null);
    if (at && at > after) return at;
    if (Date.now() > end) throw new Error('no prompt drawn within 120 s');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Shortens the logout's timer to a moment, and notes on the wall clock when it fires,
// where the next page can read it (the logout ends this page).
const SHORT_LOGOUT = `
  const real = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => ms === ${LOGOUT_PERIOD}
    ? real(() => { localStorage.setItem('qavo-bench:logout-at', String(Date.now())); fn(...rest); }, 500)
    : real(fn, ms, ...rest);`;

async function rounds(cpus?: string): Promise<string> {
  const root = mkdtempSync(join(tmpdir(), 'qavo-bench-logout-'));
  const files = await makeDataFolder(PASSWORD, '', 1);
  const driver = await startDriver({ port: await freePort(), cpus });
  const start: number[] = [];
  const logout: number[] = [];
  try {
    for (let round = 0; round < ROUNDS; round++) {
      const dataDir = join(root, `run-${round}`);
      const folder = join(dataDir, '_qavo_storage_');
      mkdirSync(folder, { recursive: true, mode: 0o700 });
      for (const [file, text] of Object.entries(files)) writeFileSync(join(folder, file), text, { mode: 0o600 });
      const s = await driver.newSession(binary, [`--data-dir=${dataDir}`]);
      try {
        const spawned = startedAt(programProcesses(dataDir).host);
        start.push((await promptDrawnAt(s)) - spawned);
        await s.execute(
          `localStorage.setItem('qavo.preferences', JSON.stringify({ appForcedLogoutPeriod: ${LOGOUT_PERIOD} }));
           localStorage.removeItem('qavo-bench:logout-at');`,
        );
        const refreshed = Date.now();
        await s.refresh();
        await promptDrawnAt(s, refreshed);
        await s.execute(SHORT_LOGOUT);
        await typeInto(s, '#passwordInput', PASSWORD);
        await s.click(await s.waitForElement('#passwordContinue'));
        const drawn = await (async () => {
          const end = Date.now() + 120_000;
          for (;;) {
            const logoutAt = await s.execute<string | null>("return localStorage.getItem('qavo-bench:logout-at')").catch(() => null);
            if (logoutAt) return (await promptDrawnAt(s, Number(logoutAt))) - Number(logoutAt);
            if (Date.now() > end) throw new Error('no logout within 120 s');
            await new Promise((resolve) => setTimeout(resolve, 50));
          }
        })();
        logout.push(drawn);
      } finally {
        await s.close();
      }
    }
  } finally {
    await driver.stop();
    rmSync(root, { recursive: true, force: true });
  }
  const a = median(start);
  const b = median(logout);
  return [
    `webkit logout to the prompt, ${cpus ? `held to cores ${cpus}` : 'all cores'} (medians of ${ROUNDS}):`,
    `  spawn to the prompt drawn at start: ${a.toFixed(0)} ms`,
    `  logout to the prompt drawn again, in a fresh web process: ${b.toFixed(0)} ms, ${(b / a).toFixed(2)}x the start (target under ${TARGET}x)`,
    '',
  ].join('\n');
}

it.skipIf(!existsSync(binary))('the prompt after a logout against the prompt at start, on every core and on two', async () => {
  const report = [await rounds(), await rounds('0,1')];
  for (const text of report) process.stdout.write(`${text}\n`);
  expect(report).toHaveLength(2);
}, 900_000);
