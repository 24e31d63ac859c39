// Page-test harness: a Vite dev server over the front-end sources on a free
// loopback port, and headless Debian chromium driven by playwright-core.
//
//   const h = await startPageHarness();
//   const page = await h.open('frontend/ui/gallery/gallery.ts');   // a module that renders into #qavoly_app
//   ...
//   await h.close();
//
// `open` serves a tiny document holding `<div id="qavoly_app">` and the given
// module (path relative to the repository root); `init` scripts run before it,
// so a test can install fakes (host commands, storage) first.
//
// The page project starts the server and chromium once for all its files
// (pageRunSetup.ts) and hands them on through `provide`, and the server compiles each
// module once for every file. Its files run one after another in each of a few workers,
// which keep this module between them: a worker connects to that chromium once, and
// the pages one file leaves go, reset, to the next. A file that asks for chromium
// switches of its own gets a chromium of its own on the same server; outside the page
// project (benchmarks) the harness starts both itself.
//
// A page costs most when it is new: a browser context and a renderer process are made
// for it and every module is compiled afresh (the account pages' entry took about 6
// processor-seconds so, against 0.7 when the same page loads it again). So `freshPage`
// hands each test a page that an earlier test (of its file or an earlier one) has left,
// reset: its init scripts, routes and listeners removed, its storage, cookies and
// permissions cleared, its viewport set again, and off the last document onto an empty
// one of the same origin, in the same renderer. A page is free again once its test ends,
// the test closes its context (a test running at once with others: only then) or its
// file closes the harness. Playwright's clock lives in the context and cannot be taken
// out, so a page whose context has one goes only to a test that says it installs one;
// that test's own clock calls then set its time, and a clock the last test left paused
// is set running first.
import { inject, onTestFinished, TestRunner } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { resolve } from 'node:path';
import { mkdirSync } from 'node:fs';
import { artefactsDir, BLANK_PATH, chromiumLaunchOptions, startPageServer } from './pageServer';

export { artefactsDir, BRANDS_COOKIE, chromiumLaunchOptions, HARNESS_DISABLED_FEATURES, repoRoot, startPageServer } from './pageServer';

export interface OpenOptions {
  /** Script text evaluated in the page before any module loads. */
  init?: string;
  /** Extra markup put into the document head (for example a style sheet link). */
  head?: string;
  viewport?: { width: number; height: number };
}

export interface FreshPageOptions {
  viewport?: { width: number; height: number };
  reducedMotion?: 'reduce' | 'no-preference';
  timezoneId?: string;
  /** The test installs Playwright's clock (any of `context.clock`'s calls). */
  clock?: boolean;
}

export interface PageHarness {
  browser: Browser;
  baseUrl: string;
  /** A page in the state of a new one, on the server's origin; see the head of this file. */
  freshPage(options?: FreshPageOptions): Promise<Page>;
  open(modulePath: string, options?: OpenOptions): Promise<Page>;
  screenshot(page: Page, name: string): Promise<string>;
  close(): Promise<void>;
}

export interface HarnessOptions {
  /** Further chromium switches (for example the pin of a test double's certificate). */
  chromiumArgs?: string[];
}

declare module 'vitest' {
  export interface ProvidedContext {
    /** The page project's Vite server, and the endpoint of its one chromium. */
    pageBaseUrl?: string;
    pageBrowserEndpoint?: string;
  }
}

// The connection to the project's chromium and its pages, kept for this worker's next file.
let kept: { endpoint: string; browser: Promise<Browser>; pages?: PagePool } | undefined;

export async function startPageHarness(options: HarnessOptions = {}): Promise<PageHarness> {
  const sharedUrl = inject('pageBaseUrl');
  const sharedBrowser = inject('pageBrowserEndpoint');
  const own = sharedUrl ? null : await startPageServer();
  const baseUrl = sharedUrl ?? own!.baseUrl;
  const shared = sharedBrowser && sharedUrl && !options.chromiumArgs?.length ? sharedBrowser : null;
  if (shared && kept?.endpoint !== shared) kept = { endpoint: shared, browser: chromium.connect(shared) };
  const browser = shared ? await kept!.browser : await chromium.launch(chromiumLaunchOptions(options.chromiumArgs));
  const pages = shared ? (kept!.pages ??= createPagePool(browser, baseUrl)) : createPagePool(browser, baseUrl);
  // The pages this harness was given, free again when it closes.
  const given = new Set<Page>();
  const fresh = async (options?: FreshPageOptions) => {
    const page = await pages.fresh(options);
    given.add(page);
    return page;
  };

  return {
    browser,
    baseUrl,
    freshPage: fresh,
    async open(modulePath, options = {}) {
      const page = await fresh({ viewport: options.viewport });
      page.on('pageerror', (err) => console.error(`[page error] ${err.message}`));
      if (options.init) await page.addInitScript(options.init);
      const query = new URLSearchParams({ module: modulePath, head: options.head ?? '' });
      await page.goto(`${baseUrl}/__page?${query}`);
      return page;
    },
    async screenshot(page, name) {
      mkdirSync(artefactsDir, { recursive: true });
      const path = resolve(artefactsDir, `${name}.png`);
      await page.screenshot({ path, fullPage: true });
      return path;
    },
    async close() {
      if (shared) {
        pages.release(given);
        return;
      }
      await browser.close();
      await own?.server.close();
    },
  };
}

const DEFAULT_VIEWPORT = { width: 1024, height: 800 };
// Playwright's own default for actions and navigations.
const DEFAULT_TIMEOUT_MS = 30_000;
const CLOCK_CALLS = ['install', 'fastForward', 'pauseAt', 'resume', 'runFor', 'setFixedTime', 'setSystemTime'] as const;

interface PooledPage {
  /** The context options it was made with; only an equal request may take it. */
  key: string;
  context: BrowserContext;
  page: Page;
  inUse: boolean;
  /** Playwright's clock is installed in its context. */
  clocked: boolean;
  /** Init scripts added while it was handed out, taken away at the next reset. */
  added: { dispose(): Promise<void> }[];
}

type PagePool = ReturnType<typeof createPagePool>;

function createPagePool(browser: Browser, baseUrl: string) {
  const pooled: PooledPage[] = [];

  async function make(key: string, options: FreshPageOptions): Promise<PooledPage> {
    const context = await browser.newContext({
      viewport: options.viewport ?? DEFAULT_VIEWPORT,
      reducedMotion: options.reducedMotion,
      timezoneId: options.timezoneId,
    });
    const page = await context.newPage();
    const entry: PooledPage = { key, context, page, inUse: true, clocked: false, added: [] };
    // A test's close hands the page back instead; the harness's close ends the contexts.
    context.close = async () => {
      entry.inUse = false;
    };
    for (const owner of [page, context]) {
      const add = owner.addInitScript.bind(owner) as (...args: unknown[]) => Promise<{ dispose(): Promise<void> }>;
      (owner as { addInitScript: unknown }).addInitScript = async (...args: unknown[]) => {
        const script = await add(...args);
        entry.added.push(script);
        return script;
      };
    }
    const clock = context.clock as unknown as Record<string, (...args: unknown[]) => Promise<void>>;
    for (const call of CLOCK_CALLS) {
      const original = clock[call].bind(clock);
      clock[call] = (...args: unknown[]) => {
        entry.clocked = true;
        return original(...args);
      };
    }
    pooled.push(entry);
    return entry;
  }

  async function reset(entry: PooledPage, options: FreshPageOptions): Promise<void> {
    const { context, page } = entry;
    await Promise.all(entry.added.splice(0).map((script) => script.dispose()));
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    await context.unrouteAll({ behavior: 'ignoreErrors' });
    await page.removeAllListeners('console');
    await page.removeAllListeners('pageerror');
    page.setDefaultTimeout(DEFAULT_TIMEOUT_MS);
    page.setDefaultNavigationTimeout(DEFAULT_TIMEOUT_MS);
    // Off the last test's document, on our origin, so the renderer and its compiled
    // modules stay; then its storage goes.
    await page.goto(`${baseUrl}${BLANK_PATH}`);
    await page.evaluate(() => {
      localStorage.clear();
      sessionStorage.clear();
    });
    await context.clearCookies();
    await context.clearPermissions();
    // The context's clock replays every call made on it in each new document: one left
    // paused would hold the next test's timers, whose own calls then set its time.
    if (entry.clocked) await context.clock.resume();
    await page.setViewportSize(options.viewport ?? DEFAULT_VIEWPORT);
  }

  async function fresh(options: FreshPageOptions = {}): Promise<Page> {
    const key = JSON.stringify([options.reducedMotion ?? null, options.timezoneId ?? null]);
    const free = pooled.filter((p) => !p.inUse && p.key === key && !p.page.isClosed() && (options.clock || !p.clocked));
    let entry = free.find((p) => p.clocked === Boolean(options.clock)) ?? free[0];
    if (entry) {
      entry.inUse = true;
      await reset(entry, options);
    } else {
      entry = await make(key, options);
    }
    const handed = entry;
    // The end of the test hands it back. Tests that run at once share vitest's one
    // current test, the last of them to start, so their pages go back only when they
    // close their contexts (or the file ends), never when another of them ends. Outside a
    // test (a file's set-up) too.
    const current = TestRunner.getCurrentTest();
    if (current && !current.concurrent) {
      onTestFinished(() => {
        handed.inUse = false;
      });
    }
    return handed.page;
  }

  function release(pages: Set<Page>): void {
    for (const entry of pooled) if (pages.has(entry.page)) entry.inUse = false;
  }

  return { fresh, release };
}
