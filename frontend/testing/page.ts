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
// (pageRunSetup.ts) and hands them on through `provide`: each file then connects
// to that chromium and makes its own browser contexts, and the server compiles each
// module once for every file. A file that asks for chromium switches of its own gets
// a chromium of its own on the same server; outside the page project (benchmarks)
// the harness starts both itself.
import { inject } from 'vitest';
import { chromium, type Browser, type Page } from 'playwright-core';
import { resolve } from 'node:path';
import { mkdirSync } from 'node:fs';
import { artefactsDir, chromiumLaunchOptions, startPageServer } from './pageServer';

export { artefactsDir, CHROMIUM_ARGS, chromiumLaunchOptions, repoRoot, startPageServer } from './pageServer';

export interface OpenOptions {
  /** Script text evaluated in the page before any module loads. */
  init?: string;
  /** Extra markup put into the document head (for example a style sheet link). */
  head?: string;
  viewport?: { width: number; height: number };
}

export interface PageHarness {
  browser: Browser;
  baseUrl: string;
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

export async function startPageHarness(options: HarnessOptions = {}): Promise<PageHarness> {
  const sharedUrl = inject('pageBaseUrl');
  const sharedBrowser = inject('pageBrowserEndpoint');
  const own = sharedUrl ? null : await startPageServer();
  const baseUrl = sharedUrl ?? own!.baseUrl;
  const browser =
    sharedBrowser && !options.chromiumArgs?.length
      ? await chromium.connect(sharedBrowser)
      : await chromium.launch(chromiumLaunchOptions(options.chromiumArgs));

  return {
    browser,
    baseUrl,
    async open(modulePath, options = {}) {
      const context = await browser.newContext({ viewport: options.viewport ?? { width: 1024, height: 800 } });
      const page = await context.newPage();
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
      // On the shared chromium this only disconnects, closing the contexts this file made.
      await browser.close();
      await own?.server.close();
    },
  };
}
