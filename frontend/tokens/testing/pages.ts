// Node side of the account pages' browser tests: opens the test entry with a fake host,
// a small brand catalogue served where the host serves the real one, and a clipboard
// whose writes the test can read (or refuse).
import type { Page } from 'playwright-core';
import type { PageHarness } from '../../testing/page';
import { fakeHostScript, type FakeHostOptions } from '../../testing/fakeHost';

export const FIXTURE_CATALOGUE = {
  github: { id: 'github', name: 'GitHub', format: 'svg', keywords: ['github'] },
  gmail: { id: 'gmail', name: 'Gmail', format: 'svg', keywords: ['gmail'] },
  steam: { id: 'steam', name: 'Steam', format: 'svg', keywords: ['steam', 'valve'] },
};

const ICON = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect width="24" height="24"/></svg>';

// Replaces the clipboard with a recorder: `__clipboard.writes` holds every text written,
// `__clipboard.refuse = true` makes the next writes fail as a denied permission does.
const CLIPBOARD_SCRIPT = `
  window.__clipboard = { writes: [], refuse: false };
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: {
    writeText: (text) => window.__clipboard.refuse
      ? Promise.reject(new DOMException('denied', 'NotAllowedError'))
      : (window.__clipboard.writes.push(text), Promise.resolve()),
  }});
  document.execCommand = () => false;
`;

export interface PagesOptions {
  host?: FakeHostOptions;
  viewport?: { width: number; height: number };
  /** Answer of the catalogue request: a status code makes it fail. */
  catalogue?: unknown | number;
  preferences?: Record<string, unknown>;
}

export async function openTokenPages(harness: PageHarness, options: PagesOptions = {}): Promise<Page> {
  const context = await harness.browser.newContext({
    viewport: options.viewport ?? { width: 1024, height: 800 },
    reducedMotion: 'reduce',
  });
  const page = await context.newPage();
  page.on('pageerror', (error) => console.error(`[page error] ${error.message}`));
  await page.route(/\/locales\//, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const { readFileSync } = await import('node:fs');
    const { resolve } = await import('node:path');
    const { repoRoot } = await import('../../testing/page');
    await route.fulfill({ body: readFileSync(resolve(repoRoot, 'frontend/static', `.${path.slice(path.indexOf('/locales/'))}`)) });
  });
  await page.route('**/img/brands/icons.json', (route) =>
    typeof options.catalogue === 'number'
      ? route.fulfill({ status: options.catalogue, body: '' })
      : route.fulfill({ contentType: 'application/json', body: JSON.stringify(options.catalogue ?? FIXTURE_CATALOGUE) }),
  );
  await page.route('**/img/brands/icons/*.svg', (route) => route.fulfill({ contentType: 'image/svg+xml', body: ICON }));
  await page.addInitScript(fakeHostScript(options.host ?? {}));
  await page.addInitScript(CLIPBOARD_SCRIPT);
  if (options.preferences) {
    await page.addInitScript(
      `localStorage.setItem('qavo.preferences', ${JSON.stringify(JSON.stringify(options.preferences))});`,
    );
  }
  const query = new URLSearchParams({ module: 'frontend/tokens/testing/pagesEntry.ts', head: PAGE_STYLE });
  await page.goto(`${harness.baseUrl}/__page?${query}`);
  await page.waitForFunction(() => (window as unknown as { __tokensPageReady?: boolean }).__tokensPageReady === true);
  return page;
}

const PAGE_STYLE = '<style>html,body,#qavoly_app{height:100%;margin:0}</style>';

/** Runs a function of the page's test surface. */
export function inPages<T>(page: Page, body: string): Promise<T> {
  return page.evaluate(`(async (p) => { ${body} })(window.__tokensPage)`) as Promise<T>;
}

export const clipboardWrites = (page: Page) =>
  page.evaluate(() => (window as unknown as { __clipboard: { writes: string[] } }).__clipboard.writes);
