// What these catch: envelopes that do not open again, tampering that goes unnoticed,
// a wrong password that raises too early or opens anything, stored byte encodings read
// differently, formats accepted or refused wrongly, and primitives off their published
// vectors (base64, HMAC-SHA-256).
import { describe, expect, test, vi } from 'vitest';
import {
  buildEncryptionFullConfig,
  constantTimeEqual,
  derivePasswordKey,
  encryptionFormatErrorText,
  fromBase64,
  hmacSha256Hex,
  newEncryptionConfig,
  openEncryptionConfig,
  openValue,
  parseEnvelope,
  randomId,
  readStoredEncryptionConfig,
  sealValue,
  stretchKey,
  toBase64,
  toStoredEncryptionConfig,
  type EncryptionFullConfig,
} from './crypto';
import { createCipheriv, createDecipheriv, hkdfSync, pbkdf2Sync } from 'node:crypto';

const password = new TextEncoder().encode('correct horse battery');
const wrongPassword = new TextEncoder().encode('correct horse battery!');

function storedParameters(config: EncryptionFullConfig) {
  return readStoredEncryptionConfig(toStoredEncryptionConfig(config));
}

// Each new configuration costs a 600,002-iteration derivation: the tests that only seal
// and open with one share a single configuration, made once for the file.
let shared: Promise<EncryptionFullConfig> | undefined;
const sharedConfig = () => (shared ??= newEncryptionConfig(password));

async function sealed(clear: unknown) {
  const config = await sharedConfig();
  const envelope = await sealValue(clear, config, config.encryptionIv);
  return { config, envelope };
}

describe('sealing and opening', () => {
  test('values of every JSON kind come back equal through a stored configuration', async () => {
    const config = await sharedConfig();
    const reopened = await openEncryptionConfig(storedParameters(config), password);
    const values = [{ name: 'Été ✓ 🔑', key: 'JBSWY3DPEHPK3PXP' }, [1, 'two', null], 'text', 0, true, null, {}];
    for (const value of values) {
      const { encryptedB64, encryptionConfig } = parseEnvelope(await sealValue(value, config, config.encryptionIv));
      expect(await openValue(encryptedB64, reopened, encryptionConfig.encryptionIv)).toEqual(value);
    }
  });

  test('a flipped bit anywhere in the ciphertext or tag fails the tag check', async () => {
    const { config, envelope } = await sealed({ key: 'SECRET' });
    const { encryptedB64, encryptionConfig } = parseEnvelope(envelope);
    const bytes = fromBase64(encryptedB64);
    for (const at of [0, Math.floor(bytes.length / 2), bytes.length - 16, bytes.length - 1]) {
      const flipped = bytes.slice();
      flipped[at] ^= 0x01;
      await expect(openValue(toBase64(flipped), config, encryptionConfig.encryptionIv)).rejects.toThrow();
    }
    const otherIv = encryptionConfig.encryptionIv.slice();
    otherIv[0] ^= 0x80;
    await expect(openValue(encryptedB64, config, otherIv)).rejects.toThrow();
    await expect(openValue(encryptedB64.slice(0, -8), config, encryptionConfig.encryptionIv)).rejects.toThrow();
  });

  test('every seal draws a fresh content key, salts and IVs', async () => {
    const a = await newEncryptionConfig(password);
    const b = await newEncryptionConfig(password);
    for (const field of ['passwordSalt', 'passwordStretchSalt', 'userStretchedIv', 'encryptionIv'] as const) {
      expect(toBase64(a[field])).not.toBe(toBase64(b[field]));
    }
    expect(a.encryptionIv.length).toBe(12);
    expect([a.passwordSalt, a.passwordStretchSalt, a.userStretchedIv].map((x) => x.length)).toEqual([16, 16, 16]);
    // The two content keys differ: an envelope of one does not open with the other.
    const envelope = parseEnvelope(await sealValue('x', a, a.encryptionIv));
    await expect(openValue(envelope.encryptedB64, b, envelope.encryptionConfig.encryptionIv)).rejects.toThrow();
  });

  test('keys in memory cannot be exported, and opened content keys only decrypt', async () => {
    const config = await sharedConfig();
    expect(config.encryptionKey?.extractable).toBe(false);
    expect(config.userStretchedKey?.extractable).toBe(false);
    const opened = await openEncryptionConfig(storedParameters(config), password);
    expect(opened.encryptionKey?.extractable).toBe(false);
    expect(opened.encryptionKey?.usages).toEqual(['decrypt']);
    await expect(sealValue('x', opened, opened.encryptionIv)).rejects.toThrow();
  });

  test('an envelope is compact JSON with its members in the fixed order and byte fields as arrays', async () => {
    const { config, envelope } = await sealed({ a: 1 });
    const parsed = JSON.parse(envelope);
    expect(JSON.stringify(parsed)).toBe(envelope);
    expect(Object.keys(parsed)).toEqual(['encryptedB64', 'encryptionConfig']);
    expect(Object.keys(parsed.encryptionConfig)).toEqual([
      'encryptedEncryptionKey', 'encryptionIv', 'passwordSalt', 'passwordStretchSalt', 'userStretchedIv', 'format',
    ]);
    expect(parsed.encryptionConfig.encryptionIv).toEqual(Array.from(config.encryptionIv));
    expect(parsed.encryptionConfig.passwordSalt).toEqual(Array.from(config.passwordSalt));
    expect(parsed.encryptionConfig.format).toBe(4);
  });

  test('an IV other than 12 bytes is refused for an envelope', async () => {
    const config = await sharedConfig();
    await expect(sealValue('x', config, new Uint8Array(16))).rejects.toThrow('12 bytes');
  });
});

describe('the stored configuration', () => {
  test('is written with byte fields as objects keyed "0".."n-1" and no key material', async () => {
    const config = await sharedConfig();
    const stored = toStoredEncryptionConfig(config);
    expect(Object.keys(stored)).toEqual([
      'passwordSalt', 'passwordStretchSalt', 'userStretchedIv', 'userStretchedKey',
      'encryptionKey', 'encryptionIv', 'encryptedEncryptionKey', 'format',
    ]);
    expect(Object.keys(stored.passwordSalt)).toEqual([...Array(16).keys()].map(String));
    expect(Object.keys(stored.encryptionIv)).toHaveLength(12);
    expect(stored.userStretchedKey).toEqual({});
    expect(stored.encryptionKey).toEqual({});
    expect(stored.format).toBe(4);
  });

  test('objects and arrays give the same bytes, and members are taken in index order', () => {
    const bytes = [...Array(16).keys()].map((i) => (i * 37) % 256);
    const asObject = Object.fromEntries(bytes.map((b, i) => [String(i), b]).reverse());
    const fromObject = readStoredEncryptionConfig({ passwordSalt: asObject, encryptionIv: {} });
    const fromArray = readStoredEncryptionConfig({ passwordSalt: bytes, encryptionIv: [] });
    expect(Array.from(fromObject.passwordSalt)).toEqual(bytes);
    expect(fromArray).toEqual(fromObject);
    expect(fromObject.encryptedEncryptionKey).toBe('');
    expect(fromObject.format).toBe(4);
    expect(fromObject.passwordStretchSalt.length).toBe(0);
  });

  test.each([
    ['a byte above 255', { passwordSalt: [256] }],
    ['a negative byte', { passwordSalt: { 0: -1 } }],
    ['a gap in the indexes', { passwordSalt: { 0: 1, 2: 3 } }],
    ['a text as bytes', { passwordSalt: 'AAAA' }],
    ['a number as wrapped key', { encryptedEncryptionKey: 5 }],
    ['not an object at all', [1, 2, 3]],
  ])('%s is refused', (_name, stored) => {
    expect(() => readStoredEncryptionConfig(stored)).toThrow();
  });
});

describe('formats', () => {
  const envelopeWith = (format: unknown) =>
    JSON.stringify({
      encryptedB64: 'AAAA',
      encryptionConfig: { encryptedEncryptionKey: '', encryptionIv: [1], passwordSalt: [], passwordStretchSalt: [], userStretchedIv: [], ...(format === undefined ? {} : { format }) },
    });

  test.each([
    [2, 2], [3, 3], [4, 4], [undefined, 4], [0, 4], [null, 4], ['', 4],
  ])('an envelope of format %j is read as format %i', (format, expected) => {
    expect(parseEnvelope(envelopeWith(format)).encryptionConfig.format).toBe(expected);
  });

  test.each([5, 1, '4', 4.5, -4, true])('an envelope of format %j fails with the format error text', (format) => {
    expect(() => parseEnvelope(envelopeWith(format))).toThrow(
      'This data is encrypted in a format that this version of Qavo cannot read.',
    );
    expect(encryptionFormatErrorText()).toBe('This data is encrypted in a format that this version of Qavo cannot read.');
  });

  test.each(['not json', '[]', '{"encryptedB64":1,"encryptionConfig":{}}', '{"encryptedB64":"AA=="}'])(
    'a malformed envelope %j fails',
    (text) => {
      expect(() => parseEnvelope(text)).toThrow('Invalid encryption envelope');
    },
  );

  test('format 2 opens with 100,000 iterations, 3 and 4 and none with 600,002', async () => {
    // Wrapped under a key made by node's own PBKDF2 with each count; only the right count opens.
    const content = [...Array(32).keys()];
    for (const [format, iterations] of [[2, 100_000], [3, 600_002], [4, 600_002], [0, 600_002]]) {
      const salt = Uint8Array.from({ length: 16 }, (_, i) => i + format);
      const stretchSalt = Uint8Array.from({ length: 16 }, (_, i) => 100 + i);
      const iv = Uint8Array.from({ length: 16 }, (_, i) => 200 + i);
      const ikm = pbkdf2Sync(password, salt, iterations, 32, 'sha256');
      const key = Buffer.from(hkdfSync('sha256', ikm, stretchSalt, 'qavo_encryption_key', 32));
      const cipher = createCipheriv('aes-256-gcm', key, iv);
      const wrapped = Buffer.concat([cipher.update(JSON.stringify(content)), cipher.final(), cipher.getAuthTag()]);
      const clear = Buffer.from('"opened"');
      const contentCipher = createCipheriv('aes-256-gcm', Buffer.from(content), Buffer.alloc(12, 7));
      const body = Buffer.concat([contentCipher.update(clear), contentCipher.final(), contentCipher.getAuthTag()]);
      const opened = await openEncryptionConfig(
        readStoredEncryptionConfig({
          passwordSalt: Array.from(salt),
          passwordStretchSalt: Array.from(stretchSalt),
          userStretchedIv: Array.from(iv),
          encryptedEncryptionKey: wrapped.toString('base64'),
          ...(format ? { format } : {}),
        }),
        password,
      );
      expect(await openValue(body.toString('base64'), opened, new Uint8Array(12).fill(7))).toBe('opened');
    }
  });
});

describe('the wrong password', () => {
  test('raises nothing when the configuration is opened, but every envelope then fails', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { config, envelope } = await sealed({ witness: 'marker' });
    const opened = await openEncryptionConfig(storedParameters(config), wrongPassword);
    expect(errors).toHaveBeenCalledWith('Failed to decrypt encryptionkey,raw data', expect.anything());
    const { encryptedB64, encryptionConfig } = parseEnvelope(envelope);
    await expect(openValue(encryptedB64, opened, encryptionConfig.encryptionIv)).rejects.toThrow();
    // The log names the parameters; it never prints the salts or the wrapped key.
    const logged = JSON.stringify(errors.mock.calls);
    expect(logged).not.toContain(config.encryptedEncryptionKey);
    errors.mockRestore();
  });

  test('an empty or damaged wrapped key opens nothing either', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { config, envelope } = await sealed('x');
    const { encryptedB64, encryptionConfig } = parseEnvelope(envelope);
    for (const wrapped of ['', config.encryptedEncryptionKey.replace(/^./, (c) => (c === 'A' ? 'B' : 'A'))]) {
      const opened = await openEncryptionConfig({ ...storedParameters(config), encryptedEncryptionKey: wrapped }, password);
      await expect(openValue(encryptedB64, opened, encryptionConfig.encryptionIv)).rejects.toThrow();
    }
    errors.mockRestore();
  });
});

describe('key hierarchy', () => {
  test('the wrapped content key is the JSON text of 32 numbers sealed under the 16-byte wrapping IV', async () => {
    const config = await buildEncryptionFullConfig(password);
    const ikm = pbkdf2Sync(password, config.passwordSalt, 600_002, 32, 'sha256');
    const key = Buffer.from(hkdfSync('sha256', ikm, config.passwordStretchSalt, 'qavo_encryption_key', 32));
    const wrapped = Buffer.from(config.encryptedEncryptionKey, 'base64');
    const decipher = createDecipheriv('aes-256-gcm', key, config.userStretchedIv);
    decipher.setAuthTag(wrapped.subarray(-16));
    const text = Buffer.concat([decipher.update(wrapped.subarray(0, -16)), decipher.final()]).toString();
    expect(text).toMatch(/^\[\d+(,\d+){31}\]$/);
    expect(config.encryptionIv.length).toBe(0);
  });

  test('only SHA-256 is accepted for the stretch', async () => {
    const key = await derivePasswordKey(password, new Uint8Array(16), 1);
    await expect(stretchKey(key, new Uint8Array(16), undefined, 'SHA-512')).rejects.toThrow(
      'Invalid stretchKey hash algorithm',
    );
  });
});

describe('primitives', () => {
  test.each([
    ['', ''], ['f', 'Zg=='], ['fo', 'Zm8='], ['foo', 'Zm9v'], ['foob', 'Zm9vYg=='], ['fooba', 'Zm9vYmE='], ['foobar', 'Zm9vYmFy'],
  ])('base64 of %j is %j (RFC 4648) and back', (clear, encoded) => {
    expect(toBase64(new TextEncoder().encode(clear))).toBe(encoded);
    expect(new TextDecoder().decode(fromBase64(encoded))).toBe(clear);
  });

  test('base64 covers every byte value and refuses text outside the alphabet', () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(toBase64(all)).toBe(Buffer.from(all).toString('base64'));
    expect(Array.from(fromBase64(Buffer.from(all).toString('base64')))).toEqual(Array.from(all));
    for (const bad of ['Zm9v!', 'Zg=a', 'Z', 'Zm9v\n', 'Zg===', 'Zg=', 'Zg==Zg==', ' Zg==', 'Zm 9v', 'AA=A', '====', 'AAAAA']) {
      expect(() => fromBase64(bad)).toThrow('Invalid base64 text');
    }
    // Padding may be left out.
    expect(new TextDecoder().decode(fromBase64('Zm8'))).toBe('fo');
    expect(new TextDecoder().decode(fromBase64('Zg'))).toBe('f');
  });

  test.each([
    [[], [], true],
    [[1, 2, 3], [1, 2, 3], true],
    [[1, 2, 3], [1, 2, 4], false],
    [[1, 2, 3], [1, 2], false],
    [[], [0], false],
    [[0, 0], [0], false],
  ])('constantTimeEqual(%j, %j) is %j', (a, b, expected) => {
    expect(constantTimeEqual(Uint8Array.from(a), Uint8Array.from(b))).toBe(expected);
  });

  test('randomId has the fixed letter, then length - 2 characters of a-z0-9, at least 5 long', () => {
    const ids = Array.from({ length: 200 }, () => randomId());
    const lead = ids[0][0];
    for (const id of ids) expect(id).toMatch(new RegExp(`^${lead}[a-z0-9]{10}$`));
    expect(new Set(ids).size).toBe(ids.length);
    expect(randomId(3)).toHaveLength(4);
    expect(randomId(20)).toHaveLength(19);
  });

  // RFC 4231 test case 2 (a text key), and the empty message under a short key.
  test.each([
    ['what do ya want for nothing?', 'Jefe', '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843'],
    ['', 'key', '5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0'],
  ])('hmacSha256Hex(%j, %j) matches the published vector', async (message, key, hex) => {
    expect(await hmacSha256Hex(message, key)).toBe(hex);
  });

  test('hmacSha256Hex refuses any other hash name', async () => {
    await expect(hmacSha256Hex('m', 'k', 'SHA-1')).rejects.toThrow('Invalid hash algorithm');
  });
});
