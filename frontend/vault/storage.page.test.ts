// What this catches: a storage store that only works in node: the browser's Web Crypto,
// the page bridge global and the fake host's script form all take part here.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { startPageHarness, type PageHarness } from '../testing/page';
import { fakeHostScript } from '../testing/fakeHost';

let h: PageHarness;
beforeAll(async () => {
  h = await startPageHarness();
});
afterAll(async () => {
  await h?.close();
});

test('a token list saved in the page opens again there, and never rests in clear', async () => {
  const page = await h.open('frontend/vault/fixtures/storageRoundTrip.ts', {
    init: fakeHostScript({ dataDir: '/home/tester/Qavo data' }),
  });
  await page.waitForFunction(() => (window as any).__storageResult !== undefined, null, { timeout: 30_000 });
  const result = await page.evaluate(() => (window as any).__storageResult);
  expect(result).toEqual({
    saved: true,
    opened: { name: 'Mail', key: 'JBSWY3DPEHPK3PXP' },
    wrong: { ok: false, value: 'none', status: 'error' },
    info: { dataDir: '/home/tester/Qavo data' },
  });
  const file = await page.evaluate(() => window.__QAVO_FAKE_HOST__.readFile('secrets.txt'));
  expect(file).toContain('__encryptionConfig');
  expect(file).not.toContain('JBSWY3DPEHPK3PXP');
  expect(await page.evaluate(() => window.__QAVO_FAKE_HOST__.dataFolder)).toBe('/home/tester/Qavo data/_qavo_storage_');
});

test("the engine's base64 accepts, refuses and writes exactly what the script coder does", async () => {
  const page = await h.open('frontend/vault/fixtures/base64Engine.ts');
  await page.waitForFunction(() => (window as any).__base64Result !== undefined, null, { timeout: 30_000 });
  const result = await page.evaluate(() => (window as any).__base64Result);
  expect(result.engineHasBase64).toBe(true);
  expect(result.decoded).toEqual(result.decodedInScript);
  expect(result.encoded).toEqual(result.encodedInScript);
  expect(result.roundTrips).toBe(true);
});
