// The password witness: a fixed marker sealed with the master password under
// `encrypt`, so that a typed password is told right or wrong before anything else is
// opened. The witness step also counts consecutive failures and withdraws the prompt
// for a while after too many of them.
//
// First start is only when neither the witness nor the account list exists. With a
// list but no witness (a witness lost, damaged or never written), the typed password
// is checked by opening the list, and the witness is then written anew; otherwise any
// password would pass and a later save would seal the list under it, or a damaged
// witness would refuse the right password for good. A list that cannot be read at all
// (empty, cut short, a folder in its place) tells nothing about the password either: the
// attempt fails as unreadable data, uncounted, and the file is left as it is.
import { get, writable, type Writable } from 'svelte/store';
import type { AppState } from '../core/appState';
import type { StorageStore } from './storage';
import type { UserStore } from './user';
import { errorKind, log } from '../core/log';
import { isPlainObject } from '../core/plainObject';

/** What the prompt shows about the last attempts; the application root owns it. */
export interface PromptState {
  /** The last attempt failed (cleared by the next key press in the prompt). */
  invalidPassword: boolean;
  /** Consecutive witness failures. */
  failureCount: number;
  /** Translation key shown on the loading screen while the prompt is withdrawn, or "". */
  appMessage: string;
  /** Translation key of what the prompt tells once before the next unlock (a password change resolved at start), or "". */
  notice: string;
  /** The last attempt failed because the stored codes could not be read, not for the password. */
  unreadableData: boolean;
}

export interface WitnessConstants {
  readonly witnessStorageKey: string;
  readonly witnessValue: string;
  readonly storageKey: string;
  readonly syncConfigStorageKey: string;
  readonly userStorageKey: string;
  readonly passwordMinLength: number;
  readonly passwordFailMaxCount: number;
  readonly passwordTooManyFailsDelay: number;
}

export interface WitnessDeps {
  config: WitnessConstants;
  storage: Pick<StorageStore, 'hasKeyResult' | 'getKeyResult' | 'setKey' | 'warmKey'>;
  user: Pick<UserStore, 'update' | 'clearPassword'>;
  appState: Writable<AppState>;
  prompt?: Writable<PromptState>;
}

export interface PasswordWitness {
  readonly prompt: Writable<PromptState>;
  /** Holds the typed password against the witness (creating it at first start); true when it is right. */
  verifyPasswordWitness(password: string | null | undefined): Promise<boolean>;
  /**
   * Reads the files an unlock opens while the prompt waits for the password, so that
   * Continue finds them read and parsed.
   */
  readAhead(): void;
  /** True while the prompt is withdrawn after too many failures. */
  isWithdrawn(): boolean;
  /** Cancels the withdrawal timer (the root is going away). */
  dispose(): void;
}

/** How an attempt ended: 'unreadable' when the stored codes could not be read at all. */
type Outcome = 'right' | 'wrong' | 'unreadable' | 'failed';

export const TOO_MANY_ATTEMPTS_MESSAGE = 'passwordPrompt.tooManyAttempts';

export function initialPromptState(): PromptState {
  return { invalidPassword: false, failureCount: 0, appMessage: '', notice: '', unreadableData: false };
}

/** A read value that really was sealed and opened: an envelope and an opened clear part. */
function openedSealed(value: unknown): value is { __encrypted: string; __decrypted: Record<string, unknown> } {
  return isPlainObject(value) && typeof value.__encrypted === 'string' && isPlainObject(value.__decrypted);
}

/** A stored record with its envelope and configuration, opened or not. */
function isSealedRecord(value: unknown): boolean {
  return isPlainObject(value) && typeof value.__encrypted === 'string' && isPlainObject(value.__encryptionConfig);
}

export function createPasswordWitness(deps: WitnessDeps): PasswordWitness {
  const { config, storage, user, appState } = deps;
  const prompt = deps.prompt ?? writable(initialPromptState());
  let withdrawal: ReturnType<typeof setTimeout> | undefined;

  const patch = (fields: Partial<PromptState>) => prompt.update((state) => ({ ...state, ...fields }));

  // A wrong password: counted, and the ninth in a row withdraws the prompt.
  function countFailure(): void {
    const failureCount = get(prompt).failureCount + 1;
    patch({ invalidPassword: true, failureCount });
    if (failureCount <= config.passwordFailMaxCount) return;
    patch({ appMessage: TOO_MANY_ATTEMPTS_MESSAGE });
    appState.update((state) => ({ ...state, contentState: 'loading' }));
    clearTimeout(withdrawal);
    withdrawal = setTimeout(() => {
      withdrawal = undefined;
      prompt.set(initialPromptState());
      appState.update((state) => ({ ...state, contentState: 'onboarding' }));
    }, config.passwordTooManyFailsDelay);
  }

  // A witness file that is not a sealed record at all (cut short, or stripped of its
  // envelope) tells nothing about the password; it is read as no witness.
  async function witnessIsReadable(): Promise<boolean> {
    const { found, value } = await storage.getKeyResult<unknown>(config.witnessStorageKey, { decrypt: false });
    return found && isSealedRecord(value);
  }

  async function isRightWitness(): Promise<boolean> {
    const { ok, found, value } = await storage.getKeyResult<unknown>(config.witnessStorageKey);
    return ok && found && openedSealed(value) && value.__decrypted.witness === config.witnessValue;
  }

  // The list as stored, before anything is opened: a file that holds no sealed record is
  // damaged, whatever the password.
  async function listIsReadable(): Promise<boolean> {
    const { ok, found, value } = await storage.getKeyResult<unknown>(config.storageKey, { decrypt: false });
    return ok && found && isSealedRecord(value);
  }

  async function opensList(): Promise<boolean> {
    const { ok, found, value } = await storage.getKeyResult<unknown>(config.storageKey);
    return ok && found && openedSealed(value);
  }

  async function createWitness(): Promise<boolean> {
    const written = await storage.setKey(config.witnessStorageKey, { __decrypted: { witness: config.witnessValue } });
    return written;
  }

  // What an unlock reads with the password before the list is drawn, the witness first.
  // The synchronization configuration is read after the drawing (its file is read ahead
  // all the same), so that on a machine of few cores its derivation does not slow these.
  const unlockKeys = () => [config.witnessStorageKey, config.storageKey];

  async function attempt(password: string): Promise<Outcome> {
    // The witness's and the list's derivations start now, side by side where workers run
    // them, and the witness's first, so that a page without workers still answers it first.
    for (const key of unlockKeys()) void storage.warmKey(key);
    // An existence check that failed must not pass for "no witness": a new witness
    // would then be written under whatever was typed. Each check is judged by its own
    // outcome, not the shared status, which an overlapping call may have changed.
    const witness = await storage.hasKeyResult(config.witnessStorageKey);
    if (!witness.ok) return 'failed';
    if (witness.found && (await witnessIsReadable())) return (await isRightWitness()) ? 'right' : 'wrong';

    const list = await storage.hasKeyResult(config.storageKey);
    if (!list.ok) return 'failed';
    if (list.found) {
      if (!(await listIsReadable())) return 'unreadable';
      if (!(await opensList())) return 'wrong';
      // The list has told the password right; a witness that cannot be written in its
      // place (a folder there) is written at a later unlock, and locks nobody out now.
      if (!(await createWitness())) log.warn('The password witness could not be written; the account list checked the password');
      return 'right';
    }
    // A new password shorter than the rule allows is never sealed in, whoever asks.
    if (password.length < config.passwordMinLength) return 'failed';
    return (await createWitness()) ? 'right' : 'failed';
  }

  return {
    prompt,
    isWithdrawn: () => withdrawal !== undefined,

    readAhead() {
      // The synchronization configuration and the user record too: the unlock reads the
      // one and rewrites the other once the list is drawn.
      for (const key of [...unlockKeys(), config.syncConfigStorageKey, config.userStorageKey]) void storage.warmKey(key);
    },

    async verifyPasswordWitness(password) {
      if (withdrawal !== undefined) return false;
      const text = typeof password === 'string' ? password : '';
      patch({ invalidPassword: false, unreadableData: false });
      user.update((value) => ({ ...value, password: new TextEncoder().encode(text) }));

      let outcome: Outcome;
      try {
        outcome = await attempt(text);
      } catch (error) {
        log.error('Password check failed', errorKind(error));
        outcome = 'failed';
      }
      if (outcome === 'right') {
        patch({ failureCount: 0, notice: '' });
        return true;
      }
      // A refused password is not kept in memory until the next attempt.
      user.clearPassword();
      if (outcome === 'wrong') countFailure();
      else patch({ invalidPassword: true, unreadableData: outcome === 'unreadable' });
      return false;
    },

    dispose() {
      clearTimeout(withdrawal);
      withdrawal = undefined;
    },
  };
}
