// A test double of the synchronization service on 127.0.0.1 over HTTPS. It checks
// what the real service must check and answers the routes the client uses; a test
// scripts failures through its control API. It stops by itself after its lifetime.
//
//   const service = await startSyncService();          // certificate: see below
//   const key = service.issueAccessKey('acc1', 'user1'); // "tvk_acc1_user1_<id>_<hex>"
//   appConfig = { sync: { server: { prod: service.base, local: service.base } } };
//   service.script('/states', { status: 500 });         // the next /states answers 500
//   service.script('/states', { stallBody: true }, 'GET'); // headers, then a body that never ends
//   service.requests;                                    // every request, as received
//   await service.stop();
//
// Routes (base "https://127.0.0.1:<port>/?route=" + route + "&name=value..."):
//   POST /clients  fields account_id, user_id, group_id, client_id, client_name -> 200 {client_id}
//   POST /states   the same and has_pwd_change, lang, state -> 204; the state gets the next sid
//   GET  /states   account_id, user_id, group_id, client_id [, sid] [, force] -> 200 {state, sid,
//                  received_at_ts} | 202 no state held | 204 nothing newer than sid
//   GET  /ping     account_id, user_id, group_id, client_id -> 200
//   GET  /.well-known/mercure?topic=<topic base>/<account>/<user>/<group>, with
//        "Authorization: Bearer <x-trn-states-auth of a pull of that group>" -> 200
//        text/event-stream: an event "newState" {clientId, sid} after every push to the
//        group, sent to the streams open at that moment and to no later one: like a hub
//        that keeps no history, it replays nothing after `last-event-id` (recorded with
//        the request all the same); 401 without a token the double issued, 403 for the
//        topic of another group.
//   service.dropStreams();                               // the hub closes every stream
//   await service.suspend(); await service.resume();     // an outage: nothing listens, state kept
//   service.publish('acc1', 'user1', 'default', { event: 'FatalError', data: 'x' });
// Every request must carry a valid signature (recomputed and compared in constant time),
// a fresh `x-trn-auth-sts`, a nonce not seen before, and an access key bound to the
// account and user it names; fields and parameters must be exactly those of the route;
// a pushed state must hold no clear part. Refusals: 400 (fields, state), 401 (signature,
// freshness, replay, unknown key), 403 (key of another account, device not registered),
// 404 (route), 405 (method).
//
// As a real service must for a web view's page, it answers CORS preflights (OPTIONS:
// any origin, GET and POST, the signed headers and the subscription's Authorization and
// last-event-id) and exposes the x-trn-* reply headers; preflights are recorded apart.
//
// Certificate: `options.certificate`, else the one the test set-up made (the folder in
// QAVO_TEST_TLS_DIR, whose authority the test process trusts), else a new one whose
// authority the caller must trust (`service.caPem`; chromium pins `spkiSha256`).
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { createServer, type Server } from 'node:https';
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { AddressInfo, Socket } from 'node:net';
import { appConfig } from '../core/appConfig';
import { findClearPart } from '../vault/clearParts';
import { makeTestCertificate, readTestCertificate, removeTestCertificate, type TestCertificate } from './testCertificate';
import { isPlainObject } from '../core/plainObject';

export const TEST_TLS_DIR_VARIABLE = 'QAVO_TEST_TLS_DIR';

export interface SyncServiceOptions {
  certificate?: TestCertificate;
  /** 0 (default) picks a free port; the development address uses 8143. */
  port?: number;
  /** The double closes itself this long after starting (default 120,000 ms). */
  lifetimeMs?: number;
  /** How far `x-trn-auth-sts` may be from the service clock (default 300,000 ms). */
  freshnessMs?: number;
  /** The service clock (default Date.now). */
  now?: () => number;
  /** The base of the live-update topics (default the application's). */
  topicBase?: string;
}

/** An event as the hub sends it. */
export interface HubEvent {
  event?: string;
  data: string;
  id?: string;
}

/** The route name under which hub requests are recorded and scripted. */
export const HUB_ROUTE = '/.well-known/mercure';

/** A change to the reply of the next matching request. */
export interface ScriptedReply {
  /** Answer with this status (and `body`) instead of handling the request. */
  status?: number;
  body?: string;
  /** Extra reply headers, or null to leave one out. */
  headers?: Record<string, string | null>;
  /** Leave out the clock headers x-trn-t0, x-trn-t1 and x-trn-t2. */
  omitTimeHeaders?: boolean;
  /** Wait this long before sending the headers. */
  delayMs?: number;
  /** Send the headers and the start of the body, then nothing more until the double stops. */
  stallBody?: boolean;
}

export interface RecordedRequest {
  method: string;
  /** The address as the client sent it. */
  address: string;
  route: string;
  headers: Record<string, string>;
  /** The form fields of a POST, in order. */
  fields: [string, string][];
  /** The raw body (multipart text of a POST). */
  rawBody: string;
  /** The status answered. */
  status: number;
  /** When it arrived (the double's clock). */
  at: number;
  /** Why the request was refused, when it was. */
  refusal?: string;
}

export interface StoredState {
  state: Record<string, unknown>;
  sid: number;
  received_at_ts: number;
  clientId: string;
}

export interface SyncService {
  /** The base address: "https://127.0.0.1:<port>/?route=". */
  readonly base: string;
  readonly origin: string;
  /** Where the live-update hub will be served. */
  readonly sseBase: string;
  readonly port: number;
  readonly caPem: string;
  readonly spkiSha256: string;
  readonly requests: RecordedRequest[];
  /** A new access key bound to the account and user. */
  issueAccessKey(accountId: string, userId: string): string;
  /** Changes the reply of the next request to `route` (and `method`, when given). */
  script(route: string, reply: ScriptedReply, method?: string): void;
  /** Every CORS preflight received (OPTIONS), as received. */
  readonly preflights: Array<{ address: string; headers: Record<string, string> }>;
  /** Stops listening and drops every connection, keeping everything it holds: an outage. */
  suspend(): Promise<void>;
  /** Listens again on the same port after `suspend`. */
  resume(): Promise<void>;
  /** The states pushed for the account, user and group, oldest first. */
  storedStates(accountId: string, userId: string, groupId: string): StoredState[];
  /** Whether the device is registered under the account, user and group. */
  isRegistered(accountId: string, userId: string, groupId: string, clientId: string): boolean;
  /** Sends an event to every stream of the group open now; nothing is kept for later ones. */
  publish(accountId: string, userId: string, groupId: string, event: HubEvent): void;
  /** How many streams of the group are open now. */
  openStreams(accountId: string, userId: string, groupId: string): number;
  /** Closes every open stream, as a hub that restarts does. */
  dropStreams(): void;
  stop(): Promise<void>;
}

export const SYNC_SERVICE_HEADERS = Object.freeze([
  'x-trn-auth-stk',
  'x-trn-auth-sts',
  'x-trn-auth-sid',
  'x-trn-auth-sig',
  'x-trn-t0',
]);
export const SYNC_SERVICE_EXPOSED_HEADERS = Object.freeze(['x-trn-states-auth', 'x-trn-t0', 'x-trn-t1', 'x-trn-t2']);

/** The request headers of a hub subscription that are not safelisted for CORS. */
const HUB_REQUEST_HEADERS = ['authorization', 'last-event-id'];

function definedHeaders(headers: Record<string, string | null> | undefined): Record<string, string> {
  return Object.fromEntries(Object.entries(headers ?? {}).filter((entry): entry is [string, string] => entry[1] !== null));
}

const ACCOUNT_PARAMETERS = ['account_id', 'user_id', 'group_id', 'client_id'];
const REGISTER_FIELDS = [...ACCOUNT_PARAMETERS, 'client_name'];
const PUSH_FIELDS = [...REGISTER_FIELDS, 'has_pwd_change', 'lang', 'state'];

interface Grant {
  accountId: string;
  userId: string;
  secret: string;
}

interface Reply {
  status: number;
  headers: Record<string, string>;
  body: string;
}

class Refusal extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

function refuse(status: number, message: string): never {
  throw new Refusal(status, message);
}

function corsHeaders(): Record<string, string> {
  return {
    'access-control-allow-origin': '*',
    'access-control-expose-headers': SYNC_SERVICE_EXPOSED_HEADERS.join(', '),
  };
}

function readBody(request: IncomingMessage): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    request.on('data', (chunk: Buffer) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks)));
    request.on('error', reject);
  });
}

async function readFormFields(request: IncomingMessage, body: Buffer): Promise<[string, string][]> {
  const type = request.headers['content-type'] ?? '';
  if (!type.startsWith('multipart/form-data')) refuse(400, 'a POST must carry a multipart form');
  let form: FormData;
  try {
    form = await new Request('https://127.0.0.1/', { method: 'POST', headers: { 'content-type': type }, body: new Uint8Array(body) }).formData();
  } catch {
    refuse(400, 'the multipart form cannot be read');
  }
  const fields: [string, string][] = [];
  for (const [name, value] of form.entries()) {
    if (typeof value !== 'string') refuse(400, `field ${name} is a file`);
    fields.push([name, value]);
  }
  return fields;
}

function expectNames(actual: string[], expected: string[], what: string): void {
  if (actual.length !== expected.length || actual.some((name, i) => name !== expected[i])) {
    refuse(400, `${what} must be exactly ${expected.join(', ')}; got ${actual.join(', ') || 'none'}`);
  }
}

/** A pushed state: a sealed list whose records each carry a text id and an envelope. */
function checkPushedState(text: string): Record<string, unknown> {
  let state: unknown;
  try {
    state = JSON.parse(text);
  } catch {
    refuse(400, 'the state is not JSON');
  }
  if (!isPlainObject(state)) refuse(400, 'the state is not an object');
  if (findClearPart(state) !== null) refuse(400, 'the state holds a clear part (__decrypted)');
  if (typeof state.__encrypted !== 'string' || !Array.isArray(state.config)) {
    refuse(400, 'the state has no sealed envelope or no list of records');
  }
  state.config.forEach((record: unknown, index: number) => {
    if (!isPlainObject(record) || typeof record.id !== 'string' || record.id === '' || typeof record.__encrypted !== 'string') {
      refuse(400, `record ${index} of the state has no text id or no sealed envelope`);
    }
  });
  return state;
}

function hmacHex(message: string, key: string): string {
  return createHmac('sha256', Buffer.from(key, 'utf8')).update(message, 'utf8').digest('hex');
}

export async function startSyncService(options: SyncServiceOptions = {}): Promise<SyncService> {
  const now = options.now ?? Date.now;
  const freshnessMs = options.freshnessMs ?? 300_000;
  const lifetimeMs = options.lifetimeMs ?? 120_000;
  let ownCertificate: TestCertificate | undefined;
  const tlsDir = process.env[TEST_TLS_DIR_VARIABLE];
  const certificate =
    options.certificate ?? (tlsDir ? readTestCertificate(tlsDir) : (ownCertificate = makeTestCertificate()));

  const grants = new Map<string, Grant>(); // key id -> grant
  const seenNonces = new Map<string, number>(); // nonce -> its sts
  const clients = new Set<string>(); // account/user/group/client
  const states = new Map<string, StoredState[]>(); // account/user/group -> states
  const scripts: Array<{ route: string; method?: string; reply: ScriptedReply }> = [];
  const requests: RecordedRequest[] = [];
  const preflights: Array<{ address: string; headers: Record<string, string> }> = [];
  const streamTokens = new Map<string, string>(); // bearer token -> group
  const streams = new Set<{ group: string; response: ServerResponse }>();
  const topicBase = (options.topicBase ?? appConfig.sync.topicBase).replace(/\/+$/, '');
  let lastSid = 0;
  let lastEventNumber = 0;
  const groupKey = (a: string, u: string, g: string): string => JSON.stringify([a, u, g]);

  function takeScript(route: string, method: string): ScriptedReply | undefined {
    const index = scripts.findIndex((s) => s.route === route && (!s.method || s.method === method));
    return index < 0 ? undefined : scripts.splice(index, 1)[0].reply;
  }

  /** Checks the signature, its freshness and the nonce; returns the key's grant. */
  function authenticate(headers: IncomingMessage['headers'], payload: string): Grant {
    const one = (name: string): string => {
      const value = headers[name];
      return typeof value === 'string' ? value : '';
    };
    const nonce = one('x-trn-auth-stk');
    const time = one('x-trn-auth-sts');
    const keyId = one('x-trn-auth-sid');
    const signature = one('x-trn-auth-sig');
    if (!/^[0-9a-f]{32}$/.test(nonce)) refuse(401, 'x-trn-auth-stk must be 32 lower-case hex digits');
    if (!/^[0-9]{1,16}$/.test(time)) refuse(401, 'x-trn-auth-sts must be a time in ms');
    if (!/^[0-9a-f]{64}$/.test(signature)) refuse(401, 'x-trn-auth-sig must be 64 lower-case hex digits');
    const grant = grants.get(keyId);
    if (!grant) refuse(401, 'unknown key id');
    const expected = Buffer.from(hmacHex(`${nonce}/${time}/${keyId}/${payload}`, grant.secret), 'hex');
    if (!timingSafeEqual(expected, Buffer.from(signature, 'hex'))) refuse(401, 'bad signature');
    const serviceTime = now();
    if (Math.abs(serviceTime - Number(time)) > freshnessMs) refuse(401, 'x-trn-auth-sts is not fresh');
    for (const [seen, at] of seenNonces) if (Math.abs(serviceTime - at) > freshnessMs) seenNonces.delete(seen);
    if (seenNonces.has(nonce)) refuse(401, 'replayed x-trn-auth-stk');
    seenNonces.set(nonce, Number(time));
    return grant;
  }

  function checkBinding(grant: Grant, values: Map<string, string>): void {
    if (values.get('account_id') !== grant.accountId || values.get('user_id') !== grant.userId) {
      refuse(403, 'the key is not bound to this account and user');
    }
  }

  function handle(method: string, route: string, address: string, query: [string, string][], fields: [string, string][], headers: IncomingMessage['headers'], receivedAt: number): Reply {
    const json = (status: number, value: unknown): Reply => ({ status, headers: { 'content-type': 'application/json' }, body: JSON.stringify(value) });
    const empty = (status: number): Reply => ({ status, headers: {}, body: '' });
    const routes: Record<string, string> = { '/clients': 'POST', '/states': '', '/ping': 'GET' };
    if (!(route in routes)) refuse(404, 'unknown route');
    if (routes[route] && routes[route] !== method) refuse(405, `${route} takes ${routes[route]}`);
    if (method !== 'GET' && method !== 'POST') refuse(405, 'GET or POST only');

    if (method === 'POST') {
      if (query.length > 0) refuse(400, 'a POST takes no query parameters');
      const payload = fields.length ? `{${fields.map(([n, v]) => `${JSON.stringify(n)}:${JSON.stringify(v)}`).join(',')}}` : '';
      const grant = authenticate(headers, payload);
      expectNames(fields.map(([n]) => n), route === '/clients' ? REGISTER_FIELDS : PUSH_FIELDS, 'the fields');
      const values = new Map(fields);
      checkBinding(grant, values);
      const group = groupKey(values.get('account_id')!, values.get('user_id')!, values.get('group_id')!);
      const clientId = values.get('client_id')!;
      if (route === '/clients') {
        const id = clientId || randomBytes(13).toString('hex');
        clients.add(JSON.stringify([group, id]));
        return json(200, { client_id: id });
      }
      if (!clients.has(JSON.stringify([group, clientId]))) refuse(403, 'the device is not registered');
      if (!['0', '1'].includes(values.get('has_pwd_change')!)) refuse(400, 'has_pwd_change must be 0 or 1');
      const state = checkPushedState(values.get('state')!);
      const held = states.get(group) ?? [];
      held.push({ state, sid: ++lastSid, received_at_ts: receivedAt, clientId });
      states.set(group, held);
      publishTo(group, { event: 'newState', data: JSON.stringify({ clientId, sid: lastSid }), id: `urn:event:${++lastEventNumber}` });
      return empty(204);
    }

    const grant = authenticate(headers, address);
    const names = query.map(([n]) => n);
    const values = new Map(query);
    if (route === '/ping') {
      expectNames(names, ACCOUNT_PARAMETERS, 'the parameters');
      checkBinding(grant, values);
      return json(200, {});
    }
    const optional = names.slice(ACCOUNT_PARAMETERS.length).filter((n) => n === 'sid' || n === 'force');
    expectNames(names, [...ACCOUNT_PARAMETERS, ...optional], 'the parameters');
    if (optional.join() === 'force,sid') refuse(400, 'sid comes before force');
    checkBinding(grant, values);
    const group = groupKey(values.get('account_id')!, values.get('user_id')!, values.get('group_id')!);
    if (!clients.has(JSON.stringify([group, values.get('client_id')!]))) refuse(403, 'the device is not registered');
    const since = values.get('sid');
    if (since !== undefined && !/^[0-9]+$/.test(since)) refuse(400, 'sid must be a state id');
    const latest = states.get(group)?.at(-1);
    const token = randomBytes(24).toString('base64url');
    streamTokens.set(token, group);
    const statesAuth = { 'x-trn-states-auth': token };
    if (!latest) return { ...empty(202), headers: statesAuth };
    if (since !== undefined && values.get('force') !== '1' && Number(since) >= latest.sid) {
      return { ...empty(204), headers: statesAuth };
    }
    const reply = json(200, { state: latest.state, sid: latest.sid, received_at_ts: latest.received_at_ts });
    return { ...reply, headers: { ...reply.headers, ...statesAuth } };
  }

  function eventText(event: HubEvent): string {
    const lines = [];
    if (event.id) lines.push(`id: ${event.id}`);
    if (event.event) lines.push(`event: ${event.event}`);
    for (const line of event.data.split('\n')) lines.push(`data: ${line}`);
    return `${lines.join('\n')}\n\n`;
  }

  function publishTo(group: string, event: HubEvent): void {
    const text = eventText(event);
    for (const stream of streams) if (stream.group === group) stream.response.write(text);
  }

  /** The group a hub request may follow: its token's, and only under its own topic. */
  function authorizeStream(method: string, url: URL, headers: IncomingMessage['headers']): string {
    if (method !== 'GET') refuse(405, 'the hub takes GET');
    const names = [...url.searchParams.keys()];
    expectNames(names, ['topic'], 'the hub parameters');
    const authorization = headers.authorization ?? '';
    const token = /^Bearer (\S+)$/.exec(authorization)?.[1];
    const group = token === undefined ? undefined : streamTokens.get(token);
    if (group === undefined) refuse(401, 'no bearer token issued by a pull');
    const [a, u, g] = JSON.parse(group) as string[];
    if (url.searchParams.get('topic') !== `${topicBase}/${a}/${u}/${g}`) refuse(403, 'the topic is not the token\'s');
    return group;
  }

  async function serveHub(request: IncomingMessage, response: ServerResponse, record: RecordedRequest, url: URL): Promise<void> {
    record.route = HUB_ROUTE;
    const script = takeScript(HUB_ROUTE, record.method);
    if (script?.delayMs) await new Promise((resolve) => setTimeout(resolve, script.delayMs));
    let group: string;
    const out: Record<string, string> = { ...corsHeaders() };
    try {
      if (script?.status !== undefined) refuse(script.status, script.body ?? 'scripted');
      group = authorizeStream(record.method, url, request.headers);
    } catch (error) {
      if (!(error instanceof Refusal)) throw error;
      record.refusal = error.message;
      record.status = error.status;
      response.writeHead(error.status, { ...out, 'content-type': 'application/json', ...definedHeaders(script?.headers) });
      response.end(JSON.stringify({ error: error.message }));
      return;
    }
    record.status = 200;
    response.writeHead(200, { ...out, 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...definedHeaders(script?.headers) });
    response.write(':\n\n');
    const stream = { group, response };
    streams.add(stream);
    response.on('close', () => streams.delete(stream));
  }

  async function respond(request: IncomingMessage, response: ServerResponse): Promise<void> {
    const receivedAt = now();
    const method = request.method ?? 'GET';
    const address = `https://${request.headers.host ?? '127.0.0.1'}${request.url ?? '/'}`;
    const url = new URL(request.url ?? '/', 'https://127.0.0.1');
    const headers: Record<string, string> = {};
    for (const [name, value] of Object.entries(request.headers)) headers[name] = String(value);

    if (method === 'OPTIONS') {
      preflights.push({ address, headers });
      response.writeHead(204, {
        ...corsHeaders(),
        'access-control-allow-methods': 'GET, POST',
        'access-control-allow-headers': [...SYNC_SERVICE_HEADERS, ...HUB_REQUEST_HEADERS].join(', '),
        'access-control-max-age': '600',
      });
      response.end();
      return;
    }

    const body = await readBody(request);
    const record: RecordedRequest = { method, address, route: '', headers, fields: [], rawBody: body.toString('latin1'), status: 0, at: receivedAt };
    requests.push(record);
    let reply: Reply;
    let script: ScriptedReply | undefined;
    if (url.pathname === HUB_ROUTE) {
      await serveHub(request, response, record, url);
      return;
    }
    try {
      if (url.pathname !== '/') refuse(404, 'unknown path');
      const query = [...url.searchParams.entries()];
      if (query[0]?.[0] !== 'route') refuse(404, 'no route');
      record.route = query[0][1];
      script = takeScript(record.route, method);
      if (script?.status !== undefined) {
        reply = { status: script.status, headers: {}, body: script.body ?? '' };
      } else {
        if (method === 'POST') record.fields = await readFormFields(request, body);
        reply = handle(method, record.route, address, query.slice(1), record.fields, request.headers, receivedAt);
        if (script?.body !== undefined) reply.body = script.body;
      }
    } catch (error) {
      if (!(error instanceof Refusal)) throw error;
      record.refusal = error.message;
      reply = { status: error.status, headers: { 'content-type': 'application/json' }, body: JSON.stringify({ error: error.message }) };
    }

    if (script?.delayMs) await new Promise((resolve) => setTimeout(resolve, script.delayMs));
    const out: Record<string, string> = { ...corsHeaders(), ...reply.headers };
    if (!script?.omitTimeHeaders) {
      out['x-trn-t0'] = headers['x-trn-t0'] ?? '';
      out['x-trn-t1'] = String(receivedAt);
      out['x-trn-t2'] = String(now());
    }
    for (const [name, value] of Object.entries(script?.headers ?? {})) {
      if (value === null) delete out[name];
      else out[name] = value;
    }
    record.status = reply.status;
    if (script?.stallBody) {
      response.writeHead(reply.status, out);
      response.write(reply.body.slice(0, Math.ceil(reply.body.length / 2)) || ' ');
      return; // the rest never comes; stop() closes the connection
    }
    response.writeHead(reply.status, out);
    response.end(reply.status === 204 || reply.status === 304 ? undefined : reply.body);
  }

  const server: Server = createServer({ cert: certificate.certPem, key: certificate.keyPem }, (request, response) => {
    respond(request, response).catch((error: unknown) => {
      console.error('sync service double: internal error', error);
      if (!response.headersSent) response.writeHead(500, corsHeaders());
      response.end();
    });
  });
  // Every connection from its first byte on: closeAllConnections knows only those past
  // their TLS handshake, and one that had not yet greeted when the server closed would
  // hold the close open, and be served once it did, stream and all.
  const sockets = new Set<Socket>();
  server.on('connection', (socket: Socket) => {
    sockets.add(socket);
    socket.once('close', () => sockets.delete(socket));
  });
  const listen = (port: number) =>
    new Promise<void>((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => {
        server.off('error', reject);
        resolve();
      });
    });
  await listen(options.port ?? 0);
  const port = (server.address() as AddressInfo).port;
  const origin = `https://127.0.0.1:${port}`;

  let stopped: Promise<void> | undefined;
  let suspended: Promise<void> | undefined;
  function closeServer(): Promise<void> {
    return new Promise<void>((resolve) => {
      server.close(() => resolve());
      for (const socket of sockets) socket.destroy();
      streams.clear();
    });
  }
  function stop(): Promise<void> {
    stopped ??= (async () => {
      clearTimeout(lifetime);
      await (suspended ?? closeServer());
      if (ownCertificate) removeTestCertificate(ownCertificate);
    })();
    return stopped;
  }
  async function suspend(): Promise<void> {
    if (stopped || suspended) return;
    suspended = closeServer();
    await suspended;
  }
  async function resume(): Promise<void> {
    if (stopped || !suspended) return;
    await suspended;
    await listen(port);
    suspended = undefined;
  }
  const lifetime = setTimeout(() => void stop(), lifetimeMs);
  lifetime.unref();

  return {
    base: `${origin}/?route=`,
    origin,
    sseBase: `${origin}/.well-known/mercure`,
    port,
    caPem: certificate.caPem,
    spkiSha256: certificate.spkiSha256,
    requests,
    preflights,
    suspend,
    resume,
    issueAccessKey(accountId, userId) {
      const keyId = randomBytes(6).toString('hex');
      const secret = randomBytes(32).toString('hex');
      grants.set(keyId, { accountId, userId, secret });
      return `tvk_${accountId}_${userId}_${keyId}_${secret}`;
    },
    script(route, reply, method) {
      scripts.push({ route, method: method?.toUpperCase(), reply });
    },
    storedStates: (a, u, g) => [...(states.get(groupKey(a, u, g)) ?? [])],
    isRegistered: (a, u, g, c) => clients.has(JSON.stringify([groupKey(a, u, g), c])),
    publish: (a, u, g, event) => publishTo(groupKey(a, u, g), event),
    openStreams: (a, u, g) => [...streams].filter((stream) => stream.group === groupKey(a, u, g)).length,
    dropStreams() {
      for (const stream of [...streams]) {
        streams.delete(stream);
        stream.response.end();
      }
    },
    stop,
  };
}
