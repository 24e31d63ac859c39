// The main road through the real program (the host's test build, driven by
// WebKitWebDriver): add an account by secret and name, copy its code (the X clipboard
// must hold what oathtool computes for that secret), rename, pin and delete accounts,
// then restart, unlock and find it all again, with nothing of the accounts in clear in
// the data folder. Needs QAVO_BINARY and an X display shared with the program (the journey set-up
// starts one of its own); skipped otherwise.
import { describe, expect, test } from 'vitest';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { ElementRef, Session } from '../testing/webdriver';
import { press, typeInto, setFirstPassword, useJourney, waitForPath } from '../testing/journey';

const binary = process.env.QAVO_BINARY ?? '';
const display = process.env.DISPLAY ?? '';
const PASSWORD = 'account journey password';
const SECRET = 'gezd gnbv gy3t qojq gezd gnbv gy3t qojq';
const OTHER_SECRET = 'JBSWY3DPEHPK3PXP';
// WebDriver key codes.
const CONTROL = '\uE009';
const RELEASE = '\uE000';

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function oathtool(secret: string, seconds: number): string {
  const canonical = secret.replace(/[ -]/g, '').toUpperCase();
  return execFileSync('oathtool', ['--totp', '-b', '-N', `@${seconds}`, canonical], { encoding: 'utf8' }).trim();
}

function clipboard(): string {
  return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 10_000 });
}

/** Waits while the current period is about to end, so a copy and its check fall in one period. */
async function awayFromBoundary(): Promise<void> {
  const intoPeriod = (Date.now() / 1000) % 30;
  if (intoPeriod > 26) await sleep((31 - intoPeriod) * 1000);
}

const pathNow = (s: Session) => s.execute<string | null>("return document.querySelector('[data-path]')?.dataset.path ?? null");

async function replaceText(s: Session, selector: string, text: string) {
  const field = await s.waitForElement(selector);
  await s.type(field, `${CONTROL}a${RELEASE}\uE003`);
  await s.type(field, text);
}

async function click(s: Session, selector: string) {
  await s.click(await s.waitForElement(selector));
}

/**
 * Clicks a control of the page once the page has stopped moving: a page whose module
 * arrives after the route changed is still flying in, and a click then misses it.
 * Only the content's animations count (the header's countdown never stops).
 */
async function clickSettled(s: Session, selector: string) {
  const element = await s.waitForElement(selector);
  await s.waitFor(
    "return document.getAnimations().every((a) => a.playState !== 'running' || !a.effect?.target?.closest?.('main'))",
  );
  await s.click(element);
}

/** The card of the account named `name`, and its record id. */
async function cardNamed(s: Session, name: string): Promise<{ id: string; card: ElementRef }> {
  const id = await s.waitFor<string>(
    `const card = [...document.querySelectorAll('[data-token-id]')].find((c) => c.querySelector('.qz-c-token-name')?.textContent === ${JSON.stringify(name)});
     return card ? card.dataset.tokenId : null;`,
  );
  return { id, card: await s.waitForElement(`[data-token-id="${id}"]`) };
}

async function addAccount(s: Session, secret: string, name: string) {
  await click(s, '#navAdd');
  await waitForPath(s, '/add/key');
  await typeInto(s, '#key\\.key', secret);
  await click(s, '#key\\.continue');
  await waitForPath(s, '/add/validate');
  await typeInto(s, '#key\\.name', name);
  await click(s, '#key\\.save');
  await waitForPath(s, '/');
  await cardNamed(s, name);
}

async function copyAndCheck(s: Session, name: string, secret: string) {
  await awayFromBoundary();
  const { id, card } = await cardNamed(s, name);
  await s.click(card);
  await s.waitFor(`return !!document.querySelector('[data-token-id="${id}"]')?.parentElement.querySelector('.qz-c-token-copied')`);
  const copied = clipboard();
  expect(copied).toBe(oathtool(secret, Math.floor(Date.now() / 1000)));
  const shown = await s.execute<string>(`return document.querySelector('[data-token-id="${id}"] .qz-c-token-code').textContent`);
  expect(shown).toBe(`${copied.slice(0, 3)} ${copied.slice(3)}`);
}

function storedFiles(dataDir: string): Record<string, string> {
  const folder = join(dataDir, '_qavo_storage_');
  return Object.fromEntries(readdirSync(folder).map((name) => [name, readFileSync(join(folder, name), 'utf8')]));
}

describe.skipIf(!binary || !display)('accounts in the real program', () => {
  const journey = useJourney({ portVariable: 'QAVO_TOKENS_WEBDRIVER_PORT', folderPrefix: 'qavo-accounts' });

  test('add, copy, rename, pin and delete, then restart, unlock and find it all again', async () => {
    const dataDir = journey.folder();
    let s = await journey.open(dataDir);

    await setFirstPassword(s, PASSWORD);

    await addAccount(s, SECRET, 'GitHub work');
    await addAccount(s, OTHER_SECRET, 'Old bank');
    await copyAndCheck(s, 'GitHub work', SECRET);
    // The brand icon was chosen from the catalogue the program serves.
    const github = await cardNamed(s, 'GitHub work');
    expect(
      await s.execute(`return document.querySelector('[data-token-id="${github.id}"] img')?.getAttribute('src')`),
    ).toBe('/img/brands/icons/github.svg');
    expect(
      await s.execute(`return document.querySelector('[data-token-id="${github.id}"] img').naturalWidth > 0`),
    ).toBe(true);

    // Rename and pin the first, delete the second.
    await click(s, `[data-token-id="${github.id}"] ~ .qz-c-token-edit`);
    await waitForPath(s, '/edit');
    await clickSettled(s, '#edit\\.pin');
    await s.waitFor("return document.getElementById('edit.pin')?.getAttribute('aria-pressed') === 'true'");
    await replaceText(s, '#key\\.name', 'GitHub personal');
    await clickSettled(s, '#edit\\.save');
    await waitForPath(s, '/');
    const renamed = await cardNamed(s, 'GitHub personal');
    expect(renamed.id).toBe(github.id);
    expect(await s.execute(`return !!document.querySelector('[data-token-id="${github.id}"] ~ .qz-c-token-pinned')`)).toBe(true);

    const bank = await cardNamed(s, 'Old bank');
    await click(s, `[data-token-id="${bank.id}"] ~ .qz-c-token-edit`);
    await waitForPath(s, '/edit');
    await clickSettled(s, '#edit\\.delete');
    await waitForPath(s, '/');
    await s.waitFor(`return !document.querySelector('[data-token-id="${bank.id}"]')`);

    for (const [name, text] of Object.entries(storedFiles(dataDir))) {
      for (const clear of [PASSWORD, SECRET, OTHER_SECRET, 'GitHub personal', 'Old bank']) expect(text, name).not.toContain(clear);
    }
    await s.close();

    s = await journey.open(dataDir);
    await typeInto(s, '#passwordInput', PASSWORD);
    await press(s, '#passwordContinue');
    await waitForPath(s, '/');
    await cardNamed(s, 'GitHub personal');
    expect(await s.execute(`return !!document.querySelector('[data-token-id="${github.id}"] ~ .qz-c-token-pinned')`)).toBe(true);
    expect(await s.execute("return document.querySelectorAll('[data-token-id]').length")).toBe(1);
    expect(await pathNow(s)).toBe('/');
    await copyAndCheck(s, 'GitHub personal', SECRET);
  }, 300_000);
});
