// Node side of the account pages' browser tests: opens the test entry with a fake host,
// a small brand catalogue served where the host serves the real one, and a clipboard
// whose writes the test can read (or refuse).
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { Secret } from 'otpauth';
import type { Page } from 'playwright-core';
import { BRANDS_COOKIE, type PageHarness } from '../../testing/page';
import { fakeHostScript, type FakeHostOptions } from '../../testing/fakeHost';

export const FIXTURE_CATALOGUE = {
  github: { id: 'github', name: 'GitHub', format: 'svg', keywords: ['github'] },
  gmail: { id: 'gmail', name: 'Gmail', format: 'svg', keywords: ['gmail'] },
  steam: { id: 'steam', name: 'Steam', format: 'svg', keywords: ['steam', 'valve'] },
};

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
  /** Page clock: stands still at `frozen` from the page's load on (when given), else runs from `start`; unless the test moves it. */
  clock?: { start: number; frozen?: number };
  /** A page of the test entry built for production (see builtPages.ts) in place of the dev server's. */
  url?: string;
  /** Markup for the document head in place of the test's own sizing rule. */
  head?: string;
}

// A save seals the list under a newly derived key, which takes seconds on a small busy
// machine: what a save brings about is waited for as long as one may take.
export const SAVE = { timeout: 30_000 };

/** oathtool's code for a secret as typed, at a time in ms. */
export function oathtool(secret: string, ms: number): string {
  const canonical = secret.replace(/[ -]/g, '').toUpperCase();
  return execFileSync('oathtool', ['--totp', '-b', '-N', `@${Math.floor(ms / 1000)}`, canonical], { encoding: 'utf8' }).trim();
}

/** A fresh secret the way users type it: lower case, in groups of four. */
export function typedSecret(): string {
  const base32 = new Secret({ buffer: new Uint8Array(randomBytes(20)).buffer as ArrayBuffer }).base32;
  return base32.toLowerCase().replace(/(.{4})(?=.)/g, '$1 ');
}

export const displayed = (code: string) => `${code.slice(0, 3)} ${code.slice(3)}`;

export async function openTokenPages(harness: PageHarness, options: PagesOptions = {}): Promise<Page> {
  const page = await harness.freshPage({ viewport: options.viewport, reducedMotion: 'reduce', clock: Boolean(options.clock) });
  if (options.clock) {
    const { start, frozen } = options.clock;
    // With a time to stand still at, nothing of the test's page runs before the pause (it
    // loads after it), so the clock starts a minute early: however slow the machine, the
    // clock has not yet passed that time when it is paused.
    await page.clock.install({ time: frozen === undefined ? start : Math.min(start, frozen - 60_000) });
    if (frozen !== undefined) await page.clock.pauseAt(frozen);
  }
  page.on('pageerror', (error) => console.error(`[page error] ${error.message}`));
  await page.addInitScript(fakeHostScript(options.host ?? {}));
  await page.addInitScript(CLIPBOARD_SCRIPT);
  if (options.preferences) {
    await page.addInitScript(
      `localStorage.setItem('qavo.preferences', ${JSON.stringify(JSON.stringify(options.preferences))});`,
    );
  }
  // The server answers the brand catalogue and its icons as this cookie says.
  const brands = typeof options.catalogue === 'number' ? String(options.catalogue) : JSON.stringify(options.catalogue ?? FIXTURE_CATALOGUE);
  await page.context().addCookies([{ name: BRANDS_COOKIE, value: encodeURIComponent(brands), url: options.url ?? harness.baseUrl }]);
  const query = new URLSearchParams({ module: 'frontend/tokens/testing/pagesEntry.ts', head: options.head ?? PAGE_STYLE });
  await page.goto(options.url ?? `${harness.baseUrl}/__page?${query}`);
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

export interface Account {
  name: string;
  key?: string;
  pinned?: boolean;
  lastOp?: number;
  icon?: string;
  iconName?: string;
}

/** Opens the pages with the accounts saved (ids "id-0", "id-1", ...) and the list drawn. */
export async function openWithAccounts(harness: PageHarness, accounts: Account[], options: PagesOptions = {}): Promise<Page> {
  const page = await openTokenPages(harness, options);
  const records = accounts.map(({ name, key, pinned, lastOp, icon, iconName }) => ({
    pinned: pinned ?? false,
    ...(lastOp ? { lastOp } : {}),
    __decrypted: { name, key: key ?? typedSecret(), group: 'default', icon: icon ?? '', iconName: iconName ?? '' },
  }));
  await inPages(page, `return p.seed(${JSON.stringify(records)})`);
  await page.locator('.qz-c-list-container, .qz-c-list-empty').first().waitFor();
  return page;
}

/** Fails the account list's write in the next save, which writes the synchronization configuration first. */
export function failNextListWrite(page: Page): Promise<void> {
  return failNextWrite(page, 2);
}

/** Makes the n-th write of a file from now fail, as a full disk would. */
export function failNextWrite(page: Page, n = 1): Promise<void> {
  return page.evaluate(
    (count) =>
      (window as unknown as { __QAVO_FAKE_HOST__: { failCall(n: number, e: string, c: string): void } }).__QAVO_FAKE_HOST__.failCall(
        count,
        'disk full',
        'plugin:fs|write_text_file',
      ),
    n,
  );
}
