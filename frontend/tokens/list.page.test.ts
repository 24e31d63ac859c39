// What these catch on the account list in chromium (real stores over the fake host):
// copying the wrong text (with the blank, or a code other than oathtool's), a key press
// copying twice, the "Copied" marker not moving or not going 6 s after the last copy, a
// refused clipboard still marked, the column-flow grid with a wrong row count, search
// filtering, unpin and restore with their messages (never the success text after a
// failed save), names with markup drawn as markup, the next code of the period, a
// focus ring or "Copied" marker cut off by the cards' paint containment, a corner badge
// drawn over the brand icon or the name, and a search without match left blank.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../testing/page';
import {
  clipboardWrites,
  displayed,
  failNextListWrite,
  inPages,
  oathtool,
  openWithAccounts,
  SAVE,
  typedSecret,
  type Account,
  type PagesOptions,
} from './testing/pages';

let harness: PageHarness;
beforeAll(async () => {
  harness = await startPageHarness();
});
afterAll(async () => {
  await harness?.close();
});

// 2 s into a code period; the clock stands still at T0 + 3 s unless a test moves it.
const T0 = 1_700_000_012_000;
const FROZEN = T0 + 3_000;

const openList = (accounts: Account[], options: PagesOptions & { frozen?: number } = {}) =>
  openWithAccounts(harness, accounts, { ...options, clock: { start: T0, frozen: options.frozen ?? FROZEN } });

const card = (page: Page, index: number) => page.locator(`#token-${index}`);
const marked = (page: Page) =>
  page.locator('.qz-c-token-copied').evaluateAll((labels) =>
    labels.map((label) => label.parentElement?.querySelector('button')?.getAttribute('data-token-id')),
  );

/** The colours drawn at the given page points, read from a screenshot. */
async function pixelsAt(page: Page, points: number[][]): Promise<number[][]> {
  const png = (await page.screenshot()).toString('base64');
  return page.evaluate(
    async ({ png, points }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${png}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d')!;
      context.drawImage(image, 0, 0);
      return points.map(([x, y]) => [...context.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)]);
    },
    { png, points },
  );
}

/** Whether a drawn pixel is the CSS colour `rgb(r, g, b)`, give or take anti-aliasing. */
function near(pixel: number[], cssColour: string): boolean {
  const wanted = (cssColour.match(/\d+/g) ?? []).slice(0, 3).map(Number);
  return wanted.length === 3 && pixel.every((value, i) => Math.abs(value - wanted[i]) <= 24);
}

describe('copying', () => {
  test('a click copies the digits oathtool gives, the marker follows the last copy and goes 6 s after it', async () => {
    const keys = [typedSecret(), typedSecret()];
    const page = await openList([
      { name: 'alpha', key: keys[0] },
      { name: 'beta', key: keys[1] },
    ]);
    const expected = keys.map((key) => oathtool(key, FROZEN));
    expect(await page.locator('.qz-c-token-code').allTextContents()).toEqual(
      expected.map(displayed),
    );

    await card(page, 0).click();
    expect(await clipboardWrites(page)).toEqual([expected[0]]);
    expect(await marked(page)).toEqual(['id-0']);

    await page.clock.runFor(4_000);
    await card(page, 1).click();
    expect(await clipboardWrites(page)).toEqual([expected[0], expected[1]]);
    expect(await marked(page)).toEqual(['id-1']);
    // 6 s after the first copy the marker is still there: it counts from the second.
    await page.clock.runFor(2_500);
    expect(await marked(page)).toEqual(['id-1']);
    await page.clock.runFor(3_600);
    await expect.poll(() => marked(page)).toEqual([]);
    await page.context().close();
  });

  test('Enter or Space on a focused card copies once', async () => {
    const page = await openList([{ name: 'alpha' }]);
    await card(page, 0).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    await expect.poll(() => clipboardWrites(page)).toHaveLength(2);
    const writes = await clipboardWrites(page);
    expect(writes[0]).toMatch(/^\d{6}$/);
    expect(writes[1]).toBe(writes[0]);
    await page.context().close();
  });

  test('a refused clipboard shows no marker', async () => {
    const page = await openList([{ name: 'alpha' }]);
    await page.evaluate(() => ((window as unknown as { __clipboard: { refuse: boolean } }).__clipboard.refuse = true));
    await card(page, 0).click();
    await page.clock.runFor(100);
    expect(await marked(page)).toEqual([]);
    await page.context().close();
  });

  test('a keyboard-focused card shows its whole ring and the "Copied" marker is drawn whole', async () => {
    const page = await openList([{ name: 'alpha' }, { name: 'beta' }]);
    // Focused before any pointer use, so the focus counts as the keyboard's.
    await card(page, 0).focus();
    expect(await card(page, 0).evaluate((button) => button.matches(':focus-visible'))).toBe(true);
    const ring = await card(page, 0).evaluate((button) => {
      const r = button.getBoundingClientRect();
      const midX = (r.left + r.right) / 2;
      const midY = (r.top + r.bottom) / 2;
      // The ring is 3px wide, 2px off the card: 3.5px out is inside it on every side.
      const points = [
        [midX, r.top - 3.5],
        [midX, r.bottom + 3.5],
        [r.left - 3.5, midY],
        [r.right + 3.5, midY],
      ];
      return { points, colour: getComputedStyle(button).outlineColor };
    });
    const ringPixels = await pixelsAt(page, ring.points);
    expect(ringPixels.map((pixel) => near(pixel, ring.colour))).toEqual([true, true, true, true]);

    await card(page, 1).click();
    const marker = await page.locator('.qz-c-token-copied').evaluate((label) => {
      const r = label.getBoundingClientRect();
      const cardTop = label.parentElement!.getBoundingClientRect().top;
      // Clear of the text and the rounded corners: the marker's ground above and below the card's edge.
      return {
        points: [
          [r.left + 4, r.top + 4],
          [r.right - 4, r.bottom - 4],
        ],
        straddles: r.top < cardTop && r.bottom > cardTop,
        colour: getComputedStyle(label).backgroundColor,
      };
    });
    expect(marker.straddles).toBe(true);
    const markerPixels = await pixelsAt(page, marker.points);
    expect(markerPixels.map((pixel) => near(pixel, marker.colour))).toEqual([true, true]);
    await page.context().close();
  });

  test('in the last 30 % of the period the next code is offered, and copying it marks the card', async () => {
    const key = typedSecret();
    // 25 s into the period.
    const frozen = T0 + 23_000;
    const page = await openList([{ name: 'alpha', key }], { frozen });
    expect(await page.locator('.qz-c-token-next').count()).toBe(0);
    // The countdown raises the flag; here the test does.
    await inPages(page, 'p.showNextToken.set(true)');
    const next = oathtool(key, frozen + 10_000);
    expect(next).not.toBe(oathtool(key, frozen));
    await expect.poll(() => page.locator('.qz-c-token-next button').textContent()).toBe(displayed(next));
    await page.locator('.qz-c-token-next button').click();
    expect(await clipboardWrites(page)).toEqual([next]);
    expect(await marked(page)).toEqual(['id-0']);
    // Off in the preferences: no next code whatever the flag says.
    await inPages(page, "await p.preferences.setKey('showNextToken', false)");
    await expect.poll(() => page.locator('.qz-c-token-next').count()).toBe(0);
    await page.context().close();
  });
});

describe('layout and filtering', () => {
  test('a 600 px column holds 4 cards at 16 px, the fifth starts the next column; 48 px holds 1', async () => {
    const page = await openList(
      Array.from({ length: 6 }, (_, i) => ({ name: `account ${i}` })),
    );
    await page.addStyleTag({ content: '#qavoly_app .qz-c-list-host { height: 600px !important; flex: none !important; padding: 0 !important }' });
    await expect
      .poll(() => page.locator('.qz-c-list-host').evaluate((node) => (node as HTMLElement).style.getPropertyValue('--token-rows-count')))
      .toBe('4');
    const boxes = await Promise.all([0, 1, 3, 4].map(async (i) => (await card(page, i).boundingBox())!));
    expect(boxes[1].x).toBe(boxes[0].x);
    expect(boxes[2].y).toBeGreaterThan(boxes[1].y);
    expect(boxes[3].x).toBeGreaterThan(boxes[0].x);
    expect(boxes[3].y).toBe(boxes[0].y);

    await inPages(page, "await p.preferences.setKey('tokenBaseFontSize', 48)");
    await expect
      .poll(() => page.locator('.qz-c-list-host').evaluate((node) => (node as HTMLElement).style.getPropertyValue('--token-rows-count')))
      .toBe('1');
    await page.context().close();
  });

  test('a card is tokenWidth x tokenHeight times the code font size, and follows a change of it', async () => {
    const page = await openList([{ name: 'Bank' }, { name: 'Mail' }]);
    const size = async () => {
      const box = (await page.locator('.qz-c-token').first().boundingBox())!;
      const fonts = await page.locator('.qz-c-token-code, .qz-c-token-name').evaluateAll((nodes) => nodes.slice(0, 2).map((n) => getComputedStyle(n).fontSize));
      return [box.width, box.height, ...fonts];
    };
    await expect.poll(size).toEqual([192, 112, '14.4px', '19.2px']);
    await inPages(page, "await p.preferences.setKey('tokenBaseFontSize', 20)");
    await expect.poll(size).toEqual([240, 140, '18px', '24px']);
    await page.context().close();
  });

  test('search keeps the matching cards with their list ids; no match says so, not the empty-list text nor a blank page', async () => {
    const page = await openList([{ name: 'Bank' }, { name: 'Mail' }, { name: 'bankly' }]);
    await inPages(page, "p.searchTerm.set('BANK')");
    await expect.poll(() => page.locator('[data-token-id]').count()).toBe(2);
    expect(await page.locator('[id^="token-"]').evaluateAll((nodes) => nodes.map((node) => node.id))).toEqual(['token-0', 'token-1']);
    // The search text is shown as text.
    await inPages(page, "p.searchTerm.set('<b>zzz</b>')");
    await expect.poll(() => page.locator('[data-token-id]').count()).toBe(0);
    expect(await page.locator('.qz-c-list-no-match [role="status"]').textContent()).toBe('No code name contains “<b>zzz</b>”.');
    expect(await page.locator('.qz-c-list-empty').count()).toBe(0);
    await inPages(page, "p.searchTerm.set('')");
    await expect.poll(() => page.locator('[data-token-id]').count()).toBe(3);
    expect(await page.locator('.qz-c-list-no-match').count()).toBe(0);
    await page.context().close();
  });

  test('the pinned star and the edit badge leave the brand icon and the name uncovered, icons on or off, small or large', async () => {
    const page = await openList([
      { name: 'GitHub', icon: 'github', iconName: 'GitHub', pinned: true },
      { name: 'Discord (work)', pinned: true },
      { name: 'Amazon Web Services root account', pinned: true },
    ]);
    // Every overlap of a badge with the icon or with a line of the name, per card.
    const overlaps = () =>
      page.locator('.qz-c-token').evaluateAll((cards) =>
        cards.flatMap((card) => {
          const box = (selector: string) => card.querySelector(selector)?.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(card.querySelector('.qz-c-token-name')!);
          const covered: [string, DOMRect | undefined][] = [
            ['icon', box('.qz-c-token-icon')],
            ...[...range.getClientRects()].map((line, index): [string, DOMRect] => [`name line ${index + 1}`, line]),
          ];
          const meet = (a: DOMRect, b: DOMRect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
          const name = card.querySelector('.qz-c-token-name')!.textContent;
          return (['.qz-c-token-pinned', '.qz-c-token-edit'] as const).flatMap((badge) => {
            const badgeBox = box(badge);
            return covered.filter(([, area]) => badgeBox && area && meet(badgeBox, area)).map(([what]) => `${badge} over ${name} ${what}`);
          });
        }),
      );
    for (const [showIcon, fontSize] of [[true, 16], [false, 16], [true, 48], [false, 48]] as const) {
      await inPages(page, `await p.preferences.setKey('showIcon', ${showIcon}); await p.preferences.setKey('tokenBaseFontSize', ${fontSize})`);
      await expect.poll(() => page.locator('.qz-c-token-icon').count()).toBe(showIcon ? 1 : 0);
      await expect.poll(() => page.locator('.qz-c-token').first().evaluate((n) => n.getBoundingClientRect().width)).toBe(12 * fontSize);
      expect(await overlaps(), `icons ${showIcon ? 'on' : 'off'}, ${fontSize} px`).toEqual([]);
    }
    await page.context().close();
  });

  test('no accounts: the empty-list text, whose links lead to path routes', async () => {
    const page = await openList([]);
    expect(await page.locator('.qz-c-list-empty h2').textContent()).toBe('No 2FA code yet...');
    await page.locator('.qz-c-list-empty a[href="/#/syncsettings"]').click();
    expect(await page.evaluate(() => location.pathname)).toBe('/syncsettings');
    await page.context().close();
  });

  test('a long list draws the columns in view, and Tab still reaches the last card', async () => {
    const page = await openList(Array.from({ length: 60 }, (_, i) => ({ name: `account ${i}` })));
    const drawnCount = await page.locator('[data-token-id]').count();
    expect(drawnCount).toBeLessThan(60);
    await card(page, 0).focus();
    let reached = false;
    for (let i = 0; i < 200 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = (await page.evaluate(() => document.activeElement?.id)) === 'token-59';
    }
    expect(reached).toBe(true);
    expect(await card(page, 59).textContent()).toContain('account 59');
    await page.context().close();
  });

  test('the wheel scrolls the list sideways', async () => {
    const page = await openList(Array.from({ length: 40 }, (_, i) => ({ name: `account ${i}` })));
    const section = page.locator('.qz-c-list-container');
    await section.hover();
    await page.mouse.wheel(0, 100);
    await expect.poll(() => section.evaluate((node) => node.scrollLeft)).toBeGreaterThan(0);
    await page.context().close();
  });
});

describe('pin and restore', () => {
  const NAME = '<img src=x onerror="window.__pwned=1">Bank';

  test('unpinning a card saves it, says so with the name as text, and copies nothing', async () => {
    const page = await openList([{ name: NAME, pinned: true }, { name: 'other' }]);
    expect(await page.locator('.qz-c-token-name').first().textContent()).toBe(NAME);
    await page.locator('.qz-c-token-pinned').click();
    await expect.poll(() => inPages(page, 'return p.toasts()'), SAVE).toHaveLength(1);
    expect(await page.locator('#toasts li').first().textContent()).toBe(`Code ${NAME} removed from favorites`);
    expect(await page.locator('#toasts img').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await inPages(page, "return p.records().find((r) => r.id === 'id-0').pinned")).toBe(false);
    expect(await page.locator('.qz-c-token-pinned').count()).toBe(0);
    expect(await clipboardWrites(page)).toEqual([]);
    await page.context().close();
  });

  test('a failed save while unpinning or restoring shows the error, never the success text, and the card as stored', async () => {
    const page = await openList([{ name: 'Bank', pinned: true }, { name: 'gone', lastOp: 3 }]);
    await failNextListWrite(page);
    await page.locator('.qz-c-token-pinned').click();
    await expect.poll(() => inPages(page, 'return p.toasts()'), SAVE).toEqual(['Cannot save this key!']);
    expect(await page.locator('.qz-c-token-pinned').count()).toBe(1);
    expect(await inPages(page, "return p.records().find((r) => r.id === 'id-0').pinned")).toBe(true);

    await inPages(page, "p.appState.update((s) => ({ ...s, listMode: 'undelete' }))");
    await expect.poll(() => page.locator('[data-token-id]').getAttribute('data-token-id')).toBe('id-1');
    await failNextListWrite(page);
    await page.locator('[data-token-id="id-1"]').click();
    await expect.poll(() => inPages(page, 'return p.toasts()'), SAVE).toEqual(['Cannot save this key!', 'Cannot save this key!']);
    // Still deleted: the list stays in undelete mode with the card to restore.
    expect(await inPages(page, 'let m; p.appState.subscribe((s) => (m = s.listMode))(); return m')).toBe('undelete');
    expect(await page.locator('[data-token-id]').count()).toBe(1);
    expect(await inPages(page, "return p.records().find((r) => r.id === 'id-1').lastOp")).toBe(3);
    await page.context().close();
  });

  test('in undelete mode only deleted cards show; restoring the last one says so and returns to the list', async () => {
    const page = await openList([{ name: 'live' }, { name: 'gone', lastOp: 3 }]);
    expect(await page.locator('[data-token-id]').count()).toBe(1);
    await inPages(page, "p.appState.update((s) => ({ ...s, listMode: 'undelete' }))");
    await expect.poll(() => page.locator('[data-token-id]').getAttribute('data-token-id')).toBe('id-1');
    expect(await page.locator('[data-token-id]').getAttribute('title')).toBe('Click to undelete');
    await page.locator('[data-token-id="id-1"]').click();
    await expect.poll(() => inPages(page, 'return p.toasts()'), SAVE).toEqual([
      'Code <span class="qz-font-semibold">gone</span> has been undeleted',
    ]);
    await expect.poll(() => inPages(page, 'let m; p.appState.subscribe((s) => (m = s.listMode))(); return m')).toBe('list');
    await expect.poll(() => page.locator('[data-token-id]').count()).toBe(2);
    expect(await inPages(page, "return p.records().find((r) => r.id === 'id-1').lastOp")).toBe(6);
    expect(await clipboardWrites(page)).toEqual([]);
    await page.context().close();
  });
});
