// Catches export codes that a scanner cannot read back to the accounts given, secrets that
// reach the other device otherwise than this program reads them (other codes there), a QR
// code drawn at another level or a larger version than needed, and pages of accounts that
// never finish because one code would not hold them.
import { describe, expect, it } from 'vitest';
import { Secret } from 'otpauth';
import QRCode from 'qrcode';
import { generateCode } from '../../tokens/otp';
import { buildTransferCodes, TOO_LONG_FOR_A_CODE, type TransferCodes } from './transferExport';
import { QR_MAX_BYTES, renderQrSvg } from './transferQrCode';
import type { TransferAccount } from './transferCodec';
import { accountsOfProtocText, oathtoolCodes, protocDecode, readQrSvg } from './testing/peers';

const canonical = (bytes: Uint8Array) => new Secret({ buffer: Uint8Array.from(bytes).buffer }).base32.replace(/=+$/, '');

/** The payload bytes of a transfer URI, read without the codec. */
function payloadOf(uri: string): Uint8Array {
  expect(uri.startsWith('otpauth-migration://offline?')).toBe(true);
  return new Uint8Array(Buffer.from(new URL(uri).searchParams.get('data')!, 'base64'));
}

/**
 * Draws every code, scans it back, decodes it with protoc and checks each account against
 * the entries: its name, the fixed parameters, and oathtool's code of the secret against our
 * engine's code of the stored secret.
 */
function checkCodesAgainstPeers(result: TransferCodes, entries: readonly TransferAccount[]): void {
  const seconds = Math.floor(Date.UTC(2026, 5, 1, 12) / 1000);
  for (const code of result.codes) {
    expect(readQrSvg(code.svg)).toBe(code.uri);
    const text = protocDecode(payloadOf(code.uri));
    expect(text).not.toBeNull();
    expect(text).toMatch(/^version: 1\nbatch_size: 1\nbatch_index: 0\n$/m);
    expect(text).not.toMatch(/batch_id|issuer|counter/);
    const decoded = accountsOfProtocText(text!);
    expect(decoded.map((a) => a.name)).toEqual(code.accounts.map((i) => entries[i].name));
    for (const account of decoded) {
      expect(account.fields).toMatchObject({ algorithm: 'ALGORITHM_SHA1', digits: 'DIGIT_COUNT_SIX', type: 'OTP_TYPE_TOTP' });
    }
    const theirs = oathtoolCodes(decoded.map((a) => canonical(a.secret)), seconds);
    const ours = code.accounts.map((i) => generateCode(entries[i].secret, 30, seconds * 1000));
    expect(theirs).toEqual(ours);
  }
}

const STORED_SECRETS = [
  'JBSWY3DPEHPK3PXP',
  'jbsw y3dp ehpk 3pxp',
  'GEZD-GNBV-GY3T-QOJQ-GEZD-GNBV-GY3T-QOJQ',
  'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====',
  'mfrggzdfmztwq2lknnwg23tpobyxe43uov3ho6dzpi', // 26 bytes
  'AAAAAAAAAAAAAAAAAAAAAAAAAB', // 16 bytes, spare bits set
];
const NAMES = ['alice@example.com', '', 'Zoë: 日本', 'GitHub', 'a b+c/d=e', 'x'.repeat(50)];

// Each case runs the scanner and protoc over its codes: seconds apiece on a busy machine.
describe('export codes read back by a scanner', { timeout: 120_000 }, () => {
  it('23 accounts give codes of 10, 10 and 3 that decode to the accounts, with the same codes', () => {
    const entries: TransferAccount[] = Array.from({ length: 23 }, (_, i) => ({
      type: 'totp',
      name: `${NAMES[i % NAMES.length]}${i}`,
      secret: STORED_SECRETS[i % STORED_SECRETS.length],
    }));
    entries[1].name = '';
    const result = buildTransferCodes(entries);
    expect(result.refused).toEqual([]);
    expect(result.codes.map((c) => c.accounts)).toEqual([
      [0, 1, 2, 3, 4, 5, 6, 7, 8, 9],
      [10, 11, 12, 13, 14, 15, 16, 17, 18, 19],
      [20, 21, 22],
    ]);
    checkCodesAgainstPeers(result, entries);
  });

  it('spreads ten accounts that one code cannot hold over more codes, each of which reads back', () => {
    const entries: TransferAccount[] = Array.from({ length: 12 }, (_, i) => ({
      type: 'totp',
      name: `${i}`.padEnd(300, 'n'),
      secret: STORED_SECRETS[i % STORED_SECRETS.length],
    }));
    const result = buildTransferCodes(entries);
    expect(result.refused).toEqual([]);
    expect(result.codes.length).toBeGreaterThan(2);
    // In order, each account once, never more than ten to a code nor across the tens.
    expect(result.codes.flatMap((c) => c.accounts)).toEqual([...entries.keys()]);
    for (const code of result.codes) {
      expect(code.uri.length).toBeLessThanOrEqual(QR_MAX_BYTES);
      expect(Math.floor(code.accounts[0] / 10)).toBe(Math.floor(code.accounts.at(-1)! / 10));
    }
    checkCodesAgainstPeers(result, entries);
  });

  it('reports an account that alone does not fit, or whose secret does not read, and exports the rest', () => {
    const entries: TransferAccount[] = [
      { type: 'totp', name: 'first', secret: STORED_SECRETS[0] },
      { type: 'totp', name: 'y'.repeat(2300), secret: STORED_SECRETS[1] },
      { type: 'totp', name: 'typo', secret: 'JBSWY3DP1HPK3PXP' },
      { type: 'totp', name: 'last', secret: STORED_SECRETS[2] },
    ];
    const result = buildTransferCodes(entries);
    expect(result.refused).toEqual([
      { index: 1, reason: TOO_LONG_FOR_A_CODE },
      { index: 2, reason: 'Invalid secret' },
    ]);
    expect(result.codes.map((c) => c.accounts)).toEqual([[0, 3]]);
    checkCodesAgainstPeers(result, entries);
  });

  it('gives no codes for no accounts', () => {
    expect(buildTransferCodes([])).toEqual({ codes: [], refused: [] });
  });
});

describe('the QR code as SVG', () => {
  const modulesOf = (svg: string) => {
    const side = Number(/viewBox="0 0 (\d+) \1"/.exec(svg)![1]);
    return side / 10 - 8;
  };

  // Byte capacities at level L (ISO/IEC 18004): the first length past each needs the next version.
  it.each([
    [1, 1],
    [17, 1],
    [18, 2],
    [32, 2],
    [33, 3],
    [78, 4],
    [79, 5],
    [271, 10],
    [272, 11],
    [QR_MAX_BYTES, 40],
  ])('a text of %i bytes takes version %i, the smallest at level L', (length, version) => {
    expect(modulesOf(renderQrSvg('A'.repeat(length)))).toBe(17 + 4 * version);
  });

  it('fails as the encoder does when the text does not fit version 40', () => {
    expect(() => renderQrSvg('A'.repeat(QR_MAX_BYTES + 1))).toThrowError(/too big/);
  });

  it('is a white square with one black path of a 10 x 10 square for each dark module, inside a quiet zone of 4', () => {
    const text = 'otpauth-migration://offline?data=CgA%3D';
    const svg = renderQrSvg(text);
    const { modules } = QRCode.create([{ mode: 'byte', data: new TextEncoder().encode(text) }], { errorCorrectionLevel: 'L' });
    const side = (modules.size + 8) * 10;
    const match = new RegExp(
      `^<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${side} ${side}"[^>]*><rect width="${side}" height="${side}" fill="white"/><path fill="black" d="([^"]+)"/></svg>$`,
    ).exec(svg);
    expect(match).not.toBeNull();
    // Walk the path: every square is a move (relative to the last square's corner) and a 10 x 10 box.
    const path = match![1];
    expect(path.startsWith('M0 0')).toBe(true);
    const squares = new Set<string>();
    let x = 0;
    let y = 0;
    const pieces = [...path.slice(4).matchAll(/m(-?\d+) (-?\d+)h10v10h-10z/g)];
    expect(pieces.map((p) => p[0]).join('')).toBe(path.slice(4));
    for (const [, dx, dy] of pieces) {
      x += Number(dx);
      y += Number(dy);
      squares.add(`${x},${y}`);
    }
    const dark = new Set<string>();
    for (let row = 0; row < modules.size; row++) {
      for (let col = 0; col < modules.size; col++) {
        if (modules.get(row, col)) dark.add(`${(col + 4) * 10},${(row + 4) * 10}`);
      }
    }
    expect(pieces).toHaveLength(dark.size);
    expect(squares).toEqual(dark);
  });

  it('holds text outside ASCII as its UTF-8 bytes', () => {
    expect(readQrSvg(renderQrSvg('Zoë 日本'))).toBe('Zoë 日本');
  });
});
