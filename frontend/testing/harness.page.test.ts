import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { BRANDS_COOKIE, HARNESS_DISABLED_FEATURES, startPageHarness, type PageHarness } from './page';

let h: PageHarness;
beforeAll(async () => {
  h = await startPageHarness();
});
afterAll(async () => {
  await h?.close();
});

test('a module under test renders into the mount element', async () => {
  const page = await h.open('frontend/testing/fixtures/hello.ts');
  await expect.poll(() => page.textContent('#qavoly_app')).toBe('hello 2.1.1');
});

test("chromium keeps playwright's disabled features beside the harness's, and a context holds only its page", async () => {
  const context = await h.browser.newContext();
  const cdp = await h.browser.newBrowserCDPSession();
  try {
    const about = await context.newPage();
    await about.goto('chrome://version');
    const commandLine = (await about.locator('#command_line').textContent()) ?? '';
    const lists = commandLine.split(' ').filter((arg) => arg.startsWith('--disable-features='));
    // Chromium heeds only the last of these switches.
    expect(lists).toHaveLength(1);
    const disabled = lists[0].slice('--disable-features='.length).split(',');
    expect(disabled).toEqual(expect.arrayContaining(HARNESS_DISABLED_FEATURES));
    expect(disabled.length).toBeGreaterThan(HARNESS_DISABLED_FEATURES.length);
    await about.close();

    const page = await context.newPage();
    await page.goto(`${h.baseUrl}/__page?module=frontend/testing/fixtures/hello.ts`);
    const { targetInfos } = (await cdp.send('Target.getTargets')) as { targetInfos: { type: string; url: string }[] };
    // No renderer of chromium's own (an omnibox popup's) made for the window.
    expect(targetInfos.filter((t) => !['page', 'browser', 'worker', 'service_worker'].includes(t.type))).toEqual([]);
  } finally {
    await context.close();
    await cdp.detach();
  }
});

describe('a page handed to the next test', () => {
  // Each test leaves what a test may leave; the next must find none of it.
  const hello = 'frontend/testing/fixtures/hello.ts';
  let first: Page | undefined;
  let consoleHeard = 0;

  test('the first test leaves storage, a cookie, an init script, a route, listeners and a viewport', async () => {
    first = await h.open(hello, { init: 'window.__leftOver = true;', viewport: { width: 500, height: 400 } });
    await first.evaluate(() => {
      localStorage.setItem('qavo.preferences', '{"userTheme":"qz-dark"}');
      sessionStorage.setItem('left', 'over');
    });
    await first.context().addCookies([{ name: BRANDS_COOKIE, value: '500', url: h.baseUrl }]);
    await first.route('**/locales/**', (route) => route.fulfill({ status: 418, body: '' }));
    first.on('console', () => (consoleHeard += 1));
    await first.context().close();
  });

  test('the next test gets the same renderer with none of it', async () => {
    const page = await h.open(hello);
    // The same page object: nothing new was made for it.
    expect(page).toBe(first);
    await expect.poll(() => page.textContent('#qavoly_app')).toBe('hello 2.1.1');
    expect(
      await page.evaluate(() => ({
        leftOver: (window as { __leftOver?: boolean }).__leftOver ?? false,
        local: localStorage.length,
        session: sessionStorage.length,
        width: innerWidth,
      })),
    ).toEqual({ leftOver: false, local: 0, session: 0, width: 1024 });
    expect(await page.context().cookies()).toEqual([]);
    expect(await page.evaluate(() => fetch('/locales/en/main.json').then((r) => r.status))).toBe(200);
    expect(await page.evaluate(() => fetch('/img/brands/icons.json').then((r) => r.text()))).toBe('{}');
    // A console message reaches this test's listener, not the last test's.
    const heard = page.waitForEvent('console');
    await page.evaluate(() => console.log('after the reset'));
    await heard;
    expect(consoleHeard).toBe(0);
  });

  test('a page whose context holds a clock goes only to a test that installs one, its clock running again', async () => {
    const clocked = await h.freshPage({ clock: true });
    await clocked.clock.install({ time: 1_700_000_000_000 });
    await clocked.clock.pauseAt(1_700_000_005_000);
    await clocked.context().close();

    const clockless = await h.freshPage();
    expect(clockless).not.toBe(clocked);
    await clockless.goto(`${h.baseUrl}/__page?module=${hello}`);
    expect(Math.abs((await clockless.evaluate(() => Date.now())) - Date.now())).toBeLessThan(60_000);

    const again = await h.freshPage({ clock: true });
    expect(again).toBe(clocked);
    await again.goto(`${h.baseUrl}/__page?module=${hello}`);
    // Left paused by the last test, the clock runs again: timers fire in real time.
    expect(await again.evaluate(() => new Promise((done) => setTimeout(() => done('fired'), 50)))).toBe('fired');
  });
});

describe.concurrent('tests that run at once', () => {
  // The first takes a page once the second has started, so vitest's current test is the
  // second: the second one's end must leave the first its page, on its document.
  const hello = 'frontend/testing/fixtures/hello.ts';
  const signal = () => {
    let done!: () => void;
    return Object.assign(new Promise<void>((resolve) => (done = resolve)), { done: () => done() });
  };
  const secondStarted = signal();
  const firstHasPage = signal();
  const secondEnded = signal();

  test('the first keeps its page after the second has ended', async ({ expect }) => {
    await secondStarted;
    const page = await h.open(hello);
    firstHasPage.done();
    await secondEnded;
    expect(await h.freshPage()).not.toBe(page);
    await expect.poll(() => page.textContent('#qavoly_app')).toBe('hello 2.1.1');
    expect(page.url()).toContain('/__page?');
    await page.context().close();
  });

  test('the second ends while the first holds its page', async ({ onTestFinished }) => {
    // Registered first, so it runs after any hook the harness put on this test.
    onTestFinished(() => secondEnded.done());
    secondStarted.done();
    await firstHasPage;
  });
});

describe("a file's pages handed to the next file of its worker", () => {
  // Two harnesses of one file stand for two files: each file starts its own.
  const hello = 'frontend/testing/fixtures/hello.ts';

  test('a page goes to the next harness only once its harness has closed, and reset', async () => {
    const before = await startPageHarness();
    const left = await before.open(hello, { init: 'window.__leftOver = true;' });
    await left.evaluate(() => localStorage.setItem('left', 'over'));
    const beside = await startPageHarness();
    const besidePage = await beside.open(hello);
    // Open in a harness that has not closed: never handed on.
    expect(besidePage).not.toBe(left);

    await before.close();
    const after = await startPageHarness();
    const page = await after.open(hello);
    expect(page).toBe(left);
    await expect.poll(() => page.textContent('#qavoly_app')).toBe('hello 2.1.1');
    expect(
      await page.evaluate(() => ({ leftOver: (window as { __leftOver?: boolean }).__leftOver ?? false, local: localStorage.length })),
    ).toEqual({ leftOver: false, local: 0 });
    // The harness that stayed open still has its page, on its document.
    expect(besidePage.url()).toContain('/__page?');
    await Promise.all([after.close(), beside.close()]);
  });
});
