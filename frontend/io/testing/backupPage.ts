// Node side of the backup page tests: opens the test entry with a fake host whose data
// folder the test may fill beforehand, the language files served where the host serves them.
import type { Page } from 'playwright-core';
import type { PageHarness } from '../../testing/page';
import { fakeHostScript, type FakeHostOptions } from '../../testing/fakeHost';

export interface BackupPageOptions {
  host?: FakeHostOptions;
  password?: string;
  /** Local time of the page's clock (the page runs in UTC). */
  clock?: number;
}

export async function openBackupPage(harness: PageHarness, options: BackupPageOptions = {}): Promise<Page> {
  const page = await harness.freshPage({ reducedMotion: 'reduce', timezoneId: 'UTC', clock: options.clock !== undefined });
  if (options.clock !== undefined) await page.clock.setFixedTime(options.clock);
  // The dev server compiles the entry on first request, slowly on a busy machine.
  page.setDefaultTimeout(120_000);
  page.setDefaultNavigationTimeout(120_000);
  page.on('pageerror', (error) => console.error(`[page error] ${error.message}`));
  await page.addInitScript(fakeHostScript(options.host ?? {}));
  const query = new URLSearchParams({
    module: 'frontend/io/testing/backupEntry.ts',
    head: '<style>html,body,#qavoly_app{height:100%;margin:0}</style>',
  });
  if (options.password) query.set('password', options.password);
  await page.goto(`${harness.baseUrl}/__page?${query}`);
  await page.waitForFunction(() => (window as unknown as { __backupPageReady?: boolean }).__backupPageReady === true);
  return page;
}

/** Runs a function of the page's test surface. */
export function inBackupPage<T>(page: Page, body: string): Promise<T> {
  return page.evaluate(`(async (p) => { ${body} })(window.__backupPage)`) as Promise<T>;
}

export const fakeHost = (page: Page, body: string) => page.evaluate(`((h) => { ${body} })(window.__QAVO_FAKE_HOST__)`);

/** Clicks the import button and hands the file chooser a file with this text. */
export async function chooseBackupFile(page: Page, text: string | Buffer): Promise<void> {
  const chooser = page.waitForEvent('filechooser');
  await page.locator('#importBackup').click();
  await (await chooser).setFiles({ name: 'backup.qavo.txt', mimeType: 'text/plain', buffer: Buffer.from(text) });
}
