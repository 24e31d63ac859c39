// Measures the transfer export of 1,000 accounts: the 100 codes with their payloads, URIs and
// SVG texts, against the bare QR encoding of the same 100 URIs by the encoder library in the
// same run. Prints figures; never fails on timing.
import { expect, it } from 'vitest';
import { randomBytes } from 'node:crypto';
import QRCode from 'qrcode';
import { buildTransferCodes } from './transferExport';
import { bytesToBase32 } from './base32';
import type { TransferAccount } from './transferCodec';

const ACCOUNTS = 1_000;
const ROUNDS = 21;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function time(run: () => void): number {
  const start = performance.now();
  run();
  return performance.now() - start;
}

it('exports 1,000 accounts as transfer QR codes', () => {
  // Stored secrets as users have them: mostly 20-byte keys, some 10-byte ones typed in groups.
  const entries: TransferAccount[] = Array.from({ length: ACCOUNTS }, (_, i) => {
    const secret = bytesToBase32(new Uint8Array(randomBytes(i % 10 ? 20 : 10)));
    return {
      type: 'totp',
      name: `account${i}@example.com`,
      secret: i % 3 ? secret : secret.toLowerCase().replace(/(.{4})/g, '$1 ').trim(),
    };
  });
  const utf8 = new TextEncoder();
  const uris = buildTransferCodes(entries).codes.map((code) => code.uri);
  expect(uris).toHaveLength(ACCOUNTS / 10);

  let sink = 0;
  const exportAll = () => {
    for (const code of buildTransferCodes(entries).codes) sink += code.svg.length;
  };
  const bareQr = () => {
    for (const uri of uris) {
      sink += QRCode.create([{ mode: 'byte', data: utf8.encode(uri) }], { errorCorrectionLevel: 'L' }).modules.size;
    }
  };

  for (let i = 0; i < 3; i++) {
    exportAll();
    bareQr();
  }
  // Each round times both, in alternating order, so the machine's load and the collector's
  // debts fall on both sides alike; the ratio is the median of the rounds' own ratios.
  const exportMs: number[] = [];
  const bareMs: number[] = [];
  const ratios: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    let e: number;
    let b: number;
    if (i % 2 === 0) {
      e = time(exportAll);
      b = time(bareQr);
    } else {
      b = time(bareQr);
      e = time(exportAll);
    }
    exportMs.push(e);
    bareMs.push(b);
    ratios.push(e / b);
  }
  console.log(
    [
      `transfer export: ${ACCOUNTS} accounts to ${uris.length} codes (payloads, URIs, SVGs): ${median(exportMs).toFixed(1)} ms (median of ${ROUNDS})`,
      `transfer export: bare QR encoding of the same ${uris.length} URIs: ${median(bareMs).toFixed(1)} ms`,
      `transfer export: ratio ${median(ratios).toFixed(2)}x (target under 1.3x)`,
    ].join('\n'),
  );
  // Uses the results, so no work is optimised away; not a timing check.
  expect(sink).toBeGreaterThan(0);
});
