// What these catch: a sealed value written with a clear part in it, a read that opens
// with the wrong password or hides a failure as success, envelopes that share an IV,
// writes of one key landing out of order, a failed copy that damages its destination,
// a failed host call reported as success, and a status that breaks the unlock flow's
// rules. The store runs over the real file driver and the fake host, which can fail
// the n-th call.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { get, writable, type Writable } from 'svelte/store';
import { installFakeHost, uninstallFakeHost, type FakeHost, type FakeHostOptions } from '../testing/fakeHost';
import { createFileStorageDriver, type StorageDriver } from './fileDriver';
import { getStorage } from '../core/appStores';
import { createStorageStore, type PasswordHolder, type StorageStore } from './storage';
import {
  clearDerivedKeys,
  derivedKeyCount,
  newEncryptionConfig,
  parseEnvelope,
  readStoredEncryptionConfig,
  sealValue,
  toStoredEncryptionConfig,
} from './crypto';
import { fromBase64, toBase64 } from './bytes';

// These tests are about what the store writes, reads and reports, not about the key
// derivation: the crypto tests, and the interop tests through this very store, check the
// real iteration counts against node's crypto. Here keys derive with few iterations.
vi.mock('./encryptionConfig', async (importOriginal) => {
  const real = await importOriginal<typeof import('./encryptionConfig')>();
  return { ...real, ITERATIONS: 1_000, iterationsForFormat: (format: number) => (format === 2 ? 100 : 1_000) };
});

const PASSWORD = new TextEncoder().encode('a long master password');
const WRONG = new TextEncoder().encode('a long master passw0rd');

let host: FakeHost;
let storage: StorageStore;
let user: Writable<PasswordHolder>;

async function setUp(options: FakeHostOptions = {}) {
  host = installFakeHost(options);
  storage = createStorageStore(createFileStorageDriver());
  await storage.init('_qavo_storage_');
  user = writable<PasswordHolder>({ password: PASSWORD });
  storage.setUserStore(user);
}

const stored = (name: string) => JSON.parse(host.readFile(`${name}.txt`) as string);
const tokenList = (n: number) => ({
  format: 4,
  modified_at: 1,
  config: Array.from({ length: n }, (_, i) => ({ id: `id${i}`, ordering: i, __decrypted: { name: `n${i}`, key: `K${i}` } })),
  __decrypted: { list: 'part' },
});

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(async () => {
  errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  await setUp();
});
afterEach(() => {
  vi.restoreAllMocks();
  uninstallFakeHost();
});

describe('reading', () => {
  test.each([
    ['a missing file', undefined],
    ['an empty file', ''],
    ['a file that is not JSON', '{"a":'],
    ['a file holding false', 'false'],
    ['a file holding 0', '0'],
    ['a file holding null', 'null'],
    ['a file holding ""', '""'],
    ['a file that is not UTF-8', Uint8Array.of(0x7b, 0x22, 0xff, 0x22, 0x7d)],
  ])('%s reads as the default and leaves the status "ready"', async (_name, content) => {
    if (content !== undefined) host.writeFile('user_config.txt', content);
    expect(await storage.getKey('user_config', { fallback: true })).toEqual({ fallback: true });
    expect(get(storage)).toBe('ready');
  });

  test('a sealed value read with the wrong password gives the default and status "error"', async () => {
    await storage.setKey('encrypt', { __decrypted: { witness: 'qavo-witness1' } });
    user.set({ password: WRONG });
    const result = await storage.getKeyResult('encrypt', { default: 'none' });
    expect(result).toEqual({ ok: false, found: false, value: 'none' });
    expect(get(storage)).toBe('error');
    user.set({ password: PASSWORD });
    expect((await storage.getKey<any>('encrypt')).__decrypted).toEqual({ witness: 'qavo-witness1' });
    expect(get(storage)).toBe('ready');
  });

  test('a byte flipped in any envelope of the file fails the whole read', async () => {
    await storage.setKey('secrets', tokenList(2));
    const file = stored('secrets');
    const envelope = JSON.parse(file.config[1].__encrypted);
    const bytes = fromBase64(envelope.encryptedB64);
    bytes[3] ^= 1;
    envelope.encryptedB64 = toBase64(bytes);
    file.config[1].__encrypted = JSON.stringify(envelope);
    host.writeFile('secrets.txt', JSON.stringify(file));
    expect(await storage.getKey('secrets', 'default')).toBe('default');
    expect(get(storage)).toBe('error');
  });

  // A fault in the middle of a large list fails the whole open with the error that fault
  // raises, and neither a read nor a copy hands out the records that did open.
  test.each([
    ['a tag that does not verify', 'OperationError', (e: any) => {
      const bytes = fromBase64(e.encryptedB64);
      bytes[bytes.length - 1] ^= 1;
      return JSON.stringify({ ...e, encryptedB64: toBase64(bytes) });
    }],
    ['an envelope that is not JSON', 'Invalid encryption envelope', (e: any) => JSON.stringify(e).slice(0, -1)],
    ['an envelope of an unknown format', 'cannot read', (e: any) => JSON.stringify({ ...e, encryptionConfig: { ...e.encryptionConfig, format: 5 } })],
    ['ciphertext that is not base64', 'Invalid base64 text', (e: any) => JSON.stringify({ ...e, encryptedB64: `${e.encryptedB64}!` })],
  ])('%s in the middle of 200 records fails the whole open (%s)', async (_, expected, damage) => {
    await storage.setKey('secrets', tokenList(200));
    const file = stored('secrets');
    file.config[100].__encrypted = damage(JSON.parse(file.config[100].__encrypted));
    const before = JSON.stringify(file);
    const error = await storage.decryptFields('secrets', file).then(
      () => null,
      (e: unknown) => e as Error,
    );
    expect(error).toBeInstanceOf(Error);
    expect(`${error?.name}: ${error?.message}`).toContain(expected);
    expect(JSON.stringify(file)).toBe(before);
    host.writeFile('secrets.txt', before);
    expect(await storage.getKeyResult('secrets', { default: 'none' })).toEqual({ ok: false, found: false, value: 'none' });
    expect(get(storage)).toBe('error');
  });

  test('an unsealed value reads without a password and without any derivation', async () => {
    user.set({ password: null });
    host.writeFile('user_config.txt', '{"passwordHint":"blue"}');
    expect(await storage.getKey('user_config')).toEqual({ passwordHint: 'blue' });
    expect(get(storage)).toBe('ready');
  });

  test('each overlapping read gets its own outcome whatever the shared status shows', async () => {
    await storage.setKey('encrypt', { __decrypted: { witness: 'w' } });
    const file = stored('encrypt');
    // Another first character, whatever it was: an "A" put over an "A" would change nothing.
    file.__encrypted = file.__encrypted.replace(/"encryptedB64":"(.)/, (_all: string, first: string) => `"encryptedB64":"${first === 'A' ? 'B' : 'A'}`);
    host.writeFile('bad.txt', JSON.stringify(file));
    const [bad, good] = await Promise.all([storage.getKeyResult('bad'), storage.getKeyResult<any>('encrypt')]);
    expect(bad.ok).toBe(false);
    expect(good.ok && good.value.__decrypted.witness).toBe('w');
  });
});

describe('sealing on write', () => {
  test('a token list of three records: one configuration, four envelopes with four IVs, no clear text', async () => {
    expect(await storage.setKey('secrets', tokenList(3))).toBe(true);
    const file = stored('secrets');
    const text = host.readFile('secrets.txt') as string;
    expect(text).not.toMatch(/__decrypted|"K\d"|"n\d"/);
    expect(Object.keys(file.__encryptionConfig.passwordSalt)).toHaveLength(16);
    const top = parseEnvelope(file.__encrypted).encryptionConfig;
    const records = file.config.map((r: any) => parseEnvelope(r.__encrypted).encryptionConfig);
    const config = readStoredEncryptionConfig(file.__encryptionConfig);
    expect(toBase64(top.encryptionIv)).toBe(toBase64(config.encryptionIv));
    const ivs = [top, ...records].map((c) => toBase64(c.encryptionIv));
    expect(new Set(ivs).size).toBe(4);
    for (const c of [top, ...records]) {
      expect(c.encryptionIv.length).toBe(12);
      expect(c.encryptedEncryptionKey).toBe(config.encryptedEncryptionKey);
      expect(toBase64(c.passwordSalt)).toBe(toBase64(config.passwordSalt));
      expect(toBase64(c.passwordStretchSalt)).toBe(toBase64(config.passwordStretchSalt));
      expect(toBase64(c.userStretchedIv)).toBe(toBase64(config.userStretchedIv));
      expect(c.format).toBe(4);
    }
  });

  test('read back, every clear part equals what was saved and the sealed parts stay beside it', async () => {
    const list = tokenList(3);
    list.config.push({ id: 'plain', ordering: 9 } as any);
    await storage.setKey('secrets', list);
    const back = await storage.getKey<any>('secrets');
    expect(back.__decrypted).toEqual(list.__decrypted);
    expect(back.config.map((r: any) => r.__decrypted)).toEqual([...list.config.map((r) => r.__decrypted)]);
    expect(back.config[3]).toEqual({ id: 'plain', ordering: 9 });
    expect(typeof back.__encrypted).toBe('string');
    expect(typeof back.config[0].__encrypted).toBe('string');
    expect(back.__encryptionConfig).toEqual(stored('secrets').__encryptionConfig);
    // Asked not to open, the store answers the stored value as it is.
    expect(await storage.getKey('secrets', null, true, false)).toEqual(stored('secrets'));
  });

  test('the synchronization configuration is sealed as one envelope holding its access fields', async () => {
    const value = { enabled: true, __decrypted: { apiKey: 'AK-123', accountId: 'acc', userId: 'u', groupId: 'g' } };
    await storage.setKey('sync_config', value);
    expect(host.readFile('sync_config.txt')).not.toContain('AK-123');
    expect((await storage.getKey<any>('sync_config')).__decrypted).toEqual(value.__decrypted);
  });

  test('a stored value whose envelopes all carry the configuration IV still opens (each own IV is used)', async () => {
    const config = await newEncryptionConfig(PASSWORD);
    const iv = config.encryptionIv;
    const value = {
      config: [{ id: 'a', __encrypted: await sealValue({ key: 'A' }, config, iv) }],
      __encryptionConfig: toStoredEncryptionConfig(config),
      __encrypted: await sealValue({ top: 1 }, config, iv),
    };
    host.writeFile('secrets.txt', JSON.stringify(value));
    const back = await storage.getKey<any>('secrets');
    expect(back.config[0].__decrypted).toEqual({ key: 'A' });
    expect(back.__decrypted).toEqual({ top: 1 });
  });

  test('a list of 300 records and a top part: each record opens to its own clear part, through a read and a copy', async () => {
    const list = tokenList(300);
    expect(await storage.setKey('secrets', list)).toBe(true);
    const clearParts = list.config.map((r) => r.__decrypted);
    const read = await storage.getKey<any>('secrets');
    expect(read.config.map((r: any) => r.__decrypted)).toEqual(clearParts);
    expect(read.__decrypted).toEqual(list.__decrypted);
    const sealed = stored('secrets');
    const copy = await storage.decryptFields<any>('secrets', sealed);
    expect(copy.config.map((r: any) => r.__decrypted)).toEqual(clearParts);
    // The value handed in stays as it was.
    expect(sealed).toEqual(stored('secrets'));
    const own = await storage.decryptFields<any>('secrets', sealed, false);
    expect(own.config.map((r: any) => r.__decrypted)).toEqual(clearParts);
  });

  test('no two envelopes of a save share an IV, even when the random source repeats itself', async () => {
    const real = globalThis.crypto.getRandomValues.bind(globalThis.crypto);
    let repeated = 0;
    vi.spyOn(globalThis.crypto, 'getRandomValues').mockImplementation(<T extends ArrayBufferView | null>(array: T): T => {
      // The first draw of many IVs at once comes back as one IV over and over.
      const bytes = array as unknown as Uint8Array;
      if (bytes.length >= 24 && bytes.length % 12 === 0 && repeated++ === 0) {
        for (let i = 0; i < bytes.length; i++) bytes[i] = i % 12;
        return array;
      }
      return real(array as unknown as Uint8Array) as unknown as T;
    });
    expect(await storage.setKey('secrets', tokenList(20))).toBe(true);
    expect(repeated).toBeGreaterThan(1);
    const file = stored('secrets');
    const ivs = [file.__encrypted, ...file.config.map((r: any) => r.__encrypted)].map((e) => toBase64(parseEnvelope(e).encryptionConfig.encryptionIv));
    expect(new Set(ivs).size).toBe(21);
    expect(ivs[0]).toBe(toBase64(readStoredEncryptionConfig(file.__encryptionConfig).encryptionIv));
    vi.mocked(globalThis.crypto.getRandomValues).mockRestore();
    expect((await storage.getKey<any>('secrets')).config.map((r: any) => r.__decrypted)).toEqual(tokenList(20).config.map((r) => r.__decrypted));
  });

  test('a clear part is never written unsealed', async () => {
    // Each refusal names the place of the clear part it met (member names only).
    const cases: Array<[string, string, unknown, boolean?, string?]> = [
      ['(top)', 'user_config', { __decrypted: { x: 1 } }, false],
      ['nested.deep[0]', 'user_config', { nested: { deep: [{ __decrypted: 'x' }] } }, false],
      // A password-change copy named without its schema key would leave the records in clear.
      ['config[0]', 'work_qabcdefghij_secrets', tokenList(1)],
      ['other[0]', 'secrets', { config: [], other: [{ __decrypted: { key: 'X' } }] }],
    ];
    for (const [place, key, value, encrypt, schemaKey] of cases) {
      expect(await storage.setKey(key, value, encrypt, schemaKey)).toBe(false);
      expect(get(storage)).toBe('error');
      expect(errors.mock.calls.at(-1)?.at(-1)).toBe(`ClearPartUnsealed (${place})`);
    }
    expect(host.listFiles()).toEqual([]);
    expect(await storage.setKey('work_qabcdefghij_secrets', tokenList(1), true, 'secrets')).toBe(true);
    expect(host.readFile('work_qabcdefghij_secrets.txt')).not.toContain('__decrypted');
  });

  test('without a password a sealed write fails before any derivation and writes nothing', async () => {
    const before = derivedKeyCount();
    const derive = vi.spyOn(globalThis.crypto.subtle, 'deriveBits');
    for (const password of [null, new Uint8Array(0)]) {
      user.set({ password });
      expect(await storage.setKey('encrypt', { __decrypted: { witness: 'w' } })).toBe(false);
      expect(get(storage)).toBe('error');
    }
    await expect(storage.encryptFields('encrypt', { __decrypted: { witness: 'w' } })).rejects.toThrow('No password');
    expect(derive).not.toHaveBeenCalled();
    expect(derivedKeyCount()).toBeLessThanOrEqual(before);
    expect(host.listFiles()).toEqual([]);
    // Unsealed writes still work.
    expect(await storage.setKey('user_config', { passwordHint: 'h' }, false)).toBe(true);
    expect(stored('user_config')).toEqual({ passwordHint: 'h' });
  });

  test('logging out (the password going away) empties the derived-key cache', async () => {
    await storage.setKey('encrypt', { __decrypted: { witness: 'w' } });
    expect(derivedKeyCount()).toBeGreaterThan(0);
    user.set({ password: null });
    expect(derivedKeyCount()).toBe(0);
  });
});

describe('the console', () => {
  test('no password or account secret reaches it, whatever fails', async () => {
    const lines: string[] = [];
    const keep = (...args: unknown[]) =>
      lines.push(args.map((a) => (a instanceof Error ? `${a.name}: ${a.message} ${a.stack}` : JSON.stringify(a) ?? String(a))).join(' '));
    for (const level of ['error', 'warn', 'log', 'info', 'debug'] as const) vi.spyOn(console, level).mockImplementation(keep);
    await storage.setKey('secrets', tokenList(2));
    user.set({ password: WRONG });
    await storage.getKey('secrets');
    const file = stored('secrets');
    file.config[0].__encrypted = 'not an envelope';
    host.writeFile('secrets.txt', JSON.stringify(file));
    user.set({ password: PASSWORD });
    await storage.getKey('secrets');
    await storage.setKey('user_config', { __decrypted: { key: 'K0' } }, false);
    host.failCall(2);
    await storage.setKey('secrets', tokenList(2));
    expect(lines.length).toBeGreaterThan(3);
    const all = lines.join('\n');
    for (const secret of ['a long master password', 'a long master passw0rd', '"K0"', '"K1"']) {
      expect(all).not.toContain(secret);
    }
  });
});

describe('the host commands of the file driver', () => {
  test('a write joins [data directory, sub-folder, key.txt] and sends the bytes with path and options headers', async () => {
    await setUp({ dataDir: '/srv/my data/ünï' });
    host.calls.length = 0;
    await storage.setKey('user_config', { passwordHint: 'é' }, false);
    expect(host.calls.map((c) => c.cmd)).toEqual(['plugin:path|join', 'plugin:fs|write_text_file']);
    expect(host.calls[0].args).toEqual({ paths: ['/srv/my data/ünï', '_qavo_storage_', 'user_config.txt'] });
    const write = host.calls[1];
    expect(decodeURIComponent(write.headers.path)).toBe('/srv/my data/ünï/_qavo_storage_/user_config.txt');
    expect(write.headers.path).not.toMatch(/[ /]/);
    expect(JSON.parse(write.headers.options)).toEqual({ append: false });
    expect(new TextDecoder().decode(write.args as Uint8Array)).toBe('{"passwordHint":"é"}');
  });

  test.each([
    ['a data-dir value moves the data folder there', '/mnt/keys', '/mnt/keys', 'Using custom data dir'],
    ['an empty data-dir value uses the application-data folder', '', '/home/tester/.local/share/app.qavo.desktop', 'Using default data dir'],
    ['no data-dir uses the application-data folder', null, '/home/tester/.local/share/app.qavo.desktop', 'Using default data dir'],
  ])('%s', async (_name, dataDir, expected, message) => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    await setUp({ dataDir });
    expect(log).toHaveBeenCalledWith(message, expected);
    expect(storage.info()).toEqual({ dataDir: expected });
    await storage.setKey('user_config', {}, false);
    expect(host.listFiles()).toEqual([`${expected}/_qavo_storage_/user_config.txt`.replace(`${host.dataFolder}/`, '')]);
    expect(host.dataFolder).toBe(`${expected}/_qavo_storage_`);
  });

  test('a failed init leaves the store "ready" without information', async () => {
    host = installFakeHost({ cliError: 'error: unexpected argument' });
    storage = createStorageStore(createFileStorageDriver());
    await storage.init('_qavo_storage_');
    expect(get(storage)).toBe('ready');
    expect(storage.info()).toBeNull();
    expect(errors).toHaveBeenCalledWith('Storage: init', '_qavo_storage_', 'HostCommandError');
    expect(await storage.setKey('user_config', {}, false)).toBe(false);
  });

  test("a key's file path is joined by the host once, however often the key is used", async () => {
    const joins = () => host.calls.filter((call) => call.cmd === 'plugin:path|join').length;
    const before = joins();
    await storage.setKey('user_config', { passwordHint: 'a' }, false);
    await storage.getKey('user_config');
    await storage.hasKey('user_config');
    await storage.setKey('user_config', { passwordHint: 'b' }, false);
    expect(joins() - before).toBe(1);
    expect(stored('user_config')).toEqual({ passwordHint: 'b' });
  });

  test('a key that is not a plain name never reaches the host', async () => {
    host.calls.length = 0;
    for (const key of ['../outside', 'a/b', '', 'x.txt']) {
      expect(await storage.setKey(key, {}, false)).toBe(false);
    }
    expect(host.calls).toEqual([]);
  });
});

describe('host failures', () => {
  test.each([
    ['the join of a write', 1, 'plugin:path|join'],
    ['the write itself', 1, 'plugin:fs|write_text_file'],
  ])('a failing %s answers false, status "error", and the old file stays', async (_name, n, command) => {
    // Made behind the store's back, so its first write still asks for the file's path.
    host.writeFile('user_config.txt', JSON.stringify({ passwordHint: 'old' }));
    host.failCall(n, 'failed to write bytes to file at path: x with error: No space left on device (os error 28)', command);
    expect(await storage.setKey('user_config', { passwordHint: 'new' }, false)).toBe(false);
    expect(get(storage)).toBe('error');
    expect(stored('user_config')).toEqual({ passwordHint: 'old' });
  });

  test('a failing read gives the default with status "ready" (it reads as absent)', async () => {
    await storage.setKey('user_config', { passwordHint: 'x' }, false);
    host.failCall(1, 'failed to open file at path: x with error: Permission denied (os error 13)', 'plugin:fs|read_text_file');
    expect(await storage.getKey('user_config', 'd')).toBe('d');
    expect(get(storage)).toBe('ready');
  });

  test.each([
    { name: 'hasKey', run: (s: StorageStore) => s.hasKey('user_config'), command: 'plugin:fs|exists', status: 'error', text: 'Storage: hasKey' },
    { name: 'removeKey', run: (s: StorageStore) => s.removeKey('user_config'), command: 'plugin:fs|remove', status: 'ready', text: 'Storage: removeKey' },
    { name: 'clear', run: (s: StorageStore) => s.clear(), command: 'plugin:fs|remove', status: 'error', text: 'Storage: clear' },
  ])('a failing $name answers false with status "$status"', async ({ run, command, status, text }) => {
    await storage.setKey('user_config', {}, false);
    host.failCall(1, undefined, command);
    expect(await run(storage)).toBe(false);
    expect(host.readFile('user_config.txt')).toBe('{}');
    expect(get(storage)).toBe(status);
    expect(errors.mock.calls.some((c: unknown[]) => c[0] === text)).toBe(true);
  });

  test('a failed existence check is told apart from an absent key', async () => {
    await storage.setKey('encrypt', {}, false);
    host.failCall(1, 'failed to open file at path: x with error: Input/output error (os error 5)', 'plugin:fs|exists');
    expect(await storage.hasKeyResult('encrypt')).toEqual({ ok: false, found: false });
    expect(await storage.hasKeyResult('encrypt')).toEqual({ ok: true, found: true });
    expect(await storage.hasKeyResult('secrets')).toEqual({ ok: true, found: false });
  });

  test('removing a missing key answers false and leaves the status "ready"', async () => {
    expect(await storage.removeKey('nothing')).toBe(false);
    expect(get(storage)).toBe('ready');
  });

  test('clear removes the whole data folder; hasKey then answers false', async () => {
    await storage.setKey('user_config', {}, false);
    await storage.setKey('encrypt', { __decrypted: { witness: 'w' } });
    expect(await storage.clear()).toBe(true);
    expect(host.listFiles()).toEqual([]);
    expect(await storage.hasKey('encrypt')).toBe(false);
    expect(await storage.hasKey('user_config')).toBe(false);
    expect(get(storage)).toBe('ready');
  });
});

describe('a warm-up before a read', () => {
  const reads = () => host.calls.filter((call) => call.cmd === 'plugin:fs|read_text_file').length;

  test('lends its file read to the one read that follows, which opens it', async () => {
    expect(await storage.setKey('secrets', tokenList(3))).toBe(true);
    const before = reads();
    await storage.warmKey('secrets');
    const first = await storage.getKeyResult<ReturnType<typeof tokenList>>('secrets');
    expect(first.value?.config.map((r) => r.__decrypted)).toEqual(tokenList(3).config.map((r) => r.__decrypted));
    expect(reads() - before).toBe(1);
    // Only once: the next read reads the file again.
    await storage.getKeyResult('secrets');
    expect(reads() - before).toBe(2);
  });

  test('read ahead at the prompt (no password yet), it is the read the unlock opens: one file read, one existence check', async () => {
    expect(await storage.setKey('secrets', tokenList(3))).toBe(true);
    const count = (cmd: string) => host.calls.filter((call) => call.cmd === cmd).length;
    const before = { reads: reads(), checks: count('plugin:fs|exists') };
    user.set({ password: null });
    await storage.warmKey('secrets');
    user.set({ password: PASSWORD });
    await storage.warmKey('secrets');
    expect(await storage.hasKeyResult('secrets')).toEqual({ ok: true, found: true });
    const read = await storage.getKeyResult<ReturnType<typeof tokenList>>('secrets');
    expect(read.value?.config.map((r) => r.__decrypted)).toEqual(tokenList(3).config.map((r) => r.__decrypted));
    expect(await storage.hasKeyResult('secrets')).toEqual({ ok: true, found: true });
    expect(reads() - before.reads).toBe(1);
    expect(count('plugin:fs|exists') - before.checks).toBe(1);
  });

  test.each([
    ['a write', () => storage.setKey('secrets', tokenList(5)), true],
    ['a removal', () => storage.removeKey('secrets'), false],
    ['a clear', () => storage.clear(), false],
  ])('its existence answer is dropped by %s, so the next check sees the change', async (_, change, after) => {
    await storage.warmKey('secrets');
    expect(await storage.hasKeyResult('secrets')).toEqual({ ok: true, found: false });
    expect(await storage.setKey('secrets', tokenList(3))).toBe(true);
    await storage.warmKey('secrets');
    expect(await storage.hasKeyResult('secrets')).toEqual({ ok: true, found: true });
    await change();
    expect(await storage.hasKeyResult('secrets')).toEqual({ ok: true, found: after });
  });

  // The envelopes of a read ahead are read as soon as the file arrives; the read that
  // takes it over must still open what it asks for, and fail on what does not open.
  test.each([
    ['under a schema other than its own, every record still opens', 'bench_list', 'secrets', null],
    ['with one envelope damaged, it fails as a cold read does', 'secrets', 'secrets', 'OperationError'],
    ['with one envelope not JSON, it fails as a cold read does', 'secrets', 'secrets', 'Error'],
  ])('read ahead, %s', async (_, key, schemaKey, failure) => {
    expect(await storage.setKey(key, tokenList(4), true, 'secrets')).toBe(true);
    if (failure) {
      const file = stored(key);
      const envelope = JSON.parse(file.config[2].__encrypted);
      if (failure === 'OperationError') {
        const bytes = fromBase64(envelope.encryptedB64);
        bytes[0] ^= 1;
        file.config[2].__encrypted = JSON.stringify({ ...envelope, encryptedB64: toBase64(bytes) });
      } else {
        file.config[2].__encrypted = JSON.stringify(envelope).slice(0, -1);
      }
      host.writeFile(`${key}.txt`, JSON.stringify(file));
    }
    await storage.warmKey(key);
    const read = await storage.getKeyResult<ReturnType<typeof tokenList>>(key, { schemaKey, default: null });
    if (failure) {
      expect(read).toEqual({ ok: false, found: false, value: null });
      expect(get(storage)).toBe('error');
      // The log names the failure by its kind alone.
      expect(errors.mock.calls.at(-1)?.at(-1)).toBe(failure);
    } else {
      expect(read.value?.config.map((r) => r.__decrypted)).toEqual(tokenList(4).config.map((r) => r.__decrypted));
    }
  });

  // A key this store wrote or read has its configuration known: a later read derives its
  // key while the host is still reading the file. Another configuration in the file by
  // then (written behind the store's back) still opens, and a removal forgets it.
  test('a read of a key whose configuration is known derives its key while the host reads the file', async () => {
    let release = () => undefined as void;
    const file = createFileStorageDriver();
    const gated: StorageDriver = {
      ...file,
      getKey: async (key, fallback) => {
        await new Promise<void>((resolve) => (release = resolve));
        return file.getKey(key, fallback);
      },
    };
    storage = createStorageStore(gated);
    await storage.init('_qavo_storage_');
    storage.setUserStore(user);
    expect(await storage.setKey('secrets', tokenList(2))).toBe(true);
    const readKnown = async (decrypt: boolean) => {
      clearDerivedKeys();
      const reading = storage.getKeyResult<ReturnType<typeof tokenList>>('secrets', { decrypt });
      await vi.waitFor(() => expect(derivedKeyCount()).toBe(1));
      release();
      return (await reading).value?.config.map((r) => r.__decrypted);
    };
    expect(await readKnown(true)).toEqual(tokenList(2).config.map((r) => r.__decrypted));
    // Read as stored, to be opened next (an export): its key is on the way all the same.
    expect(await readKnown(false)).toEqual([undefined, undefined]);

    // Sealed again by someone else: the known configuration is stale, the read still opens.
    const other = createStorageStore(createFileStorageDriver());
    await other.init('_qavo_storage_');
    other.setUserStore(user);
    expect(await other.setKey('secrets', tokenList(3))).toBe(true);
    clearDerivedKeys();
    const stale = storage.getKeyResult<ReturnType<typeof tokenList>>('secrets');
    await vi.waitFor(() => expect(derivedKeyCount()).toBe(1));
    release();
    expect((await stale).value?.config).toHaveLength(3);

    const text = host.readFile('secrets.txt') as string;
    expect(await storage.removeKey('secrets')).toBe(true);
    host.writeFile('secrets.txt', text);
    clearDerivedKeys();
    const forgotten = storage.getKeyResult('secrets');
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(derivedKeyCount()).toBe(0);
    release();
    await forgotten;
  });

  test('a failed read ahead is not kept: the next check and read ask the host again', async () => {
    expect(await storage.setKey('secrets', tokenList(3))).toBe(true);
    host.failCall(1, 'failed to open file at path: x with error: Input/output error (os error 5)', 'plugin:fs|exists');
    await storage.warmKey('secrets');
    expect(await storage.hasKeyResult('secrets')).toEqual({ ok: true, found: true });
    expect((await storage.getKeyResult<ReturnType<typeof tokenList>>('secrets')).value?.config).toHaveLength(3);
  });

  test.each([
    ['a write', () => storage.setKey('secrets', tokenList(5))],
    ['a removal', () => storage.removeKey('secrets')],
    ['a copy onto it', () => storage.copyKey('other', 'secrets')],
    ['a clear', () => storage.clear()],
  ])('is dropped by %s started in between, whose outcome the read then sees', async (_, change) => {
    expect(await storage.setKey('secrets', tokenList(3))).toBe(true);
    expect(await storage.setKey('other', tokenList(7), true, 'secrets')).toBe(true);
    const warming = storage.warmKey('secrets');
    const changing = change();
    const read = await storage.getKeyResult<ReturnType<typeof tokenList>>('secrets');
    await Promise.all([warming, changing]);
    const now = host.readFile('secrets.txt') === undefined ? null : (await storage.getKeyResult<ReturnType<typeof tokenList>>('secrets')).value;
    expect(read.value?.config.length ?? null).toBe(now?.config.length ?? null);
    expect(read.value?.config.length ?? null).not.toBe(3);
  });
});

describe('copyKey', () => {
  test('copies the stored text as it is, still sealed with the same password', async () => {
    await storage.setKey('secrets', tokenList(2));
    expect(await storage.copyKey('secrets', 'bkp_qabcdefghij_secrets')).toBe(true);
    expect(stored('bkp_qabcdefghij_secrets')).toEqual(stored('secrets'));
    const back = await storage.getKey<any>('bkp_qabcdefghij_secrets', null, true, true, 'secrets');
    expect(back.config[1].__decrypted.key).toBe('K1');
  });

  test.each([
    ['a missing source', undefined],
    ['a source that is not JSON', '{"broken'],
    ['a source holding null', 'null'],
  ])('%s answers false with status "error" and leaves the destination alone', async (_name, text) => {
    if (text !== undefined) host.writeFile('src.txt', text);
    host.writeFile('dst.txt', '{"keep":true}');
    expect(await storage.copyKey('src', 'dst')).toBe(false);
    expect(get(storage)).toBe('error');
    expect(stored('dst')).toEqual({ keep: true });
  });
});

describe('ordering of writes', () => {
  test('a later unsealed write of a key is not overtaken by an earlier, slower sealed one', async () => {
    const first = storage.setKey('secrets', tokenList(5));
    const second = storage.setKey('secrets', { format: 4, config: [] }, false);
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(stored('secrets')).toEqual({ format: 4, config: [] });
  });

  test('writes of one key reach the driver one at a time in start order; reads wait for them', async () => {
    const order: string[] = [];
    const gates: Array<() => void> = [];
    const driver: StorageDriver = {
      init: async () => undefined,
      setKey: (key, value) =>
        new Promise<void>((resolve) => {
          order.push(`write ${key} ${JSON.stringify(value)}`);
          gates.push(() => {
            order.push(`done ${JSON.stringify(value)}`);
            resolve();
          });
        }),
      getKey: async (key) => {
        order.push(`read ${key}`);
        return { v: 'read' };
      },
      hasKey: async () => true,
      removeKey: async (key) => void order.push(`remove ${key}`),
      clear: async () => void order.push('clear'),
      info: () => null,
    };
    const s = createStorageStore(driver);
    const a = s.setKey('k', 1, false);
    const b = s.setKey('k', 2, false);
    const other = s.setKey('other', 3, false);
    const read = s.getKey('k');
    const removal = s.removeKey('k');
    await vi.waitFor(() => expect(gates).toHaveLength(2));
    expect(order).toEqual(['write k 1', 'write other 3']);
    gates[0]();
    await vi.waitFor(() => expect(gates).toHaveLength(3));
    gates[1]();
    gates[2]();
    await Promise.all([a, b, other, read, removal]);
    expect(order).toEqual(['write k 1', 'write other 3', 'done 1', 'write k 2', 'done 3', 'done 2', 'read k', 'remove k']);
  });
});

describe('getStorage', () => {
  test('an unknown driver raises; the file driver gives one shared store', () => {
    expect(() => getStorage('cloud')).toThrow('Unknown storage driver');
    const first = getStorage('file');
    expect(getStorage()).toBe(first);
    expect(() => getStorage('cloud')).toThrow('Unknown storage driver');
  });
});
