// Measures an unlock of a data folder holding 1,000 accounts on the production build of
// the front end, in chromium with the fake host: from the Continue click to the account
// list drawn, against one PBKDF2 derivation (600,002 iterations, SHA-256) measured in
// the same page. An unlock needs three derivations (witness, list, sync configuration),
// which the page's derivation workers run side by side, so the floor is about one.
// Prints figures; never fails on timing.
import { expect, it, vi } from 'vitest';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumLaunchOptions, repoRoot } from '../../testing/page';
import { fakeHostScript } from '../../testing/fakeHost';
import { makeDataFolder } from '../testing/dataFolder';

const ACCOUNTS = 1_000;
const ROUNDS = 3;
const PASSWORD = 'benchmark password';

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

/** Serves the built front end like the host: every path missing from it gets the page. */
function serve(root: string): Promise<{ server: Server; url: string }> {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(root, path);
    if (!file.startsWith(root) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, 'index.html');
    response.setHeader('Content-Type', TYPES[extname(file)] ?? 'application/octet-stream');
    response.end(readFileSync(file));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      resolve({ server, url: `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}` });
    }),
  );
}

it('unlocks a data folder of 1,000 accounts', async () => {
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  const out = mkdtempSync(join(tmpdir(), 'qavo-bench-front-'));
  const built = spawnSync('npx', ['--no-install', 'vite', 'build', '--logLevel', 'error'], {
    cwd: repoRoot,
    env: { ...process.env, QAVO_FRONTEND_OUT: out },
    encoding: 'utf8',
  });
  if (built.status !== 0) throw new Error(`front-end build failed:\n${built.stderr}`);
  const files = await makeDataFolder(PASSWORD, '', ACCOUNTS);
  const { server, url } = await serve(out);
  const browser = await chromium.launch(chromiumLaunchOptions());
  try {
    const unlockMs: number[] = [];
    const routedMs: number[] = [];
    const deriveMs: number[] = [];
    const steps: Record<string, number[]> = {};
    let drawn = true;
    for (let round = 0; round < ROUNDS; round++) {
      const context = await browser.newContext({ viewport: { width: 1024, height: 800 }, reducedMotion: 'reduce' });
      const page = await context.newPage();
      await page.addInitScript(fakeHostScript({ files }));
      await page.goto(`${url}/index.html`);
      await page.locator('#passwordInput').fill(PASSWORD, { timeout: 60_000 });
      await page.evaluate(() => {
        const w = window as unknown as Record<string, number>;
        // The unlock flow ends with its route change; what follows is the list's drawing.
        const replace = history.replaceState.bind(history);
        history.replaceState = (data, unused, to) => {
          if (to === '/' && w.routedMs === undefined) w.routedMs = performance.now() - w.startedAt;
          replace(data, unused, to);
        };
        document.getElementById('passwordContinue')?.addEventListener(
          'click',
          () => {
            const start = (w.startedAt = performance.now());
            const check = () => {
              const listed = document.querySelector('[data-path="/"] main')?.textContent?.includes('Account 0000');
              if (listed) w.unlockMs = performance.now() - start;
              else if (performance.now() - start > 120_000) w.unlockMs = -1;
              else requestAnimationFrame(check);
            };
            requestAnimationFrame(check);
          },
          { capture: true },
        );
      });
      await page.locator('#passwordContinue').click();
      const ms = (await (
        await page.waitForFunction(() => (window as unknown as Record<string, number>).unlockMs, null, { timeout: 150_000 })
      ).jsonValue()) as number;
      if (ms < 0) drawn = false;
      unlockMs.push(ms);
      routedMs.push(await page.evaluate(() => (window as unknown as Record<string, number>).routedMs));
      // The page's own step marks after the click, in ms from it; a step met twice is "name #2".
      const marks = await page.evaluate(() => {
        const startedAt = (window as unknown as Record<string, number>).startedAt;
        const seen = new Map<string, number>();
        return performance
          .getEntriesByType('mark')
          .filter((m) => m.name.startsWith('qavo:') && m.startTime >= startedAt)
          .map((m): [string, number] => {
            const count = (seen.get(m.name) ?? 0) + 1;
            seen.set(m.name, count);
            return [count > 1 ? `${m.name.slice(5)} #${count}` : m.name.slice(5), m.startTime - startedAt];
          });
      });
      for (const [name, at] of marks) (steps[name] ??= []).push(at);
      deriveMs.push(
        await page.evaluate(async (password) => {
          const salt = crypto.getRandomValues(new Uint8Array(32));
          const base = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, ['deriveBits']);
          const start = performance.now();
          await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 600_002 }, base, 256);
          return performance.now() - start;
        }, PASSWORD),
      );
      await context.close();
    }
    const u = median(unlockMs);
    const r = median(routedMs);
    const d = median(deriveMs);
    process.stdout.write(
      [
        `unlock: ${ACCOUNTS} accounts, Continue click to the list drawn: ${u.toFixed(0)} ms (median of ${ROUNDS}, production build)` +
          (drawn ? '' : ' (the list was not drawn within 120 s)'),
        `unlock: of which the unlock flow up to its route change: ${r.toFixed(0)} ms (${(r / d).toFixed(2)}x one derivation); the rest draws the list`,
        `unlock: one PBKDF2 derivation in the same page: ${d.toFixed(0)} ms`,
        `unlock: ratio ${(u / d).toFixed(2)}x (target under 1.5x)`,
        "unlock: the page's steps after the click (median ms, runs that met it):",
        ...Object.entries(steps)
          .map(([name, at]) => [name, median(at), at.length] as const)
          .sort((a, b) => a[1] - b[1])
          .map(([name, at, runs]) => `  ${at.toFixed(0).padStart(6)}  ${name} (${runs})`),
        '',
      ].join('\n'),
    );
    expect(unlockMs).toHaveLength(ROUNDS);
  } finally {
    await browser.close();
    server.close();
    rmSync(out, { recursive: true, force: true });
  }
});
