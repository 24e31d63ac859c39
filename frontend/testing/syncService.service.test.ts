// The service double refuses what the real service must refuse. Requests here are
// signed by hand with node's HMAC, not by the client under test.
import { createHmac, randomUUID } from 'node:crypto';
import { connect } from 'node:net';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { appConfig } from '../core/appConfig';
import { startSyncService, SYNC_SERVICE_HEADERS, type SyncService } from './syncService';

let service: SyncService;
let key: string;
let keyId: string;
let secret: string;

beforeAll(async () => {
  service = await startSyncService();
  key = service.issueAccessKey('acc1', 'user1');
  [, , , keyId, secret] = key.split('_');
});
afterAll(async () => {
  await service.stop();
});

interface Send {
  method?: 'GET' | 'POST' | 'PUT';
  params?: [string, string][];
  fields?: [string, string][];
  /** Changes to the signing inputs or the sent headers. */
  nonce?: string;
  time?: number;
  signWith?: string;
  keyIdHeader?: string;
  signedPayload?: string;
}

const ids: [string, string][] = [
  ['account_id', 'acc1'],
  ['user_id', 'user1'],
  ['group_id', 'default'],
  ['client_id', 'dev1'],
];
const registerFields: [string, string][] = [...ids, ['client_name', 'bakuzeme']];
const sealedState = {
  format: 4,
  modified_at: 1,
  prevPwdChangeSig: '',
  __encrypted: 'top',
  __encryptionConfig: {},
  config: [{ id: 'r1', __encrypted: 'rec' }],
};
const pushFields = (state: unknown = sealedState, hasPwdChange = '0'): [string, string][] => [
  ...registerFields,
  ['has_pwd_change', hasPwdChange],
  ['lang', ''],
  ['state', typeof state === 'string' ? state : JSON.stringify(state)],
];

async function send(route: string, options: Send = {}): Promise<Response> {
  const method = options.method ?? 'GET';
  const address = service.base + route + (options.params ?? []).map(([n, v]) => `&${n}=${v}`).join('');
  const fields = options.fields ?? [];
  const payload =
    options.signedPayload ??
    (method === 'POST' ? (fields.length ? JSON.stringify(Object.fromEntries(fields)) : '') : address);
  const nonce = options.nonce ?? randomUUID().replaceAll('-', '');
  const time = String(options.time ?? Date.now());
  const signature = createHmac('sha256', options.signWith ?? secret).update(`${nonce}/${time}/${keyId}/${payload}`).digest('hex');
  let body: FormData | undefined;
  if (fields.length) {
    body = new FormData();
    for (const [n, v] of fields) body.append(n, v);
  }
  return fetch(address, {
    method,
    body,
    headers: {
      'x-trn-auth-stk': nonce,
      'x-trn-auth-sts': time,
      'x-trn-auth-sid': options.keyIdHeader ?? keyId,
      'x-trn-auth-sig': signature,
      'x-trn-t0': time,
    },
  });
}

describe('authentication', () => {
  it('a correctly signed ping is answered 200', async () => {
    expect((await send('/ping', { params: ids })).status).toBe(200);
  });

  it.each<[string, Send, number]>([
    ['a signature made with another secret', { signWith: 'ff00' }, 401],
    ['a signature over another address', { signedPayload: 'https://127.0.0.1/?route=/ping' }, 401],
    ['a send time ten minutes old', { time: Date.now() - 600_000 }, 401],
    ['a send time ten minutes ahead', { time: Date.now() + 600_000 }, 401],
    ['a nonce that is not 32 hex digits', { nonce: 'abc' }, 401],
    ['a key id the service never issued', { keyIdHeader: '0badbeef' }, 401],
    ['the ids of an account the key is not bound to', { params: [['account_id', 'acc2'], ...ids.slice(1)] }, 403],
  ])('%s is refused', async (_name, options, status) => {
    const response = await send('/ping', { params: ids, ...options });
    expect(response.status).toBe(status);
    expect(service.requests.at(-1)!.refusal).toBeTruthy();
  });

  it('a nonce used once is refused the second time', async () => {
    const nonce = randomUUID().replaceAll('-', '');
    expect((await send('/ping', { params: ids, nonce })).status).toBe(200);
    expect((await send('/ping', { params: ids, nonce })).status).toBe(401);
    expect(service.requests.at(-1)!.refusal).toBe('replayed x-trn-auth-stk');
  });
});

describe('fields and parameters are exactly those of the route', () => {
  it.each<[string, string, Send]>([
    ['a ping without client_id', '/ping', { params: ids.slice(0, 3) }],
    ['a ping with an extra parameter', '/ping', { params: [...ids, ['sid', '1']] }],
    ['a pull with its parameters out of order', '/states', { params: [ids[1], ids[0], ids[2], ids[3]] }],
    ['a pull with force before sid', '/states', { params: [...ids, ['force', '1'], ['sid', '1']] }],
    ['a registration without client_name', '/clients', { method: 'POST', fields: ids }],
    ['a registration with the fields out of order', '/clients', { method: 'POST', fields: [ids[1], ids[0], ...registerFields.slice(2)] }],
    ['a push without lang', '/states', { method: 'POST', fields: pushFields().filter(([n]) => n !== 'lang') }],
    ['a push with has_pwd_change "yes"', '/states', { method: 'POST', fields: pushFields(sealedState, 'yes') }],
  ])('%s is refused with 400', async (_name, route, options) => {
    if (options.method === 'POST' && route === '/states') await send('/clients', { method: 'POST', fields: registerFields });
    expect((await send(route, options)).status).toBe(400);
  });
});

describe('a pushed state', () => {
  beforeAll(async () => {
    expect((await send('/clients', { method: 'POST', fields: registerFields })).status).toBe(200);
  });

  it.each<[string, unknown]>([
    ['a record with its clear part', { ...sealedState, config: [{ id: 'r1', __encrypted: 'rec', __decrypted: { key: 'JBSW' } }] }],
    ['a list with its own clear part', { ...sealedState, __decrypted: {} }],
    ['a record without its envelope', { ...sealedState, config: [{ id: 'r1' }] }],
    ['a record without a text id', { ...sealedState, config: [{ id: 7, __encrypted: 'rec' }] }],
    ['a list without its envelope', { ...sealedState, __encrypted: undefined }],
    ['a text that is not JSON', '{"format":'],
  ])('holding %s is refused and not stored', async (_name, state) => {
    const before = service.storedStates('acc1', 'user1', 'default').length;
    expect((await send('/states', { method: 'POST', fields: pushFields(state) })).status).toBe(400);
    expect(service.storedStates('acc1', 'user1', 'default')).toHaveLength(before);
  });

  it('from a device not registered under the account is refused', async () => {
    const fields = pushFields().map(([n, v]): [string, string] => [n, n === 'client_id' ? 'stranger' : v]);
    expect((await send('/states', { method: 'POST', fields })).status).toBe(403);
  });

  it('sealed, is stored under the next integer sid and pulled back', async () => {
    const first = await send('/states', { method: 'POST', fields: pushFields() });
    const second = await send('/states', { method: 'POST', fields: pushFields({ ...sealedState, modified_at: 2 }) });
    expect([first.status, second.status]).toEqual([204, 204]);
    const held = service.storedStates('acc1', 'user1', 'default');
    expect(held.at(-1)!.sid).toBe(held.at(-2)!.sid + 1);
    const pulled = await send('/states', { params: ids });
    expect(pulled.status).toBe(200);
    expect(await pulled.json()).toMatchObject({ state: { modified_at: 2 }, sid: held.at(-1)!.sid });
    expect((await send('/states', { params: [...ids, ['sid', String(held.at(-1)!.sid)]] })).status).toBe(204);
  });
});

describe('routes, methods and the page', () => {
  it.each<[string, string, Send, number]>([
    ['an unknown route', '/tokens', {}, 404],
    ['a GET of /clients', '/clients', {}, 405],
    ['a POST to /ping', '/ping', { method: 'POST', fields: ids }, 405],
  ])('%s is refused', async (_name, route, options, status) => {
    expect((await send(route, options)).status).toBe(status);
  });

  it('a preflight allows the signed headers, and replies expose the state headers', async () => {
    const preflight = await fetch(`${service.base}/states`, {
      method: 'OPTIONS',
      headers: { origin: 'qavo://localhost', 'access-control-request-method': 'GET' },
    });
    expect(preflight.status).toBe(204);
    expect(service.preflights.at(-1)?.headers['access-control-request-method']).toBe('GET');
    expect(preflight.headers.get('access-control-allow-origin')).toBe('*');
    expect(preflight.headers.get('access-control-allow-methods')).toContain('POST');
    const allowed = preflight.headers.get('access-control-allow-headers')!.split(', ');
    expect(allowed).toEqual(expect.arrayContaining([...SYNC_SERVICE_HEADERS]));
    const refused = await send('/tokens');
    expect(refused.headers.get('access-control-allow-origin')).toBe('*');
    expect(refused.headers.get('access-control-expose-headers')!.split(', ')).toEqual(
      expect.arrayContaining(['x-trn-states-auth', 'x-trn-t0', 'x-trn-t1', 'x-trn-t2']),
    );
  });

  it('an outage: while suspended nothing answers, and once resumed the same key and device are served again', async () => {
    expect((await send('/clients', { method: 'POST', fields: registerFields })).status).toBe(200);
    await service.suspend();
    await expect(send('/ping', { params: ids })).rejects.toThrow();
    await service.resume();
    expect((await send('/ping', { params: ids })).status).toBe(200);
    expect((await send('/states', { params: ids })).status).toBeLessThan(300);
  });

  it('an outage ends every connection, even one whose TLS handshake has not come, and ends at once', async () => {
    // A client that has connected but not yet greeted (as a device's next try may be at
    // the moment the service goes away) must not hold the outage open, nor be served.
    const silent = connect(service.port, '127.0.0.1');
    await new Promise((resolve) => silent.once('connect', resolve));
    const closed = new Promise((resolve) => silent.once('close', resolve));
    const suspended = service.suspend().then(() => 'suspended');
    const late = new Promise((resolve) => setTimeout(() => resolve('still open after 5 s'), 5_000));
    expect(await Promise.race([suspended, late])).toBe('suspended');
    await closed;
    await service.resume();
    expect((await send('/ping', { params: ids })).status).toBe(200);
  });

  it('a scripted reply is used once, then the route answers as usual', async () => {
    service.script('/ping', { status: 503 });
    expect((await send('/ping', { params: ids })).status).toBe(503);
    expect((await send('/ping', { params: ids })).status).toBe(200);
  });
});

describe('the live-update hub', () => {
  const topic = (account = 'acc1') => `${appConfig.sync.topicBase}/${account}/user1/default`;
  const hub = (token: string | null, topicValue = topic(), headers: Record<string, string> = {}) =>
    fetch(`${service.sseBase}?${new URLSearchParams({ topic: topicValue })}`, {
      headers: { accept: 'text/event-stream', ...(token === null ? {} : { authorization: `Bearer ${token}` }), ...headers },
    });

  /** Reads the stream until its text holds `expected` or it ends, or fails after 5 s. */
  async function readUntil(response: Response, expected: string): Promise<string> {
    const reader = response.body!.getReader();
    const decoder = new TextDecoder();
    let text = '';
    const deadline = Date.now() + 5_000;
    while (!text.includes(expected)) {
      if (Date.now() > deadline) throw new Error(`the stream never sent ${expected}; got ${text}`);
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
    }
    await reader.cancel();
    return text;
  }

  async function pullToken(): Promise<string> {
    await send('/clients', { method: 'POST', fields: registerFields });
    const pulled = await send('/states', { params: ids });
    await pulled.body?.cancel();
    return pulled.headers.get('x-trn-states-auth')!;
  }

  it.each<[string, () => Promise<Response>, number]>([
    ['without a token', () => hub(null), 401],
    ['with a token no pull issued', () => hub('made-up'), 401],
    ['for the topic of another account', async () => hub(await pullToken(), topic('acc2')), 403],
    ['with a parameter besides the topic', async () => fetch(`${service.sseBase}?topic=${encodeURIComponent(topic())}&x=1`, { headers: { authorization: `Bearer ${await pullToken()}` } }), 400],
  ])('a subscription %s is refused', async (_name, open, status) => {
    const response = await open();
    expect(response.status).toBe(status);
    await response.body?.cancel();
  });

  it('announces a push to the group as "newState" with its publisher and sid, and replays nothing after the last event id', async () => {
    const token = await pullToken();
    const stream = await hub(token);
    expect(stream.status).toBe(200);
    expect(stream.headers.get('content-type')).toBe('text/event-stream');
    expect((await send('/states', { method: 'POST', fields: pushFields() })).status).toBe(204);
    const sid = service.storedStates('acc1', 'user1', 'default').at(-1)!.sid;
    const text = await readUntil(stream, '\n\n' + 'id:');
    const id = /id: (\S+)\nevent: newState\ndata: (.*)\n\n/.exec(text)!;
    expect(JSON.parse(id[2])).toEqual({ clientId: 'dev1', sid });

    // A push while no stream was open is announced to none: a hub need not keep history.
    await vi.waitFor(() => expect(service.openStreams('acc1', 'user1', 'default')).toBe(0));
    await send('/states', { method: 'POST', fields: pushFields() });
    const later = await hub(token, topic(), { 'last-event-id': id[1] });
    await vi.waitFor(() => expect(service.openStreams('acc1', 'user1', 'default')).toBe(1));
    await send('/states', { method: 'POST', fields: pushFields() });
    const heard = await readUntil(later, `"sid":${sid + 2}`);
    expect(heard).not.toContain(`"sid":${sid + 1}}`);
    expect(service.requests.at(-2)!.headers['last-event-id']).toBe(id[1]);
  });

  it('closes every stream when told to, and a preflight allows the subscription headers', async () => {
    const stream = await hub(await pullToken());
    await vi.waitFor(() => expect(service.openStreams('acc1', 'user1', 'default')).toBeGreaterThan(0));
    service.dropStreams();
    // The stream ends: reading stops with what came before.
    expect(await readUntil(stream, 'never')).toBe(':\n\n');
    const preflight = await fetch(service.sseBase, { method: 'OPTIONS', headers: { origin: 'qavo://localhost', 'access-control-request-method': 'GET' } });
    expect(preflight.headers.get('access-control-allow-headers')!.split(', ')).toEqual(expect.arrayContaining(['authorization', 'last-event-id']));
  });
});

describe('lifetime', () => {
  it('the double stops by itself after its lifetime', async () => {
    const shortLived = await startSyncService({ lifetimeMs: 100 });
    await new Promise((resolve) => setTimeout(resolve, 300));
    await expect(fetch(`${shortLived.base}/ping`)).rejects.toThrow();
    await shortLived.stop();
  });
});
