// @vitest-environment jsdom
// The update control's timing: a confirmation that opens before the click's check has
// answered (or names the version from before it), a click that does not restart the
// 30-minute period, and an Escape on the progress dialog that brings the button back
// while the install still runs.
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { flushSync } from 'svelte';
import { installDialogMethods, loadEnglish, mountWidget, unmountAll } from '../ui/testing/dom';
import type { UpdateMetadata } from '../core/host';
import UpdateControlHost from './testing/UpdateControlHost.svelte';
import { createUpdateState, UPDATE_CHECK_PERIOD_MS, type UpdateHost } from './updateState';

const MINUTE = 60_000;
const CHECK_TAKES_MS = 2_000;

beforeAll(async () => {
  installDialogMethods();
  await loadEnglish();
});

let offered: Partial<UpdateMetadata> | null;
let checks: number[];
let finishInstall: () => void;
const host: UpdateHost = {
  check: () =>
    new Promise((resolve) => {
      checks.push(Date.now());
      const answer = offered ? ({ rid: 1, currentVersion: '2.1.1', date: null, body: null, rawJson: {}, ...offered } as UpdateMetadata) : null;
      setTimeout(() => resolve(answer), CHECK_TAKES_MS);
    }),
  downloadAndInstall: () => new Promise((resolve) => (finishInstall = () => resolve(null))),
  restart: async () => null,
};

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
  offered = { version: '2.2.0' };
  checks = [];
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
});

/** Lets microtasks and zero-delay timers run under the fake clock. */
async function settle() {
  for (let i = 0; i < 3; i++) {
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
  }
}

const button = () => document.querySelector<HTMLButtonElement>('#updateControlButton');
const openDialogs = () => Array.from(document.querySelectorAll('dialog')).filter((d) => d.open);

async function mountWithUpdate() {
  const updateState = createUpdateState({ platform: 'desktop' }, host);
  void updateState.checkForUpdate();
  updateState.scheduleUpdateCheck();
  mountWidget(UpdateControlHost, { platform: 'desktop', updateState });
  await vi.advanceTimersByTimeAsync(CHECK_TAKES_MS);
  await settle();
  return updateState;
}

describe('update control timing', () => {
  test('the confirmation waits for the click check, names its version, and the period restarts from its end', async () => {
    await mountWithUpdate();
    expect(button()).not.toBeNull();
    await vi.advanceTimersByTimeAsync(10 * MINUTE);
    offered = { version: '2.3.0' };
    button()!.click();
    await vi.advanceTimersByTimeAsync(CHECK_TAKES_MS - 1);
    expect(openDialogs()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(openDialogs()).toHaveLength(1);
    expect(openDialogs()[0].textContent).toContain('2.3.0');

    const clickCheckEnd = 10 * MINUTE + 2 * CHECK_TAKES_MS;
    await vi.advanceTimersByTimeAsync(clickCheckEnd + UPDATE_CHECK_PERIOD_MS - 1 - Date.now());
    expect(checks).toEqual([0, 10 * MINUTE + CHECK_TAKES_MS]);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks).toEqual([0, 10 * MINUTE + CHECK_TAKES_MS, clickCheckEnd + UPDATE_CHECK_PERIOD_MS]);
  });

  test('the desktop only: elsewhere no button shows and nothing is checked', async () => {
    const updateState = createUpdateState({ platform: 'web' }, host);
    mountWidget(UpdateControlHost, { platform: 'web', updateState });
    await updateState.checkForUpdate();
    await settle();
    expect(button()).toBeNull();
    expect(checks).toEqual([]);
  });

  test('Escape closes the progress dialog while the install goes on, and the button stays hidden', async () => {
    await mountWithUpdate();
    button()!.click();
    await vi.advanceTimersByTimeAsync(CHECK_TAKES_MS);
    await settle();
    const confirm = Array.from(openDialogs()[0].querySelectorAll('button')).find((b) => b.textContent!.trim() === 'Update now')!;
    confirm.click();
    await settle();
    const progress = document.querySelector('[data-update-progress]')!;
    expect(progress.closest('dialog')!.open).toBe(true);
    progress.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await settle();
    expect(openDialogs()).toHaveLength(0);
    expect(button()).toBeNull();
    finishInstall();
    await settle();
    expect(button()).toBeNull();
  });
});
