// What this catches: command wrappers and a storage store that only work against the
// fake bridge. Here the page gets the real page bridge script, pointed at a loopback
// endpoint that answers like the host (status header, raw or JSON bodies, error texts)
// from the fake host's file system, so the wire form of every storage command is real.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import ipc from '../../config/ipc.json';
import { repoRoot, startPageHarness, type PageHarness } from '../testing/page';
import { createFakeHost, type FakeHost } from '../testing/fakeHost';

const INVOKE_KEY = 'test-invoke-key';
let h: PageHarness;
let server: Server;
let host: FakeHost;
const seen: Array<{ cmd: string; type: string; headers: Record<string, string | string[] | undefined> }> = [];

async function answer(req: IncomingMessage, res: ServerResponse): Promise<void> {
  res.setHeader('Access-Control-Allow-Origin', '*');
  res.setHeader('Access-Control-Expose-Headers', ipc.headers.responseStatus);
  if (req.method === 'OPTIONS') {
    res.setHeader('Access-Control-Allow-Headers', '*');
    res.setHeader('Access-Control-Allow-Methods', 'POST');
    res.end();
    return;
  }
  const chunks: Buffer[] = [];
  for await (const chunk of req) chunks.push(chunk as Buffer);
  const raw = Buffer.concat(chunks);
  if (req.headers[ipc.headers.invokeKey.toLowerCase()] !== INVOKE_KEY) return; // dropped, like the host
  const cmd = decodeURIComponent((req.url ?? '/').slice(1));
  const type = String(req.headers['content-type'] ?? '');
  seen.push({ cmd, type, headers: req.headers });
  const args = type.startsWith('application/json') ? (raw.length ? JSON.parse(raw.toString('utf8')) : {}) : new Uint8Array(raw);
  const headers: Record<string, string> = {};
  for (const name of ['path', 'options']) if (typeof req.headers[name] === 'string') headers[name] = req.headers[name] as string;
  let status = 'ok';
  let body: unknown;
  try {
    body = await host.invoke(cmd, args, { headers });
  } catch (error) {
    status = 'error';
    body = error;
  }
  res.setHeader(ipc.headers.responseStatus, status);
  if (body instanceof ArrayBuffer) {
    res.setHeader('Content-Type', 'application/octet-stream');
    res.end(Buffer.from(body));
  } else {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(body ?? null));
  }
}

beforeAll(async () => {
  server = createServer((req, res) => void answer(req, res));
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  h = await startPageHarness();
});
afterAll(async () => {
  await h?.close();
  await new Promise((done) => server?.close(done));
});

function bridgeScript(pageUrl: string): string {
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('no endpoint address');
  const page = new URL(pageUrl);
  // The host's contract, with our loopback page and endpoint in place of the custom schemes.
  const contract = {
    ...ipc,
    pageScheme: 'http',
    pageHost: page.hostname,
    ipcScheme: 'http',
    ipcHost: `127.0.0.1:${address.port}`,
  };
  const source = readFileSync(resolve(repoRoot, 'src/framework/bridge.js'), 'utf8').trim();
  return `${source}(${JSON.stringify(contract)}, ${JSON.stringify(INVOKE_KEY)});`;
}

test('the storage store seals, writes, reads and opens a token list through the real page bridge', async () => {
  host = createFakeHost({ dataDir: '/home/tester/Qavo data' });
  seen.length = 0;
  const page = await h.open('frontend/vault/fixtures/storageRoundTrip.ts', { init: bridgeScript(h.baseUrl) });
  await page.waitForFunction(() => (window as any).__storageResult !== undefined, null, { timeout: 30_000 });
  expect(await page.evaluate(() => (window as any).__storageResult)).toEqual({
    saved: true,
    opened: { name: 'Mail', key: 'JBSWY3DPEHPK3PXP' },
    wrong: { ok: false, value: 'none', status: 'error' },
    info: { dataDir: '/home/tester/Qavo data' },
  });

  const file = host.readFile('secrets.txt') as string;
  expect(JSON.parse(file).__encryptionConfig.format).toBe(4);
  expect(file).not.toContain('JBSWY3DPEHPK3PXP');

  // The file's bytes travel as the raw body, the path percent-encoded in its header.
  const write = seen.find((s) => s.cmd === 'plugin:fs|write_text_file');
  expect(write?.type).toBe('application/octet-stream');
  expect(write?.headers.path).toBe(encodeURIComponent('/home/tester/Qavo data/_qavo_storage_/secrets.txt'));
  expect(JSON.parse(String(write?.headers.options))).toEqual({ append: false });
  expect(seen.map((s) => s.cmd).slice(0, 4)).toEqual([
    'plugin:cli|cli_matches',
    'plugin:path|join',
    'plugin:fs|mkdir',
    'plugin:path|join',
  ]);
});
