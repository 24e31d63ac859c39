// What these catch on the real page in chromium (fake host): a hand-edited theme or
// accent that lands in the root's classes and hides the prompt, and a language that
// the document does not carry: screen readers announcing the wrong language, and
// Arabic laid out left to right on the prompt, the account list and the add wizard.
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../testing/page';
import { firstStart, inPage, openRootPage, warmUp } from './testing/rootPage';

vi.setConfig({ testTimeout: 180_000, hookTimeout: 180_000 });

const PASSWORD = 'right horse battery';
let harness: PageHarness;

beforeAll(async () => {
  harness = await startPageHarness();
  await warmUp(harness);
});
afterAll(async () => {
  await harness?.close();
});

/** Opens the page with these preferences stored, as a hand edit would leave them. */
function openWithPreferences(stored: object): Promise<Page> {
  return openRootPage(harness, { init: `localStorage.setItem('qavo.preferences', ${JSON.stringify(JSON.stringify(stored))});` });
}

const rootMarks = (page: Page) =>
  page.evaluate(() => ({ lang: document.documentElement.lang, dir: document.documentElement.dir }));
const leftOf = async (page: Page, selector: string) => (await page.locator(selector).boundingBox())!.x;
const drawnLanguage = (page: Page) => page.locator('[data-language]').getAttribute('data-language');
const chooseLanguage = (page: Page, code: string) =>
  inPage(page, `await (await load('/frontend/core/preferences.ts')).getPreferences({}).setKey('userLanguage', ${JSON.stringify(code)});`);

test('a hand-edited theme and accent never hide the prompt: the root takes the default classes', async () => {
  const page = await openWithPreferences({ userTheme: 'qz-hidden', accentColor: 'qz-invisible' });
  await page.locator('#passwordInput').waitFor({ state: 'visible', timeout: 60_000 });
  const classes = (await page.locator('[data-path]').getAttribute('class'))!.split(/\s+/);
  expect(classes).toEqual(expect.arrayContaining(['qz-light', 'qz-accent-purple']));
  expect(classes).not.toContain('qz-hidden');
  expect(classes).not.toContain('qz-invisible');
  await page.context().close();
});

describe('the chosen language marks the document', () => {
  test('Arabic reads right to left on the prompt, the list and the wizard; other languages left to right', async () => {
    const page = await openWithPreferences({ userLanguage: 'ar' });
    await expect.poll(() => drawnLanguage(page), { timeout: 60_000 }).toBe('ar');
    expect(await rootMarks(page)).toEqual({ lang: 'ar', dir: 'rtl' });

    // The prompt: the clear button follows the field at its inline end, on the left.
    await page.locator('#passwordInput').fill(PASSWORD);
    expect(await page.locator('#passwordInput').evaluate((e) => getComputedStyle(e).direction)).toBe('rtl');
    expect(await leftOf(page, '#passwordInput + button')).toBeLessThan(await leftOf(page, '#passwordInput'));

    // The list: the bottom bar starts with Home on the right.
    await firstStart(page, PASSWORD);
    expect(await leftOf(page, '#navHome')).toBeGreaterThan(await leftOf(page, '#navMore'));

    // The wizard: its steps run from the right.
    await inPage(page, `(await load('/frontend/core/routing/router.ts')).getRouter().navigate('/add/key');`);
    await page.locator('#step-2').waitFor();
    expect(await leftOf(page, '#step-0')).toBeGreaterThan(await leftOf(page, '#step-1'));
    expect(await leftOf(page, '#step-1')).toBeGreaterThan(await leftOf(page, '#step-2'));

    // Another language turns the document back; Greek, stored as "gr", is tagged "el".
    await chooseLanguage(page, 'gr');
    await expect.poll(() => drawnLanguage(page), { timeout: 30_000 }).toBe('gr');
    expect(await rootMarks(page)).toEqual({ lang: 'el', dir: 'ltr' });
    await page.locator('#step-2').waitFor();
    expect(await leftOf(page, '#step-0')).toBeLessThan(await leftOf(page, '#step-1'));
    await chooseLanguage(page, 'en');
    await expect.poll(() => drawnLanguage(page), { timeout: 30_000 }).toBe('en');
    expect(await rootMarks(page)).toEqual({ lang: 'en', dir: 'ltr' });
    await page.context().close();
  });

  test('a device language is marked from the start', async () => {
    const page = await openRootPage(harness, { init: "Object.defineProperty(navigator, 'language', { get: () => 'fr-FR' });" });
    await expect.poll(() => drawnLanguage(page), { timeout: 60_000 }).toBe('fr');
    expect(await rootMarks(page)).toEqual({ lang: 'fr', dir: 'ltr' });
    await page.context().close();
  });
});
