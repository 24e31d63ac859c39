// The account list drawn once out of sight while the prompt waits (chrome/rehearsal.ts),
// on the real page in chromium (fake host): what the rehearsal draws, that it leaves
// nothing behind (no element, no focus, no account in the page's list, which a new data
// folder would then store), and that an unlock asked for first is not held up by one.
import { afterAll, beforeAll, expect, test, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../../testing/page';
import { firstStart, inPage, openRootPage, warmUp } from '../testing/rootPage';

vi.setConfig({ testTimeout: 180_000, hookTimeout: 180_000 });

const PASSWORD = 'right horse battery';
// 27 s into a 30 s period: the countdown's warning and next-code flags are raised.
const LATE_IN_A_PERIOD = 1_800_000_027_000;
let harness: PageHarness;

beforeAll(async () => {
  harness = await startPageHarness();
  await warmUp(harness);
});
afterAll(async () => {
  await harness?.close();
});

interface Seen {
  added: number;
  removed: number;
  /** The rehearsal as it was once its card was drawn. */
  drawn: {
    inert: boolean;
    ariaHidden: string | null;
    visibility: string;
    cards: number;
    text: string;
    width: number;
    marked: boolean;
    focusInside: boolean;
  } | null;
  focusBefore: string;
  focusAfter: string;
}

// Watches every rehearsal holder from the page's first script on.
const WATCH = `
  window.__rehearsal = { added: 0, removed: 0, drawn: null, focusBefore: '', focusAfter: '' };
  const seen = window.__rehearsal;
  const isHolder = (node) => node.nodeType === 1 && node.classList.contains('qz-c-rehearsal');
  const watch = (holder) => {
    seen.focusBefore = document.activeElement?.id ?? '';
    const look = () => {
      if (!holder.isConnected) return;
      const card = holder.querySelector('[data-token-id]');
      if (card && !seen.drawn) {
        seen.drawn = {
          inert: holder.inert,
          ariaHidden: holder.getAttribute('aria-hidden'),
          visibility: getComputedStyle(holder).visibility,
          cards: holder.querySelectorAll('[data-token-id]').length,
          text: card.textContent.replace(/\\s+/g, ' '),
          width: card.getBoundingClientRect().width,
          marked: holder.querySelector('[data-path], [data-language]') !== null,
          focusInside: holder.contains(document.activeElement),
        };
      }
      requestAnimationFrame(look);
    };
    look();
  };
  new MutationObserver((records) => {
    for (const record of records) {
      record.addedNodes.forEach((node) => isHolder(node) && (seen.added++, watch(node)));
      record.removedNodes.forEach((node) => isHolder(node) && (seen.removed++, (seen.focusAfter = document.activeElement?.id ?? '')));
    }
  }).observe(document, { childList: true, subtree: true });`;

const seen = (page: Page) => page.evaluate(() => (window as unknown as { __rehearsal: Seen }).__rehearsal);

test('while the prompt waits, the list is drawn once out of sight and taken away, leaving the page as it was', async () => {
  const page = await openRootPage(harness, { init: WATCH, fixedTime: LATE_IN_A_PERIOD });
  await expect.poll(async () => (await seen(page)).removed, { timeout: 60_000 }).toBe(1);
  const { added, drawn, focusBefore, focusAfter } = await seen(page);
  expect(added).toBe(1);
  // The made-up account's card with its code, laid out, in a holder nobody can see or reach.
  expect(drawn).toMatchObject({ inert: true, ariaHidden: 'true', visibility: 'hidden', cards: 1, marked: false, focusInside: false });
  expect(drawn!.text).toMatch(/Qavo.*\d{3} ?\d{3}/);
  expect(drawn!.width).toBeGreaterThan(0);
  expect(await page.locator('.qz-c-rehearsal').count()).toBe(0);
  expect(await page.locator('[data-path]').count()).toBe(1);
  expect(focusAfter).toBe(focusBefore);
  // The rehearsal's countdown raised its own flags, not the page's (which would colour the
  // status box of an empty list as if its codes were running out).
  const flags = `const clock = await load('/frontend/tokens/clock.ts');
    const read = (store) => { let value; store.subscribe((v) => (value = v))(); return value; };
    return [read(clock.getShowWarning()), read(clock.getShowNextToken())];`;
  expect(await inPage(page, flags)).toEqual([false, false]);

  // The new data folder's list is empty: the made-up account never reached the page's list.
  await firstStart(page, PASSWORD);
  await page.locator('.qz-c-list-empty').waitFor();
  expect(await page.locator('[data-token-id]').count()).toBe(0);
  expect((await seen(page)).added).toBe(1);
  await page.context().close();
});

test('an unlock asked for before the rehearsal could start is not held up by one', async () => {
  // The list's module is held back from the page's first request on, so the rehearsal
  // (which waits for it) cannot start before Continue.
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  const holdListModule = (page: Page) =>
    page.route(/\/frontend\/tokens\/AccountListPage\.svelte/, async (route) => {
      await held;
      await route.continue();
    });
  const page = await openRootPage(harness, { init: WATCH, beforeLoad: holdListModule });
  await page.locator('#passwordInput').fill(PASSWORD);
  await page.locator('#passwordConfirmInput').fill(PASSWORD);
  await page.locator('#passwordContinue').click();
  await page.locator('#passwordHintInput').fill('');
  await page.locator('#passwordContinue').click();
  release();
  await page.locator('[data-path="/"] .qz-c-list-empty').waitFor({ timeout: 60_000 });
  expect((await seen(page)).added).toBe(0);
  await page.context().close();
});
