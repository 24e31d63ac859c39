// The journal of a password change: a small unsealed record that names the change's
// transaction id, the keys it covers and the phase it reached, so that a change cut
// short (the program killed, the machine off, the disk full) is finished or undone at
// the next start, before the password prompt. It holds no secret. Each journal write
// replaces the file whole (the host writes atomically), so the record read at start is
// one the change wrote in full.
//
// Phases, and what resolving the leftovers of each does:
// - "prepare": working copies and backups are being made; the live keys are untouched
//   and sealed under the old password. Leftovers are removed.
// - "commit": every working copy is sealed under the new password and every backup is
//   made: the new password is the one in force. Every working copy still there is
//   copied over its live key (roll forward), then leftovers are removed.
// - "rollback" (written by earlier versions): every backup still there is copied over
//   its live key (roll back), then leftovers are removed.
// - "cleanup" (written by earlier versions): the outcome stands; only leftovers are removed.
// Leftovers go working copies first, then backups, then the journal. Resolving writes
// nothing but those copies: a start on a full disk still removes what it can, and a
// start cut short finds the journal again with what it still needs. Copying a copy
// again over a live key that already holds it changes nothing, as long as nothing else
// wrote that key in between: while copies that go over live keys remain, those keys are
// held (keyHold.ts).
import type { StorageDriver } from './fileDriver';
import type { KeyHold } from './keyHold';
import { createStorageStore, type StorageStore } from './storage';
import { log } from '../core/log';

export const PASSWORD_CHANGE_JOURNAL_KEY = 'password_change';
/** Where a journal that does not read as ours is set aside, for a person to look at. */
export const REFUSED_JOURNAL_KEY = 'password_change_refused';

export type PasswordChangePhase = 'prepare' | 'commit' | 'rollback' | 'cleanup';

export interface PasswordChangeJournal {
  id: string;
  phase: PasswordChangePhase;
  /** The live keys the change covers, in change order. */
  keys: string[];
}

export interface PasswordChangeKeysConfig {
  readonly storageKey: string;
  readonly syncConfigStorageKey: string;
  readonly witnessStorageKey: string;
  readonly userStorageKey: string;
}

/** The keys a password change covers, in order, with whether each is sealed. */
export function passwordChangeKeys(config: PasswordChangeKeysConfig): Array<{ key: string; sealed: boolean }> {
  return [
    { key: config.storageKey, sealed: true },
    { key: config.syncConfigStorageKey, sealed: true },
    { key: config.witnessStorageKey, sealed: true },
    { key: config.userStorageKey, sealed: false },
  ];
}

export const workKey = (id: string, key: string): string => `work_${id}_${key}`;
export const backupKey = (id: string, key: string): string => `bkp_${id}_${key}`;

const PHASES: readonly PasswordChangePhase[] = ['prepare', 'commit', 'rollback', 'cleanup'];
// A transaction id as `randomId` draws it: one letter, then ten of a-z and 0-9.
const ID_PATTERN = /^[a-z][a-z0-9]{10}$/;

export type JournalStorage = Pick<StorageStore, 'setKey' | 'getKeyResult' | 'copyKey' | 'hasKeyResult' | 'removeKey'>;

export function writeJournal(storage: JournalStorage, journal: PasswordChangeJournal): Promise<boolean> {
  return storage.setKey(PASSWORD_CHANGE_JOURNAL_KEY, { ...journal, keys: [...journal.keys] }, false);
}

/**
 * The journal as stored, or null when there is none. A record that does not read as a
 * journal of ours (a hand edit, another version) is refused: it may only ever name our
 * own keys, never send a copy anywhere else.
 */
function parseJournal(value: unknown, config: PasswordChangeKeysConfig): PasswordChangeJournal | 'invalid' {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return 'invalid';
  const { id, phase, keys } = value as Record<string, unknown>;
  const known = passwordChangeKeys(config).map((entry) => entry.key);
  if (typeof id !== 'string' || !ID_PATTERN.test(id)) return 'invalid';
  if (typeof phase !== 'string' || !PHASES.includes(phase as PasswordChangePhase)) return 'invalid';
  if (!Array.isArray(keys) || !keys.every((key) => typeof key === 'string' && known.includes(key))) return 'invalid';
  return { id, phase: phase as PasswordChangePhase, keys: keys as string[] };
}

/** Removes the working copies, then the backups, then the journal; true when all went. */
export async function removeLeftovers(storage: JournalStorage, journal: PasswordChangeJournal): Promise<boolean> {
  let all = true;
  for (const name of [...journal.keys.map((key) => workKey(journal.id, key)), ...journal.keys.map((key) => backupKey(journal.id, key))]) {
    all = (await removeIfPresent(storage, name)) && all;
  }
  // The journal stays while anything it names is left, so the next start tries again.
  if (all) all = await removeIfPresent(storage, PASSWORD_CHANGE_JOURNAL_KEY);
  return all;
}

async function removeIfPresent(storage: JournalStorage, name: string): Promise<boolean> {
  const there = await storage.hasKeyResult(name);
  if (!there.ok) return false;
  return there.found ? storage.removeKey(name) : true;
}

/** Copies every copy still there over its live key; false at the first failure. */
export async function putInPlace(
  storage: JournalStorage,
  journal: PasswordChangeJournal,
  copyOf: (id: string, key: string) => string,
): Promise<boolean> {
  for (const key of journal.keys) {
    const source = copyOf(journal.id, key);
    const there = await storage.hasKeyResult(source);
    if (!there.ok) return false;
    if (there.found && !(await storage.copyKey(source, key))) return false;
  }
  return true;
}

/**
 * What resolving a journal came to: none there; the change finished (rolled forward) or
 * undone (rolled back); only leftovers removed; a journal that is not ours set aside;
 * or unfinished (the journal could not be read, or copies that go over live keys could
 * not all be put in place or removed), so the journal is kept for the next attempt.
 */
export type RecoveryOutcome = 'none' | 'rolledForward' | 'rolledBack' | 'cleaned' | 'refused' | 'unfinished';

export interface RecoveryResult {
  outcome: RecoveryOutcome;
  /** The phase the journal had reached; null when there was none or it did not read. */
  phase: PasswordChangePhase | null;
}

/** The copies that resolving a journal of this phase puts over live keys, if any. */
function copiesPutInPlace(phase: PasswordChangePhase): ((id: string, key: string) => string) | null {
  if (phase === 'commit') return workKey;
  if (phase === 'rollback') return backupKey;
  return null;
}

async function anyPresent(storage: JournalStorage, names: string[]): Promise<boolean> {
  for (const name of names) {
    const there = await storage.hasKeyResult(name);
    if (!there.ok || there.found) return true;
  }
  return false;
}

/**
 * Resolves what a password change cut short left behind; run at start, before the
 * prompt, with no password needed (only whole files are copied and removed), and again
 * whenever the keys it holds are to be written. An unfinished resolution keeps the
 * journal, so the next attempt tries again.
 */
export async function recoverPasswordChange(storage: JournalStorage, config: PasswordChangeKeysConfig): Promise<RecoveryResult> {
  const read = await storage.getKeyResult<unknown>(PASSWORD_CHANGE_JOURNAL_KEY, { decrypt: false });
  if (!read.ok) {
    log.error('Password change journal could not be read');
    return { outcome: 'unfinished', phase: null };
  }
  if (!read.found) return { outcome: 'none', phase: null };
  const journal = parseJournal(read.value, config);
  if (journal === 'invalid') {
    // Nothing is copied on the word of a record we did not write. It is set aside, for
    // a person to look at, so that it stands in the way of no later change.
    log.error('Password change journal is not valid; it is set aside and nothing is copied');
    if ((await storage.copyKey(PASSWORD_CHANGE_JOURNAL_KEY, REFUSED_JOURNAL_KEY)) && !(await storage.removeKey(PASSWORD_CHANGE_JOURNAL_KEY))) {
      log.error('Password change journal could not be set aside');
    }
    return { outcome: 'refused', phase: null };
  }
  const { phase } = journal;
  const copyOf = copiesPutInPlace(phase);
  if (copyOf && !(await putInPlace(storage, journal, copyOf))) return unfinished(journal);
  const outcome: RecoveryOutcome = phase === 'commit' ? 'rolledForward' : phase === 'cleanup' ? 'cleaned' : 'rolledBack';
  if (!(await removeLeftovers(storage, journal))) {
    log.error('Password change leftovers could not all be removed', journal.id);
    // Copies that would go over live keys again hold them until they are gone.
    if (copyOf && (await anyPresent(storage, journal.keys.map((key) => copyOf(journal.id, key))))) return unfinished(journal);
  }
  log.info('Password change resolved', journal.id, phase, outcome);
  return { outcome, phase };
}

function unfinished(journal: PasswordChangeJournal): RecoveryResult {
  log.error('Password change could not be resolved yet; it is tried again before the next write and at the next start', journal.id, journal.phase);
  return { outcome: 'unfinished', phase: journal.phase };
}

/** Translation key of what the prompt tells the user about a password change that this start resolved, or "". */
export function recoveryNotice({ outcome, phase }: RecoveryResult): string {
  if (outcome !== 'rolledForward' && outcome !== 'rolledBack' && outcome !== 'unfinished') return '';
  if (phase === 'commit') return 'passwordPrompt.changeCompleted';
  if (phase === 'prepare' || phase === 'rollback') return 'passwordPrompt.changeUndone';
  return '';
}

/**
 * The start's resolution, before the prompt: what `recoverPasswordChange` comes to, with
 * the live keys held when it stays unfinished (a disk still full), so that the session
 * reads the state the change decided and writes nothing that its copies would overwrite.
 */
export async function resolveAtStart(storage: StorageStore, config: PasswordChangeKeysConfig): Promise<RecoveryResult> {
  const result = await recoverPasswordChange(storage, config);
  if (result.outcome === 'unfinished') storage.holdKeys(passwordChangeHold(config));
  return result;
}

/**
 * The hold of the live keys while a journal stays unresolved: a write first resolves
 * it, and a read meanwhile reads the copy that resolving will put in place.
 */
export function passwordChangeHold(config: PasswordChangeKeysConfig): KeyHold {
  return {
    keys: passwordChangeKeys(config).map((entry) => entry.key),
    async settle(driver: StorageDriver) {
      const { outcome } = await recoverPasswordChange(createStorageStore(driver), config);
      return outcome !== 'unfinished';
    },
    async standIn(driver: StorageDriver, key: string) {
      const journal = parseJournal(await driver.getKey(PASSWORD_CHANGE_JOURNAL_KEY, null), config);
      const copyOf = journal === 'invalid' ? null : copiesPutInPlace(journal.phase);
      if (journal === 'invalid' || copyOf === null || !journal.keys.includes(key)) return key;
      const copy = copyOf(journal.id, key);
      return (await driver.hasKey(copy)) ? copy : key;
    },
  };
}
