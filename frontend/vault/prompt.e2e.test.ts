// The password prompt in the real program (the host's test build, driven by
// WebKitWebDriver): a wrong password sent while shown in clear must leave a field the
// user can type the next one into. The field is emptied after the refusal; had it kept
// its revealed state, the input would stay invisible and WebKit would refuse to type
// into it. And damaged files of a data folder, each told as it is and kept: an empty
// account list is not taken for a wrong password, a witness replaced by a folder does
// not refuse the right one, and a damaged synchronization record leaves the accounts
// usable. Needs QAVO_BINARY (ctest sets it to the test build's program); skipped without it.
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { addAccount, press, typeInto, setFirstPassword, useJourney, waitForPath } from '../testing/journey';
import { openSyncSettings, unlock } from '../sync/testing/syncJourney';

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

  test('damaged files are told as they are and kept, and never lock a sound folder', async () => {
    const dataDir = journey.folder();
    const file = (name: string) => join(dataDir, '_qavo_storage_', name);
    let s = await journey.open(dataDir);
    await setFirstPassword(s, PASSWORD);
    await addAccount(s, 'JBSWY3DPEHPK3PXP', 'Kept account');
    await s.close();
    const list = readFileSync(file('secrets.txt'), 'utf8');

    // An empty list: the right password meets the unreadable codes, named, not a refusal.
    writeFileSync(file('secrets.txt'), '');
    s = await journey.open(dataDir);
    await typeInto(s, '#passwordInput', PASSWORD);
    await press(s, '#passwordContinue');
    await s.waitForElement('#invalidPassword');
    const told = await s.execute<string>("return document.getElementById('invalidPassword').textContent");
    expect(told).toContain('The stored codes could not be read: the file secrets.txt in the data folder');
    expect(told).not.toContain('Unable to decrypt');
    await s.close();
    expect(readFileSync(file('secrets.txt'), 'utf8')).toBe('');

    // The list back, a folder where the witness was and a damaged synchronization record:
    // the password unlocks, the account is there, the settings page says what it could not read.
    writeFileSync(file('secrets.txt'), list);
    rmSync(file('encrypt.txt'));
    mkdirSync(file('encrypt.txt'));
    writeFileSync(file('sync_config.txt'), '{"enabled":tr');
    s = await journey.open(dataDir);
    await unlock(s, PASSWORD);
    await s.waitFor("return document.body.textContent.includes('Kept account')");
    await openSyncSettings(s);
    await s.waitForElement('#syncStateUnreadable');
    expect(await s.execute<string>("return document.getElementById('syncStatus').textContent")).toContain(
      'The file sync_config.txt in the data folder is empty, damaged or cannot be opened.',
    );
    await s.close();
    expect(statSync(file('encrypt.txt')).isDirectory()).toBe(true);
    expect(readFileSync(file('sync_config.txt'), 'utf8')).toBe('{"enabled":tr');
  }, 300_000);
});
