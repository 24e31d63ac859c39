// Page-test support for the whole front end: opens the real entry in the page harness
// with a fake host, serving the language files and images the way the host does.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { repoRoot, type PageHarness } from '../../testing/page';
import { fakeHostScript, type FakeHostOptions } from '../../testing/fakeHost';

const staticDir = resolve(repoRoot, 'frontend/static');
// The page's own inline style sheet (sizes of html, body and the mount element).
const pageStyle = /<style>[\s\S]*?<\/style>/.exec(readFileSync(resolve(staticDir, 'index.html'), 'utf8'))?.[0] ?? '';

export interface RootPageOptions {
  host?: FakeHostOptions;
  /** Script run before the page's modules (after the fake host is installed). */
  init?: string;
  viewport?: { width: number; height: number };
  /** Serve the page on every path, as the host does, so a reload on a route finds it. */
  everyPath?: boolean;
  /** The page's clock stands at this time (ms since the epoch) from its first script on; timers still run. */
  fixedTime?: number;
  /** Runs on the page before it loads (routes that must hold from its first request on). */
  beforeLoad?: (page: Page) => Promise<unknown>;
}

/** Opens the front end's entry with a fake host; the page boots into the password prompt. */
export async function openRootPage(harness: PageHarness, options: RootPageOptions = {}): Promise<Page> {
  // The server answers the language files and images on every path, as the host does,
  // and an empty brand catalogue: the chrome's tests need none of it.
  const page = await harness.freshPage({ viewport: options.viewport, reducedMotion: 'reduce', clock: options.fixedTime !== undefined });
  if (options.fixedTime !== undefined) await page.clock.setFixedTime(options.fixedTime);
  page.setDefaultTimeout(15_000);
  page.on('pageerror', (error) => console.error(`[page error] ${error.message}`));
  await page.addInitScript(fakeHostScript(options.host ?? {}));
  if (options.init) await page.addInitScript(options.init);
  const query = new URLSearchParams({ module: 'frontend/core/boot/main.ts', head: pageStyle });
  const entry = `${harness.baseUrl}/__page?${query}`;
  if (options.everyPath) {
    await page.route(
      (url) => url.href.startsWith(harness.baseUrl) && url.pathname !== '/__page',
      async (route) => {
        if (route.request().resourceType() !== 'document') return route.fallback();
        await route.fulfill({ response: await route.fetch({ url: entry }) });
      },
    );
  }
  await options.beforeLoad?.(page);
  // The first load compiles the whole module graph, which takes a while on a busy machine.
  await page.goto(entry, { timeout: 60_000 });
  return page;
}

/** A data folder's file texts, read from the page's fake host. */
export function readHostFile(page: Page, name: string): Promise<string | undefined> {
  return page.evaluate((file) => window.__QAVO_FAKE_HOST__.readFile(file), name);
}

/** Runs script text in the page, where `load(path)` imports a front-end module (the same instance the page uses). */
export function inPage<T = unknown>(page: Page, body: string): Promise<T> {
  return page.evaluate(`(async () => { const load = (path) => import(path); ${body} })()`) as Promise<T>;
}

/** Sets a first password through the prompt (with an optional hint) and waits for the account list. */
export async function firstStart(page: Page, password: string, hint = ''): Promise<void> {
  await page.locator('#passwordInput').fill(password);
  await page.locator('#passwordConfirmInput').fill(password);
  await page.locator('#passwordContinue').click();
  await page.locator('#passwordHintInput').fill(hint);
  await page.locator('#passwordContinue').click();
  await page.locator('[data-path="/"]').waitFor({ timeout: 60_000 });
}

/** Signs in as a returning user and waits for the account list. */
export async function signIn(page: Page, password: string): Promise<void> {
  await page.locator('#passwordInput').fill(password);
  await page.locator('#passwordContinue').click();
  await page.locator('[data-path="/"]').waitFor({ timeout: 60_000 });
}

/** Loads the page once, so the dev server has compiled every module before the first timed step. */
export async function warmUp(harness: PageHarness): Promise<void> {
  const page = await openRootPage(harness);
  await page.locator('#passwordInput').waitFor({ timeout: 90_000 });
  await page.context().close();
}
