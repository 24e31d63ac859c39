// The sync manager decides when this device talks to the synchronization service: it
// registers the device (retrying at a doubling delay), pulls and merges before it pushes
// anything of its own, pulls on a timer, keeps the live-update subscription open and
// pulls when another device has published, and retries failed pulls for as long as
// synchronization is on. All of its timers run on injected timer functions, so that
// tests drive them on a clock of their own.
//
// It heals by itself: a failed push is tried again through a pull a minute later, and
// once the service answers again (a push gets through, or the live-update connection
// opens after failures) a pull runs at once, and with it the push of what waited. Every
// retry delay is spread at random, so that devices which failed together (an outage)
// do not retry together.
//
// No change of another device goes unseen, though the hub need not keep what it
// announced while no connection was open: the subscription open during a pull stays
// open until the one that follows it is open, and when there was a moment without an
// open connection between the pull's start and then, the new one's opening pulls once
// more.
//
// `stopSync` cancels every pending timer and closes the subscription; work already
// under way runs to its end but opens and arms nothing, and `stopSync` resolves only
// once it has ended, so that a caller (the password change) knows no pull or push of
// the manager is still opening or sealing data.
import { get, type Readable } from 'svelte/store';
import type { BusyState } from '../core/busyState';
import type { Features } from '../core/features';
import type { TokensStore } from '../tokens/tokens';
import { liveUpdateAddress, subscribeLiveUpdates, systemTimers, type LiveUpdateSubscription, type Timers } from './liveUpdates';
import type { SyncConfigStore } from './syncConfig';
import type { PullResult, Syncer } from './syncer';
import { errorKind, log } from '../core/log';

export const REGISTRATION_RETRY_DELAY_DEFAULT = 5_000;
export const MAX_REGISTRATION_RETRY_DELAY = 80_000;
/** Delay of a pull retry (and of a reconnection of the subscription); retries go on at it while sync is on. */
export const NEW_STATE_REFETCH_DELAY = 60_000;
/** Every retry delay is spread at random by this share either way. */
export const RETRY_SPREAD = 0.25;

export const SYNC_DOWN_SPINNER = 'doSyncDown';
export const SYNC_UP_SPINNER = 'syncUp';
export const SYNC_DOWN_FAILED_MESSAGE = 'Invalid or no response from sync service, will retry soon.';

export interface SyncManager {
  /** Stops, then registers; after a registration, reloads, pulls (and merges), pushes and schedules. */
  startSync(callback?: (written: boolean) => void): Promise<void>;
  /** Cancels every timer, closes the subscription and waits for the work under way. */
  stopSync(): Promise<void>;
}

/** What the manager reads of the application constants. */
export interface SyncManagerAppConfig {
  readonly otpCycleDuration: number;
  readonly sync: {
    readonly sseServer: Readonly<Record<string, string>>;
    readonly topicBase: string;
    readonly syncDownMinInterval: number;
    readonly syncDownPerPeriod: number;
  };
}

export interface SyncManagerDeps {
  appConfig: SyncManagerAppConfig;
  features: Pick<Features, 'get'>;
  busyState: Pick<BusyState, 'startSpinner' | 'stopSpinner'>;
  isLoggedIn: Readable<boolean>;
  syncConfig: SyncConfigStore;
  tokens: Pick<TokensStore, 'loadFromStorage' | 'syncDown' | 'syncUp'>;
  syncer: Pick<Syncer, 'registerWithServer'>;
  timers?: Timers;
  /** Uniform in [0, 1): the spread of the polling delay and of every retry delay. */
  random?: () => number;
  /** The HTTP layer of the subscription. */
  fetch?: typeof fetch;
}

/** The manager with its steps, as tests and the settings page's callers see it. */
export interface SyncManagerControl extends SyncManager {
  registerWithServer(followUp?: (clientId: string) => Promise<void>): Promise<void>;
  scheduleSync(callback?: (written: boolean) => void): Promise<void>;
  setScheduledSyncTimer(): void;
  doSyncDown(): Promise<void>;
  startFetchSourceEventRequest(result: PullResult): Promise<void>;
  stopFetchSourceEventRequest(): void;
  /** The manager's state, for tests. */
  inspect(): { registrationRetryDelay: number; syncDownRetries: number; subscribed: boolean };
}

/** Twice the delay, at most `MAX_REGISTRATION_RETRY_DELAY`. */
export function increaseRegistrationDelay(delay: number): number {
  return Math.min(delay * 2, MAX_REGISTRATION_RETRY_DELAY);
}

/** A retry delay spread by `RETRY_SPREAD` either way, by `r` uniform in [0, 1). */
export function spreadDelay(delay: number, r: number): number {
  return Math.round(delay * (1 - RETRY_SPREAD + 2 * RETRY_SPREAD * r));
}

function isPresent(value: unknown): boolean {
  return value !== undefined && value !== null && value !== '';
}

/** What a failed pull's message says of its result: never its content or a token. */
function describeResult(result: unknown): string {
  if (typeof result !== 'object' || result === null) return String(JSON.stringify(result));
  const { status, jwt } = result as Partial<PullResult>;
  return JSON.stringify({ status, jwt: typeof jwt === 'string' && jwt !== '' ? '(set)' : '' });
}

export function createSyncManager(deps: SyncManagerDeps): SyncManagerControl {
  const { appConfig, features, busyState, isLoggedIn, syncConfig, tokens, syncer } = deps;
  const timers = deps.timers ?? systemTimers;
  const random = deps.random ?? Math.random;

  let registrationRetryDelay = REGISTRATION_RETRY_DELAY_DEFAULT;
  let registrationRetryTimer: unknown;
  let syncDownTimer: unknown;
  let syncDownRetryTimer: unknown;
  let syncDownRetries = 0;
  let subscription: LiveUpdateSubscription | null = null;
  // The subscription before the newest, kept open until the newest one is.
  let handover: LiveUpdateSubscription | null = null;
  // Counts the moments at which no connection was open any more: announcements made
  // from then until the next opening went unheard.
  let breaks = 0;
  // The pull under way, and whether one more was asked for meanwhile: pulls from several
  // sources (timers, events, healing) run one after another, never into each other,
  // since the syncer would refuse the second and the status would read as an error.
  let pullUnderWay: Promise<void> | null = null;
  let pullAgain = false;
  // Follows the error flag between a start and a stop (see `watchStatus`).
  let unwatchStatus: (() => void) | null = null;
  // The last event id the subscriptions received since the start: every pull closes the
  // subscription and opens a new one, and what is announced in between must not be lost.
  let lastEventId = '';
  // Raised by every stop: work begun before it opens and arms nothing afterwards.
  let generation = 0;
  const inFlight = new Set<Promise<unknown>>();

  const isOn = () => syncConfig.current().enabled;
  const loggedIn = () => get(isLoggedIn);
  const streamMode = () => features.get('syncMode') === 'sse';
  const spread = (delay: number) => spreadDelay(delay, random());

  function track<T>(work: Promise<T>): Promise<T> {
    inFlight.add(work);
    const forget = () => inFlight.delete(work);
    work.then(forget, forget);
    return work;
  }

  function clearTimer(handle: unknown): undefined {
    if (handle !== undefined) timers.clearTimeout(handle);
    return undefined;
  }

  function armRegistrationRetry(followUp: ((clientId: string) => Promise<void>) | undefined): void {
    registrationRetryTimer = clearTimer(registrationRetryTimer);
    registrationRetryTimer = timers.setTimeout(() => {
      registrationRetryTimer = undefined;
      void manager.registerWithServer(followUp);
    }, spread(registrationRetryDelay));
  }

  async function register(followUp: ((clientId: string) => Promise<void>) | undefined): Promise<void> {
    const config = syncConfig.current();
    if (!config.enabled || config.__decrypted.apiKey === '' || !loggedIn()) return;
    registrationRetryTimer = clearTimer(registrationRetryTimer);
    const started = generation;
    try {
      const clientId = await syncer.registerWithServer();
      syncConfig.patch({ isRegistered: clientId !== undefined, clientId: clientId ?? '' });
      if (started !== generation) return;
      if (clientId !== undefined) {
        registrationRetryDelay = REGISTRATION_RETRY_DELAY_DEFAULT;
        await followUp?.(clientId);
        return;
      }
      registrationRetryDelay = increaseRegistrationDelay(registrationRetryDelay);
      armRegistrationRetry(followUp);
    } catch (error) {
      registrationRetryDelay = increaseRegistrationDelay(registrationRetryDelay);
      log.error(
        `registerWithServer: Registration error, retrying in ${registrationRetryDelay / 1000} seconds`,
        errorKind(error),
      );
      if (started === generation) armRegistrationRetry(followUp);
    }
  }

  function periodicPullDelay(): number {
    if (streamMode()) return syncConfig.current().sseModeHttpRequestInterval;
    const { syncDownMinInterval, syncDownPerPeriod } = appConfig.sync;
    const perPull = (1_000 * appConfig.otpCycleDuration) / syncDownPerPeriod;
    return syncDownMinInterval + (perPull - syncDownMinInterval) * random();
  }

  function setScheduledSyncTimer(): void {
    syncDownTimer = clearTimer(syncDownTimer);
    syncDownTimer = timers.setTimeout(() => {
      syncDownTimer = undefined;
      void manager.doSyncDown();
    }, periodicPullDelay());
  }

  async function scheduleSync(callback?: (written: boolean) => void): Promise<void> {
    const config = syncConfig.current();
    if (!config.enabled || !config.isRegistered) return;
    const started = generation;
    if (config.isLocalStateDirty && !config.isErrorState) {
      busyState.startSpinner(SYNC_UP_SPINNER, true);
      try {
        await track(tokens.syncUp(callback));
      } catch (error) {
        log.error('scheduleSync: the push failed', errorKind(error));
      } finally {
        busyState.stopSpinner(SYNC_UP_SPINNER);
      }
    }
    if (started === generation) setScheduledSyncTimer();
  }

  function armPullRetry(): void {
    syncDownRetryTimer = clearTimer(syncDownRetryTimer);
    syncDownRetryTimer = timers.setTimeout(() => {
      syncDownRetryTimer = undefined;
      void manager.doSyncDown();
    }, spread(NEW_STATE_REFETCH_DELAY));
  }

  // A failed pull, or a subscription that ended fatally. The retries do not stop while
  // the user is logged in and sync is on: the service coming back must be noticed.
  function retryPull(error: unknown, started: number): void {
    log.error('Sync down failed; retrying', errorKind(error));
    if (started !== generation) return;
    if (!loggedIn() || !isOn()) return;
    syncDownRetries += 1;
    armPullRetry();
  }

  /**
   * Between a start and a stop: a push that failed outside a pull (a save's) is tried
   * again through a pull a minute later; one that gets through after failures means the
   * service answers again, so a pull follows at once. A pull handles its own outcome.
   */
  function watchStatus(): void {
    unwatchStatus?.();
    let failing = syncConfig.current().isErrorState;
    unwatchStatus = syncConfig.subscribe((record) => {
      if (record.isErrorState === failing) return;
      failing = record.isErrorState;
      if (pullUnderWay || !record.enabled || !loggedIn()) return;
      if (failing) {
        if (syncDownRetryTimer === undefined) armPullRetry();
      } else {
        // Not from inside the change that is being published.
        const started = generation;
        void Promise.resolve().then(() => {
          if (started === generation) return manager.doSyncDown();
        });
      }
    });
  }

  const anyOpen = () => Boolean(subscription?.isOpen() || handover?.isOpen());

  // The breaks counted so far when a connection is open now, else null: what a pull may
  // rely on the live updates for.
  function heardNow(): number | null {
    return anyOpen() ? breaks : null;
  }

  function onConnectionClosed(): void {
    if (!anyOpen()) breaks += 1;
  }

  async function pull(): Promise<void> {
    if (!isOn() || !loggedIn()) return;
    const started = generation;
    busyState.startSpinner(SYNC_DOWN_SPINNER, false);
    let spinning = true;
    // Open before the pull is asked for: whatever the service takes in after that, this
    // connection announces, until the subscription the pull opens takes over.
    const heard = heardNow();
    try {
      const result = await tokens.syncDown();
      busyState.stopSpinner(SYNC_DOWN_SPINNER);
      spinning = false;
      const stream = streamMode();
      const pulled = result as PullResult | undefined;
      const succeeded = result !== false && (!stream || (typeof pulled?.jwt === 'string' && pulled.jwt !== ''));
      if (!succeeded) throw new Error(SYNC_DOWN_FAILED_MESSAGE + describeResult(result));
      syncDownRetries = 0;
      if (started !== generation) return;
      // A retry armed before is not needed any more; unless the push that follows a pull
      // failed, which is tried again with the next pull.
      syncDownRetryTimer = clearTimer(syncDownRetryTimer);
      if (syncConfig.current().isErrorState && loggedIn() && isOn()) armPullRetry();
      if (!stream) {
        if (isOn()) setScheduledSyncTimer();
        return;
      }
      // The pull is handled once the subscription is opened; its end is handled here later.
      openSubscription(pulled!, heard).then(
        () => {
          pulled!.jwt = '';
          if (started === generation && isOn()) setScheduledSyncTimer();
        },
        (error: unknown) => retryPull(error, started),
      );
    } catch (error) {
      retryPull(error, started);
    } finally {
      if (spinning) busyState.stopSpinner(SYNC_DOWN_SPINNER);
    }
  }

  function onLiveUpdate(name: string, data: string): void {
    if (name !== 'newState') return;
    let event: unknown = {};
    if (data !== '') {
      try {
        event = JSON.parse(data);
      } catch {
        return;
      }
    }
    if (typeof event !== 'object' || event === null) return;
    const { clientId, sid } = event as { clientId?: unknown; sid?: unknown };
    const config = syncConfig.current();
    const known = config.lastSharedStateSid as string | number;
    if (!isPresent(clientId) || clientId === config.clientId || !isPresent(sid)) return;
    // Ids are compared as the service sends them: numbers by value, texts by character
    // codes. A device that has pulled no state yet (the first of an account, whose first
    // pull found none) takes every state another device publishes as new.
    if (isPresent(known) && !(known < (sid as string | number))) return;
    void manager.doSyncDown();
  }

  // A pull outside the event being handled now.
  function pullSoon(): void {
    const started = generation;
    void Promise.resolve().then(() => {
      if (started === generation && isOn()) return manager.doSyncDown();
    });
  }

  function closeSubscription(open: LiveUpdateSubscription | null): void {
    if (!open) return;
    lastEventId = open.lastEventId() || lastEventId;
    open.close();
  }

  /**
   * Opens the subscription with the pull's token. The one open before stays open until
   * this one is; then, unless a connection was open when the pull began (`heard`, the
   * breaks counted then) and none has broken since, what was announced in between went
   * unheard, and a pull follows. Without `heard` (undefined) nothing is known of a pull,
   * and none follows.
   */
  function openSubscription(result: PullResult, heard?: number | null): Promise<void> {
    const config = syncConfig.current();
    if (!config.enabled) return Promise.resolve();
    // Of the subscriptions held, the one hearing the hub now stays until this one is open.
    const previous = subscription?.isOpen() ? subscription : handover?.isOpen() ? handover : (subscription ?? handover);
    for (const other of [subscription, handover]) if (other !== previous) closeSubscription(other);
    handover = previous;
    subscription = null;
    if (previous) lastEventId = previous.lastEventId() || lastEventId;
    const servers = appConfig.sync.sseServer;
    const hub = servers[String(config.serverToUse)] ?? servers.prod;
    const opened = subscribeLiveUpdates({
      address: liveUpdateAddress(hub, appConfig.sync.topicBase, config.__decrypted),
      token: result.jwt,
      reconnectDelay: () => spread(NEW_STATE_REFETCH_DELAY),
      isOn,
      onEvent: onLiveUpdate,
      onClose: onConnectionClosed,
      onOpen(first) {
        if (opened !== subscription && opened !== handover) return;
        if (!first || opened === handover) {
          // Open again after a break: the service answers again, and what it announced
          // meanwhile, or what waits here, is exchanged now.
          if (!first) pullSoon();
          return;
        }
        const missed = heard !== undefined && heard !== breaks;
        if (handover) {
          closeSubscription(handover);
          handover = null;
        }
        if (missed) pullSoon();
      },
      lastEventId,
      timers,
      fetch: deps.fetch,
    });
    subscription = opened;
    return opened.ended.finally(() => {
      lastEventId = opened.lastEventId() || lastEventId;
      if (subscription === opened) subscription = null;
      if (handover === opened) handover = null;
    });
  }

  function startFetchSourceEventRequest(result: PullResult): Promise<void> {
    return openSubscription(result);
  }

  function stopFetchSourceEventRequest(): void {
    const open = [subscription, handover];
    subscription = null;
    handover = null;
    for (const each of open) closeSubscription(each);
  }

  async function stopSync(): Promise<void> {
    generation += 1;
    unwatchStatus?.();
    unwatchStatus = null;
    registrationRetryTimer = clearTimer(registrationRetryTimer);
    syncDownTimer = clearTimer(syncDownTimer);
    syncDownRetryTimer = clearTimer(syncDownRetryTimer);
    stopFetchSourceEventRequest();
    while (inFlight.size > 0) await Promise.allSettled([...inFlight]);
  }

  async function startSync(callback?: (written: boolean) => void): Promise<void> {
    await stopSync();
    const started = generation;
    // The start's pull brings the latest state: what was announced before it is not needed.
    lastEventId = '';
    watchStatus();
    await manager.registerWithServer(async () => {
      if (started !== generation) return;
      const config = syncConfig.current();
      if (config.enabled && config.isRegistered) await tokens.loadFromStorage(false);
      if (started !== generation) return;
      // The pull and its merge come before anything of this device is pushed: the service
      // may hold accounts this list lacks (another device's, or this device's first
      // switch-on), and the pull pushes the merged list itself when it holds more. Only
      // a password change waiting to be published goes out first: the service's state is
      // still sealed under the password this device no longer holds, and cannot be merged.
      const publishFirst = syncConfig.current().hasPasswordChange;
      if (publishFirst) await manager.scheduleSync(callback);
      if (started !== generation) return;
      await manager.doSyncDown();
      if (started !== generation || publishFirst) return;
      await manager.scheduleSync(callback);
    });
  }

  // One pull at a time; asked for while one runs, one more follows it.
  function doSyncDown(): Promise<void> {
    if (pullUnderWay) {
      pullAgain = true;
      return pullUnderWay;
    }
    const started = generation;
    const run = async () => {
      try {
        do {
          pullAgain = false;
          await pull();
        } while (pullAgain && started === generation);
      } finally {
        pullUnderWay = null;
        pullAgain = false;
      }
    };
    pullUnderWay = track(run());
    return pullUnderWay;
  }

  const manager: SyncManagerControl = {
    startSync,
    stopSync,
    registerWithServer: (followUp) => track(register(followUp)),
    scheduleSync,
    setScheduledSyncTimer,
    doSyncDown,
    startFetchSourceEventRequest,
    stopFetchSourceEventRequest,
    inspect: () => ({ registrationRetryDelay, syncDownRetries, subscribed: subscription !== null || handover !== null }),
  };
  return manager;
}

let manager: SyncManagerControl | null = null;

// Callers anywhere in the page hold this one object; it acts once the application root
// has handed the manager its stores, and does nothing before.
const pageManager: SyncManager = Object.freeze({
  startSync: (callback?: (written: boolean) => void) => manager?.startSync(callback) ?? Promise.resolve(),
  stopSync: () => manager?.stopSync() ?? Promise.resolve(),
});

/** The page's one sync manager; the application root passes its stores at the first call. */
export function getSyncManager(deps?: SyncManagerDeps): SyncManager {
  if (deps && !manager) manager = createSyncManager(deps);
  return pageManager;
}
