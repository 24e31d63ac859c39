// Two data folders kept in step through the service double on the development address:
// sync switched on with a pasted key becomes active, and an account added in the second
// folder appears in the first. Needs QAVO_BINARY and an X display shared with the program
// (ctest runs this under xvfb-run); skipped otherwise.
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDriver, type Driver, type Session } from '../testing/webdriver';
import { freePort, typeInto, setFirstPassword, press, waitForPath } from '../testing/journey';
import type { SyncService } from '../testing/syncService';
import { makeTestCertificate, removeTestCertificate, type TestCertificate } from '../testing/testCertificate';
import {
  openSyncSettings,
  pasteKeyAndSwitchOn,
  startLocalSyncService,
  unlock,
  useLocalService,
} from './testing/syncJourney';

const binary = process.env.QAVO_BINARY ?? '';
const display = process.env.DISPLAY ?? '';
const PASSWORD = 'two folders journey password';
const SECRET = 'JBSWY3DPEHPK3PXP';
const NAME = 'Mail from the second folder';

let certificate: TestCertificate;
let service: SyncService;
let driver: Driver;
let session: Session | null = null;
const folders: string[] = [];

/** A new data folder with its first password set and its synchronization pointed at the double. */
async function newFolder(): Promise<string> {
  const dataDir = mkdtempSync(join(tmpdir(), 'qavo-syncfolders-'));
  folders.push(dataDir);
  session = await driver.newSession(binary, [`--data-dir=${dataDir}`]);
  await setFirstPassword(session, PASSWORD);
  await session.close();
  session = null;
  useLocalService(dataDir);
  return dataDir;
}

async function open(dataDir: string): Promise<Session> {
  session = await driver.newSession(binary, [`--data-dir=${dataDir}`]);
  await unlock(session, PASSWORD);
  return session;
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
  beforeAll(async () => {
    certificate = makeTestCertificate();
    service = await startLocalSyncService(certificate);
    driver = await startDriver({ port: await freePort(), env: { QAVO_TEST_SYNC_CERT_FILE: join(certificate.dir, 'server.pem') } });
  }, 180_000);

  afterEach(async () => {
    await session?.close();
    session = null;
  });

  afterAll(async () => {
    await session?.close();
    await driver?.stop();
    await service?.stop();
    if (certificate) removeTestCertificate(certificate);
    for (const dir of folders) rmSync(dir, { recursive: true, force: true });
  });

  test('sync switched on with a pasted key becomes active, and an account added in the second folder appears in the first', async () => {
    const key = service.issueAccessKey('foldersacc', 'foldersuser');
    const first = await newFolder();
    const second = await newFolder();

    let s = await open(first);
    await switchOnUntilActive(s, key);
    await session!.close();
    session = null;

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
    await session!.close();
    session = null;

    // The first folder pulls at unlock what the second pushed.
    s = await open(first);
    await accountShown(s, NAME);
    expect(await s.execute("return document.querySelector('[data-path]').dataset.path")).toBe('/');
  }, 400_000);
});
