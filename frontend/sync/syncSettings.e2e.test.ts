// The synchronization settings page in the real program, against the service double on
// the program's "local" server: a pasted key is checked with the service before sync is
// switched on, the choice is sealed in the data folder, and it is there again after a
// restart. Needs QAVO_BINARY and an X display shared with the program (the journey set-up starts one
// of its own); skipped otherwise.
import { describe, expect, test } from 'vitest';
import { setFirstPassword, useJourney } from '../testing/journey';
import {
  openSyncSettings,
  pasteKeyAndSwitchOn,
  storedSyncRecord,
  SWITCH_ON,
  unlock,
  useLocalService,
  useSyncService,
} from './testing/syncJourney';

const binary = process.env.QAVO_BINARY ?? '';
const display = process.env.DISPLAY ?? '';
const PASSWORD = 'sync settings journey password';

describe.skipIf(!binary || !display)('synchronization settings in the real program', () => {
  const double = useSyncService();
  const journey = useJourney({
    folderPrefix: 'qavo-syncsettings',
    env: double.env,
  });

  test('a pasted key is pinged under its own ids before sync is switched on, sealed in the data folder, and still on after a restart', async () => {
    const dataDir = journey.folder();
    const service = double.service;
    const key = service.issueAccessKey('journeyacc', 'journeyuser');

    let s = await journey.open(dataDir);
    await setFirstPassword(s, PASSWORD);
    await s.close();
    useLocalService(dataDir);

    s = await journey.open(dataDir);
    await unlock(s, PASSWORD);
    await openSyncSettings(s);
    await pasteKeyAndSwitchOn(s, key);
    // The key's field is blurred while it does not have the focus.
    expect(await s.execute("return document.getElementById('key.key').classList.contains('qz-c-blur-not-focused')")).toBe(true);
    await expect.poll(() => service.requests.filter((r) => r.route === '/ping').map((r) => r.status), { timeout: 30_000 }).toEqual([200]);
    const ping = service.requests.find((r) => r.route === '/ping')!;
    expect(ping.address).toContain('&account_id=journeyacc&user_id=journeyuser&');
    await expect.poll(() => storedSyncRecord(dataDir).enabled, { timeout: 30_000 }).toBe(true);
    const stored = storedSyncRecord(dataDir);
    expect(stored.__decrypted).toBeUndefined();
    expect(JSON.stringify(stored)).not.toContain(key.split('_')[4]);
    await s.close();

    s = await journey.open(dataDir);
    await unlock(s, PASSWORD);
    await openSyncSettings(s);
    // The unlock reads the stored record once the list is drawn; a page opened before that
    // shows it as soon as it is in.
    await expect
      .poll(() => s.execute<boolean>(`return document.querySelector(${JSON.stringify(SWITCH_ON)}).checked`), { timeout: 30_000 })
      .toBe(true);
    expect(await s.execute("return document.getElementById('key.key').value")).toBe(key);
    expect(await s.execute("return document.querySelector('.qz-c-sync-device-id').textContent")).toBe(stored.clientId);
  }, 300_000);
});
