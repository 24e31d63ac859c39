// The root's session wiring: the password witness and the session flows over the shared
// stores, the start-up sequence once the root is mounted, and the page events that
// drive the flows (activity, type-to-search, the window being hidden or shown).
import { timeBoot } from '../boot/bootTiming';
import { afterNextFrame, DRAWING_WAIT_MS } from '../boot/firstScreen';
import type { StoreRegistry } from '../registry';
import type { Router } from '../routing/router';
import { loadView } from '../routing/routeViews';
import { FIRST_PAGE_AFTER_UNLOCK } from '../routing/routes';
import { createSession, PROMPT_PATH, type Session } from './session';
import { recoveryNotice, resolveAtStart } from '../../vault/passwordChangeJournal';
import { createPasswordWitness, type PasswordWitness } from '../../vault/witness';
import { errorKind, log } from '../log';

const ACTIVITY_EVENTS = ['mousemove', 'mousedown', 'touchstart', 'keydown'] as const;

/** After the unlock's route change: the account list's module is there and its first frame drawn. */
async function accountListDrawn(): Promise<void> {
  const loaded = loadView(FIRST_PAGE_AFTER_UNLOCK).catch(() => undefined);
  await Promise.race([loaded, new Promise((resolve) => setTimeout(resolve, DRAWING_WAIT_MS))]);
  await afterNextFrame();
}

export interface AppSession {
  session: Session;
  prompt: PasswordWitness['prompt'];
  /**
   * Runs the start-up: loads the preferences, then calls `ready` (the root may draw),
   * resolves a password change cut short, loads the user, shows the prompt and listens
   * to the page. The returned function stops a start-up still running.
   */
  start(ready: () => void): () => void;
  /** Stops listening to the page and ends the session's timers. */
  dispose(): void;
}

export function createAppSession(stores: StoreRegistry, router: Router): AppSession {
  const { appConfig, appState, storage, user, tokens, syncConfig, syncManager, preferences, isLoggedIn, searchTerm, updateState } = stores;
  const witness = createPasswordWitness({ config: appConfig, storage, user, appState });
  const session = createSession({
    config: appConfig,
    appState,
    storage,
    user,
    tokens,
    syncConfig,
    syncManager: () => syncManager,
    preferences,
    isLoggedIn,
    searchTerm,
    witness,
    router,
    listDrawn: accountListDrawn,
    // The host answers a reload with a fresh engine process for the page.
    startOver: () => location.reload(),
  });

  const onActivity = () => session.onActivity();
  const onKeydown = (event: KeyboardEvent) => session.onTypeToSearch(event);
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') void session.onPause();
    else void session.onResume();
  };

  function start(ready: () => void): () => void {
    let stopped = false;
    document.removeEventListener('visibilitychange', onVisibility);
    document.addEventListener('visibilitychange', onVisibility);
    (async () => {
      await timeBoot('preferences', () => preferences.load());
      if (stopped) return;
      ready();
      // A password change cut short is finished or undone before any password is asked
      // for, so the prompt checks against the one password that opens everything.
      const recovery = await timeBoot('password-change-recovery', () => resolveAtStart(storage, appConfig));
      if (stopped) return;
      const notice = recoveryNotice(recovery);
      if (notice) witness.prompt.update((state) => ({ ...state, notice }));
      await timeBoot('user', () => user.load());
      user.clearPassword();
      appState.update((state) => ({ ...state, contentState: 'onboarding' }));
      for (const name of ACTIVITY_EVENTS) document.addEventListener(name, onActivity, { passive: true });
      document.body.addEventListener('keydown', onKeydown);
      void updateState.checkForUpdate().catch((error: unknown) => log.error('Update check failed', errorKind(error)));
      updateState.scheduleUpdateCheck();
      session.markMounted();
      witness.readAhead();
      router.navigate(PROMPT_PATH, { replace: true });
    })();
    return () => {
      stopped = true;
    };
  }

  function dispose(): void {
    document.removeEventListener('visibilitychange', onVisibility);
    for (const name of ACTIVITY_EVENTS) document.removeEventListener(name, onActivity);
    document.body?.removeEventListener('keydown', onKeydown);
    session.dispose();
  }

  return { session, prompt: witness.prompt, start, dispose };
}
