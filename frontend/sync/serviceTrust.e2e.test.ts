// The real program's engine reaches the synchronization service double over HTTPS only
// when the test build is told to trust the double's certificate for 127.0.0.1; without
// that, verification refuses the connection as it would for any unknown certificate.
// Needs QAVO_BINARY (ctest sets it to the test build's program); skipped without it.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { join } from 'node:path';
import { useJourney, type Journey } from '../testing/journey';
import { startSyncService, type SyncService } from '../testing/syncService';
import { makeTestCertificate, removeTestCertificate, type TestCertificate } from '../testing/testCertificate';

const binary = process.env.QAVO_BINARY ?? '';

let certificate: TestCertificate;
let service: SyncService;

/** What the page's fetch of the double's ping address ends with: a status or the error's name. */
async function pingFrom(journey: Journey): Promise<string> {
  const session = await journey.open(journey.folder());
  await session.waitFor("return !!document.querySelector('[data-path]')", 60_000);
  await session.execute(
    `window.__trustOutcome = null;
     fetch(${JSON.stringify(service.base + 'ping')}, { method: 'POST', credentials: 'omit' })
       .then((r) => { window.__trustOutcome = String(r.status); }, (e) => { window.__trustOutcome = e.name; });`,
  );
  return await session.waitFor<string>('return window.__trustOutcome', 30_000);
}

describe.skipIf(!binary)('trust of the synchronization double in the real program', () => {
  beforeAll(async () => {
    certificate = makeTestCertificate();
    service = await startSyncService({ certificate });
  });

  afterAll(async () => {
    await service?.stop();
    if (certificate) removeTestCertificate(certificate);
  });

  describe.each([
    ['trusted for loopback', true],
    ['not trusted', false],
  ])('a page whose build has the certificate %s', (_name, trusted) => {
    const journey = useJourney({
      folderPrefix: 'qavo-trust',
      env: () => (trusted ? { QAVO_TEST_SYNC_CERT_FILE: join(certificate.dir, 'server.pem') } : {}),
    });

    test(trusted ? 'reaches the double' : 'is refused by verification', async () => {
      const outcome = await pingFrom(journey);
      if (trusted) expect(outcome).toMatch(/^\d{3}$/);
      else expect(outcome).toBe('TypeError');
    }, 120_000);
  });
});
