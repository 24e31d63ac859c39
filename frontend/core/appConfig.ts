// The program's fixed values, read by every part of the front end. Only `platform`,
// `platformInfo` and `language` change at run time (start-up and language loads);
// everything else is fixed at build time and typed read-only.
import { version } from '../../package.json';

/** The clear part of an account record. */
export interface TokenClearPart {
  name: string;
  key: string;
  group: string;
  icon: string;
  iconName: string;
}

/** An account record as the template shapes it (the tokens store adds the rest). */
export interface TokenTemplate {
  id: string | 0;
  token: string;
  usage: number;
  ordering: number;
  pinned: boolean;
  color: string;
  lastOp: number;
  cts: number;
  mts: number;
  __decrypted: TokenClearPart;
}

/** The device-information record read at start-up. */
export interface PlatformInfo {
  platform?: string;
  [member: string]: unknown;
}

/** The two service choices a synchronization configuration may name. */
export type SyncServerName = 'prod' | 'local';

function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
}

const OP_NONE = 0;
const OP_CREATED = 1;
const OP_MODIFIED = 2;
const OP_DELETED = 3;
// 4 is not a last-operation code.
const OP_IMPORTED = 5;
const OP_UNDELETED = 6;

// The template is frozen so that a shallow copy that forgets to copy the clear part
// fails loudly instead of quietly changing every later record.
const DEFAULT_TOKEN: Readonly<TokenTemplate> = deepFreeze({
  id: 0,
  token: '',
  usage: 0,
  ordering: 0,
  pinned: false,
  color: '',
  lastOp: OP_NONE,
  cts: 0,
  mts: 0,
  __decrypted: { name: '', key: '', group: 'default', icon: '', iconName: '' },
});

// Production host of the synchronization service; the local one is a service on this
// machine (a development server or a test double) on port 8143.
const SYNC_PROD_ORIGIN = 'https://sync.qavo.app';
const SYNC_LOCAL_PORT = 8143;

/** The local service's origin on loopback: on `testPort` when that is a port, else on 8143. */
export function localSyncOrigin(testPort?: unknown): string {
  const given = typeof testPort === 'number' && Number.isInteger(testPort) && testPort > 0 && testPort < 65536;
  return `https://127.0.0.1:${given ? testPort : SYNC_LOCAL_PORT}`;
}

// A test build's host may name the port of the service double of the journey running it
// (each journey has one of its own); a release build never reads it.
const SYNC_LOCAL_ORIGIN = localSyncOrigin(
  import.meta.env.QAVO_TEST_BUILD ? (globalThis as { __qavoTestSyncPort?: unknown }).__qavoTestSyncPort : undefined,
);
// The live-update topics are named under the service's public web site.
const SYNC_TOPIC_BASE = 'https://qavo.app';

const sync = deepFreeze({
  server: {
    prod: `${SYNC_PROD_ORIGIN}/?route=`,
    local: `${SYNC_LOCAL_ORIGIN}/?route=`,
  } as Readonly<Record<SyncServerName, string>>,
  sseServer: {
    prod: `${SYNC_PROD_ORIGIN}/.well-known/mercure`,
    local: `${SYNC_LOCAL_ORIGIN}/.well-known/mercure`,
  } as Readonly<Record<SyncServerName, string>>,
  topicBase: SYNC_TOPIC_BASE,
  // Polling mode: the shortest wait before a pull, and pulls per code period.
  syncDownMinInterval: 10_000,
  syncDownPerPeriod: 2,
});

const languages = deepFreeze([
  'ar', 'cs', 'da', 'de', 'en', 'es', 'fi', 'fr', 'gr', 'hu', 'it',
  'lt', 'nl', 'no', 'pl', 'pt', 'ro', 'ru', 'sk', 'sv', 'tr', 'zh',
] as const);

export type LanguageCode = (typeof languages)[number];

const constants = {
  // Identity and platform
  version: version as string,
  platform: 'unknown' as string,
  platformInfo: null as PlatformInfo | null,

  // Languages
  language: 'en' as string,
  languages: languages as readonly string[],

  // Storage
  storageKeyPrefix: '_qavo_storage_',
  storageKey: 'secrets',
  witnessStorageKey: 'encrypt',
  witnessValue: 'qavo-witness1',
  syncConfigStorageKey: 'sync_config',
  userStorageKey: 'user_config',

  // Periods (ms unless stated) and limits
  otpCycleDuration: 30, // seconds
  timerResolution: 150,
  percentLeftToShowWarning: 0.8,
  percentLeftToShowNextToken: 0.7,
  statusMessageTimeout: 6_000,
  appForcedLogoutPeriod: 600_000,
  clearSearchFieldPeriod: 60_000,
  TIMEOUT_1_MN: 60_000,
  TIMEOUT_10_MN: 600_000,
  TIMEOUT_30_MN: 1_800_000,
  TIMEOUT_NEVER: -1,
  passwordMinLength: 10,
  passwordFailShowHintAfter: 2,
  passwordFailMaxCount: 8,
  passwordTooManyFailsDelay: 30_000,
  keyDerivationCacheTtl: 1_200_000,
  showSyncTimeSkewThreshold: 3_000,
  secretNameMaxLength: 50,

  // Accounts and layout
  OP_NONE,
  OP_CREATED,
  OP_MODIFIED,
  OP_DELETED,
  OP_IMPORTED,
  OP_UNDELETED,
  DEFAULT_TOKEN,
  defaultSortMethod: 'name',
  tokenBaseFontSize: 16,
  tokenBaseFontSizeMin: 12,
  tokenBaseFontSizeMax: 48,
  tokenHeight: 7,
  tokenWidth: 12,
  tokenVerticalGap: 1,
  tokenVerticalGapClass: 'qz-gap-4',
  tokenContainerVerticalPadding: 1,
  tokenContainerVerticalPaddingClass: 'qz-py-2',
  mouseWheelMultiplier: 2,
  helpExpanded: true,
  IOS_SAFE_AREA_BG_LIGHT: '#EDF2F7',
  IOS_SAFE_AREA_BG_DARK: '#1A202C',

  // Synchronization service
  sync,
} as const;

type Constants = typeof constants;
type RunTimeMember = 'platform' | 'platformInfo' | 'language';

/** The constants record: the three run-time members are writable, the rest read-only. */
export type AppConfig = { -readonly [K in RunTimeMember]: Constants[K] } & {
  readonly [K in Exclude<keyof Constants, RunTimeMember>]: Constants[K];
};

/** The one constants record of the page. */
export const appConfig: AppConfig = constants;
