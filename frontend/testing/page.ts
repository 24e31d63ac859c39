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
import { createServer, type ViteDevServer } from 'vite';
import { chromium, type Browser, type Page } from 'playwright-core';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { resolve } from 'node:path';
import { mkdirSync } from 'node:fs';

export const repoRoot = resolve(__dirname, '../..');
export const artefactsDir = resolve(repoRoot, 'build/test-artefacts');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-first-run',
];

// The CommonJS packages the front end imports (the transfer codec's): pre-bundled, so the
// browser can load them as modules; everything else is served as it is.
const COMMONJS_DEPENDENCIES = ['protobufjs/minimal.js', 'qrcode'];

export interface OpenOptions {
  /** Script text evaluated in the page before any module loads. */
  init?: string;
  /** Extra markup put into the document head (for example a style sheet link). */
  head?: string;
  viewport?: { width: number; height: number };
}

export interface PageHarness {
  server: ViteDevServer;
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

export async function startPageHarness(options: HarnessOptions = {}): Promise<PageHarness> {
  const server = await createServer({
    configFile: false,
    root: repoRoot,
    logLevel: 'error',
    plugins: [
      svelte(),
      {
        name: 'qavo-test-document',
        configureServer(s) {
          s.middlewares.use((req, res, next) => {
            const url = new URL(req.url ?? '/', 'http://127.0.0.1');
            if (url.pathname !== '/__page') return next();
            const mod = url.searchParams.get('module') ?? '';
            const head = url.searchParams.get('head') ?? '';
            res.setHeader('Content-Type', 'text/html; charset=utf-8');
            res.end(
              `<!doctype html><html lang="en" dir="ltr"><head><meta charset="UTF-8">${head}</head>` +
                `<body><div id="qavoly_app"></div><script type="module" src="/${mod}"></script></body></html>`,
            );
          });
        },
      },
    ],
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false, fs: { allow: [repoRoot] } },
    optimizeDeps: { noDiscovery: true, include: [...COMMONJS_DEPENDENCIES] },
  });
  await server.listen();
  const address = server.httpServer?.address();
  if (!address || typeof address === 'string') throw new Error('page harness: no server address');
  const baseUrl = `http://127.0.0.1:${address.port}`;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_ARGS, ...(options.chromiumArgs ?? [])],
  });

  return {
    server,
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
      await browser.close();
      await server.close();
    },
  };
}
