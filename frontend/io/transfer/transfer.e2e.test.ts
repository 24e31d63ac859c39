// The transfer export pages in the real program (the host's test build, driven by
// WebKitWebDriver): with 23 accounts the codes page holds three codes, its pager stops at
// both ends, and each code, as the real web engine draws it, is read back by zbarimg.
// Needs QAVO_BINARY and an X display shared with the program (the journey set-up starts one of
// its own); skipped otherwise.
import { describe, expect, test } from 'vitest';
import type { Session } from '../../testing/webdriver';
import { typeInto, setFirstPassword, useJourney, waitForPath } from '../../testing/journey';
import { importTransferUris } from './transferCodec';
import { readQrSvg } from './testing/peers';

const binary = process.env.QAVO_BINARY ?? '';
const display = process.env.DISPLAY ?? '';
const PASSWORD = 'transfer journey password';
const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
const secretOf = (n: number) => `JBSWY3DP${BASE32[n % 32]}${BASE32[(n >> 5) % 32]}PK3PXP`;
const label = (n: number) => `Account ${String(n).padStart(2, '0')}`;

const click = async (s: Session, selector: string) => s.click(await s.waitForElement(selector));
/** Goes to a route the way the router follows the history (no link leads there yet). */
const goTo = (s: Session, path: string) =>
  s.execute(`history.pushState(null, '', ${JSON.stringify(path)}); dispatchEvent(new PopStateEvent('popstate'));`);

async function addAccount(s: Session, secret: string, name: string) {
  await click(s, '#navAdd');
  await waitForPath(s, '/add/key');
  await typeInto(s, '#key\\.key', secret);
  await click(s, '#key\\.continue');
  await waitForPath(s, '/add/validate');
  await typeInto(s, '#key\\.name', name);
  await click(s, '#key\\.save');
  await waitForPath(s, '/');
}

async function shownAccounts(s: Session): Promise<string[]> {
  const svg = await s.execute<string>("return document.querySelector('#transferCode svg').outerHTML");
  return importTransferUris(readQrSvg(svg).trim()).map((uri) => decodeURIComponent(uri.slice('otpauth://totp/'.length).split('?')[0]));
}

const pager = (s: Session) => s.execute<string>("return document.getElementById('transferPager')?.textContent ?? ''");
const disabled = (s: Session, id: string) => s.execute<string>(`return document.getElementById('${id}').getAttribute('aria-disabled')`);

describe.skipIf(!binary || !display)('transfer export in the real program', () => {
  const journey = useJourney({ portVariable: 'QAVO_TRANSFER_WEBDRIVER_PORT', folderPrefix: 'qavo-transfer' });

  test('23 accounts: three codes of 10, 10 and 3 in name order, the pager stopping at both ends', async () => {
    const s = await journey.open(journey.folder());
    await setFirstPassword(s, PASSWORD);
    for (let n = 23; n >= 1; n--) await addAccount(s, secretOf(n), label(n));

    await goTo(s, '/exportgoogle/start');
    await waitForPath(s, '/exportgoogle/start');
    await click(s, '#exportGoogleButton');
    await waitForPath(s, '/exportgoogle/qrcodes');
    await s.waitForElement('#transferCode svg');
    // The status messages of the adds lie over the pager until they expire.
    await s.waitFor("return document.querySelectorAll('li.qz-pill').length === 0", 30_000);

    const seen: string[][] = [];
    expect(await pager(s)).toBe('1 / 3');
    expect(await disabled(s, 'transferPrevious')).toBe('true');
    seen.push(await shownAccounts(s));
    for (const position of ['2 / 3', '3 / 3']) {
      await click(s, '#transferNext');
      await s.waitFor(`return document.getElementById('transferPager')?.textContent === ${JSON.stringify(position)}`);
      seen.push(await shownAccounts(s));
    }
    expect(await disabled(s, 'transferNext')).toBe('true');
    await click(s, '#transferNext');
    expect(await pager(s)).toBe('3 / 3');
    expect(seen.map((code) => code.length)).toEqual([10, 10, 3]);
    expect(seen.flat()).toEqual(Array.from({ length: 23 }, (_, i) => label(i + 1)));
  }, 600_000);
});
