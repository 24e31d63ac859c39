// Two records with one id must never blank the account list: the list's keyed drawing
// throws on a repeated id and draws no card at all. Lists come in through a stored file,
// a replacement of every record and an adopted pulled state; each folds the copies by
// the merge rule, so the page only ever sees unique ids.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { startPageHarness, type PageHarness } from '../testing/page';
import { inPages, openTokenPages } from './testing/pages';

// Key derivations at full strength take seconds on a busy machine.
const SLOW = { timeout: 60_000 };

let harness: PageHarness;
beforeAll(async () => {
  harness = await startPageHarness();
});
afterAll(async () => {
  await harness?.close();
});

const clear = (name: string) => ({ name, key: 'JBSWY3DPEHPK3PXP', group: 'default', icon: '', iconName: '' });

test('a stored list holding one id twice loads with unique ids and the list draws every account', async () => {
  const page = await openTokenPages(harness, { clock: { start: 1_700_000_012_000, frozen: 1_700_000_015_000 } });
  const records = [
    { id: 'dup', lastOp: 2, cts: 1, mts: 100, pinned: false, __decrypted: clear('Older copy') },
    { id: 'solo', lastOp: 1, cts: 1, mts: 1, pinned: false, __decrypted: clear('Solo') },
    { id: 'dup', lastOp: 2, cts: 1, mts: 200, pinned: false, __decrypted: clear('Newer copy') },
  ];
  const loaded = await inPages<boolean>(
    page,
    `const written = await p.storage.setKey('secrets', { format: 4, modified_at: 1, pwdChangeSig: '', prevPwdChangeSig: '',
       __decrypted: {}, config: ${JSON.stringify(records)} });
     if (!written) return false;
     const ok = await p.tokens.loadFromStorage();
     p.tokens.refresh('name');
     return ok === true;`,
  );
  expect(loaded).toBe(true);
  expect(await inPages<string[]>(page, 'return p.records().map((r) => r.id)')).toEqual(['dup', 'solo']);
  await expect.poll(() => page.locator('[data-token-id]').count(), SLOW).toBe(2);
  const names = await page.locator('.qz-c-list-container').textContent();
  expect(names).toContain('Newer copy');
  expect(names).toContain('Solo');
  expect(names).not.toContain('Older copy');

  // The next save writes the folded list.
  await inPages(page, 'await p.tokens.saveToStorage(false)');
  const stored = await inPages<{ config: { id: string }[] }>(page, "return p.storage.getKey('secrets', null, true, false)");
  expect(stored.config.map((record) => record.id)).toEqual(['dup', 'solo']);

  // A replacement of every record folds the same way.
  const replaced = await inPages<string[]>(
    page,
    `p.tokens.setTokensConfig(${JSON.stringify([records[2], records[0], records[1]])});
     p.tokens.refresh('name');
     return p.records().map((r) => r.__decrypted.name);`,
  );
  expect(replaced).toEqual(['Newer copy', 'Solo']);
  await expect.poll(() => page.locator('[data-token-id]').count(), SLOW).toBe(2);
  await page.context().close();
});
