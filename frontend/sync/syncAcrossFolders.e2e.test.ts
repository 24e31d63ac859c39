// Two data folders kept in step through the service double, their "local" server:
// sync switched on with a pasted key becomes active, and an account added in the second
// folder appears in the first. Needs QAVO_BINARY and an X display shared with the program
// (the journey set-up starts one of its own); skipped otherwise.
import { describe, expect, test } from 'vitest';
import type { Session } from '../testing/webdriver';
import { typeInto, setFirstPassword, press, useJourney, waitForPath, type Journey } from '../testing/journey';
import {
  openSyncSettings,
  pasteKeyAndSwitchOn,
  unlock,
  useLocalService,
  useSyncService,
} from './testing/syncJourney';

const binary = process.env.QAVO_BINARY ?? '';
const display = process.env.DISPLAY ?? '';
const PASSWORD = 'two folders journey password';
const SECRET = 'JBSWY3DPEHPK3PXP';
const NAME = 'Mail from the second folder';

let journey: Journey;

/** A new data folder with its first password set and its synchronization pointed at the double. */
async function newFolder(): Promise<string> {
  const dataDir = journey.folder();
  const s = await journey.open(dataDir);
  await setFirstPassword(s, PASSWORD);
  await s.close();
  useLocalService(dataDir);
  return dataDir;
}

async function open(dataDir: string): Promise<Session> {
  const s = await journey.open(dataDir);
  await unlock(s, PASSWORD);
  return s;
}

async function switchOnUntilActive(s: Session, key: string): Promise<void> {
  await openSyncSettings(s);
  await pasteKeyAndSwitchOn(s, key);
  await s.waitFor("return document.querySelector('#syncStateOk')?.textContent === 'Syncing normally'", 60_000);
}

const accountShown = (s: Session, name: string) =>
  s.waitFor(
    `return [...document.querySelectorAll('.qz-c-token-name')].some((e) => e.textContent === ${JSON.stringify(name)})`,
    90_000,
  );

describe.skipIf(!binary || !display)('synchronization between two data folders in the real program', () => {
  const double = useSyncService();
  journey = useJourney({
    folderPrefix: 'qavo-syncfolders',
    env: double.env,
  });

  test('sync switched on with a pasted key becomes active, and an account added in the second folder appears in the first', async () => {
    const service = double.service;
    const key = service.issueAccessKey('foldersacc', 'foldersuser');
    const first = await newFolder();
    const second = await newFolder();

    let s = await open(first);
    await switchOnUntilActive(s, key);
    await s.close();

    s = await open(second);
    await switchOnUntilActive(s, key);
    await press(s, '#navAdd');
    await waitForPath(s, '/add/key');
    await typeInto(s, '#key\\.key', SECRET);
    await press(s, '#key\\.continue');
    await waitForPath(s, '/add/validate');
    await typeInto(s, '#key\\.name', NAME);
    await press(s, '#key\\.save');
    await waitForPath(s, '/');
    await expect
      .poll(() => service.storedStates('foldersacc', 'foldersuser', 'default').at(-1)?.state.config, { timeout: 60_000 })
      .toHaveLength(1);
    await s.close();

    // The first folder pulls at unlock what the second pushed.
    s = await open(first);
    await accountShown(s, NAME);
    expect(await s.execute("return document.querySelector('[data-path]').dataset.path")).toBe('/');
  }, 400_000);
});
