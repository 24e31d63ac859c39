// A journey through the real program: the backup of a profile is exported through the
// host's save dialog (answered by the test build's fixed answer, since a native dialog
// cannot be driven) and written where the dialog said, then imported through the page's
// file chooser into a fresh profile under the same password, where every account arrives.
// Needs QAVO_BINARY (ctest sets it to the test build's program); skipped without it.
import { describe, expect, test } from 'vitest';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeDataFolder } from '../core/testing/dataFolder';
import type { Session } from '../testing/webdriver';
import { press, useJourney, type Journey } from '../testing/journey';

const binary = process.env.QAVO_BINARY ?? '';
const PASSWORD = 'journey backup password';

let journey: Journey;
// The file the test build's save dialog answers with, in a folder made as the driver starts.
let answer = '';

async function dataFolderWith(name: string, accounts: number): Promise<string> {
  const dir = journey.folder(name);
  const folder = join(dir, '_qavo_storage_');
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  for (const [file, text] of Object.entries(await makeDataFolder(PASSWORD, '', accounts))) {
    writeFileSync(join(folder, file), text, { mode: 0o600 });
  }
  return dir;
}

async function signInAndOpenSettings(dataDir: string): Promise<Session> {
  const s = await journey.open(dataDir);
  await s.type(await s.waitForElement('#passwordInput'), PASSWORD);
  await press(s, '#passwordContinue');
  await s.waitFor("return document.querySelector('[data-path]')?.dataset.path === '/'", 60_000);
  await press(s, '#navMore');
  // The backup entries sit in their card of the settings page, collapsed at first.
  await press(s, '#settingsImportExport > div > button');
  await s.waitForElement('#importBackupFile');
  return s;
}

describe.skipIf(!binary)('backup through the real program', () => {
  journey = useJourney({
    folderPrefix: 'qavo-e2e-backup',
    env: () => {
      answer = join(journey.folder('dialog'), 'exported.qavo.txt');
      return { ...process.env, QAVO_TEST_SAVE_DIALOG_ANSWER: answer };
    },
  });

  test('export through the save dialog, then import the file into a fresh profile', async () => {
    let s = await signInAndOpenSettings(await dataFolderWith('first', 3));
    await press(s, '#exportBackup');
    await s.waitFor("return document.body.textContent.includes('Exported 3 secret keys')", 60_000);
    const text = readFileSync(answer, 'utf8');
    expect(text).not.toContain('\n');
    expect(text).not.toContain('__decrypted');
    expect(text).not.toContain('Account 0000');
    expect(JSON.parse(text).state.config).toHaveLength(3);
    await s.close();

    const fresh = await dataFolderWith('second', 0);
    s = await signInAndOpenSettings(fresh);
    await s.type(await s.waitForElement('#importBackupFile'), answer);
    await s.waitFor("return document.querySelector('dialog[open]')?.textContent.includes('3 record(s) found')", 60_000);
    await s.waitFor('return document.getAnimations().length === 0');
    await s.execute(
      "Array.from(document.querySelectorAll('dialog[open] button')).find((b) => b.textContent.includes('Import these records')).click()",
    );
    await s.waitFor("return document.querySelector('[data-path]')?.dataset.path === '/'", 60_000);
    await s.waitFor("return document.querySelector('main')?.textContent.includes('Account 0002')", 60_000);
    const stored = readFileSync(join(fresh, '_qavo_storage_', 'secrets.txt'), 'utf8');
    expect(JSON.parse(stored).config).toHaveLength(3);
    expect(stored).not.toContain('__decrypted');
  }, 240_000);
});
