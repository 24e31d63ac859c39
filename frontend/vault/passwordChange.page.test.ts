// The password change page in chromium over the fake host, with the real stores and key
// derivations: a change button enabled by a wrong current password, a short, unchanged
// or unconfirmed new one; a confirmation that Escape does not cancel; a change that does
// not land the user on the settings with the new password opening the data, or leaves
// working copies and backups in the data folder. And the Confirmer dialog's keys in a
// real browser, where Escape also closes the native dialog: a cancel counted twice,
// Enter in the password field doing otherwise than Confirm, a wrong password accepted.
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../testing/page';
import { firstStart, inPage, openRootPage, readHostFile, warmUp } from '../core/testing/rootPage';

vi.setConfig({ testTimeout: 180_000, hookTimeout: 180_000 });

const OLD = 'right horse battery';
const NEW = 'staple of the new kind';

let harness: PageHarness;
beforeAll(async () => {
  harness = await startPageHarness();
  await warmUp(harness);
});
afterAll(async () => {
  await harness?.close();
});

async function openChangePage(): Promise<Page> {
  const page = await openRootPage(harness);
  await page.locator('#passwordInput').waitFor({ timeout: 60_000 });
  await firstStart(page, OLD, 'old hint');
  await inPage(page, `(await load('/frontend/core/routing/router.ts')).getRouter().navigate('/passwordchange');`);
  await page.locator('#previousPassword').waitFor();
  return page;
}

const changeButton = (page: Page) => page.locator('[id="password.change"]');
const fieldErrors = (page: Page) => page.locator('section .qz-text-error').allInnerTexts();

/** Types into a password field and leaves it, as a user committing the entry would. */
async function enter(page: Page, id: string, text: string) {
  await page.locator(`#${id}`).fill(text);
  await page.locator(`#${id}`).blur();
}

describe('the form', () => {
  test('the change button waits for the right current password and a new one of ten characters, different, confirmed', async () => {
    const page = await openChangePage();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('previousPassword');
    const cases: Array<[string, string, string, string, boolean, string[]]> = [
      // current, new, confirmation, label, enabled, errors shown
      ['', NEW, NEW, 'current left empty', false, ['Current password is required']],
      ['not the password', NEW, NEW, 'wrong current', false, ['Invalid password, cannot decrypt data']],
      [OLD, 'short one', 'short one', 'new too short', false, ['Please use at least 10 characters']],
      [OLD, OLD, OLD, 'new equals current', false, ['New password is same as previous, nothing to do']],
      [OLD, NEW, '', 'confirmation empty', false, []],
      [OLD, NEW, NEW.replace('k', 'K'), 'confirmation differs in one character', false, ['Passwords do not match, please try again.']],
      [OLD, NEW, NEW, 'all right', true, []],
    ];
    for (const [current, next, confirmation, label, enabled, errors] of cases) {
      // An emptied field is committed only when it held something at focus.
      if (current === '') await enter(page, 'previousPassword', 'x');
      await enter(page, 'previousPassword', current);
      await enter(page, 'newPassword', next);
      await enter(page, 'newPasswordConfirm', confirmation);
      expect(await changeButton(page).isDisabled(), label).toBe(!enabled);
      expect(await fieldErrors(page), label).toEqual(errors);
    }
    await page.context().close();
  });
});

describe('the change', () => {
  test('Escape on the confirmation cancels and changes nothing; confirming changes the password and opens the settings', async () => {
    const page = await openChangePage();
    await enter(page, 'previousPassword', OLD);
    await enter(page, 'newPassword', NEW);
    await enter(page, 'newPasswordConfirm', NEW);
    await page.locator('#newPasswordHint').fill('new hint');
    const witnessBefore = await readHostFile(page, 'encrypt.txt');

    await changeButton(page).click();
    const dialog = page.locator('dialog[open]');
    await dialog.waitFor();
    const text = await dialog.innerText();
    expect(text).toContain('Are you sure?');
    expect(text).toContain('Backup files made before the change still open only with the old password.');
    expect(text).toContain('Keep Qavo open until the change is complete.');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' }).catch(() => dialog.waitFor({ state: 'hidden' }));
    expect(await readHostFile(page, 'encrypt.txt')).toBe(witnessBefore);

    await changeButton(page).click();
    await page.getByRole('button', { name: 'Change my password' }).click();
    await page.locator('[data-path="/settings"]').waitFor({ timeout: 60_000 });
    await expect.poll(() => page.locator('li[aria-live="polite"]').allInnerTexts()).toEqual(
      expect.arrayContaining([expect.stringContaining('New password has been applied to data on this device')]),
    );
    const files: string[] = await page.evaluate(() => window.__QAVO_FAKE_HOST__.listFiles());
    expect(files.filter((name) => /work_|bkp_|password_change/.test(name))).toEqual([]);
    expect(JSON.parse((await readHostFile(page, 'user_config.txt'))!)).toEqual({ passwordHint: 'new hint' });

    // The data opens with the new password and no longer with the old one.
    const opens = (password: string) =>
      inPage<boolean[]>(
        page,
        `const { createStorageStore } = await load('/frontend/vault/storage.ts');
         const { createFileStorageDriver } = await load('/frontend/vault/fileDriver.ts');
         const store = createStorageStore(createFileStorageDriver());
         await store.init('_qavo_storage_');
         const held = { password: new TextEncoder().encode(${JSON.stringify(password)}) };
         store.setUserStore({ subscribe: (listener) => (listener(held), () => {}) });
         const out = [];
         for (const key of ['secrets', 'sync_config', 'encrypt']) out.push((await store.getKeyResult(key)).ok);
         return out;`,
      );
    expect(await opens(NEW)).toEqual([true, true, true]);
    expect(await opens(OLD)).toEqual([false, false, false]);
    await page.context().close();
  });
});

describe('the Confirmer dialog in the browser', () => {
  const RIGHT = 'the right password';
  const counts = (page: Page) => page.evaluate(() => (window as any).__confirmer);

  async function openConfirmer(): Promise<Page> {
    const page = await openRootPage(harness);
    await page.locator('#passwordInput').waitFor({ timeout: 60_000 });
    // The dialog's timers run on a clock of the test's, which a test moves on instead of waiting.
    await page.clock.install();
    await inPage(page, `(await load('/frontend/vault/testing/confirmerMount.ts')).mountPasswordConfirmer(${JSON.stringify(RIGHT)});`);
    await page.locator('dialog[open]').waitFor();
    return page;
  }

  async function toPasswordStep(page: Page) {
    const confirm = page.locator('dialog[open]').getByRole('button', { name: 'Confirm' });
    expect(await confirm.isDisabled()).toBe(true);
    await page.locator('dialog[open] input:not([type="password"])').fill('qavo');
    await confirm.click();
    await page.locator('#confirmerPassword').waitFor();
  }

  test('Escape cancels once in either step, never confirming', async () => {
    for (const step of ['confirmation', 'password']) {
      const page = await openConfirmer();
      if (step === 'password') await toPasswordStep(page);
      await page.keyboard.press('Escape');
      await expect.poll(() => page.locator('dialog[open]').count()).toBe(0);
      await page.clock.runFor(200);
      expect(await counts(page), step).toEqual({ confirmed: 0, cancelled: 1, checked: [] });
      await page.context().close();
    }
  });

  test('Enter in the password field verifies as Confirm does; a wrong password keeps the step with the alert, the right one confirms once', async () => {
    const page = await openConfirmer();
    await toPasswordStep(page);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('confirmerPassword');
    await page.keyboard.type('a wrong one');
    await page.keyboard.press('Enter');
    await page.locator('#notAcceptablePassword').waitFor();
    expect(await page.locator('dialog[open]').count()).toBe(1);
    await page.locator('#confirmerPassword').press('a');
    await expect.poll(() => page.locator('#notAcceptablePassword').count()).toBe(0);
    await page.locator('#confirmerPassword').fill(RIGHT);
    await page.locator('dialog[open]').getByRole('button', { name: 'Confirm' }).click();
    await expect.poll(() => page.locator('dialog[open]').count()).toBe(0);
    expect(await counts(page)).toEqual({ confirmed: 1, cancelled: 0, checked: ['a wrong one', RIGHT] });
    await page.context().close();
  });
});

describe('the next start', () => {
  test('a change cut short is resolved before the prompt: the backed-up witness is back and the old password unlocks', async () => {
    const first = await openRootPage(harness);
    await first.locator('#passwordInput').waitFor({ timeout: 60_000 });
    await firstStart(first, OLD);
    const files: Record<string, string> = {};
    for (const name of ['secrets.txt', 'sync_config.txt', 'encrypt.txt', 'user_config.txt']) files[name] = (await readHostFile(first, name))!;
    await first.context().close();

    // Cut short while rolling back: the live witness is not the old one, its backup is.
    const id = 'pabcdefghij';
    const page = await openRootPage(harness, {
      host: {
        files: {
          ...files,
          'encrypt.txt': files['sync_config.txt'],
          [`bkp_${id}_encrypt.txt`]: files['encrypt.txt'],
          'password_change.txt': JSON.stringify({ id, phase: 'rollback', keys: ['encrypt'] }),
        },
      },
    });
    await page.locator('#passwordInput').waitFor({ timeout: 60_000 });
    await page.locator('#passwordInput').fill(OLD);
    await page.locator('#passwordContinue').click();
    await page.locator('[data-path="/"]').waitFor({ timeout: 60_000 });
    expect(await readHostFile(page, 'encrypt.txt')).toBe(files['encrypt.txt']);
    const left: string[] = await page.evaluate(() => window.__QAVO_FAKE_HOST__.listFiles());
    expect(left.filter((name) => /bkp_|work_|password_change/.test(name))).toEqual([]);
    await page.context().close();
  });
});
