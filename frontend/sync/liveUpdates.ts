// The live-update subscription: one long-lived request to the service's hub, over which
// the service announces every new state as a server-sent event. The stream is read by
// a server-sent-events client over fetch; reconnection is ours, on the injected timers,
// so that its delay is the one we choose and never the one a `retry` field asks for.
//
// A subscription ends without error when it is closed, and with an error when a fatal
// failure ends it: a 4xx answer other than 429, a "FatalError" event, or any failure
// while synchronization is off. Every other failure (5xx, 429, a stream that is not an
// event stream, the hub closing the stream, a network error) reconnects after the
// delay with the same token and the last event id received. Every connection that opens
// is reported, saying whether it is the subscription's first: a hub need not keep what
// it announced while no connection was open, so the caller pulls after a break.
import { EventStreamContentType, fetchEventSource } from '@microsoft/fetch-event-source';
import { errorKind, log } from '../core/log';

/** The timer functions the sync manager and its subscription arm and cancel. */
export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const systemTimers: Timers = Object.freeze({
  setTimeout: (run: () => void, ms: number) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle: unknown) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
});

/** A failure that ends the subscription instead of reconnecting. */
export class FatalLiveUpdateError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'FatalLiveUpdateError';
  }
}

class ReconnectableLiveUpdateError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ReconnectableLiveUpdateError';
  }
}

export interface TopicIds {
  accountId: string;
  userId: string;
  groupId: string;
}

/** The hub address with its one `topic` parameter, encoded as a form value. */
export function liveUpdateAddress(hub: string, topicBase: string, ids: TopicIds): string {
  const topic = `${topicBase.replace(/\/+$/, '')}/${ids.accountId}/${ids.userId}/${ids.groupId}`;
  return `${hub}?${new URLSearchParams({ topic }).toString()}`;
}

export interface LiveUpdateOptions {
  address: string;
  /** The bearer token of the pull that opened the subscription; kept for every reconnection. */
  token: string;
  /** The delay before each reconnection (the caller spreads it). */
  reconnectDelay(): number;
  /** Whether synchronization is on now: a failure while it is off is fatal. */
  isOn(): boolean;
  /** Each event's name and data, as they arrive ("FatalError" excepted). */
  onEvent(name: string, data: string): void;
  /**
   * A connection opened: the subscription's first, or one after a break (a failure, or a
   * hidden window), across which announcements may have been missed.
   */
  onOpen?(first: boolean): void;
  /** The connection that was open is not any more (failed, closed, or the window hidden). */
  onClose?(): void;
  /**
   * The id of the last event the previous subscription received: the hub then sends
   * what it announced in between, as on a reconnection.
   */
  lastEventId?: string;
  timers?: Timers;
  fetch?: typeof fetch;
}

export interface LiveUpdateSubscription {
  /** Settles when the subscription ends: fulfilled when closed, rejected when ended fatally. */
  readonly ended: Promise<void>;
  close(): void;
  /** The id of the last event received ("" when none had one). */
  lastEventId(): string;
  /** Whether a connection is open now, hearing what the hub announces. */
  isOpen(): boolean;
}

export function subscribeLiveUpdates(options: LiveUpdateOptions): LiveUpdateSubscription {
  const timers = options.timers ?? systemTimers;
  const controller = new AbortController();
  let lastEventId = options.lastEventId ?? '';
  let reconnectTimer: unknown;
  let done = false;
  let openedOnce = false;
  let open = false;

  function lost(): void {
    if (!open) return;
    open = false;
    options.onClose?.();
  }
  let settle!: { resolve: () => void; reject: (error: unknown) => void };
  const ended = new Promise<void>((resolve, reject) => {
    settle = { resolve, reject };
  });
  ended.catch(() => {});

  // The client closes the connection while the window is hidden and opens a new one at
  // once when it is shown again; what is announced in between is not heard.
  const onVisibility = () => {
    if (typeof document !== 'undefined' && document.hidden) lost();
  };
  if (typeof document !== 'undefined') document.addEventListener?.('visibilitychange', onVisibility);

  function finish(error?: unknown): void {
    if (done) return;
    done = true;
    lost();
    if (typeof document !== 'undefined') document.removeEventListener?.('visibilitychange', onVisibility);
    timers.clearTimeout(reconnectTimer);
    controller.abort();
    if (error === undefined) settle.resolve();
    else settle.reject(error);
  }

  function connect(): void {
    if (done) return;
    const headers: Record<string, string> = {
      Authorization: `Bearer ${options.token}`,
      accept: EventStreamContentType,
    };
    if (lastEventId !== '') headers['last-event-id'] = lastEventId;
    fetchEventSource(options.address, {
      signal: controller.signal,
      headers,
      fetch: options.fetch,
      credentials: 'omit',
      redirect: 'error',
      openWhenHidden: false,
      async onopen(response) {
        const type = response.headers.get('content-type') ?? '';
        if (response.ok && type.startsWith(EventStreamContentType)) {
          if (done) return;
          open = true;
          const first = !openedOnce;
          openedOnce = true;
          options.onOpen?.(first);
          return;
        }
        response.body?.cancel().catch(() => {});
        if (response.status >= 400 && response.status < 500 && response.status !== 429) {
          throw new FatalLiveUpdateError(`the live-update hub answered ${response.status}`);
        }
        log.error('SSE response type', type);
        log.error('SSE response', response.status);
        throw new ReconnectableLiveUpdateError(`the live-update hub answered ${response.status}`);
      },
      onmessage(message) {
        if (done) return;
        if (message.id) lastEventId = message.id;
        if (message.event === 'FatalError') throw new FatalLiveUpdateError('the live-update hub sent a fatal error');
        options.onEvent(message.event, message.data);
      },
      onclose() {
        throw new ReconnectableLiveUpdateError('the live-update hub closed the stream');
      },
      // Every failure ends the client's own loop; the decision to reconnect is made below.
      onerror(error: unknown) {
        throw error;
      },
    }).catch((error: unknown) => {
      lost();
      if (done) return;
      if (error instanceof FatalLiveUpdateError || !options.isOn()) {
        finish(error);
        return;
      }
      log.error('There was an error during SSE request', errorKind(error));
      reconnectTimer = timers.setTimeout(connect, options.reconnectDelay());
    });
  }

  connect();
  return { ended, close: () => finish(), lastEventId: () => lastEventId, isOpen: () => open };
}
