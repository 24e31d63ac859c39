// The password prompt in the real program (the host's test build, driven by
// WebKitWebDriver): a wrong password sent while shown in clear must leave a field the
// user can type the next one into. The field is emptied after the refusal; had it kept
// its revealed state, the input would stay invisible and WebKit would refuse to type
// into it. Needs QAVO_BINARY (ctest sets it to the test build's program); skipped without it.
import { describe, expect, test } from 'vitest';
import { press, typeInto, setFirstPassword, useJourney, waitForPath } from '../testing/journey';

const binary = process.env.QAVO_BINARY ?? '';
const PASSWORD = 'prompt journey password';

describe.skipIf(!binary)('the password prompt in the real program', () => {
  const journey = useJourney({ portVariable: 'QAVO_PROMPT_WEBDRIVER_PORT', folderPrefix: 'qavo-prompt' });

  test('after a wrong password sent revealed, the next one can be typed and unlocks', async () => {
    const dataDir = journey.folder();
    let s = await journey.open(dataDir);
    await setFirstPassword(s, PASSWORD);
    await s.close();

    s = await journey.open(dataDir);
    await s.waitFor("return document.querySelector('h1')?.textContent.includes('Welcome back!')");
    await typeInto(s, '#passwordInput', 'a wrong password');
    await press(s, 'button[aria-pressed]');
    await s.waitForElement('[data-password-overlay]');
    await press(s, '#passwordContinue');
    await s.waitForElement('#invalidPassword');
    await s.waitFor("return document.getElementById('passwordInput').value === ''");
    expect(await s.execute("return getComputedStyle(document.getElementById('passwordInput')).visibility")).toBe('visible');

    await typeInto(s, '#passwordInput', PASSWORD);
    await press(s, '#passwordContinue');
    await waitForPath(s, '/');
    expect(await s.execute("return !!document.getElementById('search.searchTerm')")).toBe(true);
  }, 240_000);
});
