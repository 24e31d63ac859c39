// The first drawing of a view costs several times what the next one does: the engine
// compiles its code, parses its templates, matches its style rules and loads its fonts
// for the first time. The account list is drawn first right after the unlock's key
// derivations, while the user waits for it; so while the prompt waits for the password,
// the list's page with its header and footer is drawn once out of sight and taken away
// again. It is drawn from stand-in stores holding one made-up account: it reads nothing
// stored, writes into no store of the page and takes no input (inert, hidden from
// assistive technology, invisible), and it is gone after the frame that lays it out.
import { mount, unmount } from 'svelte';
import { get, writable } from 'svelte/store';
import { afterNextFrame } from '../boot/firstScreen';
import { markBoot as markStep } from '../boot/bootTiming';
import { createBusyState } from '../busyState';
import type { StoreRegistry } from '../registry';
import { loadView } from '../routing/routeViews';
import { FIRST_PAGE_AFTER_UNLOCK } from '../routing/routes';
import { createToastStore } from '../toasts';
import { HOME_LIST_ROW } from './chromeState';
import ListRehearsal from './ListRehearsal.svelte';
import { createTokensStore } from '../../tokens/tokens';
import type { StoragePort } from '../../tokens/storagePort';
import type { SyncRecordPort } from '../../tokens/tokensSync';
import { OP_CREATED, makeTokenRecord } from '../../tokens/tokenRecord';
import { errorKind, log } from '../log';

/** The element the application is mounted into; the style sheet applies only inside it. */
export const APP_ROOT_ID = 'qavoly_app';

/** The made-up account of the rehearsal: a name and the well-known example key, nobody's secret. */
export const REHEARSAL_ACCOUNT = Object.freeze({ id: 'rehearsal', name: 'Qavo', key: 'JBSWY3DPEHPK3PXP' });

const refuse = () => Promise.reject(new Error('The rehearsal stores nothing'));

/** A storage port that reads and writes nothing. */
const noStorage: StoragePort = {
  subscribe: writable({}).subscribe as StoragePort['subscribe'],
  hasKeyResult: refuse,
  getKey: refuse,
  getKeyResult: refuse,
  setKey: refuse,
  encryptFields: refuse,
};

const noSyncRecord: SyncRecordPort = {
  current: () => ({ isLocalStateDirty: false, isErrorState: false }),
  patch: () => undefined,
  persist: async () => false,
};

/**
 * The stores the rehearsal draws from: its own for everything the list's drawing shows or
 * changes (the state of a logged-in list, the account list, the search text, the
 * countdown's flags, the busy and message queues), the page's own for what it only reads
 * (configuration, preferences, the clock, the update and synchronization status).
 */
export function rehearsalStores(page: StoreRegistry): StoreRegistry {
  const tokens = createTokensStore(noStorage, noSyncRecord);
  const { id, name, key } = REHEARSAL_ACCOUNT;
  tokens.setTokensConfig([makeTokenRecord({ id, lastOp: OP_CREATED, __decrypted: { name, key } })]);
  tokens.refresh(get(page.preferences).sortMethod);
  return {
    ...page,
    appState: writable({ ...get(page.appState), ...HOME_LIST_ROW, listMode: 'list', contentState: 'ready' }),
    busyState: createBusyState(),
    isLoggedIn: writable(true),
    tokens,
    editedKey: writable(undefined),
    showWarning: writable(false),
    showNextToken: writable(false),
    searchTerm: writable(''),
    toastStore: createToastStore(page.appConfig.statusMessageTimeout),
  };
}

export interface RehearsalOptions {
  /** Where the application is mounted (the rehearsal goes inside it, after the application). */
  root?: HTMLElement | null;
  /** True once an unlock has begun: then the rehearsal is not started, or ends at once. */
  unlocking?: () => boolean;
}

let rehearsed = false;

/**
 * Draws the account list once out of sight and takes it away; once per page life (the
 * engine keeps what it learnt). Never fails: a rehearsal that cannot run changes nothing
 * but the time of the list's first real drawing.
 */
export async function rehearseFirstPage(page: StoreRegistry, options: RehearsalOptions = {}): Promise<void> {
  const root = options.root === undefined ? globalThis.document?.getElementById(APP_ROOT_ID) : options.root;
  const unlocking = options.unlocking ?? (() => false);
  if (rehearsed || !root) return;
  rehearsed = true;
  let holder: HTMLElement | undefined;
  let drawn: Record<string, unknown> | undefined;
  try {
    await loadView(FIRST_PAGE_AFTER_UNLOCK);
    if (unlocking()) return;
    markStep('rehearsal:start');
    holder = document.createElement('div');
    holder.className = 'qz-c-rehearsal';
    holder.inert = true;
    holder.setAttribute('aria-hidden', 'true');
    // Laid out like the application (the whole window), never painted, never in the way.
    holder.style.cssText = 'position:fixed;inset:0;visibility:hidden;pointer-events:none;overflow:hidden;z-index:-1';
    root.append(holder);
    drawn = mount(ListRehearsal, { target: holder, props: { stores: rehearsalStores(page) } });
    // The list counts its rows from its laid-out height, then draws its cards: two frames.
    for (let frame = 0; frame < 2 && !unlocking(); frame++) await afterNextFrame();
    markStep('rehearsal:drawn');
  } catch (error) {
    log.warn('The list rehearsal did not run', errorKind(error));
  } finally {
    try {
      if (drawn) void unmount(drawn);
    } catch (error) {
      log.warn('The list rehearsal could not be taken away', errorKind(error));
    }
    holder?.remove();
  }
}
