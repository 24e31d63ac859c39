// What these catch on the real page in chromium (fake host): the first-start rules
// (length alert with the minimum, confirmation only from the tenth character,
// mismatch alert, Continue only when both agree, the hint step and its way back), a
// returning user's refusals (the refusal text, the field emptied and never left
// revealed, the focus back in the field after a refusal by mouse, the hint from the
// third failure shown literally, Enter with a short text ignored), the withdrawal after
// the ninth failure with the prompt back 30 s later, the notice of a password change
// that the start completed or undid, and an unreadable account list told as such.
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../testing/page';
import { firstStart, openRootPage, readHostFile, signIn, warmUp } from '../core/testing/rootPage';
import { makeDataFolder } from '../core/testing/dataFolder';

const PASSWORD = 'right horse battery';
const HINT = '<b>the stable</b>';
let harness: PageHarness;
let returningFiles: Record<string, string>;

vi.setConfig({ testTimeout: 120_000, hookTimeout: 120_000 });

beforeAll(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  [harness, returningFiles] = await Promise.all([startPageHarness(), makeDataFolder(PASSWORD, HINT)]);
  await warmUp(harness);
});
afterAll(async () => {
  await harness?.close();
});

const alertText = (page: Page, id: string) => page.locator(`#${id}`).textContent();

describe('first start', () => {
  test('length, confirmation and mismatch rules, the hint step and its way back, then the list', async () => {
    const page = await openRootPage(harness);
    await expect.poll(() => page.locator('main h1').textContent(), { timeout: 30_000 }).toContain('Sign-in to Qavo');
    await page.locator('#passwordInput').fill('123456789');
    expect(await alertText(page, 'notAcceptablePassword')).toContain('Please use at least 10 characters');
    expect(await page.locator('#passwordConfirmInput').count()).toBe(0);
    expect(await page.locator('#passwordContinue').count()).toBe(0);

    await page.locator('#passwordInput').fill('1234567890');
    await page.locator('#passwordConfirmInput').fill('1234567899');
    expect(await alertText(page, 'notSamePassword')).toContain('Passwords do not match');
    expect(await page.locator('#passwordContinue').count()).toBe(0);
    expect(await page.locator('#notAcceptablePassword').count()).toBe(0);

    await page.locator('#passwordInput').fill(PASSWORD);
    await page.locator('#passwordConfirmInput').fill(PASSWORD);
    await page.locator('#passwordConfirmInput').press('Enter');
    await page.locator('#passwordHintInput').fill('my hint');
    await page.locator('#passwordBack').click();
    expect(await page.locator('#passwordInput').inputValue()).toBe(PASSWORD);
    await page.locator('#passwordContinue').click();
    expect(await page.locator('#passwordHintInput').inputValue()).toBe('my hint');
    await page.locator('#passwordHintInput').press('Enter');
    await page.locator('[data-path="/"]').waitFor();
    expect(JSON.parse((await readHostFile(page, 'user_config.txt')) as string)).toEqual({ passwordHint: 'my hint' });
    expect(await readHostFile(page, 'encrypt.txt')).not.toContain(PASSWORD);
    await page.context().close();
  });

  test('choosing a language redraws the prompt in it at once', async () => {
    const page = await openRootPage(harness);
    await page.locator('select[name="system.language"]').selectOption('fr');
    await expect.poll(() => page.locator('[data-language]').getAttribute('data-language'), { timeout: 30_000 }).toBe('fr');
    expect(await page.locator('main h1').textContent()).not.toContain('Sign-in to Qavo');
    await page.context().close();
  });
});

describe('a returning user', () => {
  test('wrong passwords: the refusal text, the field emptied and hidden again, the hint shown literally from the third, then the right one', async () => {
    const page = await openRootPage(harness, { host: { files: returningFiles } });
    await expect.poll(() => page.locator('main h1').textContent(), { timeout: 30_000 }).toContain('Welcome back!');
    expect(await page.locator('#passwordContinue').getAttribute('aria-disabled')).toBe('true');
    expect(await page.locator('#passwordConfirmInput').count()).toBe(0);
    expect(await page.locator('select[name="system.language"]').count()).toBe(0);

    // Enter with a short text does nothing; Continue with it makes an attempt that fails.
    await page.locator('#passwordInput').fill('12345');
    await page.locator('#passwordInput').press('Enter');
    expect(await page.locator('#invalidPassword').count()).toBe(0);

    for (let failure = 1; failure <= 3; failure++) {
      await page.locator('#passwordInput').fill(failure === 1 ? '12345' : 'wrong horse battery');
      // The second one is sent shown in clear: the emptied field must not stay revealed.
      if (failure === 2) await page.locator('button[aria-pressed]').click();
      await page.locator('#passwordContinue').click();
      await page.locator('#invalidPassword').waitFor();
      expect(await page.locator('#passwordInput').isVisible()).toBe(true);
      expect(await alertText(page, 'invalidPassword')).toContain(
        'Unable to decrypt the stored codes with this password. Please enter another one.',
      );
      expect(await page.locator('#passwordInput').inputValue()).toBe('');
      expect(await page.locator('[data-password-hint]').count()).toBe(failure >= 3 ? 1 : 0);
    }
    const hint = page.locator('[data-password-hint]');
    expect(await hint.locator('em').textContent()).toBe(HINT);
    expect(await hint.locator('b').count()).toBe(0);

    // Refused by a mouse click, the field has the focus again, and what is typed next
    // goes into it; a key pressed on a button does not clear the refusal.
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('passwordInput');
    await page.locator('#passwordContinue').focus();
    await page.keyboard.press('Shift');
    expect(await page.locator('#invalidPassword').count()).toBe(1);
    await page.locator('#passwordInput').focus();
    await page.keyboard.type('a');
    expect(await page.locator('#passwordInput').inputValue()).toBe('a');
    expect(await page.locator('#invalidPassword').count()).toBe(0);
    await signIn(page, PASSWORD);
    await page.context().close();
  });

  test('an empty account list is told as stored codes that could not be read, never as a wrong password, and is kept', async () => {
    const page = await openRootPage(harness, { host: { files: { ...returningFiles, 'secrets.txt': '' } } });
    await page.locator('#passwordInput').waitFor();
    for (let attempt = 1; attempt <= 3; attempt++) {
      await page.locator('#passwordInput').fill(PASSWORD);
      await page.locator('#passwordContinue').click();
      await page.locator('#invalidPassword').waitFor();
      const text = await alertText(page, 'invalidPassword');
      expect(text).toContain('The stored codes could not be read: the file secrets.txt in the data folder is empty, damaged or cannot be opened.');
      expect(text).not.toContain('Unable to decrypt');
      // Not counted as a wrong password: the hint never comes.
      expect(await page.locator('[data-password-hint]').count()).toBe(0);
      await page.locator('#passwordInput').press('a');
    }
    expect(await readHostFile(page, 'secrets.txt')).toBe('');
    await page.context().close();
  });

  test('the ninth failure withdraws the prompt for 30 s, then a fresh prompt takes the right password', async () => {
    const page = await openRootPage(harness, { host: { files: returningFiles } });
    await page.locator('#passwordInput').waitFor();
    for (let failure = 1; failure <= 8; failure++) {
      await page.locator('#passwordInput').fill('wrong horse battery');
      await page.locator('#passwordContinue').click();
      await page.locator('#invalidPassword').waitFor();
    }
    await page.clock.install();
    // The clock stands still from here (a little ahead, so as never to land in the past):
    // a slow machine's time cannot count towards the 30 s.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 2_000));
    await page.locator('#passwordInput').fill('wrong horse battery');
    await page.locator('#passwordContinue').click();
    await expect.poll(() => page.locator('[data-app-message]').count(), { timeout: 30_000 }).toBe(1);
    expect(await page.locator('[data-app-message]').textContent()).toContain(
      "Too many failed attempts, you'll be able to try again in a few moments",
    );
    expect(await page.locator('#passwordInput').count()).toBe(0);

    await page.clock.runFor(29_000);
    expect(await page.locator('#passwordInput').count()).toBe(0);
    await page.clock.runFor(1_000);
    await page.locator('#passwordInput').waitFor();
    expect(await page.locator('#invalidPassword').count()).toBe(0);
    await page.clock.resume();
    await signIn(page, PASSWORD);
    await page.context().close();
  });
});

describe('a password change cut short before this start', () => {
  const NEW = 'the new horse battery';
  const ID = 'pabcdefghij';

  /** The folder a change leaves when it is stopped in `phase`: live files under the old password, working copies under the new one. */
  async function cutShort(phase: 'commit' | 'prepare'): Promise<Record<string, string>> {
    // One at a time: each installs the fake host for its while.
    const old = await makeDataFolder(PASSWORD, 'old hint', 2);
    const renewed = await makeDataFolder(NEW, 'new hint', 2);
    const keys = ['secrets', 'sync_config', 'encrypt', 'user_config'];
    const files: Record<string, string> = { ...old };
    for (const key of keys) files[`work_${ID}_${key}.txt`] = renewed[`${key}.txt`];
    files['password_change.txt'] = JSON.stringify({ id: ID, phase, keys });
    return files;
  }

  test.each([
    ['committed: it is completed, with its hint, and the new password opens', 'commit', NEW, 'new hint', 'A password change that was interrupted has been completed: sign in with your new password.'],
    ['not committed: it is undone, and the old password opens', 'prepare', PASSWORD, 'old hint', 'A password change that was interrupted has been undone: sign in with your previous password.'],
  ] as const)('%s; the prompt says so', async (_name, phase, opens, hint, notice) => {
    const page = await openRootPage(harness, { host: { files: await cutShort(phase) } });
    await page.locator('#passwordInput').waitFor();
    expect(await page.locator('#passwordChangeNotice').textContent()).toContain(notice);
    expect(JSON.parse((await readHostFile(page, 'user_config.txt')) as string)).toEqual({ passwordHint: hint });
    const names = await page.evaluate(() => window.__QAVO_FAKE_HOST__.listFiles());
    expect(names).toEqual(['encrypt.txt', 'secrets.txt', 'sync_config.txt', 'user_config.txt']);

    await page.locator('#passwordInput').fill(opens === NEW ? PASSWORD : NEW);
    await page.locator('#passwordContinue').click();
    await page.locator('#invalidPassword').waitFor();
    expect(await page.locator('#passwordChangeNotice').count()).toBe(1);
    await signIn(page, opens);
    await page.context().close();
  });
});

test('a new data folder holds the four files, none with a clear secret', async () => {
  const page = await openRootPage(harness);
  await firstStart(page, PASSWORD, 'hint');
  const names = await page.evaluate(() => window.__QAVO_FAKE_HOST__.listFiles());
  expect(names).toEqual(['encrypt.txt', 'secrets.txt', 'sync_config.txt', 'user_config.txt']);
  for (const name of names) expect(await readHostFile(page, name)).not.toContain(PASSWORD);
  await page.context().close();
});
