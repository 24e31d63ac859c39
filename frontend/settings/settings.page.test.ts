// The settings page on the real root in chromium (fake host): an entry that does not
// store its value (or stores a text for a number), a debounce that writes each change
// of a burst or loses one, a language that waits for the debounce or is written again
// when it is already in use, the accent control not following the width, the restore
// entry open with nothing to restore, an outside path drawn as markup, and delete-all
// that opens without the typed word or the password, or reports success when the data
// folder could not be removed.
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../testing/page';
import { firstStart, inPage, openRootPage, warmUp } from '../core/testing/rootPage';

vi.setConfig({ testTimeout: 180_000, hookTimeout: 180_000 });

// An accented password: the delete-all check compares UTF-8 bytes.
const PASSWORD = 'mot de passe très sûr';
const DATA_DIR = '/home/tester/<b>data</b>';

// Every write of the preferences record, in order, kept where the page test can read it.
const RECORD_WRITES = `
  window.__preferenceWrites = [];
  const setItem = Storage.prototype.setItem;
  Storage.prototype.setItem = function (key, value) {
    if (key === 'qavo.preferences') window.__preferenceWrites.push(JSON.parse(value));
    return setItem.call(this, key, value);
  };
  // What the data folder held when the page went away, for the page that follows a reload
  // (outside the preferences group, which delete-all empties).
  addEventListener('pagehide', () => setItem.call(localStorage, 'test.filesAtUnload', JSON.stringify(window.__QAVO_FAKE_HOST__.listFiles())));
`;

let harness: PageHarness;
beforeAll(async () => {
  harness = await startPageHarness();
  await warmUp(harness);
});
afterAll(async () => {
  await harness?.close();
});

const writes = (page: Page) => page.evaluate(() => (window as unknown as { __preferenceWrites: Record<string, unknown>[] }).__preferenceWrites);
const stored = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem('qavo.preferences') ?? 'null'));
const rootClasses = async (page: Page) => (await page.locator('[data-path]').getAttribute('class'))!.split(/\s+/);
const toasts = (page: Page) => page.locator('li[aria-live]').allInnerTexts();

async function openSettings(options: { width?: number; dataDir?: string } = {}): Promise<Page> {
  const page = await openRootPage(harness, {
    init: RECORD_WRITES,
    viewport: { width: options.width ?? 1024, height: 800 },
    host: { dataDir: options.dataDir },
    // Delete-all reloads the page on its route.
    everyPath: true,
  });
  // Timers from here on run on a clock of the test's, at the real pace until a test moves
  // it on past the write delay.
  await page.clock.install();
  await firstStart(page, PASSWORD);
  await page.locator('#navMore').click();
  await page.locator('[data-settings-page]').waitFor();
  return page;
}

const openCard = (page: Page, id: string) => page.locator(`#${id} button`, { hasText: 'Open' }).click();
const choice = (page: Page, name: string, value: string) => page.locator(`input[name="${name}"][value="${value}"]`);

/** Adds accounts through the page's tokens store; ids in `deleted` are then deleted. */
async function seed(page: Page, names: string[], deleted: string[] = []): Promise<void> {
  await inPage(
    page,
    `const tokens = (await load('/frontend/tokens/tokens.ts')).getTokensStore();
     for (const name of ${JSON.stringify(names)})
       await tokens.addTokenConfig({ id: name, __decrypted: { name, key: 'JBSWY3DPEHPK3PXP', group: 'default' } });
     for (const id of ${JSON.stringify(deleted)}) await tokens.deleteTokenConfig(id);`,
  );
}

describe('preference entries', () => {
  let page: Page;
  beforeAll(async () => {
    page = await openSettings();
  });
  afterAll(async () => {
    await page?.context().close();
  });

  test('every card starts collapsed, the About card open', async () => {
    for (const id of ['settingsLoginAndOut', 'settingsUndelete', 'settingsImportExport', 'settingsDisplay', 'settingsLanguage', 'settingsDangerZone']) {
      expect(await page.locator(`#${id} button`, { hasText: 'Open' }).count(), id).toBe(1);
    }
    expect(await page.locator('#settingsAbout').innerText()).toContain('Version');
  });

  test('theme and accent changed within 600 ms apply at once and are stored in one write holding both', async () => {
    await openCard(page, 'settingsDisplay');
    const before = (await writes(page)).length;
    // The clock stands still while the two choices are made, however slow the clicks are.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
    await choice(page, 'system.themeSwitcher', 'qz-dark').click();
    await choice(page, 'system.accentColor', 'qz-accent-blue').click();
    expect(await rootClasses(page)).toEqual(expect.arrayContaining(['qz-dark', 'qz-accent-blue']));
    await page.clock.runFor(599);
    expect((await writes(page)).length).toBe(before);
    await page.clock.runFor(1);
    await expect.poll(async () => (await writes(page)).length).toBe(before + 1);
    await page.clock.runFor(800);
    const after = await writes(page);
    expect(after.length).toBe(before + 1);
    expect(after.at(-1)).toMatchObject({ userTheme: 'qz-dark', accentColor: 'qz-accent-blue' });
    await page.clock.resume();
  });

  test.each([
    ['system.showIcon', 'false', { showIcon: false }],
    ['system.showNextToken', 'false', { showNextToken: false }],
    ['system.sortMethodSwitcher', '-name', { sortMethod: '-name' }],
  ])('%s set to %s is stored', async (name, value, expected) => {
    await choice(page, name, value).click();
    await expect.poll(() => stored(page)).toMatchObject(expected);
  });

  test('the font size slider stores a number, the reset button shows the size and sets 16', async () => {
    await page.locator('#fontSizeSlider').fill('20');
    await expect.poll(() => stored(page)).toMatchObject({ tokenBaseFontSize: 20 });
    expect(await page.locator('#resetFontSize').innerText()).toBe('20px');
    await page.locator('#resetFontSize').click();
    expect(await page.locator('#resetFontSize').innerText()).toBe('16px');
    await expect.poll(() => stored(page)).toMatchObject({ tokenBaseFontSize: 16 });
  });

  test('the auto-logout period is stored as a number', async () => {
    await openCard(page, 'settingsLoginAndOut');
    await choice(page, 'system.appForcedLogoutPeriod', '1800000').click();
    await expect.poll(() => stored(page)).toMatchObject({ appForcedLogoutPeriod: 1_800_000 });
  });

  test('the language is written at once and drawn; the language in use writes nothing', async () => {
    await openCard(page, 'settingsLanguage');
    const before = (await writes(page)).length;
    await page.locator('select[name="system.language"]').selectOption('de');
    expect((await writes(page)).length).toBe(before + 1);
    expect(await stored(page)).toMatchObject({ userLanguage: 'de' });
    await expect.poll(() => page.locator('#navMore').innerText()).not.toBe('More');

    // The card stays open over the new drawing.
    await page.locator('select[name="system.language"]').selectOption('de');
    await page.clock.runFor(800);
    expect((await writes(page)).length).toBe(before + 1);
  });
});

test('the accent is a select below 640 pixels of width and a choice group from 640', async () => {
  const page = await openSettings({ width: 600 });
  await openCard(page, 'settingsDisplay');
  expect(await page.locator('select[name="system.accentColor"]').count()).toBe(1);
  expect(await page.locator('input[name="system.accentColor"]').count()).toBe(0);
  await page.locator('select[name="system.accentColor"]').selectOption('qz-accent-green');
  expect(await rootClasses(page)).toContain('qz-accent-green');
  await expect.poll(() => stored(page)).toMatchObject({ accentColor: 'qz-accent-green' });

  await page.setViewportSize({ width: 700, height: 800 });
  await expect.poll(() => page.locator('input[name="system.accentColor"]').count()).toBe(5);
  expect(await page.locator('select[name="system.accentColor"]').count()).toBe(0);
  expect(await choice(page, 'system.accentColor', 'qz-accent-green').isChecked()).toBe(true);
  await page.context().close();
});

describe('accounts, About card and delete-all', () => {
  let page: Page;
  beforeAll(async () => {
    page = await openSettings({ dataDir: DATA_DIR });
  });
  afterAll(async () => {
    await page?.context().close();
  });

  test('with nothing deleted the restore entry is closed; with 3 it reads their count and opens the deleted list', async () => {
    await openCard(page, 'settingsUndelete');
    expect(await page.locator('#deletedCodes').innerText()).toBe('No code to restore');
    expect(await page.locator('#undeleteCodes').isDisabled()).toBe(true);

    await seed(page, ['Alpha', 'Beta', 'Gamma', 'Delta'], ['Beta', 'Gamma', 'Delta']);
    await expect.poll(() => page.locator('#deletedCodes').innerText()).toBe('Deleted codes: 3');
    expect(await page.locator('#deletedCodes span.qz-pill').innerText()).toBe('3');
    const about = await page.locator('#settingsAbout').innerText();
    expect(about).toMatch(/2FA codes count\s+1/);
    expect(about).toMatch(/Codes moved to trash\s+3/);
    // The path comes from outside and is shown as it stands.
    expect(about).toContain(DATA_DIR);
    expect(await page.locator('#settingsAbout b').count()).toBe(0);

    await page.locator('#undeleteCodes').click();
    await page.locator('[data-path="/"]').waitFor();
    await expect.poll(() => page.locator('[data-tokens-version] > div').count()).toBe(3);
    await page.locator('#navMore').click();
    await page.locator('[data-settings-page]').waitFor();
  });

  test('the About card checks for updates and shows an offered version and its notes as text', async () => {
    expect(await page.locator('#updateVersion').innerText()).toBe('Latest known version');
    await page.evaluate(() => window.__QAVO_FAKE_HOST__.setUpdate({ version: '9.1.0', body: '<b>Faster</b> codes' }));
    await page.locator('#checkForUpdates').click();
    await expect.poll(() => page.locator('#updateVersion').innerText()).toBe('New version available: 9.1.0');
    expect(await page.locator('#updateNotes').innerText()).toBe('<b>Faster</b> codes');
    expect(await page.locator('#checkForUpdates').count()).toBe(0);
  });

  test('on the desktop the transfer import stays disabled; the other entries open with a password and accounts', async () => {
    await openCard(page, 'settingsImportExport');
    expect(await page.locator('#importGoogle').isDisabled()).toBe(true);
    for (const id of ['#importBackup', '#exportBackup', '#exportGoogle']) expect(await page.locator(id).isDisabled(), id).toBe(false);
  });

  test('delete-all needs the word and the password; a failed clear says so and keeps the accounts', async () => {
    await openCard(page, 'settingsDangerZone');
    await page.locator('#deleteAllData').click();
    const dialog = page.locator('dialog[open]');
    const confirm = dialog.getByRole('button', { name: 'Delete Qavo data on this device' });
    expect(await dialog.innerText()).toContain('Are you sure?');
    expect(await confirm.isDisabled()).toBe(true);
    await dialog.locator('input[type="text"]').fill('qAvO');
    await confirm.click();

    await dialog.locator('#confirmerPassword').fill('mot de passe tres sur');
    await confirm.click();
    await dialog.locator('#notAcceptablePassword').waitFor();

    await page.evaluate(() => {
      (window as unknown as { __notReloaded: boolean }).__notReloaded = true;
      localStorage.setItem('qavo.preferences', JSON.stringify({ userTheme: 'qz-darker' }));
      window.__QAVO_FAKE_HOST__.failCall(1, 'Permission denied (os error 13)', 'plugin:fs|remove');
    });
    await dialog.locator('#confirmerPassword').fill(PASSWORD);
    await confirm.click();
    await expect.poll(() => toasts(page)).toEqual([expect.stringContaining('could not all be deleted')]);
    expect(await page.evaluate(() => (window as unknown as { __notReloaded?: boolean }).__notReloaded)).toBe(true);
    expect(await stored(page)).toEqual({ userTheme: 'qz-darker' });
    await expect.poll(() => page.locator('#settingsAbout').innerText()).toMatch(/2FA codes count\s+1/);
  });

  test('a confirmed delete-all removes the data folder and the preferences and starts as a first start', async () => {
    await page.locator('#deleteAllData').click();
    const dialog = page.locator('dialog[open]');
    const confirm = dialog.getByRole('button', { name: 'Delete Qavo data on this device' });
    await dialog.locator('input[type="text"]').fill('Qavo');
    await confirm.click();
    await dialog.locator('#confirmerPassword').fill(PASSWORD);
    // The password is checked with a full derivation and the page then loads again from the dev server:
    // on a busy machine that takes as long as the prompt below may.
    const reloaded = page.waitForEvent('load', { timeout: 60_000 });
    await confirm.click();
    await reloaded;
    // A first start: the prompt asks for a new password.
    await page.locator('#passwordInput').waitFor({ timeout: 60_000 });
    expect(await page.locator('body').innerText()).toContain('You will be asked to enter this password a second time');
    expect(await stored(page)).toBeNull();
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem('test.filesAtUnload') ?? 'null'))).toEqual([]);
  });
});
