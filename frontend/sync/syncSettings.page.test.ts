// The synchronization settings page in chromium against the service double: what each
// change of the switch and the key sends, saves, starts and stops, and what the status
// card shows. The entry logs pings, writes, starts and stops in order (see
// testing/syncSettingsEntry.ts); the double records every request it received.
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import { startPageHarness, type PageHarness } from '../testing/page';
import { fakeHostScript } from '../testing/fakeHost';
import { startSyncService, type SyncService } from '../testing/syncService';
import type { SyncConfigRecord } from './syncConfig';
import type { SyncSettingsOptions } from './testing/syncSettingsEntry';

const KEY_RULE = 'Must start with tvk_. Only a-z letters, 0-9 digits and _';
const REJECTED = 'The synchronization service did not accept this access key.';
const UNREACHABLE = 'The synchronization service could not be reached. Check the connection and try again.';
const KEY_FIELD = '#key\\.key';
const KEY_SECTION = '[id="sync.keySection"]';
const ENABLE_SECTION = '[id="sync.enabledSection"]';
const SAVE_DELAY_MS = 600;

let h: PageHarness;
let service: SyncService;
beforeAll(async () => {
  service = await startSyncService({ lifetimeMs: 600_000 });
  h = await startPageHarness({ chromiumArgs: [`--ignore-certificate-errors-spki-list=${service.spkiSha256}`] });
});
afterAll(async () => {
  await h?.close();
  await service?.stop();
});
let requestsBefore = 0;
// What the pages wrote to their consoles during the test: no access key may be among it.
let consoleTexts: string[] = [];
beforeEach(() => {
  requestsBefore = service.requests.length;
  consoleTexts = [];
});
afterEach(() => {
  for (const text of consoleTexts) for (const secret of issuedSecrets) expect(text).not.toContain(secret);
});
const issuedSecrets: string[] = [];
/** A key of the double, whose secret the console check looks for. */
function issueKey(accountId: string, userId: string): string {
  const key = service.issueAccessKey(accountId, userId);
  issuedSecrets.push(key.split('_')[4]);
  return key;
}
/** The routes the double received since the test began. */
const routesSent = () => service.requests.slice(requestsBefore).map((r) => `${r.method} ${r.route}`);

async function openSettings(options: Partial<SyncSettingsOptions> = {}): Promise<Page> {
  const page = await h.freshPage({ reducedMotion: 'reduce', clock: true });
  page.setDefaultTimeout(20_000);
  page.on('pageerror', (error) => console.error(`[page error] ${error.message}`));
  page.on('console', (message) => consoleTexts.push(message.text()));
  await page.addInitScript(fakeHostScript({}));
  await page.addInitScript('window.__inputsAt = [];');
  await page.addInitScript(`window.__syncSettingsOptions = ${JSON.stringify({ base: service.base, ...options })};`);
  // The page's timers run on a clock of the test's: it goes at the real pace until a test
  // moves it on past the save delay.
  await page.clock.install();
  const query = new URLSearchParams({
    module: 'frontend/sync/testing/syncSettingsEntry.ts',
    head: '<style>html,body,#qavoly_app{height:100%;margin:0}</style>',
  });
  await page.goto(`${h.baseUrl}/__page?${query}`, { timeout: 60_000 });
  await page.waitForFunction(() => (window as unknown as { __syncSettingsReady?: boolean }).__syncSettingsReady === true);
  return page;
}

async function openConfiguration(page: Page): Promise<void> {
  await page.locator('#syncConfiguration button', { hasText: 'Open Synchronization configuration' }).click();
  await page.locator(KEY_FIELD).waitFor();
}

const events = (page: Page) => page.evaluate(() => window.__syncSettings.events.slice());
const config = (page: Page) => page.evaluate(() => window.__syncSettings.config()) as Promise<SyncConfigRecord>;
const stored = (page: Page) => page.evaluate(() => window.__syncSettings.stored()) as Promise<SyncConfigRecord | null>;
const switchTo = (page: Page, on: boolean) => page.locator(`input[name="sync.enabled"][value="${on}"]`).click();
const statusPill = (page: Page) => page.locator('#syncStatus .qz-pill').first().textContent();

/**
 * Stops the page's clock (a little ahead, so as never to land in the past): no timer
 * fires until the test moves it on.
 */
async function holdClock(page: Page): Promise<void> {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 2_000));
}

/**
 * Moves the page's clock past the save delay of the last change, so a save due by then
 * has run (or begun: what it writes is logged as it starts), then waits for `settled`.
 */
async function afterSaveDelay(page: Page, settled: (log: string[]) => boolean = () => true): Promise<string[]> {
  await page.clock.runFor(SAVE_DELAY_MS + 200);
  await expect.poll(() => events(page).then(settled), { timeout: 20_000 }).toBe(true);
  return events(page);
}

declare global {
  interface Window {
    __inputsAt: number[];
    __syncSettings: {
      events: string[];
      writesAt: number[];
      pingsAnswered: number;
      config(): SyncConfigRecord;
      stored(): Promise<SyncConfigRecord | null>;
      setStatus(state: number): void;
      setSkew(skew: number): void;
      toasts(): string[];
      loadStored(): Promise<void>;
    };
  }
}

describe('the key field', () => {
  test('a key typed character by character with the switch off is saved once, 600 ms after its last valid change, with its ids; a character that breaks it then is not saved', async () => {
    const key = issueKey('typedacc', 'typeduser');
    const page = await openSettings();
    await openConfiguration(page);
    await page.evaluate(() => document.addEventListener('input', () => window.__inputsAt.push(performance.now()), true));
    // Every digit of the secret makes a valid key again: the save waits on each time. The
    // last character, upper case, breaks the key while that save is still pending. The
    // page's clock moves 20 ms from one key to the next, however slow the machine, so the
    // whole key takes longer than the save delay but no pause between two keys does.
    await holdClock(page);
    await page.locator(KEY_FIELD).focus();
    for (const character of `${key}F`) {
      await page.keyboard.type(character);
      await page.clock.runFor(20);
    }
    expect(await afterSaveDelay(page, (l) => l.includes('stop'))).toEqual(['write:sync_config', 'stop']);
    const lastValidAt = await page.evaluate(() => window.__inputsAt.at(-2)!);
    const [writtenAt] = await page.evaluate(() => window.__syncSettings.writesAt);
    expect(writtenAt - lastValidAt).toBeGreaterThanOrEqual(SAVE_DELAY_MS - 1);
    expect(await page.locator(KEY_SECTION).textContent()).toContain(KEY_RULE);
    expect((await stored(page))?.__decrypted).toEqual({ apiKey: key, accountId: 'typedacc', userId: 'typeduser', groupId: 'default' });
    expect(routesSent()).toEqual([]);
  });

  test.each([
    ['a key of four parts', 'tvk_acc_user_00ff'],
    ['upper-case hexadecimal in the secret', 'tvk_acc_user_kid_00FF'],
    ['another prefix', 'tvx_acc_user_kid_00ff'],
  ])('%s shows the rule under the field and saves nothing', async (_name, text) => {
    const page = await openSettings();
    await openConfiguration(page);
    await page.locator(KEY_FIELD).fill(text);
    await expect.poll(() => page.locator(KEY_SECTION).textContent()).toContain(KEY_RULE);
    expect(await afterSaveDelay(page)).toEqual([]);
    expect(await stored(page)).toBeNull();
  });

  test('clearing the key while sync is on shows the rule, saves the empty key with sync still on, stops sync and no longer says it is syncing', async () => {
    const key = issueKey('clearacc', 'clearuser');
    const page = await openSettings({
      record: { enabled: true, isRegistered: true, __decrypted: { apiKey: key, accountId: 'clearacc', userId: 'clearuser', groupId: 'default' } },
    });
    expect(await statusPill(page)).toBe('Syncing normally');
    await openConfiguration(page);
    await page.locator(KEY_FIELD).fill('');
    await expect.poll(() => page.locator(KEY_SECTION).textContent()).toContain(KEY_RULE);
    expect(await afterSaveDelay(page, (l) => l.includes('stop'))).toEqual(['write:sync_config', 'stop']);
    expect(await stored(page)).toMatchObject({ enabled: true, __decrypted: { apiKey: '' } });
    expect(await statusPill(page)).toBe('Not syncing');
    expect(routesSent()).toEqual([]);
  });
});

describe('the switch', () => {
  test('switching on with a valid key sends one ping under the key\'s own ids, then writes once, then registers', async () => {
    // A new device: the saved ids are still "default", the key names its own.
    const key = issueKey('newacc', 'newuser');
    const page = await openSettings();
    await openConfiguration(page);
    // The switch follows the key within its save delay, however slow the machine.
    await holdClock(page);
    await page.locator(KEY_FIELD).fill(` ${key}\n`);
    await page.locator(KEY_FIELD).blur();
    expect(await page.locator(KEY_FIELD).inputValue()).toBe(key);
    await switchTo(page, true);
    await page.clock.resume();
    const log = await afterSaveDelay(page, (l) => l.includes('start'));
    // The key's own save, started before the switch, was replaced by one save of both.
    expect(log).toEqual(['ping', 'write:sync_config', 'start']);
    await expect.poll(routesSent).toEqual(['GET /ping', 'POST /clients']);
    expect(service.requests.at(-2)!.address).toContain('&account_id=newacc&user_id=newuser&');
    expect(await stored(page)).toMatchObject({ enabled: true, __decrypted: { apiKey: key, accountId: 'newacc', userId: 'newuser' } });
    await expect.poll(() => statusPill(page)).toBe('Syncing normally');
    expect(await page.locator(ENABLE_SECTION).textContent()).not.toContain(REJECTED);
  });

  test.each([
    ['a key the service does not know', (key: string) => key.replace(/_[0-9a-f]+$/, '_00'), undefined],
    ['a service answering 500', (key: string) => key, 500],
  ])('%s: both messages say the key was refused, the switch goes back off and nothing is saved', async (_name, shape, status) => {
    const key = shape(issueKey('refusedacc', 'refuseduser'));
    if (status) service.script('/ping', { status });
    const page = await openSettings({ record: { __decrypted: { apiKey: key, accountId: 'default', userId: 'default', groupId: 'default' } } });
    await openConfiguration(page);
    await switchTo(page, true);
    await expect.poll(() => page.locator(ENABLE_SECTION).textContent()).toContain(REJECTED);
    expect(await page.locator(KEY_SECTION).textContent()).toContain(REJECTED);
    expect(await page.locator('input[name="sync.enabled"][value="false"]').isChecked()).toBe(true);
    expect(await afterSaveDelay(page)).toEqual(['ping']);
    expect(await stored(page)).toBeNull();
    expect((await config(page)).enabled).toBe(false);
  });

  test('a service that cannot be reached is said to be so, not to have refused the key; the switch goes back off and nothing is saved', async () => {
    const key = issueKey('awayacc', 'awayuser');
    // Nothing listens on port 1: the connection is refused before any answer.
    const page = await openSettings({
      base: 'https://127.0.0.1:1/?route=',
      record: { __decrypted: { apiKey: key, accountId: 'default', userId: 'default', groupId: 'default' } },
    });
    await openConfiguration(page);
    await switchTo(page, true);
    await expect.poll(() => page.locator(ENABLE_SECTION).textContent()).toContain(UNREACHABLE);
    expect(await page.locator(ENABLE_SECTION).textContent()).not.toContain(REJECTED);
    expect(await page.locator(KEY_SECTION).textContent()).not.toContain(REJECTED);
    expect(await page.locator('input[name="sync.enabled"][value="false"]').isChecked()).toBe(true);
    expect(await afterSaveDelay(page)).toEqual(['ping']);
    expect(await stored(page)).toBeNull();
  });

  test('switching on with no key shows the rule and saves nothing; a valid key pasted then is saved with sync on, without a ping', async () => {
    const key = issueKey('lateacc', 'lateuser');
    const page = await openSettings();
    await openConfiguration(page);
    await switchTo(page, true);
    await expect.poll(() => page.locator(KEY_SECTION).textContent()).toContain(KEY_RULE);
    expect(await page.locator('input[name="sync.enabled"][value="true"]').isChecked()).toBe(true);
    expect(await afterSaveDelay(page)).toEqual([]);
    await page.locator(KEY_FIELD).fill(key);
    expect(await afterSaveDelay(page, (l) => l.includes('start'))).toEqual(['write:sync_config', 'start']);
    expect(await stored(page)).toMatchObject({ enabled: true, __decrypted: { apiKey: key } });
    await expect.poll(routesSent).toEqual(['POST /clients']);
  });

  test('switching off saves sync off with the error cleared, stops sync, and the status says syncing is disabled', async () => {
    const key = issueKey('offacc', 'offuser');
    const page = await openSettings({
      record: { enabled: true, isRegistered: true, isErrorState: true, __decrypted: { apiKey: key, accountId: 'offacc', userId: 'offuser', groupId: 'default' } },
    });
    expect(await statusPill(page)).toBe('Not syncing');
    await openConfiguration(page);
    await switchTo(page, false);
    expect(await afterSaveDelay(page, (l) => l.includes('stop'))).toEqual(['write:sync_config', 'stop']);
    expect(await stored(page)).toMatchObject({ enabled: false, isErrorState: false, __decrypted: { apiKey: key } });
    expect(await statusPill(page)).toBe('Syncing is disabled');
    expect(routesSent()).toEqual([]);
  });

  test('a failed write still applies the choice: sync stops and the record in memory is off', async () => {
    const key = issueKey('diskacc', 'diskuser');
    const page = await openSettings({
      record: { enabled: true, isRegistered: true, __decrypted: { apiKey: key, accountId: 'diskacc', userId: 'diskuser', groupId: 'default' } },
    });
    await page.evaluate(() =>
      (window as unknown as { __QAVO_FAKE_HOST__: { failCall(n: number, e: string, c: string): void } }).__QAVO_FAKE_HOST__.failCall(
        1,
        'disk full',
        'plugin:fs|write_text_file',
      ),
    );
    await openConfiguration(page);
    await switchTo(page, false);
    expect(await afterSaveDelay(page, (l) => l.includes('stop'))).toEqual(['write:sync_config', 'stop']);
    expect(await stored(page)).toBeNull();
    expect(await config(page)).toMatchObject({ enabled: false, __decrypted: { apiKey: key } });
    expect(consoleTexts.some((text) => text.includes('Storage: setKey'))).toBe(true);
  });

  test('a key change whose save comes due while the ping is out waits for its answer, so a refused key is saved with sync off', async () => {
    const key = issueKey('slowacc', 'slowuser');
    service.script('/ping', { status: 401, delayMs: 1_500 });
    const page = await openSettings();
    await openConfiguration(page);
    await page.locator(KEY_FIELD).fill(key);
    await switchTo(page, true);
    await expect.poll(() => page.locator(ENABLE_SECTION).textContent(), { timeout: 10_000 }).toContain(REJECTED);
    expect(await afterSaveDelay(page, (l) => l.includes('stop'))).toEqual(['ping', 'write:sync_config', 'stop']);
    expect(await stored(page)).toMatchObject({ enabled: false, __decrypted: { apiKey: key } });
  });

  test('a ping that answers after the switch was turned off and on again does not undo the later choice', async () => {
    const key = issueKey('raceacc', 'raceuser');
    service.script('/ping', { status: 401, delayMs: 1_500 });
    const page = await openSettings({ record: { __decrypted: { apiKey: key, accountId: 'default', userId: 'default', groupId: 'default' } } });
    await openConfiguration(page);
    await switchTo(page, true);
    await switchTo(page, false);
    await switchTo(page, true);
    // The second ping is accepted; the first, refused and slower, answers last.
    const log = await afterSaveDelay(page, (l) => l.includes('start'));
    // Both answers are in, the late refusal too, before the page is looked at again.
    await expect.poll(() => page.evaluate(() => window.__syncSettings.pingsAnswered), { timeout: 20_000 }).toBe(2);
    expect(log).toEqual(['ping', 'ping', 'write:sync_config', 'start']);
    expect(await page.locator('input[name="sync.enabled"][value="true"]').isChecked()).toBe(true);
    expect(await page.locator(ENABLE_SECTION).textContent()).not.toContain(REJECTED);
    expect(await stored(page)).toMatchObject({ enabled: true });
  });
});

describe('the status card', () => {
  test('pills by state, and the clock difference only while active and more than 3 s behind the service', async () => {
    const page = await openSettings({ fakeStatus: true, record: { clientName: '<b>bold</b>', clientId: '01jd&amp;' } });
    const shown = async (state: number, skew: number) => {
      await page.evaluate(([s, k]) => (window.__syncSettings.setStatus(s), window.__syncSettings.setSkew(k)), [state, skew]);
      return page.evaluate(() => ({
        pills: [...document.querySelectorAll('#syncStatus .qz-pill')].map((e) => e.textContent),
        clock: document.querySelector('#syncClockDiff')?.textContent ?? null,
        icon: document.querySelector('#syncStatus .qz-c-sync-state-icon svg') !== null,
      }));
    };
    const help = 'Your device clock differs significantly from our server. You may have trouble using your 2FA codes near the end of each cycle.';
    const cases: Array<[state: number, skew: number, pills: string[], clock: string | null]> = [
      [0, 5_000, [], null],
      [1, 5_000, ['Syncing is disabled'], null],
      [64, 5_000, ['Not syncing'], null],
      [65, 5_000, ['Not syncing'], null],
      [3, 5_000, ['Syncing normally'], null],
      [10, 3_000, ['Syncing normally'], null],
      [10, 3_456, ['Syncing normally', help], 'Clock difference 3.46\u00a0s'],
      [10, 3_455, ['Syncing normally', help], 'Clock difference 3.46\u00a0s'],
      [10, 4_000, ['Syncing normally', help], 'Clock difference 4\u00a0s'],
      [10, 3_500.4, ['Syncing normally', help], 'Clock difference 3.5\u00a0s'],
      [10, -10_000, ['Syncing normally'], null],
    ];
    for (const [state, skew, pills, clock] of cases) {
      expect(await shown(state, skew), `state ${state}, skew ${skew}`).toEqual({ pills, clock, icon: true });
    }
    // The device name and id are shown as text, not as markup.
    expect(await page.locator('.qz-c-sync-device-name').textContent()).toBe('<b>bold</b>');
    expect(await page.locator('.qz-c-sync-device-id').textContent()).toBe('01jd&amp;');
    expect(await page.locator('#syncAbout b').count()).toBe(0);
  });
});

describe('a stored record that cannot be read', () => {
  test('the card says the settings could not be read and names the file, not a service out of reach; the file is kept', async () => {
    const page = await openSettings();
    await page.evaluate(() => window.__QAVO_FAKE_HOST__.writeFile('sync_config.txt', '{"enabled":tr'));
    await page.evaluate(() => window.__syncSettings.loadStored());
    await expect.poll(() => statusPill(page)).toBe('Cannot read the synchronization settings');
    const card = await page.locator('#syncStatus').textContent();
    expect(card).toContain('The file sync_config.txt in the data folder is empty, damaged or cannot be opened.');
    expect(card).not.toContain('Not syncing');
    expect(await page.locator('#syncStatus .qz-c-sync-state-icon').getAttribute('title')).toBe('Cannot read the synchronization settings');
    expect(await page.evaluate(() => window.__QAVO_FAKE_HOST__.readFile('sync_config.txt'))).toBe('{"enabled":tr');
    expect(routesSent()).toEqual([]);
  });
});

describe('the key scan', () => {
  test('the scan button is disabled on the desktop, and the scan page says there is no scanner and goes back', async () => {
    const page = await openSettings();
    await openConfiguration(page);
    expect(await page.locator('[id="sync.scanApiKey"]').getAttribute('aria-disabled')).toBe('true');
    await page.locator('[id="sync.scanApiKey"]').click({ force: true });
    expect(await page.locator('[data-path]').getAttribute('data-path')).toBe('/syncsettings');
    await page.evaluate(() => (window as unknown as { __syncSettings: { router: { navigate(p: string): void } } }).__syncSettings.router.navigate('/syncsettings/scankey'));
    await expect.poll(() => page.locator('#syncKeyScan .qz-c-no-scanner').textContent()).toBe(
      'No barcode scanner present on this device, or cannot access it.',
    );
    await page.locator('[data-path="/syncsettings"]').waitFor({ timeout: 10_000 });
    expect(await page.locator('#syncKeyScan').count()).toBe(0);
  });
});
