// What this catches: a journey file's X server left running once the file's process has
// ended. vitest runs no hook in a file whose journeys are all skipped (no program of a
// test build given), and ends its workers with a signal, so only the server's own tie to
// its parent ends it then.
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test } from 'vitest';

const repoRoot = resolve(__dirname, '../..');

/** The X servers whose environment holds `marker`. */
function serversMarked(marker: string): number[] {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'Xvfb' && readFileSync(`/proc/${pid}/environ`, 'latin1').includes(marker);
      } catch {
        return false; // ended meanwhile, or not ours to read
      }
    })
    .map(Number);
}

test('a journey file whose journeys are all skipped leaves no X server behind', async () => {
  const probe = `${process.pid}-${Date.now()}`;
  // Without the program of a test build, every journey of the file is skipped.
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('VITEST') && name !== 'QAVO_BINARY'));
  const run = spawnSync('npx', ['--no-install', 'vitest', 'run', '--project', 'e2e', 'frontend/vault/prompt.e2e.test.ts'], {
    cwd: repoRoot,
    env: { ...env, QAVO_DISPLAY_PROBE: probe },
    encoding: 'utf8',
  });
  expect(run.status, run.stdout + run.stderr).toBe(0);
  expect(run.stdout).toMatch(/skipped/);
  // The server is told at once; give it a moment to go.
  await expect.poll(() => serversMarked(`QAVO_DISPLAY_PROBE=${probe}`), { timeout: 10_000 }).toEqual([]);
}, 60_000);
