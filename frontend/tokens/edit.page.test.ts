// What these catch on the edit page in chromium (real stores over the fake host): a save
// button enabled for a name that cannot be saved (or disabled for a change of blanks
// only), a name saved untrimmed, a rename told as an added code, a failed save reported
// as success, leaving the page or showing what was not stored, pin and delete not stored
// or not said, the brand icon
// not chosen again on rename, and a page without a record to edit.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../testing/page';
import { failNextListWrite, inPages, openTokenPages, openWithAccounts, SAVE } from './testing/pages';

let harness: PageHarness;
beforeAll(async () => {
  harness = await startPageHarness();
});
afterAll(async () => {
  await harness?.close();
});

type StoredRecord = { lastOp: number; mts: number; pinned: boolean; __decrypted: Record<string, string> };
const record = (page: Page, id = 'id-0') =>
  inPages<StoredRecord>(page, `return JSON.parse(JSON.stringify(p.records().find((r) => r.id === ${JSON.stringify(id)})))`);
const path = (page: Page) => page.evaluate(() => location.pathname);
const toasts = (page: Page) => inPages<string[]>(page, 'return p.toasts()');
const saveDisabled = (page: Page) => page.locator('#edit\\.save').getAttribute('aria-disabled');

async function openEdit(name = 'Bank', extra: { pinned?: boolean } = {}): Promise<Page> {
  const page = await openWithAccounts(harness, [{ name, ...extra }, { name: 'Other' }]);
  await page.locator('[data-token-id="id-0"] ~ .qz-c-token-edit').click();
  await page.locator('#key\\.name').waitFor();
  return page;
}

describe('rename', () => {
  test('the entry starts with the name; save is off until it differs, and a change of blanks only is saved trimmed', async () => {
    const page = await openEdit('Bank');
    expect(await path(page)).toBe('/edit');
    expect(await page.locator('#key\\.name').inputValue()).toBe('Bank');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('key.name');
    expect(await saveDisabled(page)).toBe('true');

    const before = await record(page);
    await page.locator('#key\\.name').fill('  Bank ');
    expect(await saveDisabled(page)).toBe('false');
    await page.locator('#edit\\.save').click();
    await expect.poll(() => path(page), SAVE).toBe('/');
    const after = await record(page);
    expect(after.__decrypted.name).toBe('Bank');
    expect(after.lastOp).toBe(2);
    expect(after.mts).toBeGreaterThan(before.mts);
    expect(await toasts(page)).toEqual(['Code successfully updated.']);
    await page.context().close();
  });

  test('names are checked as they are stored, trimmed: empty, blanks only and 51 characters are refused with the length text', async () => {
    const page = await openEdit();
    const cases: [string, string, string][] = [
      ['', 'true', 'Maximum length: 50 characters.'],
      ['x'.repeat(51), 'true', 'Maximum length: 50 characters.'],
      ['x'.repeat(50), 'false', ''],
      [' ', 'true', 'Maximum length: 50 characters.'],
      ['   ', 'true', 'Maximum length: 50 characters.'],
      [` ${'x'.repeat(50)} `, 'false', ''],
    ];
    for (const [name, disabled, error] of cases) {
      await page.locator('#key\\.name').fill(name);
      expect(await saveDisabled(page), JSON.stringify(name)).toBe(disabled);
      expect(await page.locator('.qz-text-error.qz-text-xs').allTextContents()).toEqual(error ? [error] : []);
    }
    // Enter with blanks only neither saves nor leaves.
    await page.locator('#key\\.name').fill('   ');
    await page.locator('#key\\.name').press('Enter');
    expect(await path(page)).toBe('/edit');
    expect((await record(page)).__decrypted.name).toBe('Bank');
    await page.context().close();
  });

  test('Enter saves and leaves; the new name chooses its brand icon', async () => {
    const page = await openEdit('my code');
    await page.locator('#key\\.name').fill('GitHub');
    await page.locator('#key\\.name').press('Enter');
    // The page says the save is done as it leaves: the Enter was taken, and the list
    // left for once the save had run.
    await expect.poll(() => toasts(page), SAVE).toEqual(['Code successfully updated.']);
    expect(await path(page)).toBe('/');
    const saved = await record(page);
    expect(saved.__decrypted).toMatchObject({ name: 'GitHub', icon: 'github', iconName: 'GitHub' });
    await expect.poll(() => page.locator('[data-token-id="id-0"] img').getAttribute('src')).toBe('/img/brands/icons/github.svg');
    await page.context().close();
  });

  test('a failed save, by the button or by Enter, says so and keeps the page open with the name as stored and the entry as typed', async () => {
    const page = await openEdit('Bank');
    await page.locator('#key\\.name').fill('Savings');
    await failNextListWrite(page);
    await page.locator('#edit\\.save').click();
    await expect.poll(() => toasts(page), SAVE).toHaveLength(1);
    expect((await toasts(page))[0]).toMatch(/^Cannot save this key!/);
    await failNextListWrite(page);
    await page.locator('#key\\.name').press('Enter');
    await expect.poll(() => toasts(page), SAVE).toHaveLength(2);
    expect((await toasts(page))[1]).toMatch(/^Cannot save this key!/);
    expect(await path(page)).toBe('/edit');
    expect(await page.locator('#key\\.name').inputValue()).toBe('Savings');
    expect(await page.locator('.qz-c-edit-name').textContent()).toBe('Bank');
    expect((await record(page)).__decrypted.name).toBe('Bank');

    // Tried again, it saves.
    await page.locator('#edit\\.save').click();
    await expect.poll(() => path(page), SAVE).toBe('/');
    expect((await record(page)).__decrypted.name).toBe('Savings');
    await page.context().close();
  });
});

describe('pin and delete', () => {
  test('the pin button stores the pin and says so with the name as text, staying on the page', async () => {
    const name = 'A <b>bold</b> & "quoted" name';
    const page = await openEdit(name);
    await page.locator('#edit\\.pin').click();
    await expect.poll(() => toasts(page), SAVE).toHaveLength(1);
    expect(await page.locator('#toasts li').textContent()).toBe(`Code ${name} added to favorites`);
    expect(await page.locator('#toasts b').count()).toBe(0);
    expect((await record(page)).pinned).toBe(true);
    expect(await page.locator('#edit\\.pin').getAttribute('title')).toBe('Added to favorites, click to remove');
    expect(await path(page)).toBe('/edit');
    await page.context().close();
  });

  test('delete stores the deletion, warns with the name and returns to the list without the card', async () => {
    const page = await openEdit('Bank');
    await page.locator('#edit\\.delete').click();
    await expect.poll(() => path(page), SAVE).toBe('/');
    expect((await record(page)).lastOp).toBe(3);
    expect(await toasts(page)).toEqual([
      'Moved code <span class="qz-font-semibold">Bank</span> to trash.<br/>Undelete using the <span class="qz-font-semibold">More</span> button.',
    ]);
    await expect.poll(() => page.locator('[data-token-id]').count()).toBe(1);
    await page.context().close();
  });

  test('a failed pin or delete says so and leaves the account as stored, on the page and on the list', async () => {
    const page = await openEdit('Bank');
    await failNextListWrite(page);
    await page.locator('#edit\\.pin').click();
    await expect.poll(() => toasts(page), SAVE).toEqual(['Cannot save this key!']);
    expect(await page.locator('#edit\\.pin').getAttribute('aria-pressed')).toBe('false');
    await failNextListWrite(page);
    await page.locator('#edit\\.delete').click();
    await expect.poll(() => toasts(page), SAVE).toEqual(['Cannot save this key!', 'Cannot save this key!']);
    expect(await path(page)).toBe('/edit');
    expect(await page.locator('.qz-c-edit-name').textContent()).toBe('Bank');
    expect(await record(page)).toMatchObject({ lastOp: 1, pinned: false });
    expect(await inPages(page, 'return [p.tokens.getTokensCount(), p.tokens.getDeletedTokensCount()]')).toEqual([2, 0]);

    await page.locator('#edit\\.back').click();
    await expect.poll(() => path(page)).toBe('/');
    await expect.poll(() => page.locator('[data-token-id]').count()).toBe(2);
    expect(await page.locator('.qz-c-token-pinned').count()).toBe(0);
    await page.context().close();
  });

  test('without a record to edit the page says so', async () => {
    const page = await openTokenPages(harness);
    await inPages(page, "p.router.navigate('/edit')");
    await expect.poll(() => page.locator('.qz-c-edit-none').textContent()).toBe('No token to modify');
    await page.context().close();
  });
});
