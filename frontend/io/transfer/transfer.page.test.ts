// The transfer pages in chromium over the fake host, with the real stores: export codes that
// hold the wrong accounts (deleted ones, the wrong order, not ten a code), a pager that runs
// off its ends, an account no code can carry dropped unseen, import routes that linger
// without a scanner, and a scanned code imported without asking, half imported, imported on
// cancel or refused without its reason.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../../testing/page';
import { fakeHostScript } from '../../testing/fakeHost';
import { importTransferUris, toOtpParameters, transferUriOf, type TransferAccount } from './transferCodec';
import { readQrSvg } from './testing/peers';

let harness: PageHarness;
beforeAll(async () => {
  harness = await startPageHarness();
});
afterAll(async () => {
  await harness?.close();
});

async function openTransferPage(): Promise<Page> {
  const page = await harness.freshPage({ reducedMotion: 'reduce' });
  page.on('pageerror', (error) => console.error(`[page error] ${error.message}`));
  await page.addInitScript(fakeHostScript({}));
  const query = new URLSearchParams({
    module: 'frontend/io/transfer/testing/transferEntry.ts',
    head: '<style>html,body,#qavoly_app{height:100%;margin:0}</style>',
  });
  await page.goto(`${harness.baseUrl}/__page?${query}`);
  await page.waitForFunction(() => (window as unknown as { __transferPageReady?: boolean }).__transferPageReady === true);
  return page;
}

const inPage = <T>(page: Page, body: string) => page.evaluate(`(async (p) => { ${body} })(window.__transferPage)`) as Promise<T>;
const go = (page: Page, path: string) => inPage(page, `p.router.navigate(${JSON.stringify(path)})`);
const pathOf = (page: Page) => page.locator('[data-path]').getAttribute('data-path');
const toasts = (page: Page) => inPage<string[]>(page, 'return p.toasts()');

// Distinct valid secrets: base32 of the account's number.
const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
const secretOf = (n: number) => `JBSWY3DP${BASE32[n % 32]}${BASE32[(n >> 5) % 32]}PK3PXP`;
const label = (n: number) => `Account ${String(n).padStart(2, '0')}`;

/** 23 live accounts in a scrambled insertion order, three of them pinned, and two deleted. */
function twentyThree() {
  const live = Array.from({ length: 23 }, (_, i) => i + 1)
    .sort((a, b) => ((a * 7) % 23) - ((b * 7) % 23))
    .map((n) => ({ id: `id-${n}`, pinned: [4, 17, 20].includes(n), __decrypted: { name: label(n), key: secretOf(n), group: 'default' } }));
  const deleted = [30, 31].map((n) => ({ id: `id-${n}`, lastOp: 3, __decrypted: { name: `Deleted ${n}`, key: secretOf(n), group: 'default' } }));
  return [...live.slice(0, 5), deleted[0], ...live.slice(5), deleted[1]];
}

/** The accounts of the code shown now, as zbarimg reads it from the drawn SVG. */
async function shownAccounts(page: Page): Promise<string[]> {
  const svg = await page.locator('#transferCode svg').evaluate((node) => node.outerHTML);
  return importTransferUris(readQrSvg(svg).trim()).map((uri) => decodeURIComponent(uri.slice('otpauth://totp/'.length).split('?')[0]));
}

const previous = (page: Page) => page.locator('#transferPrevious');
const next = (page: Page) => page.locator('#transferNext');
const pager = (page: Page) => page.locator('#transferPager').innerText();

describe('export', () => {
  test('23 accounts: three codes of 10, 10 and 3, pinned first by the chosen sort, deleted left out, the pager stops at its ends', async () => {
    const page = await openTransferPage();
    expect(await inPage(page, `return p.seed(${JSON.stringify(twentyThree())})`)).toBe(true);
    await inPage(page, "p.sortBy('-name')");
    await go(page, '/exportgoogle/start');
    await expect.poll(() => page.locator('h2').innerText()).toBe('Ready to export codes to Google Authenticator QRCodes');
    await page.getByRole('button', { name: 'Export to Google Authenticator' }).click();
    await page.locator('#transferCode svg').waitFor();
    expect(await pathOf(page)).toBe('/exportgoogle/qrcodes');

    const pinned = [20, 17, 4];
    const others = Array.from({ length: 23 }, (_, i) => 23 - i).filter((n) => !pinned.includes(n));
    const expected = [...pinned, ...others].map(label);

    const seen: string[][] = [];
    expect(await pager(page)).toBe('1 / 3');
    expect(await previous(page).getAttribute('aria-disabled')).toBe('true');
    seen.push(await shownAccounts(page));
    for (const position of ['2 / 3', '3 / 3']) {
      await next(page).click();
      await expect.poll(() => pager(page)).toBe(position);
      seen.push(await shownAccounts(page));
    }
    expect(await next(page).getAttribute('aria-disabled')).toBe('true');
    // A disabled end does nothing even when clicked.
    await next(page).click({ force: true });
    expect(await pager(page)).toBe('3 / 3');
    expect(seen.map((code) => code.length)).toEqual([10, 10, 3]);
    expect(seen.flat()).toEqual(expected);

    await previous(page).click();
    await previous(page).click();
    await expect.poll(() => pager(page)).toBe('1 / 3');
    await previous(page).click({ force: true });
    expect(await pager(page)).toBe('1 / 3');
    expect(await previous(page).getAttribute('aria-disabled')).toBe('true');
    expect(await page.locator('#transferRefused').count()).toBe(0);
    expect(await page.locator('#exportGoogle').innerText()).toContain('Scan this code using the Transfer codes function in Google Authenticator');
    await page.context().close();
  });

  test('ten accounts, one of them unreadable and one without a name: one code of nine, 1 / 1, and the refusal counted', async () => {
    const page = await openTransferPage();
    const accounts = Array.from({ length: 10 }, (_, i) => ({ id: `id-${i}`, __decrypted: { name: label(i), key: secretOf(i), group: 'default' } }));
    accounts[3].__decrypted.key = 'not base32 at all!';
    accounts[6].__decrypted.name = '';
    await inPage(page, `return p.seed(${JSON.stringify(accounts)})`);
    await go(page, '/exportgoogle/qrcodes');
    await page.locator('#transferCode svg').waitFor();
    expect(await pager(page)).toBe('1 / 1');
    expect(await previous(page).getAttribute('aria-disabled')).toBe('true');
    expect(await next(page).getAttribute('aria-disabled')).toBe('true');
    expect(await page.locator('#transferRefused').innerText()).toBe('1 account(s) could not be put into any QR code and are not exported.');
    // By name, as the list shows them: the unnamed account sorts first.
    const expected = ['', ...[0, 1, 2, 4, 5, 7, 8, 9].map(label)];
    expect(await shownAccounts(page)).toEqual(expected);
    await page.context().close();
  });
});

describe('import', () => {
  test('without a scanner the start page leaves for the settings at once, the scan page after its no-scanner message', async () => {
    const page = await openTransferPage();
    await go(page, '/importgoogle/start');
    expect(await pathOf(page)).toBe('/settings');

    await go(page, '/importgoogle/qrcode');
    await expect.poll(() => toasts(page)).toEqual(['No barcode scanner present on this device, or cannot access it.']);
    await expect.poll(() => pathOf(page), { timeout: 8_000 }).toBe('/settings');
    await page.context().close();
  });

  const totp = (n: number): TransferAccount => ({ type: 'totp', name: `user${n}@example.com`, issuer: `Issuer ${n}`, secret: secretOf(n) });

  test('a scanned code of three accounts asks to confirm 3 records; confirming adds them with fresh ids and reports', async () => {
    const page = await openTransferPage();
    await inPage(page, `return p.seed(${JSON.stringify([{ id: 'kept', __decrypted: { name: 'Kept', key: secretOf(40), group: 'default' } }])})`);
    const uri = transferUriOf([totp(1), totp(2), totp(3)].map(toOtpParameters));
    await inPage(page, `p.scanned(${JSON.stringify(uri)})`);
    const dialog = page.locator('dialog[open]');
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain('Are you sure?');
    expect(await dialog.innerText()).toContain('3 record(s) extracted from these QRCodes.');
    expect(await inPage(page, 'return p.names()')).toEqual([`Kept:${secretOf(40)}:1`]);

    await page.getByRole('button', { name: 'Import these records' }).click();
    // The import saves the list under a newly derived key: seconds on a small busy machine.
    await expect.poll(() => toasts(page), { timeout: 30_000 }).toHaveLength(1);
    expect((await toasts(page))[0]).toContain('Added: <strong>3</strong>');
    expect((await toasts(page))[0]).toContain('New total: <strong>4</strong>');
    expect((await inPage<string[]>(page, 'return p.names()')).sort()).toEqual([
      ...[1, 2, 3].map((n) => `Issuer ${n}:user${n}@example.com:${secretOf(n)}:5`),
      `Kept:${secretOf(40)}:1`,
    ]);
    const ids = await inPage<string[]>(page, 'return p.ids()');
    for (const id of ids.filter((id) => id !== 'kept')) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(new Set(ids).size).toBe(4);
    expect(await inPage(page, 'return p.listMode()')).toBe('list');
    expect(await inPage(page, 'return p.held()')).toBe('');
    // Back to the start page for the next code, which without a scanner is the settings.
    await expect.poll(() => pathOf(page)).toBe('/settings');
    // What was saved opens again from the data folder.
    expect(await inPage(page, 'await p.tokens.loadFromStorage(); return p.names().length')).toBe(4);
    await page.context().close();
  });

  test('cancelling the confirmation changes nothing and leaves for the settings', async () => {
    const page = await openTransferPage();
    await inPage(page, `p.scanned(${JSON.stringify(transferUriOf([totp(1), totp(2)].map(toOtpParameters)))})`);
    await page.locator('dialog[open]').waitFor();
    await page.getByRole('button', { name: 'Do not import them' }).click();
    await expect.poll(() => pathOf(page)).toBe('/settings');
    expect(await page.locator('dialog[open]').count()).toBe(0);
    expect(await inPage(page, 'return p.names()')).toEqual([]);
    expect(await inPage(page, 'return p.held()')).toBe('');
    expect(await toasts(page)).toEqual([]);
    await page.context().close();
  });

  test.each([
    ['a text that is no transfer code', 'hello', 'Invalid protocol'],
    ['one counter-based account among nine time-based ones', transferUriOf([...Array.from({ length: 9 }, (_, i) => totp(i)), { type: 'hotp', name: 'counter', secret: secretOf(9), counter: 3 }].map(toOtpParameters)), 'Invalid protocol'],
    ['a transfer URI without data', 'otpauth-migration://offline?data=', 'Invalid data'],
  ])('%s imports nothing and shows the unparsable message with its reason', async (_, scanned, reason) => {
    const page = await openTransferPage();
    await inPage(page, `p.scanned(${JSON.stringify(scanned)})`);
    await expect.poll(() => toasts(page)).toEqual([
      `Data from scanner does not look like valid QRCode data, please try again.<div class="qz-text-xs">(${reason})</div>`,
    ]);
    expect(await pathOf(page)).toBe('/settings');
    expect(await page.locator('dialog[open]').count()).toBe(0);
    expect(await inPage(page, 'return p.names()')).toEqual([]);
    await page.context().close();
  });

  test('the confirmation route with nothing scanned goes back to the start page', async () => {
    const page = await openTransferPage();
    await go(page, '/importgoogle/confirm');
    await expect.poll(() => pathOf(page)).toBe('/settings');
    expect(await toasts(page)).toEqual([]);
    await page.context().close();
  });
});
