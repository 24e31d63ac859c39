// The real program's engine reaches the synchronization service double over HTTPS only
// when the test build is told to trust the double's certificate for 127.0.0.1; without
// that, verification refuses the connection as it would for any unknown certificate.
// Needs QAVO_BINARY (ctest sets it to the test build's program); skipped without it.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDriver, type Driver } from '../testing/webdriver';
import { freePort } from '../testing/journey';
import { startSyncService, type SyncService } from '../testing/syncService';
import { makeTestCertificate, removeTestCertificate, type TestCertificate } from '../testing/testCertificate';

const binary = process.env.QAVO_BINARY ?? '';

let certificate: TestCertificate;
let service: SyncService;
const folders: string[] = [];

/** What the page's fetch of the double's ping address ends with: a status or the error's name. */
async function pingFrom(driver: Driver): Promise<string> {
  const dataDir = mkdtempSync(join(tmpdir(), 'qavo-trust-'));
  folders.push(dataDir);
  const session = await driver.newSession(binary, [`--data-dir=${dataDir}`]);
  try {
    await session.waitFor("return !!document.querySelector('[data-path]')", 60_000);
    await session.execute(
      `window.__trustOutcome = null;
       fetch(${JSON.stringify(service.base + 'ping')}, { method: 'POST', credentials: 'omit' })
         .then((r) => { window.__trustOutcome = String(r.status); }, (e) => { window.__trustOutcome = e.name; });`,
    );
    return await session.waitFor<string>('return window.__trustOutcome', 30_000);
  } finally {
    await session.close();
  }
}

describe.skipIf(!binary)('trust of the synchronization double in the real program', () => {
  beforeAll(async () => {
    certificate = makeTestCertificate();
    service = await startSyncService({ certificate });
  });

  afterAll(async () => {
    await service?.stop();
    if (certificate) removeTestCertificate(certificate);
    for (const dir of folders) rmSync(dir, { recursive: true, force: true });
  });

  test.each([
    ['trusted for loopback', true],
    ['not trusted', false],
  ])('a page whose build has the certificate %s', async (_name, trusted) => {
    const env = trusted ? { QAVO_TEST_SYNC_CERT_FILE: join(certificate.dir, 'server.pem') } : {};
    const driver = await startDriver({ port: await freePort(), env });
    try {
      const outcome = await pingFrom(driver);
      if (trusted) expect(outcome).toMatch(/^\d{3}$/);
      else expect(outcome).toBe('TypeError');
    } finally {
      await driver.stop();
    }
  }, 120_000);
});
