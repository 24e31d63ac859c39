// The synchronization service client: register the device, push and pull the shared
// state, ping with an access key. Each operation is one signed request; everything is
// read from the configuration at the moment of the call. The only state is a flag for
// a push and one for a pull in flight, which keep the two from overlapping.
import { get, type Readable } from 'svelte/store';
import type { TokenList } from '../tokens/tokenRecord';
import { buildSharedState, type SharedState } from '../io/sharedState';
import { parseAccessKey } from './accessKey';
import { signedFetch, type FormFields, type SignedFetchOptions } from './signedFetch';
import type { SyncConfigRecord } from './syncConfig';
import type { ClockSample } from './timeSkew';
import { errorKind, log } from '../core/log';

/** What the syncer reads of the application constants: the service addresses. */
export interface SyncerAppConfig {
  readonly sync: { readonly server: Readonly<Record<string, string>> };
}

/** What the syncer reads of the synchronization configuration store. */
export interface SyncerConfigSource {
  current(): SyncConfigRecord;
}

/** What a successful pull feeds to the clock-skew estimator. */
export interface SyncerTimeSkew {
  add(sample: ClockSample): void;
}

/** What the push reads of the preferences. */
export type SyncerPreferences = Readable<{ userLanguage?: unknown }>;

/** What a pull hands to the sync-down flow. */
export interface PullResult {
  /** The HTTP status, or 0. */
  status: number;
  /** The parsed body, "" (202, 204) or `CANNOT_CONNECT_CONTENT` (not 2xx). */
  content: unknown;
  /** Bearer token of the live-update subscription; "" when the service sent none. */
  jwt: string;
}

export const CANNOT_CONNECT_CONTENT = 'Cannot connect to server';

export const SYNC_ROUTES = Object.freeze({ clients: '/clients', states: '/states', ping: '/ping' });

/** Response headers of a pull. */
export const PULL_HEADERS = Object.freeze({
  statesAuth: 'x-trn-states-auth',
  t0: 'x-trn-t0',
  t1: 'x-trn-t1',
  t2: 'x-trn-t2',
});

export interface Syncer {
  /** Registers the device; the id the service gave it, or undefined. Never fails. */
  registerWithServer(): Promise<string | undefined>;
  /** Pushes the shared state of `list`; false when refused (nothing sent), else the response. */
  syncUp(list: Partial<TokenList>): Promise<Response | false>;
  /** Pulls the shared state; false when refused (nothing sent), else the pull result. */
  syncDown(force?: boolean): Promise<PullResult | false>;
  /** Whether the service accepts `candidateKey` for the configured account (status 200). */
  ping(candidateKey: string): Promise<boolean>;
}

/** Test seams: the HTTP layer, the clock and the limit of every request. */
export type SyncerOptions = Pick<SignedFetchOptions, 'fetch' | 'now' | 'timeout'>;

type QueryParameters = ReadonlyArray<readonly [name: string, value: unknown]>;

/**
 * A request address: the base (ending "?route="), the route, then "&name=value" for each
 * parameter. The values are ids (alphanumeric as the service issues them), which
 * percent-encoding leaves unchanged; an odd value is encoded rather than let it add
 * parameters of its own. The address is signed as it stands.
 */
export function buildAddress(base: string, route: string, parameters: QueryParameters = []): string {
  return base + route + parameters.map(([name, value]) => `&${name}=${encodeURIComponent(String(value))}`).join('');
}

function serviceBase(appConfig: SyncerAppConfig, config: SyncConfigRecord): string {
  const servers = appConfig.sync.server;
  return servers[String(config.serverToUse)] ?? servers.prod;
}

function accountParameters(config: SyncConfigRecord): QueryParameters {
  const sealed = config.__decrypted;
  return [
    ['account_id', sealed.accountId],
    ['user_id', sealed.userId],
    ['group_id', sealed.groupId],
    ['client_id', config.clientId],
  ];
}

function registerFields(config: SyncConfigRecord): [string, string][] {
  return [
    ...accountParameters(config).map(([name, value]): [string, string] => [name, String(value)]),
    ['client_name', String(config.clientName)],
  ];
}

function isEmptyId(value: unknown): boolean {
  return value === undefined || value === null || value === '';
}

/**
 * A pushed state carries sealed data only. A list or record without its envelope would
 * reach other devices as an account without a secret, so such a list is never pushed.
 */
function assertSealed(state: SharedState): void {
  if (typeof state.__encrypted !== 'string' || state.__encrypted === '') {
    throw new Error('The account list to push has no sealed envelope');
  }
  state.config.forEach((record, index) => {
    if (typeof record.__encrypted !== 'string' || record.__encrypted === '') {
      throw new Error(`Account ${index} of the list to push has no sealed envelope`);
    }
  });
}

/** Lets the connection go when a body is not going to be read. */
function discardBody(response: Response): void {
  response.body?.cancel().catch(() => {});
}

export function createSyncer(
  appConfig: SyncerAppConfig,
  syncConfig: SyncerConfigSource,
  timeSkew: SyncerTimeSkew,
  preferences: SyncerPreferences,
  options: SyncerOptions = {},
): Syncer {
  const now = options.now ?? Date.now;
  const fetchOptions: SignedFetchOptions = { fetch: options.fetch, now, timeout: options.timeout };
  let pushing = false;
  let pulling = false;

  async function registerWithServer(): Promise<string | undefined> {
    const config = syncConfig.current();
    try {
      const address = buildAddress(serviceBase(appConfig, config), SYNC_ROUTES.clients);
      const response = await signedFetch(address, { method: 'POST', fields: registerFields(config) }, config, fetchOptions);
      if (!response.ok) {
        discardBody(response);
        log.error('Response not ok, unable to register client', response.status);
        return undefined;
      }
      const reply = (await response.json()) as unknown;
      const clientId = typeof reply === 'object' && reply !== null ? (reply as { client_id?: unknown }).client_id : undefined;
      if (isEmptyId(clientId)) {
        log.error('Unable to register client under ', config.clientId);
        return undefined;
      }
      return String(clientId);
    } catch (error) {
      log.error('registerWithServer: error registering client', errorKind(error));
      return undefined;
    }
  }

  async function syncUp(list: Partial<TokenList>): Promise<Response | false> {
    const config = syncConfig.current();
    if (!config.enabled || config.clientId === '' || !config.isLocalStateDirty || pushing || pulling) return false;
    pushing = true;
    try {
      const state = buildSharedState(list as TokenList, false);
      assertSealed(state);
      const language = get(preferences).userLanguage;
      const fields: FormFields = [
        ...registerFields(config),
        ['has_pwd_change', config.hasPasswordChange ? '1' : '0'],
        ['lang', typeof language === 'string' ? language : ''],
        ['state', JSON.stringify(state)],
      ];
      const address = buildAddress(serviceBase(appConfig, config), SYNC_ROUTES.states);
      return await signedFetch(address, { method: 'POST', fields }, config, fetchOptions);
    } finally {
      pushing = false;
    }
  }

  async function syncDown(force = false): Promise<PullResult | false> {
    const config = syncConfig.current();
    if (!config.enabled || pushing || pulling) return false;
    pulling = true;
    try {
      const parameters: (readonly [string, unknown])[] = [...accountParameters(config)];
      if (!isEmptyId(config.lastSharedStateSid)) parameters.push(['sid', config.lastSharedStateSid]);
      if (force) parameters.push(['force', '1']);
      const address = buildAddress(serviceBase(appConfig, config), SYNC_ROUTES.states, parameters);
      const response = await signedFetch(address, { method: 'GET' }, config, fetchOptions);
      const t3 = now();
      const status = response.status || 0;
      if (!response.ok) {
        discardBody(response);
        return { status, content: CANNOT_CONNECT_CONTENT, jwt: '' };
      }
      const header = (name: string): string | null => response.headers.get(name);
      const jwt = header(PULL_HEADERS.statesAuth) ?? '';
      timeSkew.add({
        t0: header(PULL_HEADERS.t0) ?? 0,
        t1: header(PULL_HEADERS.t1) ?? 0,
        t2: header(PULL_HEADERS.t2) ?? 0,
        t3,
      });
      if (status === 202 || status === 204) {
        discardBody(response);
        return { status, content: '', jwt };
      }
      const text = await response.text();
      let content: unknown;
      try {
        content = JSON.parse(text);
      } catch (error) {
        log.error('Error fetching updates from server', errorKind(error));
        throw error;
      }
      return { status, content: content || [], jwt };
    } finally {
      pulling = false;
    }
  }

  async function ping(candidateKey: string): Promise<boolean> {
    const config = syncConfig.current();
    // The service checks a key against the account and user it names, so the ping asks
    // for those of the candidate, not those of the key saved before it (on a first set-up
    // they are still "default", and every key would be refused).
    const candidate = parseAccessKey(candidateKey);
    const sealed = { ...config.__decrypted, apiKey: candidateKey };
    if (candidate) Object.assign(sealed, { accountId: candidate.accountId, userId: candidate.userId });
    const asked = { ...config, __decrypted: sealed };
    const address = buildAddress(serviceBase(appConfig, config), SYNC_ROUTES.ping, accountParameters(asked));
    const signing = { __decrypted: sealed };
    const response = await signedFetch(address, { method: 'GET' }, signing, fetchOptions);
    discardBody(response);
    return response.status === 200;
  }

  return { registerWithServer, syncUp, syncDown, ping };
}

let instance: Syncer | null = null;

/** The page's one synchronization client. */
export function getSyncer(
  appConfig: SyncerAppConfig,
  syncConfig: SyncerConfigSource,
  timeSkew: SyncerTimeSkew,
  preferences: SyncerPreferences,
  options?: SyncerOptions,
): Syncer {
  instance ??= createSyncer(appConfig, syncConfig, timeSkew, preferences, options);
  return instance;
}
