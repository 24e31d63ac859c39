// Measures an unlock of a data folder holding 1,000 accounts, in chromium with the fake
// host: from the Continue click to the account list drawn, against one PBKDF2
// derivation (600,002 iterations, SHA-256) measured in the same page. An unlock needs
// three derivations (witness, list, sync configuration), so 3x is the floor. Prints
// figures; never fails on timing.
import { expect, it, vi } from 'vitest';
import { startPageHarness } from '../testing/page';
import { makeDataFolder } from './testing/dataFolder';
import { openRootPage, warmUp } from './testing/rootPage';

const ACCOUNTS = 1_000;
const ROUNDS = 3;
const PASSWORD = 'benchmark password';

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

it('unlocks a data folder of 1,000 accounts', async () => {
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  const files = await makeDataFolder(PASSWORD, '', ACCOUNTS);
  const harness = await startPageHarness();
  try {
    await warmUp(harness);
    const unlockMs: number[] = [];
    const deriveMs: number[] = [];
    const routedMs: number[] = [];
    let drawn = true;
    for (let round = 0; round < ROUNDS; round++) {
      const page = await openRootPage(harness, { host: { files } });
      await page.locator('#passwordInput').fill(PASSWORD);
      await page.evaluate(() => {
        const w = window as unknown as Record<string, number | boolean>;
        // The unlock flow ends with its route change; what follows is the list's drawing.
        const replace = history.replaceState.bind(history);
        history.replaceState = (data, unused, url) => {
          if (url === '/' && w.routedMs === undefined) w.routedMs = performance.now() - (w.startedAt as number);
          replace(data, unused, url);
        };
        document.getElementById('passwordContinue')?.addEventListener(
          'click',
          () => {
            const start = performance.now();
            w.startedAt = start;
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
      deriveMs.push(
        await page.evaluate(async (password) => {
          const salt = crypto.getRandomValues(new Uint8Array(32));
          const base = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, ['deriveBits']);
          const start = performance.now();
          await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 600_002 }, base, 256);
          return performance.now() - start;
        }, PASSWORD),
      );
      await page.context().close();
    }
    const u = median(unlockMs);
    const d = median(deriveMs);
    process.stdout.write(
      [
        `unlock: ${ACCOUNTS} accounts, Continue click to the list drawn: ${u.toFixed(0)} ms (median of ${ROUNDS})` +
          (drawn ? '' : ' (the list was not drawn within 120 s)'),
        `unlock: of which the unlock flow up to its route change: ${median(routedMs).toFixed(0)} ms ` +
          `(${(median(routedMs) / d).toFixed(2)}x one derivation), the rest is drawing the list`,
        `unlock: one PBKDF2 derivation in the same page: ${d.toFixed(0)} ms`,
        `unlock: ratio ${(u / d).toFixed(2)}x (target under 3.5x; floor 3x)`,
        '',
      ].join('\n'),
    );
    expect(unlockMs).toHaveLength(ROUNDS);
  } finally {
    await harness.close();
  }
});
