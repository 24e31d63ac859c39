// What these catch on the real page in chromium (fake host), once unlocked: the
// search field's focus and both-way text, type-to-search and Control+K, a clear
// button that moves the layout, the bottom bar's selection and alarm colours, the
// title, Back and announcer of each page (in the interface's language), a path without
// a row that wipes the chrome, the list of deleted accounts and both ways back from it,
// the status indicator's seconds in the warning phase, status messages' life and the
// narrow window.
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../../testing/page';
import { firstStart, inPage, openRootPage, warmUp } from '../testing/rootPage';

vi.setConfig({ testTimeout: 120_000, hookTimeout: 180_000 });

let harness: PageHarness;
let page: Page;

beforeAll(async () => {
  harness = await startPageHarness();
  await warmUp(harness);
  page = await openRootPage(harness);
  await firstStart(page, 'right horse battery');
});
afterAll(async () => {
  await harness?.close();
});

const search = () => page.locator('#search\\.searchTerm');
const activeId = () => page.evaluate(() => document.activeElement?.id ?? '');
const blur = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
const title = () => page.locator('header h1').innerText();
const navigate = (to: string) => inPage(page, `(await load('/frontend/core/routing/router.ts')).getRouter().navigate(${JSON.stringify(to)});`);
const setAppState = (fields: object) =>
  inPage(page, `(await load('/frontend/core/appState.ts')).getAppState().update((s) => ({ ...s, ...${JSON.stringify(fields)} }));`);
const classesOf = (selector: string) => page.locator(selector).getAttribute('class');
const announced = () => page.locator('[data-route-announcer]').textContent();

describe('search field', () => {
  test('is focused when shown, takes typed letters with nothing focused, and Control+K focuses it', async () => {
    expect(await activeId()).toBe('search.searchTerm');
    await blur();
    await page.keyboard.press('a');
    await page.keyboard.press('7');
    expect(await search().inputValue()).toBe('a7');
    expect(await activeId()).toBe('search.searchTerm');

    await blur();
    await page.keyboard.press('Shift+B');
    await page.keyboard.press('Alt+c');
    await page.keyboard.press('-');
    expect(await search().inputValue()).toBe('a7');
    expect(await activeId()).not.toBe('search.searchTerm');
    await page.keyboard.press('Control+k');
    expect(await activeId()).toBe('search.searchTerm');
  });

  test('the clear button keeps its place while the text is empty, and clearing focuses the field', async () => {
    const clear = page.locator('button[title="Clear text"]').first();
    const withText = await clear.boundingBox();
    expect(await clear.evaluate((e) => getComputedStyle(e).visibility)).toBe('visible');
    await clear.click();
    expect(await search().inputValue()).toBe('');
    expect(await activeId()).toBe('search.searchTerm');
    expect(await clear.evaluate((e) => getComputedStyle(e).visibility)).toBe('hidden');
    expect(await clear.boundingBox()).toEqual(withText);
  });

  test('is hidden in a window at most 330 px wide', async () => {
    await page.setViewportSize({ width: 320, height: 700 });
    expect(await search().isVisible()).toBe(false);
    await page.setViewportSize({ width: 1024, height: 800 });
    expect(await search().isVisible()).toBe(true);
  });
});

describe('pages and the bottom bar', () => {
  test('More: its title, Back to the list, the announcer, and no search or status on the way', async () => {
    await page.locator('#navMore').click();
    await expect.poll(() => page.locator('[data-path]').getAttribute('data-path'), { timeout: 30_000 }).toBe('/settings');
    expect(await title()).toBe('Settings');
    expect(await announced()).toBe('Qavo navigated to Settings');
    expect(await classesOf('#navMore')).toContain('qz-bg-accent');
    expect(await classesOf('#navHome')).not.toContain('qz-bg-accent');
    expect(await search().count()).toBe(0);
    expect(await page.locator('[data-status-indicator]').count()).toBe(0);
    expect(await page.evaluate(() => document.title)).toBe('Settings');

    // Below "/settings" there is no row: the chrome stays as the settings page set it.
    await navigate('/settings/about');
    expect(await title()).toBe('Settings');
    expect(await classesOf('#navMore')).not.toContain('qz-bg-accent');

    await page.locator('#backButton').click();
    await expect.poll(() => page.locator('[data-path]').getAttribute('data-path'), { timeout: 30_000 }).toBe('/');
    expect(await announced()).toBe('Qavo navigated to Home');
    expect(await page.locator('header h1 img').count()).toBe(1);
    expect(await page.locator('#backButton').count()).toBe(0);
  });

  test('the announcer speaks the interface language', async () => {
    const chooseLanguage = (code: string) =>
      inPage(page, `await (await load('/frontend/core/preferences.ts')).getPreferences({}).setKey('userLanguage', '${code}');`);
    // Where the language is chosen: the settings page.
    await navigate('/settings');
    await chooseLanguage('fr');
    await expect.poll(() => page.evaluate(() => document.documentElement.lang), { timeout: 30_000 }).toBe('fr');
    await navigate('/syncsettings');
    await expect.poll(announced).toBe('Qavo a ouvert la page Paramètres de synchro');
    await navigate('/settings');
    await expect.poll(announced).toBe('Qavo a ouvert la page Paramètres');
    await chooseLanguage('en');
    await expect.poll(() => page.evaluate(() => document.documentElement.lang), { timeout: 30_000 }).toBe('en');
    await navigate('/');
    await expect.poll(announced).toBe('Qavo navigated to Home');
  });

  test('a sync error turns the Sync button red except on the sync page, and the status box too', async () => {
    await inPage(page, `(await load('/frontend/sync/syncConfig.ts')).getSyncConfig().patch({ isErrorState: true });`);
    expect(await classesOf('#navSync')).toContain('qz-bg-always-red');
    expect(await classesOf('[data-status-indicator]')).toContain('qz-bg-always-red');
    await navigate('/settings');
    expect(await classesOf('#navSync')).toContain('qz-bg-always-red');
    await navigate('/syncsettings');
    expect(await classesOf('#navSync')).toContain('qz-bg-accent');
    expect(await classesOf('#navSync')).not.toContain('qz-bg-always-red');
    await inPage(page, `(await load('/frontend/sync/syncConfig.ts')).getSyncConfig().patch({ isErrorState: false });`);
    await navigate('/');
  });

  test.each([
    ['Back', '#backButton'],
    ['the Home button', '#navHome'],
  ])('the list of deleted accounts, and %s returns to the list with its home chrome', async (_name, selector) => {
    await navigate('/settings');
    await setAppState({ listMode: 'undelete' });
    await navigate('/');
    expect(await title()).toBe('Return to list');
    expect(await page.locator('#backButton').count()).toBe(1);
    expect(await search().count()).toBe(0);
    expect(await page.locator('[data-status-indicator]').count()).toBe(0);

    await page.locator(selector).click();
    await search().waitFor();
    expect(await page.locator('header h1 img').count()).toBe(1);
    expect(await page.locator('#backButton').count()).toBe(0);
    expect(await page.locator('[data-status-indicator]').count()).toBe(1);
  });
});

test('the status box shows the seconds left only in the warning phase and only with an account', async () => {
  // 27 s into a period: the last 20 % of it.
  await page.clock.setFixedTime(new Date(1_800_000_027_000));
  await expect.poll(() => page.locator('#progressBarLabel').count(), { timeout: 30_000 }).toBe(0);
  expect(await page.locator('[data-remaining-seconds]').count()).toBe(0);
  await inPage(
    page,
    `const { getTokensStore } = await load('/frontend/tokens/tokens.ts');
     await getTokensStore().addTokenConfig({ id: 'acc-1', __decrypted: { name: 'Bank', key: 'JBSWY3DPEHPK3PXP', group: 'default', icon: '', iconName: '' } });`,
  );
  await expect.poll(() => page.locator('[data-remaining-seconds]').textContent(), { timeout: 30_000 }).toBe('3');
  await inPage(page, `await (await load('/frontend/tokens/tokens.ts')).getTokensStore().deleteTokenConfig('acc-1');`);
  await expect.poll(() => page.locator('[data-remaining-seconds]').count(), { timeout: 30_000 }).toBe(0);
});

test('two status messages queued together both show, and both go 6 s after they were first drawn', async () => {
  await page.clock.install();
  // The clock stands still while the test looks, so a slow machine's time cannot count
  // towards the 6 s (it stops a little ahead, so as never to land in the past).
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 2_000));
  await inPage(
    page,
    `const { getToastStore } = await load('/frontend/core/toasts.ts');
     const toasts = getToastStore({ statusMessageTimeout: 6000 });
     toasts.add({ message: 'first &lt;one&gt;', classes: 'qz-pill qz-pill-ok' });
     toasts.add({ message: 'second', classes: 'qz-pill qz-pill-warning' });`,
  );
  const items = page.locator('main ul li');
  await expect.poll(() => items.count(), { timeout: 30_000 }).toBe(2);
  expect(await items.first().textContent()).toContain('first <one>');
  await page.clock.runFor(5_900);
  expect(await items.count()).toBe(2);
  await page.clock.runFor(200);
  await page.clock.resume();
  await expect.poll(() => items.count(), { timeout: 30_000 }).toBe(0);
});
