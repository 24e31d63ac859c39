// The built pages driven by the keyboard alone, on the real root in chromium (fake host):
// a language list that loses its card and the focus at each arrow step, a focus that
// falls to the page body when a card opens or closes or a page replaces the one it was
// on, Enter that does nothing where the form's main button would go on, a Sync button
// that looks as if syncing works while the sync page says "Not syncing", two password
// fields with one accessible name or unequal places, and a back arrow that points left
// in a right-to-left language.
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../testing/page';
import { firstStart, inPage, openRootPage, warmUp } from './testing/rootPage';

vi.setConfig({ testTimeout: 180_000, hookTimeout: 180_000 });

const PASSWORD = 'right horse battery';
// A language switch and a save take seconds on a busy machine.
const SLOW = { timeout: 30_000 };

let harness: PageHarness;
beforeAll(async () => {
  harness = await startPageHarness();
  await warmUp(harness);
});
afterAll(async () => {
  await harness?.close();
});

interface Focused {
  id: string;
  inMain: boolean;
}

const focused = (page: Page): Promise<Focused> =>
  page.evaluate(() => {
    const active = document.activeElement as HTMLElement | null;
    return { id: active?.id ?? '', inMain: Boolean(active?.closest('main')) };
  });
/** Whether a control inside the element (not the element's own page body) has the focus. */
const focusWithin = (page: Page, selector: string) =>
  page.evaluate((within) => {
    const active = document.activeElement;
    return Boolean(active && active !== document.body && active.closest(within));
  }, selector);
const language = (page: Page) => page.evaluate(() => document.documentElement.lang);
const navigate = (page: Page, to: string) =>
  inPage(page, `(await load('/frontend/core/routing/router.ts')).getRouter().navigate(${JSON.stringify(to)});`);
const patchSyncConfig = (page: Page, fields: object) =>
  inPage(page, `(await load('/frontend/sync/syncConfig.ts')).getSyncConfig().patch(${JSON.stringify(fields)});`);

/** Focuses the element and presses the key on it, as Tab and the key would. */
async function press(page: Page, selector: string, key = 'Enter'): Promise<void> {
  await page.locator(selector).focus();
  await page.keyboard.press(key);
}

async function unlocked(): Promise<Page> {
  const page = await openRootPage(harness, { viewport: { width: 1024, height: 800 }, everyPath: true });
  await firstStart(page, PASSWORD);
  return page;
}

async function openSettings(page: Page): Promise<void> {
  await press(page, '#navMore');
  await page.locator('[data-settings-page]').waitFor();
}

const openButton = (card: string) => `#${card} button:has-text("Open")`;

describe('settings by keyboard', () => {
  let page: Page;
  beforeAll(async () => {
    page = await unlocked();
    await openSettings(page);
  });
  afterAll(async () => {
    await page?.context().close();
  });

  test('opening a card puts the focus on its first control, closing it on the button that opens it again', async () => {
    await press(page, openButton('settingsLoginAndOut'));
    // The checked choice of the group, as Tab would reach it.
    await expect.poll(() => page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.value)).toBe('600000');
    expect((await focused(page)).inMain).toBe(true);

    await press(page, 'div:has(> #settingsLoginAndOut) [role="button"][title="Collapse expanded item"]');
    await page.locator(openButton('settingsLoginAndOut')).waitFor();
    await expect.poll(() => focusWithin(page, '#settingsLoginAndOut')).toBe(true);
  });

  test('"Back to settings" and the restore mode put the focus on the new page, not the body', async () => {
    await press(page, openButton('settingsDangerZone'));
    await press(page, '#changePassword');
    await page.locator('#password\\.returnToSettings').waitFor();
    await press(page, '#password\\.returnToSettings');
    await page.locator('[data-settings-page]').waitFor();
    // The cards are closed again: the first one's open button leads the page.
    await expect.poll(() => focusWithin(page, '#settingsLoginAndOut')).toBe(true);

    await inPage(
      page,
      `const tokens = (await load('/frontend/tokens/tokens.ts')).getTokensStore();
       for (const name of ['Alpha', 'Beta']) await tokens.addTokenConfig({ id: name, __decrypted: { name, key: 'JBSWY3DPEHPK3PXP', group: 'default' } });
       await tokens.deleteTokenConfig('Beta');`,
    );
    await press(page, openButton('settingsUndelete'));
    await press(page, '#undeleteCodes');
    await page.locator('[data-path="/"]').waitFor();
    await expect.poll(() => page.locator('header h1').innerText()).toBe('Return to list');
    await expect.poll(async () => (await focused(page)).inMain).toBe(true);
    await press(page, '#backButton');
  });

  test('the arrows step through the languages with the card open and the focus on the list', async () => {
    await openSettings(page);
    await press(page, openButton('settingsLanguage'));
    await expect.poll(async () => (await focused(page)).id).toBe('system.language');
    expect(await language(page)).toBe('en');

    // After "en" come "es" and "fi": each step applies its language and the list keeps the focus.
    for (const next of ['es', 'fi']) {
      await page.keyboard.press('ArrowDown');
      await expect.poll(() => language(page), SLOW).toBe(next);
      await expect.poll(async () => (await focused(page)).id, SLOW).toBe('system.language');
      expect(await page.locator('#system\\.language').inputValue()).toBe(next);
    }
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await expect.poll(() => language(page), SLOW).toBe('en');
    await expect.poll(async () => (await focused(page)).id, SLOW).toBe('system.language');
  });
});

describe('Enter goes on as the main button does', () => {
  test('the first start: the first field moves to the confirmation, the confirmation to the hint', async () => {
    const page = await openRootPage(harness, { viewport: { width: 1024, height: 800 } });
    await page.locator('#passwordInput').waitFor();
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await focused(page)).id).toBe('passwordConfirmInput');
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await focused(page)).id).toBe('passwordHintInput');
    await page.keyboard.press('Enter');
    await page.locator('[data-path="/"]').waitFor({ timeout: 60_000 });
    await page.context().close();
  });

  test('the add wizard saves on Enter in the name field', async () => {
    const page = await unlocked();
    await press(page, '#navAdd');
    await page.locator('#key\\.key').waitFor();
    await page.keyboard.type('JBSWY3DPEHPK3PXP');
    await press(page, '#key\\.continue');
    await page.locator('#key\\.name').waitFor();
    await expect.poll(async () => (await focused(page)).id).toBe('key.name');
    await page.keyboard.type('Steam');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.evaluate(() => location.pathname), SLOW).toBe('/');
    await expect.poll(() => page.locator('.qz-c-token-name').allTextContents(), SLOW).toEqual(['Steam']);
    await page.context().close();
  });

  test('the password change asks for its confirmation on Enter once the form is complete', async () => {
    const page = await unlocked();
    await navigate(page, '/passwordchange');
    await page.locator('#previousPassword').waitFor();
    await page.locator('#previousPassword').focus();
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press('Enter');
    expect(await page.locator('dialog[open]').count()).toBe(0);
    for (const id of ['#newPassword', '#newPasswordConfirm']) {
      await page.locator(id).focus();
      await page.keyboard.type('a new horse battery');
    }
    await page.keyboard.press('Enter');
    await page.locator('dialog[open]').waitFor();
    expect(await page.locator('dialog[open]').innerText()).toContain('Are you sure?');
    await page.context().close();
  });

  test('delete all data: Enter after the word and after a wrong then the right password', async () => {
    const page = await unlocked();
    await openSettings(page);
    await press(page, openButton('settingsDangerZone'));
    await press(page, '#deleteAllData');
    const dialog = page.locator('dialog[open]');
    await dialog.locator('#delete\\.validate').waitFor();
    await expect.poll(async () => (await focused(page)).id).toBe('delete.validate');
    // Enter before the word is typed does nothing.
    await page.keyboard.type('Qav');
    await page.keyboard.press('Enter');
    expect(await dialog.locator('#confirmerPassword').count()).toBe(0);
    await page.keyboard.type('o');
    await page.keyboard.press('Enter');
    await dialog.locator('#confirmerPassword').waitFor();
    await expect.poll(async () => (await focused(page)).id).toBe('confirmerPassword');

    await page.keyboard.type('not the password');
    await page.keyboard.press('Enter');
    await dialog.locator('#notAcceptablePassword').waitFor(SLOW);
    await page.locator('#confirmerPassword').fill('');
    await page.keyboard.type(PASSWORD);
    const reloaded = page.waitForEvent('load', { timeout: 60_000 });
    await page.keyboard.press('Enter');
    await reloaded;
    await page.locator('#passwordInput').waitFor({ timeout: 60_000 });
    expect(await page.locator('body').innerText()).toContain('You will be asked to enter this password a second time');
    await page.context().close();
  });
});

test('the Sync button shows "not syncing" as the sync page does, red away from that page', async () => {
  const page = await unlocked();
  const navSync = page.locator('#navSync');
  const icon = () => navSync.locator('svg path').getAttribute('d');
  const cloudOffline = await inPage<string>(page, `return (await load('/frontend/ui/icons/iconSet.ts')).iconCloudOffline;`);
  const offlinePath = /d="([^"]+)"/.exec(cloudOffline)![1];

  // Switched on, and the service could not be reached or refused the key: no registration.
  await patchSyncConfig(page, { enabled: true, isRegistered: false, isErrorState: false });
  await expect.poll(() => navSync.getAttribute('class')).toContain('qz-bg-always-red');
  expect(await icon()).toBe(offlinePath);
  await press(page, '#navSync');
  await page.locator('#syncStateKo').waitFor();
  expect(await page.locator('#syncStateKo').innerText()).toBe('Not syncing');
  expect(await navSync.getAttribute('class')).toContain('qz-bg-accent');
  expect(await icon()).toBe(offlinePath);

  await patchSyncConfig(page, { isRegistered: true });
  await page.locator('#syncStateOk').waitFor();
  await navigate(page, '/');
  await expect.poll(() => navSync.getAttribute('class')).not.toContain('qz-bg-always-red');
  expect(await icon()).not.toBe(offlinePath);
  await page.context().close();
});

describe('the first start in the screen reader\'s view and in a right-to-left language', () => {
  test('the confirmation field has a name of its own and lines up with the first field', async () => {
    const page = await openRootPage(harness, { viewport: { width: 1024, height: 800 } });
    await page.locator('#passwordInput').fill(PASSWORD);
    await page.locator('#passwordConfirmInput').waitFor();
    const name = (id: string) => page.locator(`#${id}`).getAttribute('aria-label');
    expect(await name('passwordInput')).toBe('Enter a password here');
    expect(await name('passwordConfirmInput')).toBe('Enter the same password again here');
    const first = (await page.locator('#passwordInput').boundingBox())!;
    const second = (await page.locator('#passwordConfirmInput').boundingBox())!;
    expect(Math.abs(second.x - first.x)).toBeLessThan(1);
    expect(Math.abs(second.width - first.width)).toBeLessThan(1);
    await page.context().close();
  });

  test('the language list of the first start keeps the focus as the arrows step through it', async () => {
    const page = await openRootPage(harness, { viewport: { width: 1024, height: 800 } });
    await page.locator('#passwordInput').waitFor();
    await page.locator('#system\\.language').focus();
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => language(page), SLOW).toBe('es');
    await expect.poll(async () => (await focused(page)).id, SLOW).toBe('system.language');
    await page.keyboard.press('ArrowUp');
    await expect.poll(() => language(page), SLOW).toBe('en');
    await expect.poll(async () => (await focused(page)).id, SLOW).toBe('system.language');
    await page.context().close();
  });

  test('in Arabic the back arrows point right', async () => {
    const page = await unlocked();
    const mirrored = (selector: string) =>
      page.locator(selector).evaluate((svg) => getComputedStyle(svg).transform);
    await navigate(page, '/settings');
    expect(await mirrored('#backButton svg')).toBe('none');
    await inPage(page, `await (await load('/frontend/core/preferences.ts')).getPreferences({}).setKey('userLanguage', 'ar');`);
    await expect.poll(() => page.evaluate(() => document.documentElement.dir), SLOW).toBe('rtl');
    await expect.poll(() => mirrored('#backButton svg')).toBe('matrix(-1, 0, 0, 1, 0, 0)');
    await page.context().close();
  });
});
