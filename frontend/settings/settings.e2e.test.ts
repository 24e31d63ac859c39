// The settings page in the real program (the host's test build, driven by
// WebKitWebDriver): display choices and the language that are not kept over a restart,
// a deleted account that the deleted list cannot bring back, and a delete-all that
// leaves anything in the data folder or the preferences, or does not start over as a
// first start. Needs QAVO_BINARY and an X display shared with the program (the journey set-up starts
// one of its own); skipped otherwise.
import { describe, expect, test } from 'vitest';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Session } from '../testing/webdriver';
import { press, typeInto, setFirstPassword, useJourney, waitForPath, addAccount } from '../testing/journey';

const binary = process.env.QAVO_BINARY ?? '';
const display = process.env.DISPLAY ?? '';
const PASSWORD = 'settings journey pässword';
const SECRET = 'JBSWY3DPEHPK3PXP';
// The Confirmer's first button confirms, in both of its steps.
const CONFIRM_BUTTON = 'dialog[open] .qz-justify-center.qz-gap-4 > button:first-child';

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

const rootClasses = (s: Session) => s.execute<string>("return document.querySelector('[data-path]').className");
const storedPreferences = (s: Session) =>
  s.execute<Record<string, unknown> | null>("return JSON.parse(localStorage.getItem('qavo.preferences') ?? 'null')");
const cardNames = (s: Session) =>
  s.execute<string[]>("return [...document.querySelectorAll('[data-token-id] .qz-c-token-name')].map((e) => e.textContent)");

/**
 * Clicks an element once the running animations have ended (the choice groups' marks
 * stay listed after theirs, held at their end) and the status messages, which lie over
 * the page's middle, have gone.
 */
async function tap(s: Session, selector: string) {
  const element = await s.waitForElement(selector);
  await s.waitFor(
    "return document.querySelectorAll('li[aria-live]').length === 0 && document.getAnimations().every((a) => a.playState !== 'running')",
    20_000,
  );
  await s.execute(`document.querySelector(${JSON.stringify(selector)}).scrollIntoView({ block: 'center', behavior: 'instant' })`);
  await s.click(element);
}

async function openSettings(s: Session) {
  await press(s, '#navMore');
  await s.waitForElement('[data-settings-page]');
}

async function openCard(s: Session, id: string) {
  await tap(s, `#${id} > div > button`);
  await s.waitFor(`return !document.querySelector('#${id} > div > button')`);
  // The content slides in from a frame after it is drawn; let it start and end.
  await sleep(600);
}

// A slider is not dragged through WebDriver: set it as a drag ends, with its input and change.
async function setSlider(s: Session, selector: string, value: number) {
  await s.execute(
    `const slider = document.querySelector(${JSON.stringify(selector)});
     slider.value = ${JSON.stringify(String(value))};
     slider.dispatchEvent(new Event('input', { bubbles: true }));
     slider.dispatchEvent(new Event('change', { bubbles: true }));`,
  );
}

async function chooseOption(s: Session, selector: string, value: string) {
  await s.execute(
    `const select = document.querySelector(${JSON.stringify(selector)});
     select.value = ${JSON.stringify(value)};
     select.dispatchEvent(new Event('change', { bubbles: true }));`,
  );
}

describe.skipIf(!binary || !display)('settings in the real program', () => {
  // A driver per test: its web profile holds the preferences, which no other test may inherit.
  const journey = useJourney({ driverPerTest: true, folderPrefix: 'qavo-settings' });

  test('display and language kept over a restart, a deleted account restored, then all data deleted', async () => {
    const dataDir = journey.folder();
    let s = await journey.open(dataDir);

    await setFirstPassword(s, PASSWORD);
    await addAccount(s, SECRET, 'Kept');
    await addAccount(s, SECRET, 'Trashed');

    // Delete one account from its edit page.
    await s.execute(
      `[...document.querySelectorAll('[data-token-id]')].find((c) => c.textContent.includes('Trashed')).parentElement.querySelector('.qz-c-token-edit').click()`,
    );
    await waitForPath(s, '/edit');
    await press(s, '#edit\\.delete');
    await waitForPath(s, '/');
    await s.waitFor("return document.querySelectorAll('[data-token-id]').length === 1");

    // Theme, accent and font size in one burst, then the language.
    await openSettings(s);
    await openCard(s, 'settingsDisplay');
    await tap(s, 'input[name="system.themeSwitcher"][value="qz-dark"]');
    await tap(s, 'input[name="system.accentColor"][value="qz-accent-blue"]');
    await setSlider(s, '#fontSizeSlider', 20);
    await s.waitFor(
      "const p = JSON.parse(localStorage.getItem('qavo.preferences') ?? '{}'); return p.userTheme === 'qz-dark' && p.accentColor === 'qz-accent-blue' && p.tokenBaseFontSize === 20",
      10_000,
    );
    await openCard(s, 'settingsLanguage');
    await chooseOption(s, 'select[name="system.language"]', 'fr');
    await s.waitFor("return document.documentElement.lang === 'fr'", 30_000);
    await s.close();

    s = await journey.open(dataDir);
    // The stored language can be in place before the root draws its grid: wait for both.
    await s.waitFor("return document.documentElement.lang === 'fr' && document.querySelector('[data-path]') !== null", 60_000);
    expect(await rootClasses(s)).toMatch(/(^|\s)qz-dark(\s|$)/);
    expect(await rootClasses(s)).toMatch(/(^|\s)qz-accent-blue(\s|$)/);
    expect(await storedPreferences(s)).toMatchObject({ userTheme: 'qz-dark', accentColor: 'qz-accent-blue', tokenBaseFontSize: 20, userLanguage: 'fr' });
    await typeInto(s, '#passwordInput', PASSWORD);
    await press(s, '#passwordContinue');
    await waitForPath(s, '/');
    expect(await cardNames(s)).toEqual(['Kept']);

    // Restore the deleted one from the list of deleted accounts.
    await openSettings(s);
    await openCard(s, 'settingsDisplay');
    expect(await s.execute("return document.querySelector('#fontSizeSlider').value")).toBe('20');
    await openCard(s, 'settingsUndelete');
    await tap(s, '#undeleteCodes');
    await waitForPath(s, '/');
    await s.waitFor("return document.querySelectorAll('[data-token-id]').length === 1");
    expect(await cardNames(s)).toEqual(['Trashed']);
    // Restoring the last deleted account goes back to the ordinary list.
    await press(s, '[data-token-id]');
    await s.waitFor("return document.querySelectorAll('[data-token-id]').length === 2");
    expect(await cardNames(s)).toEqual(['Kept', 'Trashed']);

    // Delete everything: the word, then the password.
    await openSettings(s);
    await openCard(s, 'settingsDangerZone');
    await tap(s, '#deleteAllData');
    await typeInto(s, 'dialog[open] input[type="text"]', 'qavo');
    await tap(s, CONFIRM_BUTTON);
    await typeInto(s, '#confirmerPassword', PASSWORD);
    await tap(s, CONFIRM_BUTTON);
    // The program starts over: a first start, in the default language and colours.
    await s.waitFor(
      "return document.querySelector('[data-path]')?.dataset.path === '/passwordprompt' && !!document.querySelector('#passwordInput')",
      60_000,
    );
    expect(readdirSync(join(dataDir, '_qavo_storage_'))).toEqual([]);
    expect(await storedPreferences(s)).toBeNull();
    expect(await rootClasses(s)).toMatch(/(^|\s)qz-light(\s|$)/);
    expect(await rootClasses(s)).toMatch(/(^|\s)qz-accent-purple(\s|$)/);
    // A new password is asked for, twice.
    await typeInto(s, '#passwordInput', PASSWORD);
    await s.waitForElement('#passwordConfirmInput', 10_000);
  }, 300_000);
});
