// Measures what a list rebuild costs in codes: the current and the next code of 1,000
// accounts, against 1,000 bare HMAC-SHA-1 computations of node's crypto over the same
// keys and counter. Prints figures; never fails on timing.
import { expect, it } from 'vitest';
import { createHmac, randomBytes } from 'node:crypto';
import { Secret } from 'otpauth';
import { appConfig } from '../core/appConfig';
import { decodeSecret, generateCode, NEXT_CODE_OFFSET_MS } from './otp';

const ACCOUNTS = 1_000;
const ROUNDS = 41;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time(run: () => void): number {
  const start = performance.now();
  run();
  return performance.now() - start;
}

it('rebuilds the codes of 1,000 accounts', () => {
  // Stored secrets as users type them: mostly 20-byte keys, some grouped by blanks.
  const secrets = Array.from({ length: ACCOUNTS }, (_, i) => {
    const base32 = new Secret({ buffer: new Uint8Array(randomBytes(i % 10 ? 20 : 10)).buffer }).base32;
    return i % 3 ? base32 : base32.toLowerCase().replace(/(.{4})/g, '$1 ').trim();
  });
  const keys = secrets.map((s) => Buffer.from(decodeSecret(s)!));
  const now = Date.now();
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(now / 1000 / appConfig.otpCycleDuration)));

  let sink = 0;
  const rebuild = () => {
    for (const secret of secrets) {
      sink += generateCode(secret, appConfig.otpCycleDuration, now)!.length;
      sink += generateCode(secret, appConfig.otpCycleDuration, now + NEXT_CODE_OFFSET_MS)!.length;
    }
  };
  const rawHmac = () => {
    for (const key of keys) sink += createHmac('sha1', key).update(counter).digest()[19];
  };

  // Warm both paths up before measuring.
  for (let i = 0; i < 5; i++) {
    rebuild();
    rawHmac();
  }
  const rebuildMs: number[] = [];
  const rawMs: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    rebuildMs.push(time(rebuild));
    rawMs.push(time(rawHmac));
  }
  const r = median(rebuildMs);
  const h = median(rawMs);
  console.log(
    [
      `otp: rebuild of ${ACCOUNTS} accounts (current + next code): ${r.toFixed(2)} ms (median of ${ROUNDS})`,
      `otp: ${ACCOUNTS} raw HMAC-SHA-1 (node crypto), same keys: ${h.toFixed(2)} ms`,
      `otp: ratio ${(r / h).toFixed(2)}x (target under 4x); ` +
        `${((r / appConfig.timerResolution) * 100).toFixed(1)} % of one ${appConfig.timerResolution} ms tick`,
    ].join('\n'),
  );
  // Uses the results, so no work is optimised away; not a timing check.
  expect(sink).toBeGreaterThan(0);
});
