// What these catch on the real page in chromium (fake host): an offered update that shows
// no control, a confirmation naming a stale version or drawing the service's version as
// markup, a cancel that still downloads, a confirmation opened for a release that is gone,
// progress that never shows, a failure that is not shown or leaves the control hidden
// for good, and an install that never asks for the restart.
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest';
import type { Page } from 'playwright-core';
import { startPageHarness, type PageHarness } from '../testing/page';
import { firstStart, inPage, openRootPage, warmUp } from '../core/testing/rootPage';

vi.setConfig({ testTimeout: 120_000, hookTimeout: 180_000 });

let harness: PageHarness;
let page: Page;

beforeAll(async () => {
  harness = await startPageHarness();
  await warmUp(harness);
  page = await openRootPage(harness, { host: { update: { version: '2.2.0' } } });
  await firstStart(page, 'right horse battery');
});
afterAll(async () => {
  await harness?.close();
});

const control = () => page.locator('#updateControlButton');
const confirmer = () => page.locator('dialog[open]', { hasText: 'Update Qavo to a newer version' });
const progress = () => page.locator('dialog[open] [data-update-progress]');
const meter = () => progress().locator('[role="progressbar"]');
const callsOf = (cmd: string) =>
  page.evaluate((name) => window.__QAVO_FAKE_HOST__.calls.filter((c) => c.cmd === name).length, cmd);
const fake = (body: string) => page.evaluate(`(() => { const host = window.__QAVO_FAKE_HOST__; ${body} })()`);

describe('the update control', () => {
  test('an update found at start shows the button in the header, titled with its version', async () => {
    await expect.poll(() => control().isVisible()).toBe(true);
    expect((await control().innerText()).trim()).toBe('New version...');
    expect(await control().getAttribute('title')).toBe('New version available: 2.2.0');
    expect(await page.locator('header #updateControlButton').count()).toBe(1);
  });

  test('a click checks again, names the version found then (as text), and cancel downloads nothing', async () => {
    await fake(`host.setUpdate({ version: '2.3.0<img src=x>' });`);
    const checksBefore = await callsOf('plugin:updater|check');
    await control().click();
    await confirmer().waitFor();
    expect(await callsOf('plugin:updater|check')).toBe(checksBefore + 1);
    expect(await confirmer().locator('strong').first().innerText()).toBe('2.3.0<img src=x>');
    expect(await confirmer().locator('img').count()).toBe(0);

    await confirmer().getByRole('button', { name: 'Maybe later' }).click();
    await confirmer().waitFor({ state: 'detached' });
    expect(await callsOf('plugin:updater|download_and_install')).toBe(0);
    expect(await control().isVisible()).toBe(true);
  });

  test('a failed install shows the host text, and Close brings the button back', async () => {
    await fake(`host.setDownload({ contentLength: 1000, chunks: [1000], hold: false, error: 'The signature verification failed' });`);
    await control().click();
    await confirmer().getByRole('button', { name: 'Update now' }).click();
    await expect.poll(() => progress().locator('[data-update-error]').textContent()).toBe('(The signature verification failed)');
    expect(await progress().innerText()).toContain('That did not go well...');
    expect(await control().count()).toBe(0);
    expect(await page.evaluate(() => window.__QAVO_FAKE_HOST__.restarts)).toBe(0);

    await progress().getByRole('button', { name: 'Close' }).click();
    await progress().waitFor({ state: 'detached' });
    expect(await control().isVisible()).toBe(true);
  });

  test('a click whose check finds nothing opens no confirmation and hides the button', async () => {
    await fake(`host.setUpdate(null);`);
    await control().click();
    await control().waitFor({ state: 'detached' });
    expect(await confirmer().count()).toBe(0);
    expect(await page.locator('dialog[open]').count()).toBe(0);
  });

  test('confirming downloads with its progress shown, then asks for the restart', async () => {
    await fake(`host.setUpdate({ version: '2.4.0' }); host.setDownload({ contentLength: 1000, chunks: [250], hold: true, error: null });`);
    await inPage(page, `await (await load('/frontend/settings/updateState.ts')).getUpdateState().checkForUpdate();`);
    await control().click();
    await confirmer().getByRole('button', { name: 'Update now' }).click();

    await expect.poll(() => meter().getAttribute('aria-valuenow')).toBe('25');
    expect(await meter().getAttribute('aria-label')).toBe('Download in progress...');
    expect(await progress().innerText()).toContain('Update in progress...');
    expect(await control().count()).toBe(0);
    expect(await page.evaluate(() => window.__QAVO_FAKE_HOST__.restarts)).toBe(0);

    await fake(`host.releaseDownload();`);
    await expect.poll(() => page.evaluate(() => window.__QAVO_FAKE_HOST__.restarts)).toBe(1);
    expect(await meter().getAttribute('aria-label')).toBe('Installed, waiting for restart...');
    expect(await meter().getAttribute('aria-valuenow')).toBe('25');
  });
});
