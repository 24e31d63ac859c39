// The start-up in the real program (the test build, its production front end served from
// the asset table, WebKitGTK under Xvfb), with a data folder as a first start leaves it
// (witness, account list, sync configuration, user record), so the first screen is the
// returning user's password prompt.
//
// 1. Cold starts, spawn to the prompt drawn, against the bare GTK + WebKitGTK window
//    drawing a minimal page, and PSS over all processes with that screen shown: the
//    watcher tests/bench/window_start_bench.cpp, which reads the X server's own pixels
//    for both programs alike (its header says how "drawn" is seen).
// 2. The boot's parts: the program's own "qavo:" marks and measures on the page's
//    timeline (frontend/core/boot/bootTiming.ts), read through WebKitWebDriver once the
//    prompt's first frame is marked, with the navigation's own milestones. The driver's
//    session adds its own start before the page, so these are read from the page's time
//    origin (the navigation's start), not from the spawn.
// Prints medians; never fails on time. Targets: under 1.3x the bare window's drawing,
// PSS under 1.15x.
import { expect, it } from 'vitest';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort } from '../../testing/journey';
import { repoRoot } from '../../testing/page';
import { startDriver } from '../../testing/webdriver';
import { makeDataFolder } from '../testing/dataFolder';

const PASSWORD = 'benchmark password';
const COLD_STARTS = Number(process.env.QAVO_START_RUNS ?? 7);
const DRIVEN_STARTS = 5;
const build = join(repoRoot, 'build/test');
const binary = process.env.QAVO_BINARY ?? join(build, 'src/qavo');
const watcher = join(build, 'tests/bench_support/window_start_bench');
const bare = join(build, 'tests/bench_support/start_bench_bare');

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function runWatcher(template: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = spawn(watcher, [binary, bare, '--data-template', template, '--runs', String(COLD_STARTS)], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (chunk: Buffer) => (out += chunk.toString()));
    child.once('error', reject);
    child.once('exit', () => resolve(out));
  });
}

interface PageTimes {
  entries: Array<{ name: string; type: string; start: number; duration: number }>;
  navigation: Record<string, number>;
  fonts: Array<{ family: string; status: string }>;
}

// Read once the prompt's first frame is marked: every "qavo:" entry, the navigation's
// milestones and the state of each font face.
const READ_TIMES = `
  const own = performance.getEntries().filter((e) => e.name.startsWith('qavo:'));
  const nav = performance.getEntriesByType('navigation')[0];
  const paint = Object.fromEntries(performance.getEntriesByType('paint').map((p) => [p.name, p.startTime]));
  return {
    entries: own.map((e) => ({ name: e.name.slice(5), type: e.entryType, start: e.startTime, duration: e.duration })),
    navigation: nav ? { responseEnd: nav.responseEnd, domInteractive: nav.domInteractive,
      domContentLoaded: nav.domContentLoadedEventEnd, load: nav.loadEventEnd, ...paint } : paint,
    fonts: [...document.fonts].map((f) => ({ family: f.family + ' ' + f.unicodeRange.slice(0, 12), status: f.status })),
  };`;

it.skipIf(!existsSync(binary) || !existsSync(watcher))('start-up to the password prompt in the real program', async () => {
  const root = mkdtempSync(join(tmpdir(), 'qavo-bench-start-'));
  try {
    const template = join(root, 'template');
    mkdirSync(template, { recursive: true });
    const files = await makeDataFolder(PASSWORD, 'a hint');
    for (const [file, text] of Object.entries(files)) writeFileSync(join(template, file), text, { mode: 0o600 });
    process.stdout.write(await runWatcher(template));

    const driver = await startDriver({ port: await freePort() });
    const runs: PageTimes[] = [];
    try {
      for (let round = 0; round < DRIVEN_STARTS; round++) {
        const dataDir = join(root, `driven-${round}`);
        const folder = join(dataDir, '_qavo_storage_');
        mkdirSync(folder, { recursive: true, mode: 0o700 });
        for (const [file, text] of Object.entries(files)) writeFileSync(join(folder, file), text, { mode: 0o600 });
        const s = await driver.newSession(binary, [`--data-dir=${dataDir}`]);
        try {
          await s.waitFor("return performance.getEntriesByName('qavo:prompt-frame').length > 0", 60_000);
          // Fonts the prompt asked for settle after its first frame; give them a moment.
          await new Promise((resolve) => setTimeout(resolve, 500));
          runs.push(await s.execute<PageTimes>(READ_TIMES));
        } finally {
          await s.close();
        }
      }
    } finally {
      await driver.stop();
    }

    const lines = [`webkit start: the boot's parts in the program's page (ms from the navigation's start, medians of ${runs.length}):`];
    const nav = Object.keys(runs[0]?.navigation ?? {});
    for (const key of nav) lines.push(`  navigation ${key.padEnd(28)} ${median(runs.map((r) => r.navigation[key] ?? NaN)).toFixed(1)}`);
    const names = [...new Set(runs.flatMap((r) => r.entries.map((e) => `${e.type}:${e.name}`)))];
    for (const key of names) {
      // Entry names may hold colons themselves: the type is what comes before the first.
      const split = key.indexOf(':');
      const type = key.slice(0, split);
      const name = key.slice(split + 1);
      const found = runs.map((r) => r.entries.find((e) => e.type === type && e.name === name)).filter((e) => !!e);
      if (found.length === 0) continue;
      const at = median(found.map((e) => e.start));
      lines.push(
        type === 'measure'
          ? `  ${name.padEnd(39)} ${at.toFixed(1)} to ${(at + median(found.map((e) => e.duration))).toFixed(1)} (${median(found.map((e) => e.duration)).toFixed(1)} ms)`
          : `  ${name.padEnd(39)} ${at.toFixed(1)}`,
      );
    }
    lines.push(`  fonts once the prompt is shown: ${(runs[0]?.fonts ?? []).map((f) => `${f.family.trim()} ${f.status}`).join('; ')}`);
    process.stdout.write(`${lines.join('\n')}\n\n`);
    expect(runs).toHaveLength(DRIVEN_STARTS);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
