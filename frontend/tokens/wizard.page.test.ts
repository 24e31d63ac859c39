// What these catch in the add wizard in chromium (real stores over the fake host): the
// desktop not skipping to the secret entry, bad secrets or names let through, a sample
// code other than oathtool's, the secret or name changed before storing, a failed save
// reported as success, leaving a record behind or dropping what was typed, wizard state
// surviving a save, the
// scan route not falling back to the keyboard on a machine without a camera, and a step
// wider than a narrow window.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../testing/page';
import { clipboardWrites, displayed, failNextListWrite, inPages, oathtool, openTokenPages, type PagesOptions } from './testing/pages';

let harness: PageHarness;
beforeAll(async () => {
  harness = await startPageHarness();
});
afterAll(async () => {
  await harness?.close();
});

const T0 = 1_700_000_012_000;
const FROZEN = T0 + 3_000;
const path = (page: Page) => page.evaluate(() => location.pathname);
// A step that saves or re-draws the page can take seconds in a run held to two cores,
// these more than the page project's bound for a poll.
const SLOW_STEP = { timeout: 30_000 };
const toasts = (page: Page) => inPages<string[]>(page, 'return p.toasts()');
const disabled = (page: Page, id: string) => page.locator(`#${id.replace('.', '\\.')}`).getAttribute('aria-disabled');
const storedFile = (page: Page) =>
  page.evaluate(() => (window as unknown as { __QAVO_FAKE_HOST__: { readFile(n: string): string | undefined } }).__QAVO_FAKE_HOST__.readFile('secrets.txt'));
const errors = (page: Page) => page.locator('.qz-text-error.qz-text-xs').allTextContents();

async function openWizard(options: PagesOptions = {}): Promise<Page> {
  const page = await openTokenPages(harness, { clock: { start: T0, frozen: FROZEN }, ...options });
  await inPages(page, "p.router.navigate('/add/method')");
  await page.locator('#key\\.key').waitFor();
  return page;
}

describe('add by secret and name', () => {
  test('method goes to the key step; secrets and names are checked; the sample is oathtool\'s code; the record keeps them as typed', async () => {
    const page = await openWizard();
    expect(await path(page)).toBe('/add/key');
    expect(await page.locator('#step-1').getAttribute('aria-current')).toBe('step');
    expect(await disabled(page, 'key.continue')).toBe('true');

    // "-", "- - -" and "A" are made of the alphabet but give no whole byte of key.
    for (const bad of ['JBSW0', 'JBSWY3DP==', "jbsw'", '-', '- - -', 'A']) {
      await page.locator('#key\\.key').fill(bad);
      expect(await disabled(page, 'key.continue')).toBe('true');
      expect(await errors(page)).toEqual(['Should have only a-Z letters, 2-7 numbers, spaces and dashes (-).']);
    }
    const secret = 'jbsw y3dp-ehpk 3pxp';
    await page.locator('#key\\.key').fill(secret);
    expect(await errors(page)).toEqual([]);
    await page.locator('#key\\.continue').click();

    await page.locator('#manual-token-sample').waitFor();
    expect(await path(page)).toBe('/add/validate');
    expect(await page.locator('#manual-token-sample .qz-c-token-code').textContent()).toBe(displayed(oathtool(secret, FROZEN)));
    expect(await page.locator('#manual-token-sample .qz-c-token-name').textContent()).toBe('Sample');
    expect(await disabled(page, 'key.save')).toBe('true');

    for (const bad of ['x'.repeat(51), ' ', '   ']) {
      await page.locator('#key\\.name').fill(bad);
      expect(await disabled(page, 'key.save'), JSON.stringify(bad)).toBe('true');
      expect(await errors(page)).toEqual(['Maximum length: 50 characters.']);
    }
    const name = ' Steam <main> ';
    await page.locator('#key\\.name').fill(name);
    expect(await page.locator('#manual-token-sample .qz-c-token-name').textContent()).toBe(name);

    await page.locator('#manual-token-sample').click();
    expect(await clipboardWrites(page)).toEqual([oathtool(secret, FROZEN)]);
    expect(await page.locator('.qz-c-token-copied').count()).toBe(1);

    await page.locator('#key\\.save').click();
    await expect.poll(() => path(page), SLOW_STEP).toBe('/');
    expect(await toasts(page)).toEqual(['Code successfully added.']);
    const records = await inPages<{ id: string; lastOp: number; __decrypted: Record<string, string> }[]>(
      page,
      'return JSON.parse(JSON.stringify(p.records()))',
    );
    expect(records).toHaveLength(1);
    expect(records[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(records[0].lastOp).toBe(1);
    expect(records[0].__decrypted).toEqual({ name, key: secret, group: 'default', icon: 'steam', iconName: 'Steam' });
    // Nothing of the account in clear in the data folder.
    const stored = await page.evaluate(() => (window as unknown as { __QAVO_FAKE_HOST__: { readFile(n: string): string } }).__QAVO_FAKE_HOST__.readFile('secrets.txt'));
    expect(stored).toContain('__encrypted');
    for (const clear of [secret, 'JBSWY3DP', 'Steam <main>']) expect(stored).not.toContain(clear);

    // Opened again, the wizard starts empty.
    await inPages(page, "p.router.navigate('/add/method')");
    await page.locator('#key\\.key').waitFor();
    expect(await page.locator('#key\\.key').inputValue()).toBe('');
    await page.context().close();
  });

  test.each([
    ['the brand catalogue cannot be loaded, so the record cannot be made', { catalogue: 500 }, false],
    ['the disk is full when the list is written', {}, true],
  ] as const)('a failed save (%s) says so, adds nothing and keeps the step as typed', async (_name, options, retried) => {
    const page = await openWizard(options);
    await page.locator('#key\\.key').fill('JBSWY3DPEHPK3PXP');
    await page.locator('#key\\.continue').click();
    await page.locator('#key\\.name').fill('Bank');
    if (retried) await failNextListWrite(page);
    await page.locator('#key\\.save').click();
    await expect.poll(() => toasts(page), SLOW_STEP).toEqual(['Cannot save this key!']);
    expect(await path(page)).toBe('/add/validate');
    expect(await page.locator('#key\\.name').inputValue()).toBe('Bank');
    expect(await page.locator('#manual-token-sample .qz-c-token-name').textContent()).toBe('Bank');
    expect(await inPages(page, 'return p.records().length')).toBe(0);
    expect(await storedFile(page)).toBeUndefined();
    if (!retried) return void (await page.context().close());

    // Tried again once the disk has room: one account, on the list and on disk.
    expect(await disabled(page, 'key.save')).toBe('false');
    await page.locator('#key\\.save').click();
    await expect.poll(() => path(page), SLOW_STEP).toBe('/');
    await expect.poll(() => page.locator('[data-token-id]').count()).toBe(1);
    expect(await page.locator('.qz-c-token-name').allTextContents()).toEqual(['Bank']);
    expect(await inPages(page, 'return p.records().map((r) => r.__decrypted.name)')).toEqual(['Bank']);
    expect(JSON.parse((await storedFile(page))!).config).toHaveLength(1);
    await page.context().close();
  });

  test('the back way from the last step through the method step starts again with an empty secret', async () => {
    const page = await openWizard();
    await page.locator('#key\\.key').fill('JBSWY3DPEHPK3PXP');
    await page.locator('#key\\.continue').click();
    await page.locator('#key\\.name').fill('Bank');
    await inPages(page, "p.router.navigate('/add/method')");
    await expect.poll(() => path(page), SLOW_STEP).toBe('/add/key');
    expect(await page.locator('#key\\.key').inputValue()).toBe('');
    await page.context().close();
  });
});

test('in a window 420 px wide the key and validate steps stay inside it', async () => {
  const page = await openWizard({ viewport: { width: 420, height: 800 } });
  // What reaches past the window's right edge, and whether the wizard scrolls sideways.
  const overflow = () =>
    page.evaluate(() => ({
      past: [...document.querySelectorAll('#qavoly_app *')]
        .filter((element) => element.getBoundingClientRect().right > innerWidth + 0.5)
        .map((element) => `${element.tagName.toLowerCase()}.${String(element.className).split(' ')[0]}`),
      scrollsSideways: (() => {
        const wizard = document.querySelector('.qz-c-add-wizard')!;
        return wizard.scrollWidth > wizard.clientWidth;
      })(),
    }));
  expect(await overflow()).toEqual({ past: [], scrollsSideways: false });
  await page.locator('#key\\.key').fill('jbsw y3dp');
  await page.locator('#key\\.continue').click();
  await page.locator('#key\\.name').waitFor();
  expect(await overflow()).toEqual({ past: [], scrollsSideways: false });
  await page.context().close();
});

test('without a scanner the scan route says so and moves on to the key step after 4 s', async () => {
  const page = await openWizard();
  await inPages(page, "p.router.navigate('/add/qrcode')");
  await page.locator('.qz-c-no-scanner').waitFor();
  expect(await page.locator('.qz-c-no-scanner').textContent()).toContain('No barcode scanner present on this device');
  expect(await toasts(page)).toEqual(['No scanner available, please enter your secret key manually.']);
  expect(await page.locator('#step-1').textContent()).toContain('QR Code');
  await page.clock.runFor(3_900);
  expect(await path(page)).toBe('/add/qrcode');
  await page.clock.runFor(200);
  await expect.poll(() => path(page), SLOW_STEP).toBe('/add/key');
  await page.context().close();
});
