// What these catch: stored data that only our own code can read. The peer here is
// node's `crypto` module, written from the data format alone (PBKDF2-HMAC-SHA-256, then
// HKDF-SHA-256 with the info "qavo_encryption_key", a content key wrapped as the JSON
// text of its 32 numbers under a 16-byte IV, AES-256-GCM envelopes with 12-byte IVs):
// what we write, it opens; what it writes, in formats 2 and 4, we open.
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { writable } from 'svelte/store';
import { createCipheriv, createDecipheriv, hkdfSync, pbkdf2Sync, randomBytes } from 'node:crypto';
import { installFakeHost, uninstallFakeHost, type FakeHost } from '../testing/fakeHost';
import { createFileStorageDriver } from './fileDriver';
import { createStorageStore, type StorageStore } from './storage';

const PASSWORD = 'grüne Wiese 42 ✓';

// --- the peer ------------------------------------------------------------------------

type Bytes = Buffer;
const bytesOf = (field: unknown): Bytes =>
  Buffer.from(Array.isArray(field) ? field : Object.keys(field as object).sort((a, b) => +a - +b).map((k) => (field as Record<string, number>)[k]));

function peerStretchedKey(salt: Bytes, stretchSalt: Bytes, format: number): Bytes {
  const iterations = format === 2 ? 100_000 : 600_002;
  const ikm = pbkdf2Sync(Buffer.from(PASSWORD, 'utf8'), salt, iterations, 32, 'sha256');
  return Buffer.from(hkdfSync('sha256', ikm, stretchSalt, Buffer.from('qavo_encryption_key'), 32));
}

function gcmSeal(key: Bytes, iv: Bytes, clear: Bytes): string {
  const cipher = createCipheriv('aes-256-gcm', key, iv);
  return Buffer.concat([cipher.update(clear), cipher.final(), cipher.getAuthTag()]).toString('base64');
}

function gcmOpen(key: Bytes, iv: Bytes, b64: string): Bytes {
  const data = Buffer.from(b64, 'base64');
  const decipher = createDecipheriv('aes-256-gcm', key, iv);
  decipher.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]);
}

/** Opens a stored value the way an independent reader would, using each envelope's own IV. */
function peerOpen(stored: Record<string, unknown>): { top: unknown; records: unknown[]; ivs: string[] } {
  const config = stored.__encryptionConfig as Record<string, unknown>;
  const format = (config.format as number) || 4;
  const stretched = peerStretchedKey(bytesOf(config.passwordSalt), bytesOf(config.passwordStretchSalt), format);
  const keyText = gcmOpen(stretched, bytesOf(config.userStretchedIv), config.encryptedEncryptionKey as string).toString();
  expect(keyText).toMatch(/^\[\d+(,\d+){31}\]$/);
  const contentKey = Buffer.from(JSON.parse(keyText) as number[]);
  const ivs: string[] = [];
  const open = (envelopeText: string) => {
    const envelope = JSON.parse(envelopeText);
    const iv = bytesOf(envelope.encryptionConfig.encryptionIv);
    expect(iv.length).toBe(12);
    ivs.push(iv.toString('hex'));
    return JSON.parse(gcmOpen(contentKey, iv, envelope.encryptedB64).toString('utf8'));
  };
  const records = (stored.config as Array<Record<string, unknown>>).map((r) => open(r.__encrypted as string));
  return { top: open(stored.__encrypted as string), records, ivs };
}

/** Seals a token list the way an independent writer would, in the given format and byte encoding. */
function peerSeal(
  top: unknown,
  records: Array<{ id: string; clear: unknown }>,
  format: 2 | 4,
  encoding: 'arrays' | 'objects',
): Record<string, unknown> {
  const salt = randomBytes(16);
  const stretchSalt = randomBytes(16);
  const wrapIv = randomBytes(16);
  const contentKey = randomBytes(32);
  const stretched = peerStretchedKey(salt, stretchSalt, format);
  const wrapped = gcmSeal(stretched, wrapIv, Buffer.from(JSON.stringify([...contentKey])));
  const topIv = randomBytes(12);
  const encode = (b: Bytes) => (encoding === 'arrays' ? [...b] : Object.fromEntries([...b].map((v, i) => [String(i), v])));
  const envelope = (clear: unknown, iv: Bytes) =>
    JSON.stringify({
      encryptedB64: gcmSeal(contentKey, iv, Buffer.from(JSON.stringify(clear), 'utf8')),
      encryptionConfig: {
        encryptedEncryptionKey: wrapped,
        encryptionIv: [...iv],
        passwordSalt: [...salt],
        passwordStretchSalt: [...stretchSalt],
        userStretchedIv: [...wrapIv],
        format,
      },
    });
  return {
    format: 4,
    modified_at: 1_700_000_000_000,
    config: records.map((r) => ({ id: r.id, ordering: 0, __encrypted: envelope(r.clear, randomBytes(12)) })),
    __encryptionConfig: {
      passwordSalt: encode(salt),
      passwordStretchSalt: encode(stretchSalt),
      userStretchedIv: encode(wrapIv),
      userStretchedKey: {},
      encryptionKey: {},
      encryptionIv: encode(topIv),
      encryptedEncryptionKey: wrapped,
      format,
    },
    __encrypted: envelope(top, topIv),
  };
}

// --- the tests -----------------------------------------------------------------------

let host: FakeHost;
let storage: StorageStore;

beforeEach(async () => {
  host = installFakeHost();
  storage = createStorageStore(createFileStorageDriver());
  await storage.init('_qavo_storage_');
  storage.setUserStore(writable({ password: new TextEncoder().encode(PASSWORD) }));
});

afterEach(() => uninstallFakeHost());

describe('what we seal, node opens', () => {
  test('a token list written by the store opens with node crypto, record by record', async () => {
    const list = {
      format: 4,
      config: [
        { id: 'a', __decrypted: { name: 'Mail', key: 'JBSWY3DPEHPK3PXP' } },
        { id: 'b', __decrypted: { name: 'Bank ✓', key: 'GEZDGNBVGY3TQOJQ' } },
        { id: 'c', deleted: true },
      ],
      __decrypted: { note: 'list part' },
    };
    expect(await storage.setKey('secrets', list)).toBe(true);
    const stored = JSON.parse(host.readFile('secrets.txt') as string);
    expect(JSON.stringify(stored)).not.toContain('JBSWY3DPEHPK3PXP');
    stored.config = stored.config.filter((r: Record<string, unknown>) => r.__encrypted);
    const opened = peerOpen(stored);
    expect(opened.top).toEqual({ note: 'list part' });
    expect(opened.records).toEqual([list.config[0].__decrypted, list.config[1].__decrypted]);
    expect(new Set(opened.ivs).size).toBe(3);
  });
  test('a list of 250 records opens with node crypto, each record to its own clear part under its own IV', async () => {
    const config = Array.from({ length: 250 }, (_, i) => ({ id: `r${i}`, __decrypted: { name: `Konto ${i} ✓`, key: `KEY${i}` } }));
    expect(await storage.setKey('secrets', { format: 4, config, __decrypted: { note: 'top' } })).toBe(true);
    const opened = peerOpen(JSON.parse(host.readFile('secrets.txt') as string));
    expect(opened.records).toEqual(config.map((r) => r.__decrypted));
    expect(new Set(opened.ivs).size).toBe(251);
  });
});

describe('what node seals, we open', () => {
  test.each([
    [4, 'objects'],
    [4, 'arrays'],
    [2, 'objects'],
    [2, 'arrays'],
  ] as const)('a token list of format %i with byte fields as %s opens through the store', async (format, encoding) => {
    const records = [
      { id: 'r1', clear: { name: 'One', key: 'AAAA' } },
      { id: 'r2', clear: { name: 'Zwei ü', key: 'BBBB' } },
    ];
    host.writeFile('secrets.txt', JSON.stringify(peerSeal({ top: true }, records, format, encoding)));
    const result = await storage.getKeyResult<Record<string, any>>('secrets');
    expect(result.ok).toBe(true);
    expect(result.value?.__decrypted).toEqual({ top: true });
    expect(result.value?.config.map((r: any) => r.__decrypted)).toEqual(records.map((r) => r.clear));
  });

  test('a list of 250 records node sealed opens through the store, each record to its own clear part', async () => {
    const records = Array.from({ length: 250 }, (_, i) => ({ id: `r${i}`, clear: { name: `Konto ${i} ✓`, key: `KEY${i}` } }));
    host.writeFile('secrets.txt', JSON.stringify(peerSeal({ top: 1 }, records, 4, 'objects')));
    const result = await storage.getKeyResult<Record<string, any>>('secrets');
    expect(result.ok).toBe(true);
    expect(result.value?.config.map((r: any) => r.__decrypted)).toEqual(records.map((r) => r.clear));
  });

  test('records sealed by two different saves open together, each with its own configuration', async () => {
    const first = peerSeal({ n: 1 }, [{ id: 'x', clear: { key: 'X' } }], 4, 'arrays');
    const second = peerSeal({ n: 2 }, [{ id: 'y', clear: { key: 'Y' } }], 2, 'arrays');
    const mixed = { ...second, config: [...(first.config as unknown[]), ...(second.config as unknown[])] };
    const opened = await storage.decryptFields<any>('secrets', mixed, false);
    expect(opened.config.map((r: any) => r.__decrypted)).toEqual([{ key: 'X' }, { key: 'Y' }]);
    // With the top configuration alone the first save's record cannot open.
    await expect(storage.decryptFields('secrets', mixed, true)).rejects.toThrow();
  });
});
