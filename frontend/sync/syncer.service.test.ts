// The syncer against the service double over real HTTPS: each route's request and
// reply, its error replies, the push/pull exclusion, the time limit over a stalled
// body, and the access key's secret never leaving the signer.
import { writable } from 'svelte/store';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { startSyncService, type SyncService } from '../testing/syncService';
import { makeTestCertificate, removeTestCertificate } from '../testing/testCertificate';
import type { TokenList } from '../tokens/tokenRecord';
import { CANNOT_CONNECT_CONTENT, createSyncer, type Syncer, type SyncerOptions } from './syncer';
import { createSyncConfig, type SyncConfigStore } from './syncConfig';
import { createTimeSkew, type ClockSample } from './timeSkew';

let service: SyncService;
let accountCounter = 0;

beforeAll(async () => {
  service = await startSyncService();
});
afterAll(async () => {
  await service.stop();
});
afterEach(() => {
  vi.restoreAllMocks();
});

interface Device {
  syncer: Syncer;
  syncConfig: SyncConfigStore;
  samples: ClockSample[];
  timeSkew: ReturnType<typeof createTimeSkew>;
  preferences: ReturnType<typeof writable<{ userLanguage: string }>>;
  accessKey: string;
  secret: string;
  accountId: string;
  clientId: string;
}

/** A device of a fresh account on the double, registered unless told otherwise. */
async function device(options: SyncerOptions & { register?: boolean; base?: string } = {}): Promise<Device> {
  accountCounter += 1;
  const accountId = `acc${accountCounter}`;
  const accessKey = service.issueAccessKey(accountId, 'user1');
  const clientId = `01jclient${accountCounter}`;
  const syncConfig = createSyncConfig('windows-pc-bakuzeme');
  syncConfig.patch({
    enabled: true,
    clientId,
    serverToUse: 'local',
    isLocalStateDirty: true,
    __decrypted: { apiKey: accessKey, accountId, userId: 'user1', groupId: 'default' },
  });
  const timeSkew = createTimeSkew();
  const samples: ClockSample[] = [];
  const add = timeSkew.add;
  timeSkew.add = (sample) => {
    if (sample) samples.push({ ...sample });
    add(sample);
  };
  const preferences = writable({ userLanguage: 'de' });
  const appConfig = { sync: { server: { prod: 'https://127.0.0.1:1/?route=', local: options.base ?? service.base } } };
  const syncer = createSyncer(appConfig, syncConfig, timeSkew, preferences, options);
  // Registered with the default limit: a short limit under test is for the calls under test.
  const registrar = createSyncer(appConfig, syncConfig, timeSkew, preferences, { ...options, timeout: undefined });
  if (options.register !== false) expect(await registrar.registerWithServer()).toBe(clientId);
  return { syncer, syncConfig, samples, timeSkew, preferences, accessKey, secret: accessKey.split('_')[4], accountId, clientId };
}

/** An account list as storage hands it out: envelopes beside their clear parts. */
function sealedList(): TokenList {
  return {
    format: 4,
    modified_at: 1_800_000_000_000,
    pwdChangeSig: 'a'.repeat(64),
    prevPwdChangeSig: '',
    __decrypted: { pwdChangeToken: { 0: 1 }, pwdChangeSecret: { 0: 2 } },
    __encrypted: '{"encryptedB64":"top","encryptionConfig":{}}',
    __encryptionConfig: { format: 4 },
    config: [
      {
        id: 'b1f3c0de-0000-4000-8000-000000000001',
        token: '',
        usage: 0,
        ordering: 0,
        pinned: false,
        color: '',
        lastOp: 1,
        cts: 1,
        mts: 2,
        __encrypted: '{"encryptedB64":"rec","encryptionConfig":{}}',
        __decrypted: { name: 'Mail', key: 'JBSWY3DPEHPK3PXP', group: 'default', icon: '', iconName: '' },
      },
    ],
  };
}

function requestsOf(d: Device) {
  return service.requests.filter((r) => r.address.includes(`account_id=${d.accountId}&`) || r.fields.some(([n, v]) => n === 'account_id' && v === d.accountId));
}

describe('register', () => {
  it('sends the five fields in order and returns the id the service gave', async () => {
    const d = await device();
    const [request] = requestsOf(d);
    expect(request.method).toBe('POST');
    expect(request.address).toBe(`${service.base}/clients`);
    expect(request.fields).toEqual([
      ['account_id', d.accountId],
      ['user_id', 'user1'],
      ['group_id', 'default'],
      ['client_id', d.clientId],
      ['client_name', 'windows-pc-bakuzeme'],
    ]);
    expect(request.headers['cookie']).toBeUndefined();
    expect(service.isRegistered(d.accountId, 'user1', 'default', d.clientId)).toBe(true);
  });

  it.each([
    { name: 'an error status', script: { status: 500 }, log: 'Response not ok, unable to register client' },
    { name: 'a reply without client_id', script: { body: '{}' }, log: 'Unable to register client under ' },
    { name: 'a reply with an empty client_id', script: { body: '{"client_id":""}' }, log: 'Unable to register client under ' },
    { name: 'a reply that is not JSON', script: { body: '<html>' }, log: 'registerWithServer: error registering client' },
  ])('$name gives no id and says so on the console', async ({ script, log }) => {
    const d = await device({ register: false });
    const console = vi.spyOn(globalThis.console, 'error').mockImplementation(() => {});
    service.script('/clients', script);
    expect(await d.syncer.registerWithServer()).toBeUndefined();
    expect(console.mock.calls[0][0]).toBe(log);
  });

  it('a key of another account is refused by the service, and registration gives no id', async () => {
    const d = await device({ register: false });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const other = service.issueAccessKey('someoneelse', 'user1');
    d.syncConfig.patch({ __decrypted: { ...d.syncConfig.current().__decrypted, apiKey: other } });
    expect(await d.syncer.registerWithServer()).toBeUndefined();
    expect(requestsOf(d).at(-1)!.status).toBe(403);
  });

  it('an invalid key sends nothing and gives no id', async () => {
    const d = await device({ register: false });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    d.syncConfig.patch({ __decrypted: { ...d.syncConfig.current().__decrypted, apiKey: 'tvk_only_four_parts' } });
    const before = service.requests.length;
    expect(await d.syncer.registerWithServer()).toBeUndefined();
    expect(service.requests.length).toBe(before);
  });
});

describe('push', () => {
  it('sends the eight fields and a state without any clear part; the service answers 204', async () => {
    const d = await device();
    d.syncConfig.patch({ hasPasswordChange: true });
    const response = await d.syncer.syncUp(sealedList());
    expect(response && response.status).toBe(204);
    const request = requestsOf(d).at(-1)!;
    expect(request.address).toBe(`${service.base}/states`);
    expect(request.fields.map(([n]) => n)).toEqual([
      'account_id', 'user_id', 'group_id', 'client_id', 'client_name', 'has_pwd_change', 'lang', 'state',
    ]);
    const fields = new Map(request.fields);
    expect(fields.get('has_pwd_change')).toBe('1');
    expect(fields.get('lang')).toBe('de');
    expect(request.rawBody).not.toContain('JBSWY3DPEHPK3PXP');
    expect(request.rawBody).not.toContain('__decrypted');
    const state = JSON.parse(fields.get('state')!);
    expect(Object.keys(state)).toEqual(['format', 'modified_at', 'pwdChangeSig', 'prevPwdChangeSig', '__encrypted', '__encryptionConfig', 'config']);
    expect(state.config[0].__encrypted).toBe(sealedList().config[0].__encrypted);
    expect(service.storedStates(d.accountId, 'user1', 'default')).toHaveLength(1);
  });

  it('the device language is sent as the empty text, and no password change as "0"', async () => {
    const d = await device();
    d.preferences.set({ userLanguage: '' });
    await d.syncer.syncUp(sealedList());
    const fields = new Map(requestsOf(d).at(-1)!.fields);
    expect([fields.get('lang'), fields.get('has_pwd_change')]).toEqual(['', '0']);
  });

  it.each([
    { name: 'sync is off', patch: { enabled: false } },
    { name: 'the device has no id', patch: { clientId: '' } },
    { name: 'nothing waits to be pushed', patch: { isLocalStateDirty: false } },
  ])('is refused without a request when $name', async ({ patch }) => {
    const d = await device();
    d.syncConfig.patch(patch);
    const before = service.requests.length;
    expect(await d.syncer.syncUp(sealedList())).toBe(false);
    expect(service.requests.length).toBe(before);
  });

  it('a list with a record that lost its envelope is never pushed', async () => {
    const d = await device();
    const list = sealedList();
    delete list.config[0].__encrypted;
    const before = service.requests.length;
    await expect(d.syncer.syncUp(list)).rejects.toThrow('Account 0 of the list to push has no sealed envelope');
    expect(service.requests.length).toBe(before);
    // The push flag is cleared all the same.
    expect(await d.syncer.syncUp(sealedList())).not.toBe(false);
  });

  it('an error reply is handed to the caller as the response', async () => {
    const d = await device();
    service.script('/states', { status: 503 }, 'POST');
    const response = await d.syncer.syncUp(sealedList());
    expect(response && response.status).toBe(503);
  });
});

describe('pull', () => {
  it('202 while the service holds no state, then 200 with the state and increasing sids, then 204', async () => {
    const d = await device();
    const first = await d.syncer.syncDown();
    expect(first).toMatchObject({ status: 202, content: '' });
    expect(first && first.jwt).not.toBe('');

    await d.syncer.syncUp(sealedList());
    await d.syncer.syncUp({ ...sealedList(), modified_at: 1_800_000_000_001 });
    const pulled = await d.syncer.syncDown();
    expect(pulled && pulled.status).toBe(200);
    const content = (pulled as { content: { state: { modified_at: number; config: unknown[] }; sid: number; received_at_ts: number } }).content;
    const sids = service.storedStates(d.accountId, 'user1', 'default').map((s) => s.sid);
    expect(sids[1]).toBe(sids[0] + 1);
    expect(content.sid).toBe(sids[1]);
    expect(content.state.modified_at).toBe(1_800_000_000_001);
    expect(typeof content.received_at_ts).toBe('number');

    d.syncConfig.patch({ lastSharedStateSid: content.sid });
    expect(await d.syncer.syncDown()).toMatchObject({ status: 204, content: '' });
    expect(requestsOf(d).at(-1)!.address).toBe(
      `${service.base}/states&account_id=${d.accountId}&user_id=user1&group_id=default&client_id=${d.clientId}&sid=${content.sid}`,
    );
    // Forced, the service answers with the state all the same.
    expect(await d.syncer.syncDown(true)).toMatchObject({ status: 200 });
    expect(requestsOf(d).at(-1)!.address).toMatch(/&sid=\d+&force=1$/);
  });

  it('a successful pull hands the four times to the clock-skew estimator', async () => {
    const d = await device();
    const before = Date.now();
    await d.syncer.syncDown();
    expect(d.samples).toHaveLength(1);
    const [{ t0, t1, t2, t3 }] = d.samples;
    expect(t0).toBe(requestsOf(d).at(-1)!.headers['x-trn-t0']);
    for (const t of [t1, t2]) expect(Number(t)).toBeGreaterThanOrEqual(before);
    expect(t3 as number).toBeGreaterThanOrEqual(Number(t2) - 1_000);
  });

  it('an error status gives "Cannot connect to server", no token and no clock sample', async () => {
    const d = await device();
    service.script('/states', { status: 500, headers: { 'x-trn-states-auth': 'token' } }, 'GET');
    expect(await d.syncer.syncDown()).toEqual({ status: 500, content: CANNOT_CONNECT_CONTENT, jwt: '' });
    expect(d.samples).toHaveLength(0);
  });

  it('204 without the time headers counts them as 0, and the estimator refuses the sample', async () => {
    const d = await device();
    service.script('/states', { status: 204, omitTimeHeaders: true }, 'GET');
    expect(await d.syncer.syncDown()).toEqual({ status: 204, content: '', jwt: '' });
    expect(d.samples[0]).toMatchObject({ t0: 0, t1: 0, t2: 0 });
    expect(await new Promise((resolve) => d.timeSkew.subscribe(resolve)())).toEqual({ roundTrip: 0, skew: 0, count: 0 });
  });

  it.each([
    { body: 'null', content: [] },
    { body: '0', content: [] },
    { body: '""', content: [] },
    { body: '{"hello":1}', content: { hello: 1 } },
  ])('a 200 body of $body gives the content $content', async ({ body, content }) => {
    const d = await device();
    service.script('/states', { status: 200, body }, 'GET');
    expect(await d.syncer.syncDown()).toMatchObject({ status: 200, content });
  });

  it('a 200 with an empty body fails with a JSON error after saying so on the console', async () => {
    const d = await device();
    const console = vi.spyOn(globalThis.console, 'error').mockImplementation(() => {});
    service.script('/states', { status: 200, body: '' }, 'GET');
    await expect(d.syncer.syncDown()).rejects.toThrow(SyntaxError);
    expect(console.mock.calls[0][0]).toBe('Error fetching updates from server');
  });

  it('is refused while sync is off, without a request', async () => {
    const d = await device();
    d.syncConfig.patch({ enabled: false });
    const before = service.requests.length;
    expect(await d.syncer.syncDown()).toBe(false);
    expect(service.requests.length).toBe(before);
  });

  it('a state id from the service cannot add parameters to the address', async () => {
    const d = await device();
    d.syncConfig.patch({ lastSharedStateSid: '7&account_id=other' });
    await d.syncer.syncDown();
    const request = requestsOf(d).at(-1)!;
    expect(request.address.endsWith('&sid=7%26account_id%3Dother')).toBe(true);
    expect(request.status).toBe(400); // the double takes ids only
  });
});

describe('a push and a pull never overlap', () => {
  it('a pull while a push is in flight, and a push while a pull is, return false and send nothing', async () => {
    const d = await device();
    service.script('/states', { delayMs: 1_000 }, 'POST');
    const push = d.syncer.syncUp(sealedList());
    await vi.waitFor(() => expect(requestsOf(d).filter((r) => r.method === 'POST' && r.route === '/states')).toHaveLength(1));
    const count = service.requests.length;
    expect(await d.syncer.syncDown()).toBe(false);
    expect(await d.syncer.syncUp(sealedList())).toBe(false);
    expect(service.requests.length).toBe(count);
    expect(await push).toMatchObject({ status: 204 });

    service.script('/states', { delayMs: 1_000 }, 'GET');
    const pull = d.syncer.syncDown();
    expect(await d.syncer.syncUp(sealedList())).toBe(false);
    expect(await d.syncer.syncDown()).toBe(false);
    expect(await pull).toMatchObject({ status: 200 });
    // Both flags are cleared once the requests settle, also after a failure.
    service.script('/states', { status: 200, body: '' }, 'GET');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(d.syncer.syncDown()).rejects.toThrow();
    expect(await d.syncer.syncDown()).toMatchObject({ status: 200 });
  });

  it('registration and ping are not held back by a push in flight', async () => {
    const d = await device();
    service.script('/states', { delayMs: 1_000 }, 'POST');
    const push = d.syncer.syncUp(sealedList());
    expect(await d.syncer.ping(d.accessKey)).toBe(true);
    expect(await d.syncer.registerWithServer()).toBe(d.clientId);
    await push;
  });
});

describe('ping', () => {
  it('is true when the service accepts the key, with the saved ids in the address', async () => {
    const d = await device({ register: false });
    expect(await d.syncer.ping(d.accessKey)).toBe(true);
    expect(service.requests.at(-1)!.address).toBe(
      `${service.base}/ping&account_id=${d.accountId}&user_id=user1&group_id=default&client_id=${d.clientId}`,
    );
  });

  it('a candidate key of another account is asked for under its own ids, so a first set-up can be checked', async () => {
    const d = await device({ register: false });
    const candidate = service.issueAccessKey('acc9999', 'user9');
    expect(await d.syncer.ping(candidate)).toBe(true);
    const request = service.requests.at(-1)!;
    expect(request.address).toContain(`&account_id=acc9999&user_id=user9&group_id=default&client_id=${d.clientId}`);
    // The candidate is not kept.
    expect(d.syncConfig.current().__decrypted).toMatchObject({ apiKey: d.accessKey, accountId: d.accountId, userId: 'user1' });
  });

  it.each([
    { name: 'a key the service does not know', key: (d: Device) => d.accessKey.replace(/_[0-9a-f]+$/, '_00') },
  ])('$name is false', async ({ key }) => {
    const d = await device({ register: false });
    expect(await d.syncer.ping(key(d))).toBe(false);
    expect(service.requests.at(-1)!.status).toBe(401);
  });

  it('an invalid candidate fails with "__invalid_key__" and sends nothing', async () => {
    const d = await device({ register: false });
    const before = service.requests.length;
    await expect(d.syncer.ping('tvk_a_b')).rejects.toThrow('__invalid_key__');
    expect(service.requests.length).toBe(before);
  });
});

describe('the time limit', () => {
  it('a body that stalls after its headers is cut off with the time-out text', async () => {
    // Long enough for a busy machine to answer the other requests in time.
    const d = await device({ timeout: 2_000 });
    await d.syncer.syncUp(sealedList());
    service.script('/states', { stallBody: true }, 'GET');
    const started = Date.now();
    const address = `${service.base}/states&account_id=${d.accountId}&user_id=user1&group_id=default&client_id=${d.clientId}`;
    await expect(d.syncer.syncDown()).rejects.toThrow(`SYNC: fetch request aborted after timeout (2000ms). URL: ${address}`);
    expect(requestsOf(d).at(-1)!.status).toBe(200); // the headers came in time
    expect(Date.now() - started).toBeLessThan(10_000);
    // The pull flag is cleared after the time-out.
    expect(await d.syncer.syncDown()).toMatchObject({ status: 200 });
  });

  it('headers that come too late fail the push with the time-out text', async () => {
    const d = await device({ timeout: 500 });
    service.script('/states', { delayMs: 3_000 }, 'POST');
    await expect(d.syncer.syncUp(sealedList())).rejects.toThrow('SYNC: fetch request aborted after timeout (500ms).');
  });
});

describe('transport security', () => {
  it('a service whose certificate no trusted authority signed is refused', async () => {
    const stranger = makeTestCertificate();
    const untrusted = await startSyncService({ certificate: stranger });
    try {
      const d = await device({ register: false, base: untrusted.base });
      vi.spyOn(console, 'error').mockImplementation(() => {});
      expect(await d.syncer.registerWithServer()).toBeUndefined();
      await expect(d.syncer.ping(d.accessKey)).rejects.toThrow();
      expect(untrusted.requests).toHaveLength(0);
    } finally {
      await untrusted.stop();
      removeTestCertificate(stranger);
    }
  });
});

describe("the access key's secret", () => {
  it('appears in no request, console line or error text, whatever the outcome', async () => {
    const logged: unknown[][] = [];
    for (const level of ['error', 'warn', 'log', 'info', 'debug'] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void logged.push(args));
    }
    const d = await device({ timeout: 2_000 });
    const errors: unknown[] = [];
    const attempt = async (run: () => Promise<unknown>) => {
      try {
        await run();
      } catch (error) {
        errors.push(error);
      }
    };
    await attempt(() => d.syncer.syncUp(sealedList()));
    await attempt(() => d.syncer.syncDown());
    await attempt(() => d.syncer.ping(d.accessKey));
    service.script('/clients', { status: 500 });
    await attempt(() => d.syncer.registerWithServer());
    service.script('/clients', { body: 'not json' });
    await attempt(() => d.syncer.registerWithServer());
    service.script('/states', { status: 200, body: '{' }, 'GET');
    await attempt(() => d.syncer.syncDown());
    service.script('/states', { stallBody: true }, 'GET');
    await attempt(() => d.syncer.syncDown());
    d.syncConfig.patch({ serverToUse: 'prod' }); // a port where nothing listens
    await attempt(() => d.syncer.syncDown());
    await attempt(() => d.syncer.registerWithServer());
    expect(errors.length).toBeGreaterThanOrEqual(3);
    expect(logged.length).toBeGreaterThanOrEqual(3);

    const describe = (value: unknown): string => {
      if (value instanceof Error) return `${value.name} ${value.message} ${value.stack} ${describe((value as { cause?: unknown }).cause)}`;
      if (value instanceof Response) return `${value.url} ${value.status} ${JSON.stringify([...value.headers])}`;
      try {
        return JSON.stringify(value) ?? String(value);
      } catch {
        return String(value);
      }
    };
    const seen = [
      ...requestsOf(d).map((r) => `${r.address} ${JSON.stringify(r.headers)} ${r.rawBody}`),
      ...logged.map((args) => args.map(describe).join(' ')),
      ...errors.map(describe),
    ].join('\n');
    expect(seen).not.toContain(d.secret);
  });
});
