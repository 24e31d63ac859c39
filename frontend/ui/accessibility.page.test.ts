// What these catch in chromium, on the real page (fake host) in each colour mode: any
// finding of axe-core on any page or state a user reaches. The walk goes through the
// password prompts, the account list with next codes, the "Copied" marker and a search
// without match, the edit page, both steps of the add wizard (with a secret's error),
// the list of deleted accounts, the synchronization and settings pages with every card
// open, the password change, the transfer export, the update confirmation and the
// delete-all password step with its alert. Texts that vanish on their ground (the
// wizard's step titles once, red error texts on the dark card, the sample card's next
// code on the accent), buttons whose name is not their visible text and a page without a
// level-one heading were all found this way. Findings that the served page itself
// decides are listed below as known, each with its reason; anything else fails.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, test, vi, type ExpectStatic } from 'vitest';
import type { Page } from 'playwright-core';
import { repoRoot, startPageHarness, type PageHarness } from '../testing/page';
import { firstStart, inPage, openRootPage, warmUp } from '../core/testing/rootPage';

const MODES = ['qz-light', 'qz-dark', 'qz-darker'] as const;
type Mode = (typeof MODES)[number];

const PASSWORD = 'right horse battery';
// 25 s into a 30 s period: the last 30 % of it, where every card offers its next code.
const NEXT_CODE_TIME = 1_800_000_025_000;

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
  /** Why the finding stays, in plain words. */
  reason: string;
}

const KNOWN: KnownFinding[] = [
  {
    rule: 'meta-viewport',
    element: /^<meta name="viewport"/,
    reason:
      'the served page fixes its viewport at scale 1 and forbids zooming ("maximum-scale=1.0, user-scalable=no"); ' +
      'the desktop window has no pinch zoom, and its text follows the code font size of the settings',
  },
];

let harness: PageHarness;

vi.setConfig({ testTimeout: 300_000, hookTimeout: 180_000 });

beforeAll(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  harness = await startPageHarness();
  await warmUp(harness);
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
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  await page.waitForFunction(() =>
    document
      .getAnimations()
      .filter((animation) => animation.effect?.getTiming().iterations !== Infinity)
      .every((animation) => animation.playState !== 'running'),
  );
  const violations = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(context: Document, options: object): Promise<{ violations: unknown[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations as {
      id: string;
      nodes: { target: string[]; html: string; failureSummary?: string }[];
    }[];
  });
  return violations
    .flatMap((violation) =>
      violation.nodes.map((node) => ({
        rule: violation.id,
        target: node.target.join(' '),
        html: node.html,
        summary: node.failureSummary ?? '',
      })),
    )
    .filter((finding) => !KNOWN.some((known) => known.rule === finding.rule && known.element.test(finding.html)));
}

const preferencesScript = (mode: Mode) =>
  `localStorage.setItem('qavo.preferences', ${JSON.stringify(JSON.stringify({ userTheme: mode }))});`;

const navigate = (page: Page, to: string) =>
  inPage(page, `(await load('/frontend/core/routing/router.ts')).getRouter().navigate(${JSON.stringify(to)});`);
const pathIs = (expect: ExpectStatic, page: Page, path: string) =>
  expect.poll(() => page.locator('[data-path]').getAttribute('data-path'), { timeout: 30_000 }).toBe(path);
/** Opens every folded card of the page ("Open ..."), as a user reading it all would. */
async function openCards(page: Page): Promise<void> {
  // The folded card's content box holds only its "Open ..." button.
  const folded = page.locator('section > div > button:only-child', { hasText: /\.\.\.\s*$/ });
  for (let left = 20; left > 0 && (await folded.count()) > 0; left--) await folded.first().click();
}

/**
 * A first start in the given mode at a time where cards offer their next code, with two
 * accounts (one pinned) and one deleted; `atPrompt` runs on the first password prompt.
 */
async function signedInPage(expect: ExpectStatic, mode: Mode, atPrompt?: (page: Page) => Promise<void>): Promise<Page> {
  const page = await openRootPage(harness, {
    init: preferencesScript(mode),
    host: { update: { version: '9.9.9', body: 'Faster unlock' } },
    fixedTime: NEXT_CODE_TIME,
  });
  await expect.poll(() => page.locator('main h1').textContent(), { timeout: 60_000 }).toContain('Sign-in to Qavo');
  expect(await page.locator(`[data-path].${mode}`).count()).toBe(1);
  await atPrompt?.(page);
  await firstStart(page, PASSWORD);
  await inPage(
    page,
    `const tokens = (await load('/frontend/tokens/tokens.ts')).getTokensStore();
     for (const [id, name] of [['a', 'GitHub'], ['b', 'Bank'], ['c', 'Old']])
       await tokens.addTokenConfig({ id, __decrypted: { name, key: 'JBSWY3DPEHPK3PXP', group: 'default', icon: '', iconName: '' } });
     await tokens.updateTokenConfig('a', { pinned: true });
     await tokens.deleteTokenConfig('c');`,
  );
  await page.locator('header #updateControlButton').waitFor();
  await expect.poll(() => page.locator('.qz-c-token-next-code').count(), { timeout: 30_000 }).toBe(2);
  return page;
}

const noFindings = (found: Record<string, Finding[]>) => Object.fromEntries(Object.keys(found).map((name) => [name, []]));

// Each mode's walk in two halves, all six side by side on their own pages.
describe.concurrent.each(MODES)('in %s', (mode) => {
  test('the prompts, the list, the edit page and both add steps pass axe-core, apart from the known findings', async ({ expect }) => {
    const found: Record<string, Finding[]> = {};

    // A returning user's prompt: a witness is there (its content is read only at the unlock).
    const returning = await openRootPage(harness, { init: preferencesScript(mode), host: { files: { 'encrypt.txt': '{}' } } });
    await expect.poll(() => returning.locator('main h1').textContent(), { timeout: 60_000 }).toContain('Welcome back!');
    found.promptReturning = await audit(returning);
    await returning.context().close();

    const page = await signedInPage(expect, mode, async (prompt) => {
      await prompt.locator('#passwordInput').fill('12345');
      await prompt.locator('#notAcceptablePassword').waitFor();
      found.promptFirstStart = await audit(prompt);
    });
    await page.locator('[data-token-id="b"]').click();
    await page.locator('.qz-c-token-copied').waitFor();
    found.list = await audit(page);

    await page.locator('#search\\.searchTerm').fill('zzz');
    await page.locator('.qz-c-list-no-match').waitFor();
    found.listWithoutMatch = await audit(page);
    await page.locator('#search\\.searchTerm').fill('');

    await page.locator('[data-token-id="a"] ~ .qz-c-token-edit').click();
    await page.locator('#key\\.name').waitFor();
    found.edit = await audit(page);

    await navigate(page, '/add/method');
    await page.locator('#key\\.key').fill('jbsw 1');
    await page.locator('#key\\.key').blur();
    await page.locator('.qz-text-error').first().waitFor();
    found.addKeyWithError = await audit(page);

    await page.locator('#key\\.key').fill('jbsw y3dp');
    await page.locator('#key\\.continue').click();
    await page.locator('#manual-token-sample').waitFor();
    await page.locator('.qz-c-token-next-code').waitFor();
    found.addValidate = await audit(page);

    await inPage(page, `(await load('/frontend/core/appState.ts')).getAppState().update((s) => ({ ...s, listMode: 'undelete' }));`);
    await navigate(page, '/');
    await page.locator('.qz-c-token-restore').waitFor();
    found.undeleteList = await audit(page);

    expect(found).toEqual(noFindings(found));
    await page.context().close();
  });

  test('the synchronization, settings, delete-all, update, password change and transfer pages pass axe-core, apart from the known findings', async ({
    expect,
  }) => {
    const found: Record<string, Finding[]> = {};
    const page = await signedInPage(expect, mode);

    await page.locator('#navSync').click();
    await pathIs(expect, page, '/syncsettings');
    await page.locator('#syncConfiguration').waitFor();
    await openCards(page);
    await page.locator('#sync\\.scanApiKey').waitFor();
    found.syncSettings = await audit(page);

    await page.locator('#navMore').click();
    await pathIs(expect, page, '/settings');
    await page.locator('#settingsDangerZone').waitFor();
    await openCards(page);
    await page.locator('#deleteAllData').waitFor();
    found.settings = await audit(page);

    await page.locator('#deleteAllData').click();
    const dialog = page.locator('dialog[open]');
    await dialog.locator('input[type="text"]').fill('qavo');
    await dialog.getByRole('button', { name: 'Delete Qavo data on this device' }).click();
    await dialog.locator('#confirmerPassword').fill('short');
    await dialog.getByRole('button', { name: 'Delete Qavo data on this device' }).click();
    await dialog.locator('#notAcceptablePassword').waitFor();
    found.deleteAllPasswordStep = await audit(page);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await page.locator('header #updateControlButton').click();
    await page.locator('dialog[open]').waitFor();
    found.updateConfirmation = await audit(page);
    await page.keyboard.press('Escape');
    await page.locator('dialog[open]').waitFor({ state: 'detached' });

    await navigate(page, '/passwordchange');
    await pathIs(expect, page, '/passwordchange');
    found.passwordChange = await audit(page);

    await navigate(page, '/exportgoogle/start');
    await page.locator('#exportGoogleButton').waitFor();
    found.transferExportStart = await audit(page);
    await page.locator('#exportGoogleButton').click();
    await page.locator('#transferCode').waitFor();
    found.transferExportCodes = await audit(page);

    expect(found).toEqual(noFindings(found));
    await page.context().close();
  });
});
