// The application root's own flows: unlock after the password prompt, logout and the
// automatic logout after inactivity, clearing of the search text, the reaction to the
// window being hidden and shown, and typing to search on the account list. Kept apart
// from the root's markup so that each rule can be driven on fake timers.
import { get, type Readable, type Writable } from 'svelte/store';
import type { AppConfig } from '../appConfig';
import type { AppState, ContentState } from '../appState';
import { sanePeriod, type Preferences } from '../preferences';
import { markBoot as markStep } from '../boot/bootTiming';
import type { Router } from '../routing/router';
import type { StorageStore } from '../../vault/storage';
import type { UserStore } from '../../vault/user';
import type { PasswordWitness } from '../../vault/witness';
import { forgetSyncSession, loadOrCreateSyncConfig, type DueRead, type SyncConfigStore } from '../../sync/syncConfig';
import type { SyncManager } from '../../sync/syncManager';
import type { TokensStore } from '../../tokens/tokens';
import { errorKind, log } from '../log';

/** The search field's element id; typing to search needs it on the page. */
export const SEARCH_FIELD_ID = 'search.searchTerm';
export const PROMPT_PATH = '/passwordprompt';
export const HOME_PATH = '/';
/** The pause before the prompt comes back after a logout. */
export const PROMPT_RETURN_DELAY_MS = 100;

export interface SessionDeps {
  config: AppConfig;
  appState: Writable<AppState>;
  storage: StorageStore;
  user: UserStore;
  tokens: Pick<TokensStore, 'loadFromStorage' | 'isSetTokensConfig' | 'refresh' | 'saveToStorage'>;
  syncConfig: SyncConfigStore;
  /** The sync manager once its view has handed it up. */
  syncManager: () => SyncManager | undefined;
  preferences: Readable<Preferences>;
  isLoggedIn: Writable<boolean>;
  searchTerm: Writable<string>;
  witness: PasswordWitness;
  router: Pick<Router, 'navigate' | 'current'>;
  /** Settles once the account list the unlock routed to has been drawn (none: at once). */
  listDrawn?: () => Promise<void>;
  /**
   * Draws the page again from its start. The host runs the new page in a fresh engine
   * process and ends the old one, with everything the session left in it.
   */
  startOver: () => void;
  document?: Document;
}

export interface Session {
  unlock(password: string | null | undefined, hint: string | null | undefined): Promise<boolean>;
  logout(): void;
  autoLock(): Promise<void>;
  armAutoLock(): void;
  armSearchClear(): void;
  onActivity(): void;
  onPause(): Promise<void>;
  onResume(): Promise<void>;
  onTypeToSearch(event: KeyboardEvent): void;
  /** The root's mount has finished: from now on showing the window may bring the prompt back. */
  markMounted(): void;
  dispose(): void;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function isEditable(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).closest !== 'function') return false;
  const element = target as HTMLElement;
  return element.isContentEditable || element.closest('input, textarea, select') !== null;
}

export function createSession(deps: SessionDeps): Session {
  const { config, appState, storage, user, tokens, syncConfig, preferences, isLoggedIn, searchTerm, witness, router } = deps;
  const doc = deps.document ?? globalThis.document;

  let autoLockTimer: ReturnType<typeof setTimeout> | undefined;
  let searchClearTimer: ReturnType<typeof setTimeout> | undefined;
  let mounted = false;
  let unlocking = false;
  let disposed = false;

  const setContent = (contentState: ContentState) => appState.update((state) => ({ ...state, contentState }));
  const period = (name: 'appForcedLogoutPeriod' | 'clearSearchFieldPeriod'): number =>
    sanePeriod(get(preferences)[name]) ?? config[name];

  async function backToPrompt(): Promise<void> {
    setContent('booting');
    await wait(PROMPT_RETURN_DELAY_MS);
    if (disposed) return;
    try {
      await user.load();
    } catch (error) {
      log.error('Could not read the user record', errorKind(error));
    }
    user.clearPassword();
    witness.readAhead();
    setContent('onboarding');
    router.navigate(PROMPT_PATH, { replace: true });
  }

  // The witness has passed the password: what fails now is the stored list itself.
  function failUnreadableList(): void {
    user.clearPassword();
    witness.prompt.update((state) => ({ ...state, invalidPassword: true, unreadableData: true }));
  }

  // Counts unlocks and logouts: the work that follows an unlock's drawing stops when a
  // logout (the automatic one fires on its timer) or another unlock came since.
  let unlockRun = 0;

  const staleUnlock = (run: number) => run !== unlockRun || !get(isLoggedIn) || user.current().password === null;

  /**
   * What the list's first drawing does not show, once `drawn` settles: the synchronization
   * configuration (its key derivation among them) and the start of synchronization, the
   * new data folder's empty list, the hint and the user record.
   */
  async function finishUnlock(
    run: number,
    listExisted: boolean,
    hint: string | null | undefined,
    syncConfigRead: DueRead,
    drawn: Promise<unknown>,
  ): Promise<void> {
    const stale = () => staleUnlock(run);
    try {
      // A writer that needs the stored record (a save made at once) does not wait for the drawing.
      await Promise.race([drawn, syncConfigRead.wanted]);
      markStep('unlock:drawn');
      if (stale()) return;
      const startSync = () => (stale() ? undefined : deps.syncManager()?.startSync());
      await loadOrCreateSyncConfig(storage, syncConfig, startSync, syncConfigRead);
      markStep('unlock:sync-config');
      if (stale()) return;
      // A new data folder gets its (empty) account list at once, so the folder is whole
      // and the next start is never taken for a first one.
      if (!listExisted && !(await tokens.saveToStorage(false))) log.warn('The new account list could not be written yet');
      if (stale()) return;
      if (hint !== null && hint !== undefined && hint !== user.current().passwordHint) {
        user.update((value) => ({ ...value, passwordHint: hint }));
        await user.storeHint(hint);
        if (stale()) return;
      }
      await user.delete(false);
      markStep('unlock:user-record');
    } catch (error) {
      log.error('The unlock could not finish its work', errorKind(error));
    } finally {
      // Writers held for a read that never came go on: after a logout no password is held,
      // so they write nothing, and a newer unlock holds them with its own read.
      syncConfigRead.done();
    }
  }

  const session: Session = {
    async unlock(password, hint) {
      // One attempt at a time: a second Enter while the first is running is ignored.
      if (unlocking || get(appState).contentState !== 'onboarding') return false;
      unlocking = true;
      let listExisted: boolean;
      let syncConfigRead: DueRead;
      let run: number;
      try {
        markStep('unlock:start');
        if (!(await witness.verifyPasswordWitness(password))) return false;
        markStep('unlock:witness');

        // An existing list that cannot be opened fails the attempt (uncounted), told as
        // codes that could not be read, since the password passed. A load that failed
        // for any reason does too: an empty list shown in its place would be saved over
        // the stored one.
        const listCheck = await storage.hasKeyResult(config.storageKey);
        listExisted = !listCheck.ok || listCheck.found;
        const loaded = await tokens.loadFromStorage();
        markStep('unlock:list');
        if (!loaded || !tokens.isSetTokensConfig()) {
          failUnreadableList();
          return false;
        }

        // The stored synchronization configuration is read once the list is drawn; until
        // then no writer may store the record in memory over it.
        syncConfigRead = syncConfig.expectRead();
        isLoggedIn.set(true);
        session.armAutoLock();
        run = ++unlockRun;
        // A new data folder is made whole before its list is shown: its hint, empty list
        // and sync configuration must not wait for a drawing the user may close at once.
        if (!listExisted) {
          await finishUnlock(run, listExisted, hint, syncConfigRead, Promise.resolve());
          if (staleUnlock(run)) return false;
        }
        setContent('ready');
        router.navigate(HOME_PATH, { replace: true });
        markStep('unlock:routed');
      } finally {
        unlocking = false;
      }
      if (listExisted) await finishUnlock(run, listExisted, hint, syncConfigRead, deps.listDrawn?.() ?? Promise.resolve());
      return true;
    },

    logout() {
      unlockRun += 1;
      user.set({ ...user.current(), password: null, passwordHint: '' });
      isLoggedIn.set(false);
      forgetSyncSession(syncConfig);
      clearTimeout(autoLockTimer);
      autoLockTimer = undefined;
      setContent('booting');
      // The engine keeps copies of the typed password and of every opened secret that no
      // script can wipe, so the page starts over in a fresh process, whose prompt comes
      // back as at start (while the window is hidden, once it is shown again).
      deps.startOver();
    },

    async autoLock() {
      autoLockTimer = undefined;
      session.logout();
    },

    armAutoLock() {
      clearTimeout(autoLockTimer);
      autoLockTimer = undefined;
      const ms = period('appForcedLogoutPeriod');
      if (!get(isLoggedIn) || ms === config.TIMEOUT_NEVER) return;
      autoLockTimer = setTimeout(() => void session.autoLock(), ms);
    },

    armSearchClear() {
      clearTimeout(searchClearTimer);
      searchClearTimer = undefined;
      const ms = period('clearSearchFieldPeriod');
      if (!get(isLoggedIn) || ms === config.TIMEOUT_NEVER) return;
      searchClearTimer = setTimeout(() => {
        searchClearTimer = undefined;
        searchTerm.set('');
      }, ms === 0 ? config.TIMEOUT_1_MN : ms);
    },

    onActivity() {
      session.armAutoLock();
      session.armSearchClear();
    },

    async onPause() {
      await deps.syncManager()?.stopSync();
    },

    async onResume() {
      // While the prompt is withdrawn after too many failures, showing the window must
      // not bring it back early.
      if (mounted && user.current().password === null && !witness.isWithdrawn()) await backToPrompt();
      tokens.refresh();
      if (syncConfig.current().enabled) await deps.syncManager()?.startSync();
    },

    onTypeToSearch(event) {
      if (router.current().path !== HOME_PATH) return;
      const field = doc.getElementById(SEARCH_FIELD_ID) as HTMLInputElement | null;
      if (!field) return;
      const key = event.key;
      if (event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey && (key === 'k' || key === 'K')) {
        event.preventDefault();
        field.focus();
        return;
      }
      if (doc.activeElement === field || isEditable(event.target)) return;
      if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
      if (!/^[a-zA-Z0-9]$/.test(key)) return;
      event.preventDefault();
      searchTerm.update((text) => text + key);
      field.focus();
    },

    markMounted() {
      mounted = true;
    },

    dispose() {
      disposed = true;
      clearTimeout(autoLockTimer);
      clearTimeout(searchClearTimer);
      autoLockTimer = searchClearTimer = undefined;
      witness.dispose();
    },
  };
  return session;
}
