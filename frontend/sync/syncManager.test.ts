// The sync manager's timing on an injected clock, against fakes of the tokens store and
// the syncer and a scripted hub behind the subscription's fetch. Catches retries that
// come at the wrong moments or never stop, a stop that leaves a timer or a stream
// behind, live updates that pull when they must not (or not when they must), and
// reconnections that lose their token or their place in the stream.
import { writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appConfig } from '../core/appConfig';
import type { Timers } from './liveUpdates';
import { createSyncConfig, type SyncConfigStore } from './syncConfig';
import { createSyncManager, MAX_REGISTRATION_RETRY_DELAY, type SyncManagerControl } from './syncManager';
import type { PullResult } from './syncer';

/** Timers that fire only when the test moves the clock. */
function manualClock() {
  let now = 0;
  let nextId = 1;
  const pending = new Map<number, { at: number; run: () => void }>();
  const timers: Timers = {
    setTimeout(run, ms) {
      const id = nextId++;
      pending.set(id, { at: now + ms, run });
      return id;
    },
    clearTimeout(id) {
      pending.delete(id as number);
    },
  };
  // Lets the work a fired timer or an event started run on: promise chains and the
  // in-memory streams, given a moment of real time on a busy machine.
  const turns = async () => {
    for (let i = 0; i < 30; i++) await new Promise((resolve) => setImmediate(resolve));
  };
  const settle = async () => {
    await turns();
    await new Promise((resolve) => setTimeout(resolve, 20));
    await turns();
  };
  return {
    timers,
    settle,
    now: () => now,
    /** Delays of the pending timers from now, shortest first. */
    pending: () => [...pending.values()].map((t) => t.at - now).sort((a, b) => a - b),
    async advance(ms: number) {
      const end = now + ms;
      for (;;) {
        await settle();
        const due = [...pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        pending.delete(due[0]);
        now = due[1].at;
        due[1].run();
      }
      now = end;
      await settle();
    },
  };
}

/** An answer, a stream, or a stream whose answer waits until the promise settles. */
type HubReply = { status: number; type?: string } | 'stream' | { heldUntil: Promise<void> };

/**
 * A scripted hub: each connection takes the next reply (a stream when none is left). It
 * keeps no history: what it sends reaches the streams open at that moment, and no other.
 */
function fakeHub() {
  const replies: HubReply[] = [];
  const connections: Array<{ url: string; headers: Record<string, string>; signal: AbortSignal; at: number }> = [];
  const streams = new Set<(text: string) => void>();
  let close: (() => void) | null = null;
  let clock = () => 0;
  const fetch = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
    const headers = init?.headers as Record<string, string>;
    connections.push({ url: String(url), headers: { ...headers }, signal: init!.signal!, at: clock() });
    let reply = replies.shift() ?? 'stream';
    if (typeof reply === 'object' && 'heldUntil' in reply) {
      await reply.heldUntil;
      reply = 'stream';
    }
    if (reply !== 'stream') return new Response('no', { status: reply.status, headers: { 'content-type': reply.type ?? 'text/plain' } });
    const encoder = new TextEncoder();
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        const send = (text: string) => controller.enqueue(encoder.encode(text));
        streams.add(send);
        close = () => {
          streams.delete(send);
          controller.close();
        };
        init!.signal!.addEventListener('abort', () => {
          streams.delete(send);
          controller.error(new DOMException('aborted', 'AbortError'));
        });
      },
    });
    return new Response(body, { status: 200, headers: { 'content-type': 'text/event-stream' } });
  });
  return {
    fetch: fetch as unknown as typeof globalThis.fetch,
    replies,
    connections,
    useClock: (now: () => number) => (clock = now),
    open: () => connections.filter((c) => !c.signal.aborted),
    send: (text: string) => {
      for (const send of streams) send(text);
    },
    close: () => close?.(),
  };
}

const visibility = Object.assign(new EventTarget(), { hidden: false });
vi.stubGlobal('document', visibility);
vi.stubGlobal('window', globalThis);

let clock: ReturnType<typeof manualClock>;
let hub: ReturnType<typeof fakeHub>;
let syncConfig: SyncConfigStore;
let isLoggedIn: ReturnType<typeof writable<boolean>>;
let mode: string;
let spinners: string[];
let registerReplies: Array<string | undefined | Error>;
let pullReplies: unknown[];
const tokens = {
  loadFromStorage: vi.fn(async () => true as const),
  syncDown: vi.fn(async (): Promise<unknown> => {
    const reply = pullReplies.length > 0 ? pullReplies.shift() : ok();
    return typeof reply === 'function' ? (reply as () => unknown)() : reply;
  }),
  syncUp: vi.fn(async () => {}),
  getTokensCount: () => 0,
  getDeletedTokensCount: () => 0,
};
let registerTimes: number[] = [];
const syncer = {
  registerWithServer: vi.fn(async () => {
    registerTimes.push(clock.now());
    const reply = registerReplies.length > 0 ? registerReplies.shift() : 'dev1';
    if (reply instanceof Error) throw reply;
    return reply;
  }),
};
let manager: SyncManagerControl;
let random = 0.5;

const ok = (jwt = 'token-1'): PullResult => ({ status: 204, content: '', jwt });

beforeEach(() => {
  clock = manualClock();
  hub = fakeHub();
  hub.useClock(clock.now);
  syncConfig = createSyncConfig('device');
  syncConfig.patch({
    enabled: true,
    clientId: 'dev1',
    lastSharedStateSid: 5,
    __decrypted: { apiKey: 'tvk_acc_user_key_secret', accountId: 'acc', userId: 'user', groupId: 'default' },
  });
  isLoggedIn = writable(true);
  mode = 'sse';
  spinners = [];
  registerReplies = [];
  registerTimes = [];
  pullReplies = [];
  random = 0.5;
  for (const fn of [tokens.loadFromStorage, tokens.syncDown, tokens.syncUp, syncer.registerWithServer]) fn.mockClear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  manager = createSyncManager({
    appConfig,
    features: { get: <T>() => mode as T },
    busyState: {
      startSpinner: (id, immediate) => spinners.push(`+${id}${immediate ? '!' : ''}`),
      stopSpinner: (id) => spinners.push(`-${id}`),
    },
    isLoggedIn,
    syncConfig,
    tokens,
    syncer,
    timers: clock.timers,
    random: () => random,
    fetch: hub.fetch,
  });
});

afterEach(async () => {
  await manager.stopSync();
  vi.restoreAllMocks();
});

describe('registration', () => {
  it('retries 10, 20, 40, 80 and 80 s after failures, resets to 5 s on success, and a stop cancels the pending retry', async () => {
    registerReplies = [undefined, new Error('offline'), undefined, undefined, undefined, 'dev9'];
    await manager.startSync();
    await clock.advance(300_000);
    expect(registerTimes).toEqual([0, 10_000, 30_000, 70_000, 150_000, 230_000]);
    expect(console.error).toHaveBeenCalledWith('registerWithServer: Registration error, retrying in 20 seconds', 'Error');
    expect(manager.inspect().registrationRetryDelay).toBe(5_000);
    expect(syncConfig.current()).toMatchObject({ isRegistered: true, clientId: 'dev9' });

    // A new series starts again at 10 s; a stop in its back-off leaves nothing pending.
    registerReplies = [undefined];
    await manager.registerWithServer();
    expect(clock.pending()).toContain(10_000);
    expect(syncConfig.current()).toMatchObject({ isRegistered: false, clientId: '' });
    await manager.stopSync();
    expect(clock.pending()).toEqual([]);
    const before = syncer.registerWithServer.mock.calls.length;
    await manager.startSync();
    expect(syncer.registerWithServer.mock.calls.length).toBe(before + 1);
  });

  it.each([
    ['sync is off', () => syncConfig.patch({ enabled: false })],
    ['the access key is empty', () => syncConfig.patch({ __decrypted: { ...syncConfig.current().__decrypted, apiKey: '' } })],
    ['the user is logged out', () => isLoggedIn.set(false)],
  ])('does nothing and arms nothing when %s', async (_name, arrange) => {
    arrange();
    await manager.startSync();
    expect(syncer.registerWithServer).not.toHaveBeenCalled();
    expect(clock.pending()).toEqual([]);
  });

  it('a retry that finds the user logged out ends the series', async () => {
    registerReplies = [undefined];
    await manager.startSync();
    isLoggedIn.set(false);
    await clock.advance(20_000);
    expect(syncer.registerWithServer).toHaveBeenCalledTimes(1);
    expect(clock.pending()).toEqual([]);
  });
});

describe('start', () => {
  it('reloads, pulls and merges before it pushes anything, then pushes a dirty list under the immediate spinner and subscribes', async () => {
    syncConfig.patch({ isLocalStateDirty: true });
    await manager.startSync();
    expect(tokens.loadFromStorage).toHaveBeenCalledWith(false);
    expect(tokens.syncDown).toHaveBeenCalledWith();
    expect(tokens.syncUp).toHaveBeenCalledTimes(1);
    const [load, pull, push] = [tokens.loadFromStorage, tokens.syncDown, tokens.syncUp].map((fn) => fn.mock.invocationCallOrder[0]);
    expect(load).toBeLessThan(pull);
    expect(pull).toBeLessThan(push);
    expect(spinners.slice(0, 2)).toEqual(['+doSyncDown', '-doSyncDown']);
    expect(spinners.filter((spinner) => spinner.includes('syncUp'))).toEqual(['+syncUp!', '-syncUp']);
    // No connection heard the service while the start's pull ran: once subscribed, it
    // pulls once more, and that pull's subscription takes over from the first.
    await vi.waitFor(() => expect(hub.connections).toHaveLength(2));
    await vi.waitFor(() => expect(hub.open()).toHaveLength(1));
    await clock.settle();
    expect(tokens.syncDown).toHaveBeenCalledTimes(2);
    expect(hub.open()[0]).toBe(hub.connections[1]);
    for (const connection of hub.connections) {
      expect(connection.url).toBe(
        `${appConfig.sync.sseServer.prod}?topic=${encodeURIComponent(`${appConfig.sync.topicBase}/acc/user/default`)}`,
      );
      expect(connection.headers).toEqual({ Authorization: 'Bearer token-1', accept: 'text/event-stream' });
    }
    // Stream mode: the periodic pull every 600 s.
    expect(clock.pending()).toEqual([600_000]);
  });

  it('publishes a password change waiting here before it pulls: the service\'s state is still sealed under the old password', async () => {
    syncConfig.patch({ isLocalStateDirty: true, hasPasswordChange: true });
    await manager.startSync();
    expect(tokens.syncUp).toHaveBeenCalledTimes(1);
    expect(tokens.syncUp.mock.invocationCallOrder[0]).toBeLessThan(tokens.syncDown.mock.invocationCallOrder[0]);
  });

  it('does not push of its own while the list is in the error state', async () => {
    syncConfig.patch({ isLocalStateDirty: true });
    pullReplies = [() => (syncConfig.patch({ isErrorState: true }), false)];
    await manager.startSync();
    expect(tokens.syncUp).not.toHaveBeenCalled();
  });
});

describe('pull retries', () => {
  it('retries a failed pull 60 s apart, and after the six of a series goes on trying every 60 s', async () => {
    pullReplies = Array(20).fill(false);
    await manager.startSync();
    await clock.advance(60_000 * 12);
    expect(tokens.syncDown).toHaveBeenCalledTimes(13);
    expect(console.error).toHaveBeenCalledWith('Sync down failed; retrying', 'Error');
    expect(manager.inspect().syncDownRetries).toBe(13);

    // A success resets the count and the retries stop (the pull once more that follows it,
    // since no connection was open during it, succeeds too); the next failure starts a
    // series again.
    pullReplies = [ok(), ok(), false, ok()];
    await clock.advance(60_000);
    expect(manager.inspect().syncDownRetries).toBe(0);
    expect(clock.pending()).not.toContain(60_000);
    await manager.doSyncDown();
    expect(manager.inspect().syncDownRetries).toBe(1);
    await clock.advance(60_000);
    expect(manager.inspect().syncDownRetries).toBe(0);
  });

  it('coalesces a pull asked for while one runs into one more pull after it, so none is refused', async () => {
    await manager.startSync();
    tokens.syncDown.mockClear();
    let answer!: (value: unknown) => void;
    pullReplies = [() => new Promise((resolve) => (answer = resolve))];
    const first = manager.doSyncDown();
    await clock.settle();
    const second = manager.doSyncDown();
    const third = manager.doSyncDown();
    await clock.settle();
    expect(tokens.syncDown).toHaveBeenCalledTimes(1);
    answer(ok());
    await Promise.all([first, second, third]);
    expect(tokens.syncDown).toHaveBeenCalledTimes(2);
    expect(clock.pending()).not.toContain(60_000);
  });

  it('arms no retry when the user is logged out, and a pull while logged out sends nothing', async () => {
    await manager.startSync();
    const pulled = tokens.syncDown.mock.calls.length;
    isLoggedIn.set(false);
    await manager.doSyncDown();
    expect(tokens.syncDown.mock.calls.length).toBe(pulled);
    isLoggedIn.set(true);
    tokens.syncDown.mockImplementationOnce(async () => {
      isLoggedIn.set(false);
      return false;
    });
    await manager.doSyncDown();
    // Only the periodic pull of the start stays armed; no retry.
    expect(clock.pending()).toEqual([600_000]);
  });

  it('in stream mode counts a pull without a token as failed: no subscription, a retry 60 s later', async () => {
    pullReplies = [ok('')];
    await manager.startSync();
    expect(hub.connections).toHaveLength(0);
    expect(clock.pending()).toEqual([60_000, 600_000]);
    await clock.advance(60_000);
    expect(hub.open()).toHaveLength(1);
  });

  it('in polling mode pulls again 10 to 15 s after a success, and a result without a state counts as one', async () => {
    mode = 'poll';
    for (const [r, expected] of [[0, 10_000], [0.999, 14_995]] as const) {
      random = r;
      pullReplies = [undefined];
      await manager.startSync();
      expect(clock.pending()).toEqual([expected]);
    }
    expect(hub.connections).toHaveLength(0);
  });
});

describe('live updates', () => {
  // Started, with the pull once more of the start done and its subscription the one open.
  async function subscribed() {
    await manager.startSync();
    await vi.waitFor(() => expect(hub.connections).toHaveLength(2));
    await vi.waitFor(() => expect(hub.open()).toEqual([hub.connections[1]]));
    await clock.settle();
  }

  it.each([
    ['another device publishing a newer state', 1, '{"clientId":"dev2","sid":6}'],
    ['this device publishing', 0, '{"clientId":"dev1","sid":6}'],
    ['a state not newer than the last one pulled', 0, '{"clientId":"dev2","sid":5}'],
    ['no client id', 0, '{"sid":6}'],
    ['no sid', 0, '{"clientId":"dev2"}'],
    ['an empty data', 0, ''],
    ['data that is not JSON', 0, 'not json'],
  ])('a "newState" event with %s pulls %i times', async (_name, pulls, data) => {
    await subscribed();
    tokens.syncDown.mockClear();
    hub.send(`event: newState\ndata: ${data}\n\n`);
    hub.send('event: other\ndata: {"clientId":"dev2","sid":9}\n\n');
    if (pulls > 0) await vi.waitFor(() => expect(tokens.syncDown).toHaveBeenCalledTimes(pulls));
    await clock.settle();
    expect(tokens.syncDown).toHaveBeenCalledTimes(pulls);
  });

  it('pulls on another device\'s event while the last pulled sid is empty, as on the first device of an account', async () => {
    await subscribed();
    tokens.syncDown.mockClear();
    syncConfig.patch({ lastSharedStateSid: '' });
    hub.send('event: newState\ndata: {"clientId":"dev1","sid":6}\n\n');
    hub.send('event: newState\ndata: {"clientId":"dev2","sid":6}\n\n');
    await vi.waitFor(() => expect(tokens.syncDown).toHaveBeenCalledTimes(1));
    await clock.settle();
    expect(tokens.syncDown).toHaveBeenCalledTimes(1);
  });

  it('does nothing on an event while logged out', async () => {
    await subscribed();
    tokens.syncDown.mockClear();
    isLoggedIn.set(false);
    hub.send('event: newState\ndata: {"clientId":"dev2","sid":7}\n\n');
    await clock.settle();
    expect(tokens.syncDown).not.toHaveBeenCalled();
  });

  it('a pull closes the stream, re-arms the periodic pull and subscribes again with the new token', async () => {
    await subscribed();
    await clock.advance(100_000);
    pullReplies = [ok('token-2')];
    hub.send('event: newState\ndata: {"clientId":"dev2","sid":6}\n\n');
    await vi.waitFor(() => expect(hub.connections).toHaveLength(3));
    await vi.waitFor(() => expect(hub.connections[1].signal.aborted).toBe(true));
    await clock.settle();
    expect(hub.open()).toHaveLength(1);
    expect(hub.open()[0].headers.Authorization).toBe('Bearer token-2');
    expect(clock.pending()).toEqual([600_000]);
  });

  it('the subscription a pull opens asks for what was announced since the last event received', async () => {
    await subscribed();
    pullReplies = [ok('token-2')];
    hub.send('id: e-3\nevent: newState\ndata: {"clientId":"dev2","sid":6}\n\n');
    await vi.waitFor(() => expect(hub.connections).toHaveLength(3));
    expect(hub.connections[2].headers).toMatchObject({ Authorization: 'Bearer token-2', 'last-event-id': 'e-3' });
  });

  it.each([
    ['429', { status: 429 }],
    ['503', { status: 503 }],
    ['200 of another content type', { status: 200, type: 'application/json' }],
  ])('an answer %s reconnects 60 s later with the same token, and the pull that follows subscribes afresh', async (_name, reply) => {
    hub.replies.push(reply);
    pullReplies = [ok('token-1'), ok('token-2')];
    await manager.startSync();
    await clock.advance(59_999);
    expect(hub.connections).toHaveLength(1);
    await clock.advance(1);
    await vi.waitFor(() => expect(hub.connections).toHaveLength(3));
    expect(hub.connections.map((c) => [c.at, c.headers.Authorization])).toEqual([
      [0, 'Bearer token-1'],
      [60_000, 'Bearer token-1'],
      [60_000, 'Bearer token-2'],
    ]);
    expect(tokens.syncDown).toHaveBeenCalledTimes(2);
  });

  it('a stream closed by the hub reconnects 60 s later, from the last event id received', async () => {
    await subscribed();
    hub.send('id: e-7\nevent: other\ndata: x\n\nevent: other\ndata: y\n\n');
    hub.close();
    await clock.advance(60_000);
    expect(hub.connections.length).toBeGreaterThanOrEqual(3);
    expect(hub.connections[2]).toMatchObject({ at: 60_000, headers: { Authorization: 'Bearer token-1', 'last-event-id': 'e-7' } });
  });

  it.each([
    ['an answer 401', async () => {
      hub.replies.push({ status: 401 });
      await manager.startSync();
    }],
    ['a "FatalError" event', async () => {
      await subscribed();
      hub.send('event: FatalError\ndata: gone\n\n');
    }],
  ])('%s ends the stream without reconnecting, and a pull 60 s later subscribes afresh', async (_name, arrange) => {
    await arrange();
    await vi.waitFor(() => expect(hub.open()).toHaveLength(0));
    await clock.settle();
    expect(clock.pending()).toEqual([60_000, 600_000]);
    const pulls = tokens.syncDown.mock.calls.length;
    pullReplies = [ok('token-2'), ok('token-3')];
    await clock.advance(60_000);
    // The retry, and once subscribed one more: no connection was open while the retry ran.
    expect(tokens.syncDown).toHaveBeenCalledTimes(pulls + 2);
    expect(hub.open().map((c) => c.headers.Authorization)).toEqual(['Bearer token-3']);
  });

  it('a hidden window closes the stream; showing it opens a new one at once, and pulls what went unheard meanwhile', async () => {
    await subscribed();
    tokens.syncDown.mockClear();
    visibility.hidden = true;
    visibility.dispatchEvent(new Event('visibilitychange'));
    await clock.settle();
    expect(hub.open()).toHaveLength(0);
    visibility.hidden = false;
    visibility.dispatchEvent(new Event('visibilitychange'));
    await vi.waitFor(() => expect(hub.connections).toHaveLength(3));
    expect(hub.connections[2].headers.Authorization).toBe('Bearer token-1');
    await vi.waitFor(() => expect(tokens.syncDown).toHaveBeenCalledTimes(1));
    // That pull's subscription takes over; the reopened connection heard it all, so no more.
    await vi.waitFor(() => expect(hub.open()).toEqual([hub.connections[3]]));
    await clock.settle();
    expect(tokens.syncDown).toHaveBeenCalledTimes(1);
  });
});

describe('another device\'s change published while a pull runs', () => {
  // The hub keeps no history: an announcement reaches the connections open at that
  // moment and no other. Each case puts another device's push and its event somewhere in
  // a pull's window; this device must pull again, with nothing replayed.
  async function subscribed() {
    await manager.startSync();
    await clock.settle();
    await vi.waitFor(() => expect(hub.open()).toEqual([hub.connections.at(-1)]));
    await clock.settle();
    tokens.syncDown.mockClear();
  }
  const announce = () => hub.send('event: newState\ndata: {"clientId":"dev2","sid":6}\n\n');

  it.each([
    ['while the service answers the pull', async () => {}, async () => {}],
    ['after the answer, before the pull\'s own subscription is open', async () => {}, async (release: () => void) => {
      await clock.settle();
      announce();
      await clock.settle();
      release();
    }],
    ['while no connection was open (the hub had closed the stream)', async () => {
      hub.close();
      await clock.settle();
      expect(hub.open()).toHaveLength(0);
    }, async (release: () => void) => release()],
  ])('%s: this device pulls again', async (name, before, afterAnswer) => {
    await subscribed();
    await before();
    let answer!: (value: unknown) => void;
    pullReplies = [() => new Promise((resolve) => (answer = resolve))];
    let release!: () => void;
    hub.replies.push({ heldUntil: new Promise<void>((resolve) => (release = resolve)) });
    const pull = manager.doSyncDown();
    await clock.settle();
    if (name.startsWith('while the service')) announce();
    await clock.settle();
    // The service answers with the state it held when the pull reached it.
    answer(ok('token-2'));
    await pull;
    if (name.startsWith('while the service')) release();
    await afterAnswer(release);
    await vi.waitFor(() => expect(tokens.syncDown).toHaveBeenCalledTimes(2));
    await vi.waitFor(() => expect(hub.open()).toHaveLength(1));
    await clock.settle();
    expect(tokens.syncDown).toHaveBeenCalledTimes(2);
  });

  it('a pull while a connection stays open throughout needs no second one', async () => {
    await subscribed();
    await manager.doSyncDown();
    await vi.waitFor(() => expect(hub.connections).toHaveLength(3));
    await vi.waitFor(() => expect(hub.open()).toEqual([hub.connections[2]]));
    await clock.settle();
    expect(tokens.syncDown).toHaveBeenCalledTimes(1);
  });
});

describe('retry delays are spread at random', () => {
  // Devices that failed together (an outage) must not retry together.
  it.each([
    [0, 45_000, 7_500],
    [0.5, 60_000, 10_000],
    [0.999, 74_970, 12_495],
  ])('with r = %s a pull retry comes after %i ms, the first registration retry after %i ms', async (r, pullDelay, registrationDelay) => {
    random = r;
    pullReplies = [false];
    await manager.startSync();
    expect(clock.pending()).toContain(pullDelay);
    await manager.stopSync();
    registerReplies = [undefined];
    await manager.startSync();
    expect(clock.pending()).toEqual([registrationDelay]);
  });

  it('so does the reconnection of the live-update subscription', async () => {
    random = 0;
    await manager.startSync();
    await vi.waitFor(() => expect(hub.open()).toEqual([hub.connections[1]]));
    await clock.settle();
    hub.close();
    await clock.advance(44_999);
    expect(hub.connections).toHaveLength(2);
    await clock.advance(1);
    await vi.waitFor(() => expect(hub.connections.length).toBeGreaterThanOrEqual(3));
    expect(hub.connections[2]).toMatchObject({ at: 45_000, headers: { Authorization: 'Bearer token-1' } });
  });
});

describe('healing after the service was away', () => {
  it('a push that failed is tried again through a pull 60 s later, and keeps being tried while it fails', async () => {
    await manager.startSync();
    tokens.syncDown.mockClear();
    // A save's push that failed, as the flow leaves it.
    syncConfig.patch({ isErrorState: true, isLocalStateDirty: true });
    expect(clock.pending()).toContain(60_000);
    await clock.advance(60_000);
    expect(tokens.syncDown).toHaveBeenCalledTimes(1);
    // Its push failed again: the error stands after the pull.
    await clock.advance(60_000);
    expect(tokens.syncDown).toHaveBeenCalledTimes(2);
  });

  it('a push that succeeds after failures is followed by a pull at once', async () => {
    await manager.startSync();
    syncConfig.patch({ isErrorState: true, isLocalStateDirty: true });
    tokens.syncDown.mockClear();
    // A save's push got through.
    syncConfig.patch({ isErrorState: false, isLocalStateDirty: false });
    await vi.waitFor(() => expect(tokens.syncDown).toHaveBeenCalledTimes(1));
    await clock.settle();
    expect(tokens.syncDown).toHaveBeenCalledTimes(1);
    expect(clock.pending()).not.toContain(60_000);
  });

  it('arms nothing on the status once sync is stopped', async () => {
    await manager.startSync();
    await manager.stopSync();
    const pulls = tokens.syncDown.mock.calls.length;
    syncConfig.patch({ isErrorState: true });
    syncConfig.patch({ isErrorState: false });
    await clock.settle();
    expect(clock.pending()).toEqual([]);
    expect(tokens.syncDown).toHaveBeenCalledTimes(pulls);
  });
});

describe('stop', () => {
  it('closes the stream, cancels the periodic pull and a pending retry, and arms nothing on the stream\'s end', async () => {
    pullReplies = [false];
    await manager.startSync();
    expect(clock.pending()).toEqual([60_000, 600_000]);
    await clock.advance(60_000);
    expect(hub.open()).toHaveLength(1);
    pullReplies = [false];
    await manager.stopSync();
    const pulls = tokens.syncDown.mock.calls.length;
    await clock.settle();
    expect(hub.open()).toHaveLength(0);
    expect(clock.pending()).toEqual([]);
    await clock.advance(MAX_REGISTRATION_RETRY_DELAY * 10);
    expect(tokens.syncDown).toHaveBeenCalledTimes(pulls);
  });

  it('waits for a pull under way, which then opens no stream and arms nothing', async () => {
    await manager.startSync();
    let answer!: (value: unknown) => void;
    pullReplies = [() => new Promise((resolve) => (answer = resolve))];
    const pull = manager.doSyncDown();
    await clock.settle();
    let stopped = false;
    const stop = manager.stopSync().then(() => (stopped = true));
    await clock.settle();
    expect(stopped).toBe(false);
    answer(ok('token-2'));
    await Promise.all([pull, stop]);
    await clock.settle();
    expect(hub.open()).toHaveLength(0);
    expect(clock.pending()).toEqual([]);
  });
});
