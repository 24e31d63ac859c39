// Sealing and opening the many envelopes of one value at once: every Web Crypto call is
// made before the first result is awaited, so the engine's queue never waits on the page,
// and a value opens whole or not at all.
import { randomIv, subtle, toBase64, utf8Encode } from './bytes';
import { clearValue } from './envelope';
import type { EncryptionFullConfig } from './encryptionConfig';

const CONTENT_IV_LENGTH = 12;

/** `count` fresh 12-byte IVs, drawn at once, no two alike. */
export function drawDistinctIvs(count: number): Uint8Array<ArrayBuffer>[] {
  const seen = new Set<string>();
  const ivs: Uint8Array<ArrayBuffer>[] = [];
  while (ivs.length < count) {
    const drawn = randomIv(CONTENT_IV_LENGTH * (count - ivs.length));
    const words = new Uint16Array(drawn.buffer);
    for (let at = 0, w = 0; at < drawn.length; at += CONTENT_IV_LENGTH, w += CONTENT_IV_LENGTH / 2) {
      // The twelve bytes as six UTF-16 units: a short key for the set.
      const id = String.fromCharCode(words[w], words[w + 1], words[w + 2], words[w + 3], words[w + 4], words[w + 5]);
      if (seen.has(id)) continue;
      seen.add(id);
      ivs.push(drawn.slice(at, at + CONTENT_IV_LENGTH));
    }
  }
  return ivs;
}

/**
 * The base64 ciphertexts of clear values, each under its own IV. Every encryption is
 * handed to Web Crypto before the first result is awaited, and each clear text's bytes
 * are zeroed once its encryption has ended.
 */
export async function sealClearParts(clearValues: unknown[], ivs: Uint8Array<ArrayBuffer>[], contentKey: CryptoKey): Promise<string[]> {
  const jobs: Promise<string>[] = [];
  try {
    for (let i = 0; i < clearValues.length; i++) {
      const text = JSON.stringify(clearValues[i]);
      if (text === undefined) throw new Error('Value cannot be sealed');
      const clear = utf8Encode(text);
      const job = subtle().encrypt({ name: 'AES-GCM', iv: ivs[i] }, contentKey, clear);
      jobs.push(
        job.then(
          (sealed) => {
            clear.fill(0);
            return toBase64(new Uint8Array(sealed));
          },
          (error: unknown) => {
            clear.fill(0);
            throw error;
          },
        ),
      );
    }
  } catch (error) {
    // Jobs already handed over end on their own; their failures are not reported twice.
    for (const job of jobs) job.catch(() => undefined);
    throw error;
  }
  return Promise.all(jobs);
}

export interface SealedEnvelope {
  sealed: Uint8Array<ArrayBuffer>;
  iv: Uint8Array;
  config: Promise<EncryptionFullConfig>;
}


/**
 * The clear values of many envelopes. The decryptions under one configuration are all
 * handed to Web Crypto as soon as it is open, and each is read as soon as it ends; when
 * any envelope fails, the whole open fails with the first failure in envelope order,
 * once every job has ended, and no clear value is handed out.
 */
export function openEnvelopes(envelopes: SealedEnvelope[]): Promise<unknown[]> {
  return new Promise((resolve, reject) => {
    const values: unknown[] = new Array(envelopes.length);
    const failures = new Map<number, unknown>();
    let pending = envelopes.length;
    const settle = () => {
      if (--pending > 0) return;
      if (failures.size === 0) return resolve(values);
      reject(failures.get(Math.min(...failures.keys())));
    };
    if (pending === 0) resolve(values);
    // One wait per configuration, not one per envelope.
    const byConfig = new Map<Promise<EncryptionFullConfig>, number[]>();
    envelopes.forEach(({ config }, i) => {
      const indexes = byConfig.get(config);
      if (indexes) indexes.push(i);
      else byConfig.set(config, [i]);
    });
    for (const [config, indexes] of byConfig) {
      config.then(
        (opened) => {
          for (const i of indexes) {
            const fail = (error: unknown) => {
              failures.set(i, error);
              settle();
            };
            if (!opened.encryptionKey) {
              fail(new Error('Encryption configuration has no content key'));
              continue;
            }
            const { sealed, iv } = envelopes[i];
            let job: Promise<ArrayBuffer>;
            try {
              job = subtle().decrypt({ name: 'AES-GCM', iv: iv as Uint8Array<ArrayBuffer> }, opened.encryptionKey, sealed);
            } catch (error) {
              fail(error);
              continue;
            }
            job.then((buffer) => {
              try {
                values[i] = clearValue(buffer);
              } catch (error) {
                failures.set(i, error);
              }
              settle();
            }, fail);
          }
        },
        (error: unknown) => {
          for (const i of indexes) failures.set(i, error);
          pending -= indexes.length - 1;
          settle();
        },
      );
    }
  });
}
