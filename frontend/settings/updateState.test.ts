// What these catch in the update store: checks that drift from the 30-minute period or
// pile up, a failed check that ends the automatic checks, a percentage outside 0..100
// or NaN when the host announces no size, a failed install reported as success or one
// that never asks for the restart, and a version from the service that reaches the
// confirmation's markup unescaped.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeHost, uninstallFakeHost, type FakeHost } from '../testing/fakeHost';
import {
  createUpdateState,
  downloadPercentage,
  MAX_SHOWN_NOTES,
  MAX_SHOWN_VERSION,
  UPDATE_CHECK_PERIOD_MS,
  type UpdateState,
} from './updateState';

const MINUTE = 60_000;
const desktop = { platform: 'desktop' };

let host: FakeHost;
let store: UpdateState;
const checks = () => host.calls.filter((c) => c.cmd === 'plugin:updater|check').length;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  host = installFakeHost();
  store = createUpdateState(desktop);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  uninstallFakeHost();
});

/** As the application root does at mount. */
async function mount() {
  void store.checkForUpdate();
  store.scheduleUpdateCheck();
  await vi.advanceTimersByTimeAsync(0);
}

describe('scheduled checks', () => {
  test('the page checks at mount and then every 30 minutes, one check at a time', async () => {
    await mount();
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_PERIOD_MS - 1);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_PERIOD_MS);
    expect(checks()).toBe(3);
    expect(vi.getTimerCount()).toBe(1);
  });

  test('arming again replaces the pending check instead of adding one', async () => {
    store.scheduleUpdateCheck();
    await vi.advanceTimersByTimeAsync(10 * MINUTE);
    store.scheduleUpdateCheck();
    store.scheduleUpdateCheck();
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(30 * MINUTE - 1);
    expect(checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(1);
  });

  test.each([
    ['answers', null],
    ['fails', 'Could not fetch a valid release JSON from the remote'],
  ])('a manual check 10 minutes after start that %s moves the next one to 30 minutes after it', async (_what, failure) => {
    await mount();
    await vi.advanceTimersByTimeAsync(10 * MINUTE);
    if (failure) host.failCall(1, failure, 'plugin:updater|check');
    await store.checkForUpdate();
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(30 * MINUTE - 1);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(3);
    expect(vi.getTimerCount()).toBe(1);
  });

  test('off the desktop nothing reaches the host and nothing is armed', async () => {
    store = createUpdateState({ platform: 'web' });
    host.setUpdate({ version: '2.2.0' });
    await mount();
    await vi.advanceTimersByTimeAsync(2 * UPDATE_CHECK_PERIOD_MS);
    await store.downloadAndInstallUpdate();
    expect(host.calls).toEqual([]);
    expect(get(store).update?.available).toBe(false);
  });
});

describe('the check', () => {
  test('an offered release is stored as the handle and a later empty answer clears it', async () => {
    host.setUpdate({ version: '2.2.0', body: 'Fixes', date: '2026-12-01T10:00:00Z' });
    await store.checkForUpdate();
    expect(get(store)).toEqual({
      update: expect.objectContaining({ available: true, version: '2.2.0', body: 'Fixes', currentVersion: '2.1.1', rid: 1 }),
      operation: '',
      error: '',
      downloadProgress: 0,
    });
    host.setUpdate(null);
    await store.checkForUpdate();
    expect(get(store).update).toBeNull();
  });

  test('a version and notes of megabytes are cut to what the page shows, the rest of the handle whole', async () => {
    const version = '2.2.0-' + 'a'.repeat(200_000);
    const body = '𝄞'.repeat(1_500_000); // 3 MB of notes, every character a surrogate pair
    host.setUpdate({ version, body });
    await store.checkForUpdate();
    const update = get(store).update as { version: string; body: string; rid: number; rawJson: unknown };
    expect(update.version).toBe(version.slice(0, MAX_SHOWN_VERSION) + '…');
    expect(update.body.length).toBeLessThanOrEqual(MAX_SHOWN_NOTES + 1);
    expect(update.body.endsWith('𝄞…')).toBe(true);
    expect(update.rid).toBe(1);

    host.setUpdate({ version: '2.2.0', body: 'x'.repeat(MAX_SHOWN_NOTES) });
    await store.checkForUpdate();
    expect(get(store).update).toEqual(expect.objectContaining({ version: '2.2.0', body: 'x'.repeat(MAX_SHOWN_NOTES) }));
  });

  test('a failed check keeps what the last one learned and only logs', async () => {
    host.setUpdate({ version: '2.2.0' });
    await store.checkForUpdate();
    const before = get(store);
    host.failCall(1, 'error sending request', 'plugin:updater|check');
    await expect(store.checkForUpdate()).resolves.toBeUndefined();
    expect(get(store)).toBe(before);
    expect(console.error).toHaveBeenCalledWith('Update check failed:', 'HostCommandError');
  });
});

describe('progress', () => {
  test.each([
    ['a quarter', 250, 1000, false, 25],
    ['a third (the meter rounds it up to 34)', 333, 1000, false, 33.3],
    ['everything', 1000, 1000, true, 100],
    ['more than announced', 1500, 1000, false, 100],
    ['no size announced', 4096, null, false, 0],
    ['no size announced, finished', 4096, null, true, 100],
    ['a zero size', 10, 0, false, 0],
    ['a negative size', 10, -5, false, 0],
    ['nothing yet', 0, 1000, false, 0],
  ])('%s gives a percentage within 0..100', (_what, received, total, finished, expected) => {
    const value = downloadPercentage(received, total, finished);
    expect(value).toBeCloseTo(expected, 5);
    expect(Math.ceil(value)).toBe(Math.ceil(expected));
  });

  test('the channel messages set the step and the share of bytes received', () => {
    const seen: Array<[string, number]> = [];
    store.subscribe((s) => seen.push([s.operation, s.downloadProgress]));
    store.progressListener({ event: 'Started', data: { contentLength: 1000 } });
    store.progressListener({ event: 'Progress', data: { chunkLength: 250 } });
    store.progressListener({ event: 'Finished' });
    store.progressListener({ event: 'Unknown' } as never);
    expect(seen.slice(1)).toEqual([
      ['updates.downloadStarted', 0],
      ['updates.downloadInProgress', 25],
      ['updates.downloadComplete', 25],
      ['updates.starting', 25],
    ]);
  });
});

describe('download and install', () => {
  async function offer() {
    host.setUpdate({ version: '2.2.0' });
    await store.checkForUpdate();
  }
  async function install() {
    const done = store.downloadAndInstallUpdate();
    await vi.runAllTimersAsync();
    await done;
  }
  const installCalls = () => host.calls.filter((c) => c.cmd === 'plugin:updater|download_and_install');

  test('a finished install asks for the restart with the kept update', async () => {
    await offer();
    host.setDownload({ contentLength: 1000, chunks: [400, 600] });
    await install();
    expect(installCalls()).toHaveLength(1);
    expect(installCalls()[0].args).toMatchObject({ rid: 1 });
    expect(get(store)).toMatchObject({ operation: 'updates.installedRestart', error: '', downloadProgress: 100 });
    expect(host.restarts).toBe(1);
  });

  test('a failed signature check is stored with the host text and never restarts', async () => {
    await offer();
    host.setDownload({ error: 'The signature verification failed' });
    await install();
    expect(get(store)).toMatchObject({ operation: 'error', error: 'The signature verification failed', downloadProgress: 100 });
    expect(host.restarts).toBe(0);
  });

  test('an update the host no longer keeps fails with its text, before any progress', async () => {
    await offer();
    host.handle('plugin:updater|download_and_install', () => {
      throw 'The resource id 1 is invalid.';
    });
    await install();
    expect(get(store)).toMatchObject({ operation: 'error', error: 'The resource id 1 is invalid.', downloadProgress: 100 });
    expect(host.restarts).toBe(0);
  });

  test('a failed restart is reported as a failure, not as installed', async () => {
    await offer();
    host.failCall(1, 'failed to restart', 'plugin:process|restart');
    await install();
    expect(get(store)).toMatchObject({ operation: 'error', error: 'failed to restart' });
  });

  test('without an offered update nothing is downloaded', async () => {
    await store.downloadAndInstallUpdate();
    host.setUpdate(null);
    await store.checkForUpdate();
    await store.downloadAndInstallUpdate();
    expect(installCalls()).toEqual([]);
  });

  test('a second install starts counting its bytes from zero', async () => {
    await offer();
    host.setDownload({ contentLength: 1000, chunks: [1000], error: 'The signature verification failed' });
    await install();
    host.setDownload({ contentLength: 1000, chunks: [100], hold: true, error: null });
    const done = store.downloadAndInstallUpdate();
    await vi.advanceTimersByTimeAsync(10);
    expect(get(store)).toMatchObject({ operation: 'updates.downloadInProgress', downloadProgress: 10 });
    host.releaseDownload();
    await vi.runAllTimersAsync();
    await done;
  });
});

describe('the confirmation', () => {
  test('the version from the service reaches the markup escaped', async () => {
    const en = readFileSync(resolve(__dirname, '../static/locales/en/main.json'), 'utf8');
    vi.stubGlobal('fetch', vi.fn(async () => new Response(en, { headers: { 'Content-Type': 'application/json' } })));
    const { loadLanguage } = await import('../core/i18n');
    await loadLanguage('en');
    const { updateConfirmation } = await import('./updateConfirmation');
    const noop = () => {};
    const configuration = updateConfirmation('2.2.0<img src=x onerror=alert(1)>', { onConfirmed: noop, onCancelled: noop });
    expect(configuration.confirmMessage).toContain('<strong>2.2.0&lt;img src=x onerror=alert(1)&gt;</strong>');
    expect(configuration.confirmMessage).not.toContain('<img');
    expect(configuration).toMatchObject({
      type: '0_ok',
      subject: 'doUpdate',
      withConfirm: true,
      withPasswordConfirm: false,
      confirmTitle: 'Update Qavo to a newer version',
      buttonConfirmText: 'updates.confirmButton',
      buttonCancelText: 'updates.cancelButton',
    });
    vi.unstubAllGlobals();
  });
});
