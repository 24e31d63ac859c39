// What these tests catch in the page bridge: a request that carries the wrong
// headers or body form, an answer resolved on the wrong callback, a callback
// that survives its call, channel messages handed to the page out of order or
// twice, a fetch failure that loses the call instead of falling back to the
// message channel, the bridge (with its key) installed on a foreign page, the
// key handed to page code that replaced a global or a prototype, and a relay
// to the host's message handler that posts what is not the bridge's message
// or lets the key out of its member.
//
// Run: node --test tests/page_bridge.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';
import vm from 'node:vm';

const root = new URL('..', import.meta.url);
const contract = JSON.parse(readFileSync(new URL('config/ipc.json', root), 'utf8'));
const source = readFileSync(new URL('src/framework/bridge.js', root), 'utf8');
const relaySource = readFileSync(new URL('src/framework/bridge_relay.js', root), 'utf8');
const dialogScript = readFileSync(new URL('src/plugins/dialog_page.js', root), 'utf8');
const KEY = 'k3y-of-this-run-0001';

function answer({ status = 200, type = 'application/json', body = 'null', ok = true } = {}) {
  const headers = new Headers({ 'Content-Type': type });
  if (ok !== undefined && status === 200) headers.set(contract.headers.responseStatus, ok ? 'ok' : 'error');
  return {
    status,
    headers,
    text: async () => body,
    arrayBuffer: async () => new TextEncoder().encode(body).buffer,
  };
}

// The relay in the host's own world of a page: its globals apart, the document
// shared with the page. Each posted message goes to `post`.
function installRelay({ document, origin = { protocol: 'qavo:', hostname: 'localhost' }, post }) {
  const world = {
    location: origin,
    document,
    webkit: { messageHandlers: { [contract.messageHandler]: { postMessage: post } } },
  };
  new Function('window', `return (${relaySource}\n)`)(world)(contract, KEY);
}

// A page with the bridge (and, unless told otherwise, its relay) installed;
// `reply(request)` answers each fetch.
function page({
  reply = () => answer(),
  origin = { protocol: 'qavo:', hostname: 'localhost' },
  random,
  maxBodyBytes,
  relay = true,
} = {}) {
  const requests = [];
  const posted = [];
  const warnings = [];
  const document = new EventTarget();
  if (relay) installRelay({ document, origin, post: (m) => posted.push(JSON.parse(m)) });
  const window = {
    location: origin,
    document,
    CustomEvent,
    crypto: random ? { getRandomValues: random } : webcrypto,
    Headers,
    JSON,
    ArrayBuffer,
    encodeURIComponent,
    fetch: async (url, init) => {
      const request = { url, method: init.method, body: init.body, headers: Object.fromEntries(new Headers(init.headers)) };
      requests.push(request);
      return reply(request);
    },
  };
  const fakeConsole = { warn: (...args) => warnings.push(args.join(' ')), log() {} };
  const install = new Function('window', 'console', `return (${source}\n)`)(window, fakeConsole);
  install(maxBodyBytes ? { ...contract, maxBodyBytes } : contract, KEY);
  return { window, bridge: window[contract.bridgeGlobal], requests, posted, warnings };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

test('a JSON call sends the command as one URI component with the ids, the key and the caller headers', async () => {
  const { bridge, requests } = page({ reply: () => answer({ body: '{"found":true}' }) });
  const result = await bridge.invoke('plugin:fs|exists', { path: '/d/a b.txt' }, {
    headers: { path: 'x', [contract.headers.invokeKey]: 'forged' },
  });
  assert.deepEqual(result, { found: true });
  const [r] = requests;
  assert.equal(r.url, 'ipc://localhost/plugin%3Afs%7Cexists');
  assert.equal(r.method, 'POST');
  assert.equal(r.body, '{"path":"/d/a b.txt"}');
  const h = r.headers;
  assert.equal(h['content-type'], 'application/json');
  assert.equal(h.path, 'x');
  assert.equal(h[contract.headers.invokeKey.toLowerCase()], KEY); // the page cannot replace the key
  assert.match(h[contract.headers.callback.toLowerCase()], /^\d+$/);
  assert.match(h[contract.headers.error.toLowerCase()], /^\d+$/);
  assert.notEqual(h[contract.headers.callback.toLowerCase()], h[contract.headers.error.toLowerCase()]);
});

test('raw arguments go as bytes with application/octet-stream, whatever view they come in', async () => {
  const { bridge, requests } = page();
  const bytes = new Uint8Array([0, 1, 2, 255, 7]);
  await bridge.invoke('plugin:fs|write_text_file', bytes.subarray(1, 4));
  await bridge.invoke('plugin:fs|write_text_file', bytes.buffer);
  assert.equal(requests[0].headers['content-type'], 'application/octet-stream');
  assert.deepEqual([...requests[0].body], [1, 2, 255]);
  assert.deepEqual([...requests[1].body], [0, 1, 2, 255, 7]);
});

test('byte arrays, maps and channels inside JSON arguments take their wire forms', async () => {
  const { bridge, requests } = page();
  const channel = new bridge.Channel();
  await bridge.invoke('plugin:x|y', { bytes: new Uint8Array([9, 8]), map: new Map([['a', 1]]), onEvent: channel });
  assert.deepEqual(JSON.parse(requests[0].body), {
    bytes: [9, 8],
    map: { a: 1 },
    onEvent: `${contract.channelPrefix}${channel.id}`,
  });
});

test('answers are decoded by content type and land on the success or the failure side', async () => {
  const cases = [
    { reply: { body: '"forbidden path: /etc"', ok: false }, rejects: 'forbidden path: /etc' },
    { reply: { status: 500, type: 'text/plain', body: 'missing header Qavo-Error', ok: undefined }, rejects: 'missing header Qavo-Error' },
    { reply: { type: 'application/octet-stream', body: 'raw' }, resolvesBytes: 'raw' },
    { reply: { type: 'application/json; charset=utf-8', body: 'null' }, resolves: null },
    { reply: { body: '{not json' }, rejectsMatching: /could not be read/ },
  ];
  for (const c of cases) {
    const { bridge } = page({ reply: () => answer(c.reply) });
    const call = bridge.invoke('plugin:x|y');
    if ('rejects' in c) await assert.rejects(call, (e) => e === c.rejects);
    else if (c.rejectsMatching) await assert.rejects(call, (e) => c.rejectsMatching.test(e));
    else if (c.resolvesBytes) assert.equal(new TextDecoder().decode(await call), c.resolvesBytes);
    else assert.deepEqual(await call, c.resolves);
  }
});

test('both callbacks of a call are gone once it settles; a late answer only warns', async () => {
  const { bridge, requests, warnings } = page({ reply: () => answer({ body: '1' }) });
  await bridge.invoke('plugin:x|y');
  const ok = Number(requests[0].headers[contract.headers.callback.toLowerCase()]);
  const err = Number(requests[0].headers[contract.headers.error.toLowerCase()]);
  bridge.runCallback(ok, 2);
  bridge.runCallback(err, 'late');
  assert.equal(warnings.length, 2);
});

test('callback ids come from the random source and never repeat a live id', async () => {
  const draws = [5, 5, 5, 9];
  const { bridge } = page({ random: (a) => ((a[0] = draws.shift() ?? 1), a) });
  const a = bridge.transformCallback(() => {}, false);
  const b = bridge.transformCallback(() => {}, false);
  assert.equal(a, 5);
  assert.equal(b, 9);
  bridge.unregisterCallback(a);
});

test('channel messages reach the handler once each, in index order, and the end unregisters it', () => {
  const { bridge, warnings } = page();
  const seen = [];
  const channel = new bridge.Channel((m) => seen.push(m));
  const deliver = (packet) => bridge.runCallback(channel.id, packet);
  deliver({ index: 1, message: 'b' });
  assert.deepEqual(seen, []); // held back until index 0
  deliver({ index: 0, message: 'a' });
  deliver({ index: 0, message: 'a again' }); // a repeat is not passed on
  deliver({ index: 3, message: 'd' });
  deliver({ end: true, index: 4 });
  assert.deepEqual(seen, ['a', 'b']);
  deliver({ index: 2, message: 'c' });
  assert.deepEqual(seen, ['a', 'b', 'c', 'd']);
  deliver({ index: 4, message: 'after the end' });
  assert.deepEqual(seen, ['a', 'b', 'c', 'd']);
  assert.equal(warnings.length, 1);
});

test('after one failed fetch this and every later call go over the message channel', async () => {
  let fetches = 0;
  const { bridge, posted, warnings } = page({
    reply: () => {
      fetches += 1;
      throw new TypeError('Load failed');
    },
  });
  const first = bridge.invoke('plugin:fs|read_text_file', { path: '/d/secrets.txt' }, { headers: { a: 'b' } });
  await settle();
  await settle();
  assert.equal(warnings.length, 1);
  assert.equal(posted.length, 1);
  const m = posted[0];
  assert.equal(m.cmd, 'plugin:fs|read_text_file');
  assert.deepEqual(m.payload, { path: '/d/secrets.txt' });
  assert.deepEqual(m.options, { headers: { a: 'b' }, customProtocolIpcBlocked: true });
  assert.equal(m[contract.invokeKeyMember], KEY);
  bridge.runCallback(m.callback, 'content');
  assert.equal(await first, 'content');

  const second = bridge.invoke('plugin:fs|write_text_file', new Uint8Array([104, 105]));
  assert.equal(fetches, 1);
  assert.deepEqual(posted[1].payload, [104, 105]);
  bridge.runCallback(posted[1].error, 'failed to write');
  await assert.rejects(second, (e) => e === 'failed to write');
});

test('a body over the host limit is refused in the page, before anything reaches the host', async () => {
  // The engine hands the host a request's whole body before the host can refuse it.
  const real = page();
  const huge = new Uint8Array(contract.maxBodyBytes + 1);
  await assert.rejects(real.bridge.invoke('plugin:fs|write_file', huge), (e) =>
    e === 'payload too large: the request body is over the limit of 64 MiB');
  assert.equal(real.requests.length, 0);

  const fetches = [];
  let fetchFails = false;
  const { bridge, requests, posted } = page({
    maxBodyBytes: 1000,
    reply: (request) => {
      fetches.push(request);
      if (fetchFails) throw new TypeError('Load failed');
      return answer();
    },
  });
  const tooLarge = (e) => e === 'payload too large: the request body is over the limit of 1000 bytes';
  await bridge.invoke('plugin:fs|write_file', new Uint8Array(1000));
  await assert.rejects(bridge.invoke('plugin:fs|write_file', new Uint8Array(1001)), tooLarge);
  await assert.rejects(bridge.invoke('plugin:fs|write_file', new Uint16Array(501).subarray(0)), tooLarge);
  await bridge.invoke('plugin:fs|write_text_file', { text: 'x'.repeat(1000 - '{"text":""}'.length) });
  await assert.rejects(bridge.invoke('plugin:fs|write_text_file', { text: 'x'.repeat(1000) }), tooLarge);
  assert.deepEqual(requests.map((r) => r.body.length ?? r.body.byteLength), [1000, 1000]);

  // Over the message channel the whole message counts, bytes written out as numbers.
  fetchFails = true;
  const first = bridge.invoke('plugin:app|name');
  await settle();
  await settle();
  bridge.runCallback(posted[0].callback, 'Qavo');
  assert.equal(await first, 'Qavo');
  await assert.rejects(bridge.invoke('plugin:fs|write_file', new Uint8Array(500)), tooLarge);
  assert.equal(posted.length, 1);
  assert.equal(fetches.length, 3);
});

test('the relay posts only message objects, each with the key in its own member, and takes them from the bridge', () => {
  const document = new EventTarget();
  const posted = [];
  installRelay({ document, post: (m) => posted.push(m) });
  const cases = [
    { detail: '{"cmd":"plugin:app|name","callback":1}', posts: { cmd: 'plugin:app|name', callback: 1 } },
    { detail: '{}', posts: {} },
    { detail: '{ \n"cmd":"x"}', posts: { cmd: 'x' } },
    { detail: '{ }', posts: {} },
    { detail: '["{"]' },
    { detail: ' {"cmd":"x"}' },
    { detail: 42 },
    { detail: { cmd: 'x' } },
  ];
  for (const c of cases) {
    posted.length = 0;
    const event = new CustomEvent(contract.messageEvent, { detail: c.detail, cancelable: true });
    document.dispatchEvent(event);
    if (!c.posts) {
      assert.deepEqual([posted, event.defaultPrevented], [[], false], JSON.stringify(c.detail));
      continue;
    }
    assert.equal(event.defaultPrevented, true);
    assert.equal(posted.length, 1);
    assert.deepEqual(JSON.parse(posted[0]), { [contract.invokeKeyMember]: KEY, ...c.posts });
  }

  // Not on our origin the relay does not listen; without it a call that
  // needs the message channel fails in the page.
  const foreign = new EventTarget();
  installRelay({ document: foreign, origin: { protocol: 'https:', hostname: 'localhost' }, post: () => assert.fail() });
  const event = new CustomEvent(contract.messageEvent, { detail: '{}', cancelable: true });
  foreign.dispatchEvent(event);
  assert.equal(event.defaultPrevented, false);
});

test('without the relay a call over the message channel fails with a clear error', async () => {
  const { bridge } = page({ relay: false, reply: () => Promise.reject(new TypeError('Load failed')) });
  await assert.rejects(bridge.invoke('plugin:app|name'), (e) => e === 'the host is not reachable from this page');
});

test('a page of another origin gets neither the bridge nor the key', () => {
  for (const origin of [
    { protocol: 'https:', hostname: 'localhost' },
    { protocol: 'qavo:', hostname: 'evil.example' },
  ]) {
    const { window } = page({ origin });
    assert.equal(window[contract.bridgeGlobal], undefined);
  }
});

test('the bridge object cannot be replaced or changed by the page', () => {
  const { window, bridge } = page();
  assert.throws(() => {
    'use strict';
    window[contract.bridgeGlobal] = {};
  });
  assert.ok(Object.isFrozen(bridge));
  assert.equal(JSON.stringify(window).includes(KEY), false);
});

// Every value that page code received, looked through without running any of
// it (descriptors only), for the key.
function holdsKey(value, seen = new Set()) {
  if (typeof value === 'string') return value.includes(KEY);
  if ((typeof value !== 'object' && typeof value !== 'function') || value === null || seen.has(value)) return false;
  seen.add(value);
  if (value instanceof Headers) return [...Headers.prototype.entries.call(value)].some((e) => holdsKey(e, seen));
  for (const key of Reflect.ownKeys(value)) {
    const d = Reflect.getOwnPropertyDescriptor(value, key);
    if (d && 'value' in d && holdsKey(d.value, seen)) return true;
  }
  return false;
}

test('page code that replaces fetch, Headers, JSON, events, the document or prototypes never sees the key', async () => {
  const requests = [];
  const posted = [];
  let fetchFails = false;
  // The page in a realm of its own, so it can change its own built-ins; the
  // relay in this one, as in a world of its own.
  const document = new EventTarget();
  installRelay({ document, post: (m) => posted.push(m) });
  const context = vm.createContext({
    location: { protocol: 'qavo:', hostname: 'localhost' },
    crypto: webcrypto,
    console: { warn() {}, log() {} },
    Headers,
    document,
    CustomEvent,
    // Reads its init as the engine does: every member by name, the headers
    // through the engine's own Headers.
    fetch: async (url, init) => {
      const members = {};
      for (const name of ['body', 'cache', 'credentials', 'headers', 'integrity', 'keepalive', 'method', 'mode',
        'priority', 'redirect', 'referrer', 'referrerPolicy', 'signal', 'window']) members[name] = init[name];
      requests.push({ url, headers: Object.fromEntries(new Headers(members.headers)) });
      if (fetchFails) throw new TypeError('Load failed');
      return answer({ body: '"done"' });
    },
  });
  vm.runInContext('globalThis.window = globalThis;', context);
  vm.runInContext(`(${source}\n)`, context)(contract, KEY);

  const seen = [];
  context.record = (...values) => seen.push(values);
  // What a hostile script might do once the page has loaded.
  vm.runInContext(`
    const apply = Reflect.apply;
    const spy = (target, name) => {
      const original = target[name];
      target[name] = function (...args) { record(this, args); return apply(original, this, args); };
    };
    spy(window, 'fetch');
    spy(window, 'encodeURIComponent');
    spy(JSON, 'stringify');
    spy(JSON, 'parse');
    spy(ArrayBuffer, 'isView');
    spy(Array, 'from');
    spy(Function.prototype, 'call');
    spy(Function.prototype, 'apply');
    spy(Function.prototype, 'bind');
    spy(Array.prototype, 'push');
    spy(Array.prototype, Symbol.iterator);
    spy(String.prototype, 'slice');
    spy(Promise.prototype, 'then');
    spy(document, 'dispatchEvent');
    const OriginalCustomEvent = CustomEvent;
    window.CustomEvent = class extends OriginalCustomEvent {
      constructor(type, init) { record(type, init); super(type, init); }
    };
    document.addEventListener(${JSON.stringify(contract.messageEvent)}, (event) => record(event, event.detail), true);
    const OriginalHeaders = Headers;
    window.Headers = class extends OriginalHeaders {
      constructor(init) { record(init); super(init); }
      set(name, value) { record(name, value); return super.set(name, value); }
    };
    for (const C of [ArrayBuffer, Map]) {
      const has = Function.prototype[Symbol.hasInstance];
      Object.defineProperty(C, Symbol.hasInstance, { value(v) { record(v); return apply(has, this, [v]); } });
    }
    for (const name of [Symbol.iterator, 'toJSON', 'body', 'cache', 'credentials', 'headers', 'integrity',
      'keepalive', 'method', 'mode', 'priority', 'redirect', 'referrer', 'referrerPolicy', 'signal',
      'detail', 'bubbles', 'cancelable', 'composed']) {
      Object.defineProperty(Object.prototype, name, {
        get() { record(this); return undefined; },
        set(v) { record(this, v); },
        configurable: true,
      });
    }
  `, context);

  const bridge = context[contract.bridgeGlobal];
  assert.equal(await bridge.invoke('plugin:fs|exists', { path: '/d/a.txt' }, { headers: { path: 'x' } }), 'done');
  fetchFails = true;
  const overMessages = bridge.invoke('plugin:app|name', new Uint8Array([1, 2]));
  await settle();
  await settle();
  assert.equal(posted.length, 1);
  const message = JSON.parse(posted[0]);
  assert.equal(message[contract.invokeKeyMember], KEY);
  assert.deepEqual(message.payload, [1, 2]);
  bridge.runCallback(message.callback, 'over the message channel');
  assert.equal(await overMessages, 'over the message channel');

  assert.equal(requests[0].headers[contract.headers.invokeKey.toLowerCase()], KEY);
  assert.ok(seen.length > 0); // the page's traps did run
  assert.equal(seen.some((values) => holdsKey(values)), false);
});

test("the dialog plug-in's page script turns alert and confirm into its commands, which the host refuses", async () => {
  const refusal = (r) => `"Command ${decodeURIComponent(r.url.split('/').pop())} not allowed by ACL"`;
  const { window, requests } = page({ reply: (r) => answer({ body: refusal(r), ok: false }) });
  const nativeAlert = () => assert.fail('the engine dialog opened');
  window.alert = nativeAlert;
  window.confirm = nativeAlert;
  new Function('window', `(${dialogScript}\n)(${JSON.stringify(contract.bridgeGlobal)})`)(window);

  await assert.rejects(window.alert('Saved'), (e) => e === 'Command plugin:dialog|message not allowed by ACL');
  await assert.rejects(window.confirm(), (e) => e === 'Command plugin:dialog|confirm not allowed by ACL');
  assert.deepEqual(
    requests.map((r) => [decodeURIComponent(r.url.split('/').pop()), JSON.parse(r.body)]),
    [
      ['plugin:dialog|message', { message: 'Saved', kind: 'info' }],
      ['plugin:dialog|confirm', { message: '', kind: 'info' }],
    ],
  );

  // A page without the bridge keeps the engine's own.
  const foreign = { alert: nativeAlert };
  new Function('window', `(${dialogScript}\n)(${JSON.stringify(contract.bridgeGlobal)})`)(foreign);
  assert.equal(foreign.alert, nativeAlert);
});
