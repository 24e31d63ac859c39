// The syncer in chromium against the service double: the browser's fetch, its CORS
// checks (preflight of the signed headers, the exposed state headers) and its TLS,
// which trusts the double's certificate by its pinned key only.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { startPageHarness, type PageHarness } from '../testing/page';
import { startSyncService, type SyncService } from '../testing/syncService';

let h: PageHarness;
let service: SyncService;
beforeAll(async () => {
  service = await startSyncService();
  h = await startPageHarness({ chromiumArgs: [`--ignore-certificate-errors-spki-list=${service.spkiSha256}`] });
});
afterAll(async () => {
  await h?.close();
  await service?.stop();
});

test('a page registers, pushes, pulls with the bearer token and clock times, and pings', async () => {
  const key = service.issueAccessKey('pageacc', 'user1');
  const page = await h.open('frontend/testing/fixtures/syncerPage.ts');
  await expect.poll(() => page.textContent('#qavoly_app')).toBe('ready');
  const outcome = (await page.evaluate(([base, apiKey]) => window.runSyncer(base, apiKey, 'pageacc'), [service.base, key])) as {
    registered: string;
    pushStatus: number;
    pull: { status: number; content: { sid: number; state: { config: unknown[] } }; jwt: string };
    ping: boolean;
    samples: Array<Record<string, unknown>>;
  };
  expect(outcome.registered).toBe('pagedevice1');
  expect(outcome.pushStatus).toBe(204);
  expect(outcome.pull.status).toBe(200);
  expect(outcome.pull.content.state.config).toEqual([{ id: 'r1', __encrypted: 'rec' }]);
  // Readable only through the service's exposed headers.
  expect(outcome.pull.jwt).not.toBe('');
  expect(Number(outcome.samples[0].t1)).toBeGreaterThan(0);
  expect(outcome.samples[0].t0).toBe(service.requests.find((r) => r.method === 'GET' && r.route === '/states')!.headers['x-trn-t0']);
  expect(outcome.ping).toBe(true);
  // No cookies or other ambient credentials went with any request.
  for (const request of service.requests) expect(request.headers.cookie).toBeUndefined();
  expect(service.requests.every((r) => !r.refusal)).toBe(true);
});
