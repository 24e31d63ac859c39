// The keyboard alone in the real program (the host's test build, driven by
// WebKitWebDriver): Enter that does not go on through the first start, a language list
// whose arrow steps close its card and drop the focus, and a page change that leaves the
// focus on the page body. Needs QAVO_BINARY and an X display shared with the program (the
// journey set-up starts one of its own); skipped otherwise.
import { describe, expect, test } from 'vitest';
import type { Session } from '../testing/webdriver';
import { typeInto, useJourney, waitForPath } from '../testing/journey';

const binary = process.env.QAVO_BINARY ?? '';
const display = process.env.DISPLAY ?? '';
const PASSWORD = 'keyboard journey pässword';
// WebDriver's key code points.
const ENTER = '\uE007';
const ARROW_DOWN = '\uE015';

const activeId = (s: Session) => s.execute<string>('return document.activeElement?.id ?? ""');
const focusIn = (selector: string) =>
  `const a = document.activeElement; return !!a && a !== document.body && !!a.closest(${JSON.stringify(selector)})`;

describe.skipIf(!binary || !display)('the keyboard in the real program', () => {
  const journey = useJourney({ folderPrefix: 'qavo-keyboard' });

  test('first start on Enter, the language list stepped by the arrows, and the focus after a page change', async () => {
    const s = await journey.open(journey.folder());

    await typeInto(s, '#passwordInput', PASSWORD + ENTER);
    await s.waitFor("return document.activeElement?.id === 'passwordConfirmInput'", 10_000);
    await typeInto(s, '#passwordConfirmInput', PASSWORD + ENTER);
    await s.waitFor("return document.activeElement?.id === 'passwordHintInput'", 10_000);
    await typeInto(s, '#passwordHintInput', ENTER);
    await waitForPath(s, '/');

    await typeInto(s, '#navMore', ENTER);
    await s.waitForElement('[data-settings-page]');
    await typeInto(s, '#settingsLanguage button', ENTER);
    await s.waitFor("return document.activeElement?.id === 'system.language'", 10_000);
    for (const next of ['es', 'fi']) {
      await typeInto(s, '#system\\.language', ARROW_DOWN);
      await s.waitFor(`return document.documentElement.lang === ${JSON.stringify(next)}`, 30_000);
      await s.waitFor("return document.activeElement?.id === 'system.language'", 30_000);
      expect(await s.execute('return document.querySelector("#system\\\\.language").value')).toBe(next);
    }
    expect(await activeId(s)).toBe('system.language');

    // The password change page, and its "Back to settings".
    await typeInto(s, '#settingsDangerZone button', ENTER);
    await s.waitFor(focusIn('#settingsDangerZone'), 10_000);
    await typeInto(s, '#changePassword', ENTER);
    await waitForPath(s, '/passwordchange');
    await typeInto(s, '#password\\.returnToSettings', ENTER);
    await waitForPath(s, '/settings');
    await s.waitFor(focusIn('#settingsLoginAndOut'), 10_000);
  }, 300_000);
});
