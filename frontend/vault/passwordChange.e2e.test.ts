// The master-password change in the real program (the host's test build, driven by
// WebKitWebDriver), with synchronization switched on against the service double: after
// the change and a restart the new password unlocks, and a reader written here from
// the stored format with node's crypto (not the program's code) opens every sealed file
// and every envelope in it under the new password and none under the old one; no working
// copy, backup or journal is left in the data folder.
// Needs QAVO_BINARY and an X display shared with the program (the journey set-up starts one of
// its own); skipped otherwise.
import { describe, expect, test } from 'vitest';
import { createCipheriv, createDecipheriv, hkdfSync, pbkdf2Sync, randomBytes } from 'node:crypto';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Session } from '../testing/webdriver';
import { press, typeInto, addAccount, setFirstPassword, useJourney, waitForPath } from '../testing/journey';
import { useSyncService } from '../sync/testing/syncJourney';

const binary = process.env.QAVO_BINARY ?? '';
const display = process.env.DISPLAY ?? '';
const OLD = 'journey old master password';
const NEW = 'journey new master password';
const SEALED_FILES = ['secrets.txt', 'sync_config.txt', 'encrypt.txt'];

// --- The stored format, read and written with node's crypto ---------------------------

type Json = Record<string, any>;
const bytesOf = (field: unknown): Buffer =>
  Buffer.from(Array.isArray(field) ? field : Object.keys(field as object).sort((a, b) => Number(a) - Number(b)).map((k) => (field as Json)[k]));
const asObject = (bytes: Buffer) => Object.fromEntries([...bytes].map((b, i) => [String(i), b]));

function gcm(decrypt: boolean, key: Buffer, iv: Buffer, data: Buffer): Buffer {
  if (decrypt) {
    const decipher = createDecipheriv('aes-256-gcm', key, iv);
    decipher.setAuthTag(data.subarray(data.length - 16));
    return Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]);
  }
  const cipher = createCipheriv('aes-256-gcm', key, iv);
  return Buffer.concat([cipher.update(data), cipher.final(), cipher.getAuthTag()]);
}

function stretchedKey(password: string, config: Json): Buffer {
  const iterations = config.format === 2 ? 100_000 : 600_002;
  const pbkdf2 = pbkdf2Sync(Buffer.from(password, 'utf8'), bytesOf(config.passwordSalt), iterations, 32, 'sha256');
  return Buffer.from(hkdfSync('sha256', pbkdf2, bytesOf(config.passwordStretchSalt), Buffer.from('qavo_encryption_key'), 32));
}

/** The content key a configuration wraps, or null when the password does not unwrap it. */
function contentKey(password: string, config: Json): Buffer | null {
  try {
    const wrapped = gcm(true, stretchedKey(password, config), bytesOf(config.userStretchedIv), Buffer.from(config.encryptedEncryptionKey, 'base64'));
    const numbers = JSON.parse(wrapped.toString('utf8'));
    return numbers.length === 32 ? Buffer.from(numbers) : null;
  } catch {
    return null;
  }
}

/** Every envelope of a stored value opened with its own configuration, or null when one does not open. */
function openAll(password: string, stored: Json): unknown[] | null {
  if (contentKey(password, stored.__encryptionConfig) === null) return null;
  const holders = [stored, ...(Array.isArray(stored.config) ? stored.config : [])].filter((h) => typeof h.__encrypted === 'string');
  if (holders.length === 0) return null;
  const opened: unknown[] = [];
  for (const holder of holders) {
    const envelope = JSON.parse(holder.__encrypted);
    const key = contentKey(password, envelope.encryptionConfig);
    if (key === null) return null;
    try {
      const clear = gcm(true, key, bytesOf(envelope.encryptionConfig.encryptionIv), Buffer.from(envelope.encryptedB64, 'base64'));
      opened.push(JSON.parse(clear.toString('utf8')));
    } catch {
      return null;
    }
  }
  return opened;
}

/** A value sealed under a password the way the program stores it (one top-level envelope). */
function sealTop(password: string, value: Json, clear: unknown): Json {
  const config = { passwordSalt: randomBytes(16), passwordStretchSalt: randomBytes(16), userStretchedIv: randomBytes(16), format: 4 };
  const key = randomBytes(32);
  const encryptionIv = randomBytes(12);
  const encryptedEncryptionKey = gcm(false, stretchedKey(password, config), config.userStretchedIv, Buffer.from(JSON.stringify([...key]))).toString('base64');
  const envelope = JSON.stringify({
    encryptedB64: gcm(false, key, encryptionIv, Buffer.from(JSON.stringify(clear))).toString('base64'),
    encryptionConfig: {
      encryptedEncryptionKey,
      encryptionIv: [...encryptionIv],
      passwordSalt: [...config.passwordSalt],
      passwordStretchSalt: [...config.passwordStretchSalt],
      userStretchedIv: [...config.userStretchedIv],
      format: 4,
    },
  });
  const { __decrypted: _clear, ...rest } = value;
  return {
    ...rest,
    __encryptionConfig: {
      passwordSalt: asObject(config.passwordSalt),
      passwordStretchSalt: asObject(config.passwordStretchSalt),
      userStretchedIv: asObject(config.userStretchedIv),
      userStretchedKey: {},
      encryptionKey: {},
      encryptionIv: asObject(encryptionIv),
      encryptedEncryptionKey,
      format: 4,
    },
    __encrypted: envelope,
  };
}

// --- The journey ---------------------------------------------------------------------

const goTo = (s: Session, path: string) =>
  s.execute(`history.pushState(null, '', ${JSON.stringify(path)}); dispatchEvent(new PopStateEvent('popstate'));`);


async function signIn(s: Session, password: string) {
  await s.waitFor("return document.querySelector('h1')?.textContent.includes('Welcome back!')", 90_000);
  await typeInto(s, '#passwordInput', password);
  await press(s, '#passwordContinue');
  await waitForPath(s, '/');
}

describe.skipIf(!binary || !display)('the master-password change in the real program', () => {
  // The program's "local" synchronization server: the journey's own double.
  const double = useSyncService();
  const journey = useJourney({ folderPrefix: 'qavo-pwchange', env: double.env });

  test('after the change and a restart only the new password opens every file', async () => {
    const dataDir = journey.folder();
    const folder = join(dataDir, '_qavo_storage_');
    const file = (name: string): Json => JSON.parse(readFileSync(join(folder, name), 'utf8'));

    // First start, two accounts.
    let s = await journey.open(dataDir);
    await setFirstPassword(s, OLD);
    await addAccount(s, 'JBSWY3DPEHPK3PXP', 'Journey One');
    await addAccount(s, 'GEZDGNBVGY3TQOJQ', 'Journey Two');
    await s.close();

    // Synchronization on against the double, with a valid access key, sealed under the
    // old password as the program would store it.
    const stored = file('sync_config.txt');
    const [clear] = openAll(OLD, stored) as [Json];
    const apiKey = double.service.issueAccessKey('journeyaccount', 'journeyuser');
    const sealedSync = sealTop(OLD, { ...stored, enabled: true, serverToUse: 'local' }, {
      ...clear,
      apiKey,
      accountId: 'journeyaccount',
      userId: 'journeyuser',
      groupId: 'default',
    });
    writeFileSync(join(folder, 'sync_config.txt'), JSON.stringify(sealedSync));

    // The change.
    s = await journey.open(dataDir);
    await signIn(s, OLD);
    await goTo(s, '/passwordchange');
    await typeInto(s, '#previousPassword', OLD);
    await typeInto(s, '#newPassword', NEW);
    await typeInto(s, '#newPasswordConfirm', NEW);
    await typeInto(s, '#newPasswordHint', 'the journey hint');
    await s.waitFor("return !document.getElementById('password.change').disabled");
    await press(s, '[id="password.change"]');
    await s.waitForElement('dialog[open]');
    await s.waitFor(
      "return [...document.querySelectorAll('dialog[open] button')].some((b) => b.textContent.trim() === 'Change my password')",
    );
    await s.execute(
      "[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent.trim() === 'Change my password').id = 'confirmChange'",
    );
    await press(s, '#confirmChange');
    await waitForPath(s, '/settings');
    await s.close();

    // A restart: the new password unlocks and shows the accounts.
    s = await journey.open(dataDir);
    await signIn(s, NEW);
    await s.waitFor("return document.body.textContent.includes('Journey One') && document.body.textContent.includes('Journey Two')", 30_000);
    await s.close();

    // The files, read here from the format alone.
    expect(readdirSync(folder).filter((name) => /^(work_|bkp_|password_change)/.test(name))).toEqual([]);
    for (const name of SEALED_FILES) {
      expect(openAll(OLD, file(name)), `${name} under the old password`).toBeNull();
      expect(openAll(NEW, file(name)), `${name} under the new password`).not.toBeNull();
    }
    const [listPart, ...records] = openAll(NEW, file('secrets.txt'))!;
    expect(listPart).toBeTypeOf('object');
    expect(records.map((r) => (r as Json).name).sort()).toEqual(['Journey One', 'Journey Two']);
    const [sync] = openAll(NEW, file('sync_config.txt')) as [Json];
    expect(sync).toMatchObject({ apiKey, accountId: 'journeyaccount', userId: 'journeyuser' });
    expect(file('sync_config.txt')).toMatchObject({ enabled: true, serverToUse: 'local' });
    expect(openAll(NEW, file('encrypt.txt'))).toEqual([{ witness: expect.any(String) }]);
    expect(file('user_config.txt')).toEqual({ passwordHint: 'the journey hint' });
  }, 600_000);
});
