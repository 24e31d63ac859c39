// What these catch in chromium: a text drawn in a colour that vanishes on its ground in
// one of the three colour modes (the wizard's step titles once were dark on dark, a
// deleted card's restore marker near-white on white), and
// any other finding of axe-core on the password prompt, the account list, the add wizard
// and the edit page. Findings that the product's own palette or page markup decide are
// listed below as known, each with the rule that decides it; anything else fails.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { repoRoot, startPageHarness, type PageHarness } from '../testing/page';
import { openRootPage } from '../core/testing/rootPage';
import { inPages, openWithAccounts } from '../tokens/testing/pages';

const MODES = ['qz-light', 'qz-dark', 'qz-darker'] as const;
type Mode = (typeof MODES)[number];

const axeSource = readFileSync(resolve(repoRoot, 'node_modules/axe-core/axe.min.js'), 'utf8');
// The served page's head (without its script): title, viewport and the mount element's rules.
const indexHtml = readFileSync(resolve(repoRoot, 'frontend/static/index.html'), 'utf8');
const servedHead = (/<head>([\s\S]*?)<\/head>/.exec(indexHtml)?.[1] ?? '').replace(/<script[\s\S]*?<\/script>/g, '');

interface Finding {
  rule: string;
  target: string;
  html: string;
  summary: string;
}

interface KnownFinding {
  rule: string;
  /** Matched against the finding's element markup. */
  element: RegExp;
  /** Where the finding is decided, in plain words. */
  decidedBy: string;
}

const KNOWN: KnownFinding[] = [
  {
    rule: 'meta-viewport',
    element: /^<meta name="viewport"/,
    decidedBy: 'the served page fixes its viewport at scale 1 and forbids zooming ("maximum-scale=1.0, user-scalable=no")',
  },
  {
    rule: 'page-has-heading-one',
    element: /^<html\b/,
    decidedBy:
      'the one level-one heading is the application title in the header, which the root draws only once signed in ' +
      '(so never over the password prompt) and which the account pages are tested without',
  },
];

let harness: PageHarness;

vi.setConfig({ testTimeout: 240_000, hookTimeout: 120_000 });

beforeAll(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  harness = await startPageHarness();
  // The first load of each entry compiles its modules, which on a busy machine outlasts
  // the pages' own time limits: load both once without them.
  const context = await harness.browser.newContext();
  const page = await context.newPage();
  for (const entry of ['frontend/core/main.ts', 'frontend/tokens/testing/pagesEntry.ts']) {
    await page.goto(`${harness.baseUrl}/__page?${new URLSearchParams({ module: entry })}`, { timeout: 120_000 });
  }
  await context.close();
});
afterAll(async () => {
  await harness?.close();
});

/** Runs axe-core over the whole document as it is drawn now. */
async function audit(page: Page): Promise<Finding[]> {
  await page.evaluate((head) => {
    // The served page's title and viewport, where the test document lacks them.
    const parsed = new DOMParser().parseFromString(`<head>${head}</head>`, 'text/html').head;
    if (!document.title) document.title = parsed.querySelector('title')?.textContent ?? '';
    const viewport = parsed.querySelector('meta[name="viewport"]');
    if (viewport && !document.querySelector('meta[name="viewport"]')) document.head.append(viewport);
  }, servedHead);
  // The mount element generates no box (`display: contents`), so its `overflow: hidden`
  // clips nothing; axe would still take every element inside it as clipped away and
  // check none of them. Seeing through it changes nothing that is drawn.
  await page.addStyleTag({ content: '#qavoly_app { overflow: visible !important; }' });
  await page.addScriptTag({ content: axeSource });
  await page.waitForFunction(() => document.getAnimations().every((animation) => animation.playState !== 'running'));
  const violations = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(context: Document, options: object): Promise<{ violations: unknown[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations as {
      id: string;
      nodes: { target: string[]; html: string; failureSummary?: string }[];
    }[];
  });
  return violations.flatMap((violation) =>
    violation.nodes.map((node) => ({
      rule: violation.id,
      target: node.target.join(' '),
      html: node.html,
      summary: node.failureSummary ?? '',
    })),
  );
}

function unknownFindings(findings: Finding[]): Finding[] {
  return findings.filter((finding) => !KNOWN.some((known) => known.rule === finding.rule && known.element.test(finding.html)));
}

/** WCAG contrast ratio of two opaque CSS colours `rgb(r, g, b)`. */
function contrast(a: string, b: string): number {
  const luminance = (colour: string) => {
    const [r, g, bl] = (colour.match(/\d+(\.\d+)?/g) ?? []).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

const preferencesScript = (mode: Mode) =>
  `localStorage.setItem('qavo.preferences', ${JSON.stringify(JSON.stringify({ userTheme: mode }))});`;

describe.each(MODES)('in %s', (mode) => {
  test('the password prompt at first start, with its length alert', async () => {
    const page = await openRootPage(harness, { init: preferencesScript(mode) });
    await expect.poll(() => page.locator('h2').textContent(), { timeout: 30_000 }).toContain('Sign-in to Qavo');
    expect(await page.locator(`.${mode}`).count()).toBe(1);
    await page.locator('#passwordInput').fill('12345');
    await page.locator('#notAcceptablePassword').waitFor();
    expect(unknownFindings(await audit(page))).toEqual([]);
    await page.context().close();
  });

  test('the account list, the edit page and both steps of the add wizard', async () => {
    const page = await openWithAccounts(
      harness,
      [{ name: 'GitHub', pinned: true, icon: 'github', iconName: 'GitHub' }, { name: 'Bank' }, { name: 'Old', lastOp: 3 }],
      { preferences: { userTheme: mode }, head: servedHead },
    );
    expect(await page.locator(`.${mode}`).count()).toBe(1);
    await page.locator('#token-1').click();
    await page.locator('.qz-c-token-copied').waitFor();
    const found: Record<string, Finding[]> = {};
    found.list = unknownFindings(await audit(page));

    await page.locator('[data-token-id="id-1"] ~ .qz-c-token-edit').click();
    await page.locator('#key\\.name').waitFor();
    found.edit = unknownFindings(await audit(page));

    await inPages(page, "p.router.navigate('/add/method')");
    await page.locator('#key\\.key').waitFor();
    await page.locator('#key\\.key').fill('jbsw y3dp');
    found.keyStep = unknownFindings(await audit(page));

    await page.locator('#key\\.continue').click();
    await page.locator('#manual-token-sample').waitFor();
    found.validateStep = unknownFindings(await audit(page));

    await inPages(page, "p.appState.update((s) => ({ ...s, listMode: 'undelete' })); p.router.navigate('/')");
    await page.locator('.qz-c-token-restore').waitFor();
    found.undeleteList = unknownFindings(await audit(page));
    // An icon is no text for axe: its contrast with the card is checked here (3:1 for graphics).
    const [marker, ground] = await page.locator('.qz-c-token-restore').evaluate((element) => [
      getComputedStyle(element).color,
      getComputedStyle(element.parentElement!.querySelector('button')!).backgroundColor,
    ]);
    expect(contrast(marker, ground), `${marker} on ${ground}`).toBeGreaterThanOrEqual(3);

    expect(found).toEqual({ list: [], edit: [], keyStep: [], validateStep: [], undeleteList: [] });
    await page.context().close();
  });
});
