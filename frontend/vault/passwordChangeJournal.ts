// The journal of a password change: a small unsealed record that names the change's
// transaction id, the keys it covers and the phase it reached, so that a change cut
// short (the program killed, the machine off) is finished or undone at the next start,
// before the password prompt. It holds no secret. Each journal write replaces the file
// whole (the host writes atomically), so the record read at start is one the change
// wrote in full.
//
// Phases, and what the next start does with leftovers of each:
// - "prepare": working copies and backups are being made; the live keys are untouched
//   and sealed under the old password. Leftovers are removed.
// - "commit": every working copy is sealed under the new password and every backup is
//   made; the working copies are being put in place. Every working copy still there is
//   copied over its live key (roll forward), then leftovers are removed.
// - "rollback": the change failed after its backups were made; every backup still there
//   is copied over its live key (roll back), then leftovers are removed.
// - "cleanup": the outcome stands; only leftovers are removed.
// Leftovers go working copies first, then backups, then the journal, so a start that is
// itself cut short finds the journal again with what it still needs.
import type { StorageStore } from './storage';

export const PASSWORD_CHANGE_JOURNAL_KEY = 'password_change';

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

export type RecoveryOutcome = 'none' | 'rolledBack' | 'rolledForward' | 'cleaned' | 'failed';

/**
 * Resolves what a password change cut short left behind; run at start, before the
 * prompt, with no password needed (only whole files are copied and removed). A
 * recovery that fails keeps the journal, so the next start tries again.
 */
export async function recoverPasswordChange(storage: JournalStorage, config: PasswordChangeKeysConfig): Promise<RecoveryOutcome> {
  const read = await storage.getKeyResult<unknown>(PASSWORD_CHANGE_JOURNAL_KEY, { decrypt: false });
  if (!read.ok) {
    console.error('Password change journal could not be read');
    return 'failed';
  }
  if (!read.found) return 'none';
  const journal = parseJournal(read.value, config);
  if (journal === 'invalid') {
    // Kept for a person to look at: nothing is copied on the word of a record we did not write.
    console.error('Password change journal is not valid; left as it is');
    return 'failed';
  }
  let outcome: RecoveryOutcome = 'cleaned';
  if (journal.phase === 'commit') {
    if (!(await putInPlace(storage, journal, workKey))) return failed(journal);
    outcome = 'rolledForward';
  } else if (journal.phase === 'rollback') {
    if (!(await putInPlace(storage, journal, backupKey))) return failed(journal);
    outcome = 'rolledBack';
  } else if (journal.phase === 'prepare') {
    outcome = 'rolledBack';
  }
  // The outcome stands now; a start cut short from here on only has leftovers to remove.
  if (journal.phase !== 'cleanup' && !(await writeJournal(storage, { ...journal, phase: 'cleanup' }))) return failed(journal);
  if (!(await removeLeftovers(storage, { ...journal, phase: 'cleanup' }))) {
    console.error('Password change leftovers could not all be removed', journal.id);
  }
  console.log('Password change resolved at start', journal.id, journal.phase, outcome);
  return outcome;
}

function failed(journal: PasswordChangeJournal): RecoveryOutcome {
  console.error('Password change could not be resolved at start; it is tried again at the next one', journal.id, journal.phase);
  return 'failed';
}
