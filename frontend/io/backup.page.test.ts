// Backup export and import in chromium over the fake host, with the real stores and key
// derivations: a wrong file name or dialog options, a file with a clear part or a final
// line break, a count that leaves out deleted records, a cancelled save or a failed write
// handled wrongly, a round trip that loses or changes an account, a backup of another
// password or one with records put in by hand changing the list, and the texts the user
// reads for every refusal (the true reason, outside values never read as markup).
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../testing/page';
import { chooseBackupFile, fakeHost, inBackupPage, openBackupPage } from './testing/backupPage';

// Key derivations at full strength take seconds on a busy machine.
const SLOW = { timeout: 60_000 };

let harness: PageHarness;
beforeAll(async () => {
  harness = await startPageHarness();
});
afterAll(async () => {
  await harness?.close();
});

const SAVE_PATH = '/home/tester/Documents/backup.qavo.txt';
const EXPORTED_AT = Date.UTC(2026, 11, 14, 9, 5, 7);
const clear = (name: string) => ({ name, key: `SECRET${name.toUpperCase().replace(/[^A-Z]/g, '')}`, group: 'default' });
const ACCOUNTS = [
  { id: 'a', __decrypted: clear('Alpha') },
  { id: 'b', __decrypted: clear('Beta') },
  { id: 'c', __decrypted: clear('Gamma') },
  { id: 'd', lastOp: 3, __decrypted: clear('Deleted one') },
  { id: 'e', lastOp: 3, __decrypted: clear('Deleted two') },
];

const toasts = (page: Page) => inBackupPage<string[]>(page, 'return p.toasts()');
const storedBytes = (page: Page) => fakeHost(page, "return h.readFile('secrets.txt')") as Promise<string>;
const dialogText = (page: Page) => page.locator('dialog').innerText();

/** A page holding the five accounts that exports them, and the file it wrote. */
async function exportFive(password?: string): Promise<{ page: Page; text: string }> {
  const page = await openBackupPage(harness, { host: { saveDialogPath: SAVE_PATH }, clock: EXPORTED_AT, password });
  expect(await inBackupPage(page, `return p.seed(${JSON.stringify(ACCOUNTS)})`)).toBe(true);
  await page.locator('#exportBackup').click();
  await expect.poll(() => toasts(page), SLOW).toEqual(['Exported 5 secret keys']);
  const text = (await fakeHost(page, `return h.readFile(${JSON.stringify(SAVE_PATH)})`)) as string;
  return { page, text };
}

async function importAndConfirm(page: Page, text: string): Promise<void> {
  await chooseBackupFile(page, text);
  await page.locator('dialog[open]').waitFor();
  await page.getByRole('button', { name: 'Import these records' }).click();
}

describe('export', () => {
  test('saves one ASCII line named from the local time, sealed, deleted records counted', async () => {
    const { page, text } = await exportFive();
    const save = (await fakeHost(page, "return h.calls.find((c) => c.cmd === 'plugin:dialog|save').args")) as unknown;
    expect(save).toEqual({
      options: {
        defaultPath: '2026-12-14-09-05-07-keys-export.v4.qavo.txt',
        title: '2026-12-14-09-05-07-keys-export.v4.qavo.txt',
        filters: [{ name: 'Qavo export files', extensions: ['txt'] }],
      },
    });
    expect(text).toMatch(/^[\x20-\x7e]+$/);
    expect(text).not.toContain('__decrypted');
    for (const account of ACCOUNTS) expect(text).not.toContain(account.__decrypted.name);
    const { state, ...rest } = JSON.parse(text);
    expect(rest).toEqual({});
    expect(JSON.stringify(JSON.parse(text))).toBe(text);
    expect(Object.keys(state)).toEqual(['format', 'modified_at', 'prevPwdChangeSig', '__encrypted', '__encryptionConfig', 'config']);
    expect(state).toMatchObject({ format: 4, prevPwdChangeSig: '' });
    expect(typeof state.__encrypted).toBe('string');
    expect(state.config.map((record: { id: string }) => record.id)).toEqual(['a', 'b', 'c', 'd', 'e']);
    for (const record of state.config) expect(typeof record.__encrypted).toBe('string');
    await page.context().close();
  });

  test('a cancelled save dialog shows nothing; a failed write shows the export failure', async () => {
    const page = await openBackupPage(harness);
    await inBackupPage(page, `return p.seed(${JSON.stringify(ACCOUNTS.slice(0, 1))})`);
    await page.clock.install();
    await page.locator('#exportBackup').click();
    await expect.poll(() => fakeHost(page, "return h.calls.filter((c) => c.cmd === 'plugin:dialog|save').length"), SLOW).toBe(1);
    // Whatever the cancelled export would still show has had its time.
    await page.clock.runFor(300);
    expect(await toasts(page)).toEqual([]);

    await fakeHost(page, `h.setSaveDialogPath(${JSON.stringify(SAVE_PATH)}); h.failCall(1, 'disk full', 'plugin:fs|write_text_file')`);
    await page.locator('#exportBackup').click();
    await expect.poll(() => toasts(page), SLOW).toEqual(['Export was canceled, or an error occurred during export.']);
    await page.context().close();
  });
});

describe('import', () => {
  test('round trip: into the same profile nothing changes, into a fresh one every account arrives', async () => {
    const { page, text } = await exportFive();
    await chooseBackupFile(page, text);
    await page.locator('dialog[open]').waitFor();
    expect(await dialogText(page)).toContain('Are you sure?');
    expect(await dialogText(page)).toContain('5 record(s) found in the file you selected.');
    await page.getByRole('button', { name: 'Import these records' }).click();
    await expect.poll(() => toasts(page), SLOW).toHaveLength(2);
    expect((await toasts(page))[1]).toBe(
      'Processed import of <strong>5</strong> secret keys. <p>Added: <strong>0</strong>, Deleted:<strong> 0</strong>, Modified: <strong>0</strong></p><p>New total: <strong>3</strong></p>',
    );
    expect(await inBackupPage(page, 'return p.names()')).toEqual(['a:Alpha:1', 'b:Beta:1', 'c:Gamma:1', 'd:Deleted one:3', 'e:Deleted two:3']);
    expect(await page.locator('[data-path]').getAttribute('data-path')).toBe('/');
    expect(await inBackupPage(page, 'return p.listMode()')).toBe('list');
    await page.context().close();

    const fresh = await openBackupPage(harness);
    await importAndConfirm(fresh, text);
    await expect.poll(() => toasts(fresh), SLOW).toHaveLength(1);
    expect((await toasts(fresh))[0]).toContain('Added: <strong>3</strong>');
    expect((await toasts(fresh))[0]).toContain('New total: <strong>3</strong>');
    // What was saved opens again from the data folder.
    const reloaded = await inBackupPage<string[]>(fresh, 'await p.tokens.loadFromStorage(); return p.names()');
    expect(reloaded).toEqual(['a:Alpha:1', 'b:Beta:1', 'c:Gamma:1', 'd:Deleted one:3', 'e:Deleted two:3']);
    await fresh.context().close();
  });

  test('a backup sealed under another password is refused and the list on disk stays byte for byte', async () => {
    const { page: maker, text } = await exportFive('the password before the change');
    await maker.context().close();
    const page = await openBackupPage(harness, { password: 'the password after the change' });
    await inBackupPage(page, `return p.seed(${JSON.stringify(ACCOUNTS.slice(0, 2))})`);
    const before = await storedBytes(page);
    await chooseBackupFile(page, text);
    await expect.poll(() => toasts(page), SLOW).toEqual([
      'Error occurred while importing(This file was made under another master password: it opens only with the password that was in use when it was made.)',
    ]);
    expect(await page.locator('dialog[open]').count()).toBe(0);
    expect(await storedBytes(page)).toBe(before);
    await page.context().close();
  });

  test('records put into a real backup in the clear are refused, and nothing changes', async () => {
    const { page, text } = await exportFive();
    const before = await storedBytes(page);
    const file = JSON.parse(text);
    const injected = JSON.parse(text);
    injected.state.config.push({ id: 'evil', lastOp: 1, mts: 9e12, __decrypted: clear('Evil') });
    // A clear part laid over a sealed record is dropped: the record opens as it was sealed.
    const overlaid = JSON.parse(text);
    overlaid.state.config[0].__decrypted = clear('Renamed by hand');
    overlaid.state.config[0].mts = 9e12;
    overlaid.state.config[0].lastOp = 2;
    // A state without its own envelope, its records in the clear.
    const unsealed = { state: { format: 4, config: [{ id: 'a', lastOp: 2, mts: 9e12, __decrypted: clear('Evil') }] } };
    const invalid = 'Error occurred while importing(Invalid password or invalid data found in file, cannot import.)';
    for (const bad of [injected, unsealed]) {
      await chooseBackupFile(page, JSON.stringify(bad));
      await expect.poll(async () => (await toasts(page)).at(-1), SLOW).toBe(invalid);
    }
    expect(await page.locator('dialog[open]').count()).toBe(0);
    expect(await storedBytes(page)).toBe(before);

    await importAndConfirm(page, JSON.stringify(overlaid));
    await expect.poll(async () => (await toasts(page)).at(-1), SLOW).toContain('Processed import of');
    expect(await inBackupPage(page, 'return p.names()')).toContain('a:Alpha:2');
    expect(JSON.stringify(await inBackupPage(page, 'return p.names()'))).not.toContain('Renamed by hand');
    expect(file.state.config).toHaveLength(5);
    await page.context().close();
  });

  test('every refusal names its true cause, and nothing from the file is read as markup', async () => {
    const page = await openBackupPage(harness);
    const before = await storedBytes(page);
    const base = { __encrypted: 'x', __encryptionConfig: {} };
    const invalid = 'Error occurred while importing(Invalid password or invalid data found in file, cannot import.)';
    const cases: Array<[string, string]> = [
      ['', 'Error occurred while importing'],
      ['not json', 'Error occurred while importing'],
      ['{"other":1}', invalid],
      ['{"state":"text"}', invalid],
      [JSON.stringify({ state: { ...base, format: 5 } }), 'Error occurred while importing(Cannot import this file, it was created by a more recent version of Qavo (v5))'],
      [JSON.stringify({ state: { ...base, format: 0 } }), invalid],
      [JSON.stringify({ state: { ...base, format: 2.5 } }), invalid],
      [JSON.stringify({ state: { ...base, format: '4' } }), invalid],
      [JSON.stringify({ state: { ...base, format: '<img src=x onerror=alert(1)>' } }), invalid],
      [JSON.stringify({ state: { ...base, format: 4, config: { a: 1 } } }), invalid],
      [JSON.stringify({ state: { ...base, format: 4 } }), invalid],
    ];
    for (const [text, expected] of cases) {
      const count = (await toasts(page)).length;
      await chooseBackupFile(page, text);
      await expect.poll(() => toasts(page), SLOW).toHaveLength(count + 1);
      expect((await toasts(page)).at(-1)).toBe(expected);
    }
    // The escaped value is shown as text, never as markup.
    expect(await page.locator('#toasts img').count()).toBe(0);
    expect(await storedBytes(page)).toBe(before);
    await page.context().close();
  });

  test('a sealed state without records asks about 0 records, and confirming stays on the page', async () => {
    const { page, text } = await exportFive();
    const file = JSON.parse(text);
    delete file.state.config;
    await importAndConfirm(page, JSON.stringify(file));
    await expect.poll(() => toasts(page), SLOW).toHaveLength(2);
    expect((await toasts(page))[1]).toContain('Processed import of <strong>0</strong> secret keys.');
    expect(await page.locator('[data-path]').getAttribute('data-path')).toBe('/settings');
    await page.context().close();
  });

  test('one import at a time: the button stays busy from the choice of a file until the confirmed records are saved', async () => {
    const { page, text } = await exportFive();
    const busy = async () => (await page.locator('#importBackup').getAttribute('aria-disabled')) === 'true';
    // The save of the confirmed import waits until the test lets it go on.
    await inBackupPage(page, `
      const save = p.tokens.saveToStorage.bind(p.tokens);
      window.__releaseSave = null;
      p.tokens.saveToStorage = (...args) => new Promise((go) => (window.__releaseSave = () => go(save(...args))));
    `);
    await chooseBackupFile(page, text);
    await page.locator('dialog[open]').waitFor();
    expect(await busy()).toBe(true);
    await page.getByRole('button', { name: 'Import these records' }).click();
    await page.waitForFunction(() => typeof (window as unknown as { __releaseSave?: unknown }).__releaseSave === 'function');
    expect(await busy()).toBe(true);
    // A file chosen meanwhile is not taken up.
    await page.locator('#importBackupFile').setInputFiles({ name: 'second.qavo.txt', mimeType: 'text/plain', buffer: Buffer.from(text) });
    expect(await page.locator('dialog[open]').count()).toBe(0);
    await page.evaluate(() => (window as unknown as { __releaseSave: () => void }).__releaseSave());
    await expect.poll(() => toasts(page), SLOW).toHaveLength(2);
    await expect.poll(busy, SLOW).toBe(false);
    expect(await page.locator('dialog[open]').count()).toBe(0);
    expect(await toasts(page)).toHaveLength(2);
    await page.context().close();
  });

  test('cancelling the confirmation changes nothing', async () => {
    const { page, text } = await exportFive();
    const before = await storedBytes(page);
    await chooseBackupFile(page, text);
    await page.getByRole('button', { name: 'Do not import them' }).click();
    await expect.poll(() => page.locator('dialog[open]').count(), SLOW).toBe(0);
    expect(await toasts(page)).toEqual(['Exported 5 secret keys']);
    expect(await storedBytes(page)).toBe(before);
    await page.context().close();
  });
});
