// Two real programs, each on a data folder of its own and running at once, kept in step
// by the service double, their "local" server, which like a hub without history replays
// no missed announcement: a device that already holds an account switches
// synchronization on, both add an account at the same moment, and the service goes away
// while both add again, so that both fail together, and comes back. Catches a device that
// publishes its list over the service's, a pulled state taken over the local list (the
// accounts it lacks vanish from disk), a device that ignores the other's announcements
// until its periodic pull, and devices that stay apart after an outage because each one's
// push and announcement fell while the other's subscription was closed: once the service
// is back, both must hold every account within a retry delay plus 10 s.
// In the end both data folders, opened with the password, hold every account.
// Needs QAVO_BINARY and an X display shared with the program (the journey set-up starts one of
// its own); skipped otherwise.
import { describe, expect, test } from 'vitest';
import { addAccount, press, setFirstPassword, useJourney, waitForPath, type Journey } from '../testing/journey';
import { HUB_ROUTE } from '../testing/syncService';
import type { Session } from '../testing/webdriver';
import {
  openStoredAccounts,
  openSyncSettings,
  pasteKeyAndSwitchOn,
  unlock,
  useLocalService,
  useSyncService,
  type JourneySyncService,
} from './testing/syncJourney';

const binary = process.env.QAVO_BINARY ?? '';
/** Once the service is back: the longest retry delay (60 s spread by 25 %), plus 10 s. */
const CATCH_UP_TARGET_MS = 85_000;
const display = process.env.DISPLAY ?? '';
const PASSWORD = 'two devices journey password';
const ACCOUNT = 'twodevices';

const SECRETS: Record<string, string> = {
  'Mail on the first': 'JBSWY3DPEHPK3PXP',
  'Shop held before joining': 'GEZDGNBVGY3TQOJQ',
  'Bank at the same moment': 'MFRGGZDFMZTWQ2LK',
  'Forum at the same moment': 'KRSXG5CTMVRXEZLU',
  'Games while away': 'NBSWY3DPFQQHO33S',
  'Notes while away': 'ORSXG5A2JZXW4ZLL',
};

let journey: Journey;
let double: JourneySyncService;

/**
 * A new data folder with its first password set on the journey's driver number `driver`,
 * and its synchronization pointed at the double.
 */
async function newFolder(driver: number, name: string): Promise<string> {
  const dataDir = journey.folder(name);
  const s = await journey.openOn(driver, dataDir);
  await setFirstPassword(s, PASSWORD);
  await s.close();
  useLocalService(dataDir);
  return dataDir;
}

/** The program on a data folder, unlocked, on the journey's driver number `driver`. */
async function open(driver: number, dataDir: string): Promise<Session> {
  const s = await journey.openOn(driver, dataDir);
  await unlock(s, PASSWORD);
  return s;
}

async function switchOn(s: Session, key: string): Promise<void> {
  await openSyncSettings(s);
  await pasteKeyAndSwitchOn(s, key);
  await s.waitFor("return document.querySelector('#syncStateOk')?.textContent === 'Syncing normally'", 60_000);
  await press(s, '#navHome');
  await waitForPath(s, '/');
}

/** Resolves once the account list shows exactly these names. */
const showsExactly = (s: Session, names: string[], timeoutMs: number) =>
  s.waitFor(
    `const shown = [...document.querySelectorAll('.qz-c-token-name')].map((e) => e.textContent).sort();
     return JSON.stringify(shown) === ${JSON.stringify(JSON.stringify([...names].sort()))};`,
    timeoutMs,
  );

/** What both devices show and what the double received, for a journey that failed. */
async function explain(sessionsShown: Record<string, Session>, error: unknown): Promise<never> {
  for (const [name, s] of Object.entries(sessionsShown)) {
    const shown = await s
      .execute("return [...document.querySelectorAll('.qz-c-token-name')].map((e) => e.textContent).sort().join(', ') + ' | ' + document.querySelector('[data-status-indicator] .qz-sr-only')?.textContent")
      .catch((e: unknown) => String(e));
    console.error(`${name} shows: ${String(shown)}`);
  }
  const { requests } = double.service;
  const start = requests[0]?.at ?? 0;
  const client = (r: { address: string; fields: [string, string][] }) =>
    r.fields.find(([n]) => n === 'client_id')?.[1] ?? /client_id=([^&]+)/.exec(r.address)?.[1] ?? '';
  for (const r of requests) console.error(`${r.at - start} ms ${r.method} ${r.route} ${r.status} ${client(r)} ${r.refusal ?? ''}`);
  throw error;
}

const statusIs = (s: Session, text: string, timeoutMs: number) =>
  s.waitFor(
    `return document.querySelector('[data-status-indicator] .qz-sr-only')?.textContent === ${JSON.stringify(text)}`,
    timeoutMs,
  );

describe.skipIf(!binary || !display)('two devices synchronizing at once never lose an account', () => {
  double = useSyncService();
  journey = useJourney({
    folderPrefix: 'qavo-twodevices',
    drivers: 2,
    env: double.env,
  });

  test('a device with an account joins, both add at once, the service goes away and comes back: both hold every account', async () => {
    const service = double.service;
    const key = service.issueAccessKey(ACCOUNT, 'user1');
    const [firstDir, secondDir] = await Promise.all([newFolder(0, 'first'), newFolder(1, 'second')]);

    // The first device of the account: its first pull finds no state, then it publishes.
    const first = await open(0, firstDir);
    await switchOn(first, key);
    await addAccount(first, SECRETS['Mail on the first'], 'Mail on the first');
    await expect.poll(() => service.storedStates(ACCOUNT, 'user1', 'default').length, { timeout: 30_000 }).toBe(1);

    // The second device already holds an account when it switches on.
    const second = await open(1, secondDir);
    await addAccount(second, SECRETS['Shop held before joining'], 'Shop held before joining');
    await switchOn(second, key);
    const joined = ['Mail on the first', 'Shop held before joining'];
    await Promise.all([showsExactly(second, joined, 60_000), showsExactly(first, joined, 60_000)]).catch((error: unknown) =>
      explain({ first, second }, error),
    );

    // Both add at the same moment; both pushes land, in whatever order.
    await Promise.all([
      addAccount(first, SECRETS['Bank at the same moment'], 'Bank at the same moment'),
      addAccount(second, SECRETS['Forum at the same moment'], 'Forum at the same moment'),
    ]);
    const together = [...joined, 'Bank at the same moment', 'Forum at the same moment'];
    await Promise.all([showsExactly(first, together, 60_000), showsExactly(second, together, 60_000)]).catch((error: unknown) =>
      explain({ first, second }, error),
    );

    // The service goes away; both add at once, so both fail together and say they cannot
    // reach it.
    await service.suspend();
    await Promise.all([
      addAccount(first, SECRETS['Games while away'], 'Games while away'),
      addAccount(second, SECRETS['Notes while away'], 'Notes while away'),
    ]);
    await Promise.all([statusIs(first, 'Cannot contact server', 30_000), statusIs(second, 'Cannot contact server', 30_000)]);

    // It comes back. Where their retries meet, the service answers the next two pulls
    // only after 3 s, so both are answered with the state from before the outage and both
    // push what they added; and the hub opens its next streams only after 2 s, so each
    // device's announcement may fall while the other is not listening. Both must catch up
    // by themselves, within the target, though nothing is replayed.
    for (let i = 0; i < 2; i++) service.script('/states', { delayMs: 3_000 }, 'GET');
    for (let i = 0; i < 6; i++) service.script(HUB_ROUTE, { delayMs: 2_000 }, 'GET');
    await service.resume();
    const back = Date.now();
    const every = Object.keys(SECRETS);
    const caughtUp = (s: Session) => showsExactly(s, every, CATCH_UP_TARGET_MS).then(() => Date.now() - back);
    const [firstMs, secondMs] = await Promise.all([caughtUp(first), caughtUp(second)]).catch((error: unknown) =>
      explain({ first, second }, error),
    );
    console.info(`two devices: caught up ${firstMs} ms and ${secondMs} ms after the service came back`);
    await Promise.all([statusIs(first, 'Synchronization is active', 60_000), statusIs(second, 'Synchronization is active', 60_000)]);

    // What each data folder holds, opened with the password: every account, with its key.
    await Promise.all([first.close(), second.close()]);
    const expected = every.map((name) => ({ name, key: SECRETS[name], deleted: false })).sort((a, b) => a.name.localeCompare(b.name));
    const [held, heldToo] = await Promise.all([openStoredAccounts(firstDir, PASSWORD), openStoredAccounts(secondDir, PASSWORD)]);
    expect(held.map(({ name, key, deleted }) => ({ name, key, deleted }))).toEqual(expected);
    expect(heldToo).toEqual(held);

    // The engine asked the double's leave for the signed headers, and nothing was refused.
    expect(service.preflights.some((p) => (p.headers['access-control-request-headers'] ?? '').includes('x-trn-auth-sig'))).toBe(true);
    expect(service.requests.filter((r) => r.refusal)).toEqual([]);
  }, 600_000);
});
