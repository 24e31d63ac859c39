// Measures the period-boundary rebuild of a list of 1,000 accounts in the page (chromium):
// the tokens store's refresh (codes and sorting), the list page taking the sorted copies,
// Svelte drawing the changed cards and the browser laying them out, against the bare code
// computation of the same 1,000 secrets in the same page. Prints figures; never fails on
// timing.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { startPageHarness, type PageHarness } from '../testing/page';
import { inPages, openTokenPages, typedSecret } from './testing/pages';
import { serveBuiltPages, type BuiltPages } from './testing/builtPages';

const ACCOUNTS = 1_000;
const ROUNDS = 21;
const CODE_REPEATS = 20;
const START = 1_700_000_010_000;

let harness: PageHarness;
let built: BuiltPages;
beforeAll(async () => {
  [harness, built] = await Promise.all([startPageHarness(), serveBuiltPages()]);
});
afterAll(async () => {
  await Promise.all([harness?.close(), built?.close()]);
});

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

it('rebuilds a list of 1,000 accounts at a period boundary', async () => {
  // The page's clock flows; each round jumps it to the next period, so every code changes.
  const page = await openTokenPages(harness, { clock: { start: START }, url: built.url });
  const accounts = Array.from({ length: ACCOUNTS }, (_, i) => ({
    pinned: i % 50 === 0,
    __decrypted: { name: `account ${(i * 7919) % ACCOUNTS}`, key: typedSecret(), group: 'default', icon: '', iconName: '' },
  }));
  await inPages(page, `p.place(${JSON.stringify(accounts)}); p.flushSync();`);
  await page.locator('#token-0').waitFor({ state: 'attached' });

  const rebuildMs: number[] = [];
  const codesMs: number[] = [];
  const parts = { store: [] as number[], draw: [] as number[], layout: [] as number[] };
  let firstCode = '';
  for (let round = 0; round < ROUNDS + 3; round++) {
    await page.clock.fastForward(30_000);
    const [rebuild, codes, code, store, draw, layout] = await inPages<[number, number, string, number, number, number]>(
      page,
      `
      const section = document.querySelector('.qz-c-list-container');
      const t0 = performance.now();
      p.tokens.refresh('name');
      const ta = performance.now();
      p.flushSync();
      const tb = performance.now();
      section.getBoundingClientRect();
      document.body.offsetHeight;
      const t1 = performance.now();
      const secrets = p.records().map((r) => r.__decrypted.key);
      const now = Date.now();
      let sink = 0;
      // Repeated: the page clock counts whole milliseconds.
      const t2 = performance.now();
      for (let i = 0; i < ${CODE_REPEATS}; i++) for (const secret of secrets) sink += p.generateCode(secret, 30, now).length;
      const t3 = performance.now();
      if (sink !== secrets.length * 6 * ${CODE_REPEATS}) throw new Error('codes missing');
      return [t1 - t0, (t3 - t2) / ${CODE_REPEATS}, document.querySelector('#token-0 .qz-c-token-code').textContent, ta - t0, tb - ta, t1 - tb];
    `,
    );
    // The first rounds warm the page up.
    if (round >= 3) {
      rebuildMs.push(rebuild);
      codesMs.push(codes);
      parts.store.push(store);
      parts.draw.push(draw);
      parts.layout.push(layout);
    }
    if (round === 3) firstCode = code;
  }
  const r = median(rebuildMs);
  const c = median(codesMs);
  console.log(
    [
      `list: period-boundary rebuild of ${ACCOUNTS} accounts in the page (codes, sorting, drawing, layout): ${r.toFixed(1)} ms (median of ${ROUNDS}; target under 50 ms)`,
      `list: of which store refresh and the page's sorted copies ${median(parts.store).toFixed(1)} ms, ` +
        `drawing ${median(parts.draw).toFixed(1)} ms, layout ${median(parts.layout).toFixed(1)} ms`,
      `list: bare codes of the same ${ACCOUNTS} accounts in the page: ${c.toFixed(2)} ms`,
      `list: ratio ${(r / c).toFixed(2)}x (target under 5x)`,
    ].join('\n'),
  );
  expect(firstCode).toMatch(/^\d{3} \d{3}$/);
  await page.context().close();
});
