// Properties of reading envelopes, the texts of stored files and pulled states: the fast
// reader that opening a list uses must give exactly what the full JSON parse gives (the
// same parts, or the same error) for every text, however near it comes to the layout
// this program writes, including after other envelopes of the same shared part.
import { describe, expect, test } from 'vitest';
import fc from 'fast-check';
import { propertyParameters, testProp } from '../testing/propertyRuns';
import { createEnvelopeReader, envelopeWriter, parseEnvelope } from './envelope';
import { toBase64 } from './bytes';
import type { EncryptionFullConfig } from './encryptionConfig';

type Outcome = { parts: unknown } | { error: string };

function outcome(read: () => ReturnType<typeof parseEnvelope>): Outcome {
  try {
    const { encryptedB64, encryptionConfig } = read();
    const parts = Object.fromEntries(
      Object.entries(encryptionConfig).map(([name, value]) => [name, value instanceof Uint8Array ? Array.from(value) : value]),
    );
    return { parts: { encryptedB64, ...parts } };
  } catch (error) {
    return { error: error instanceof Error ? error.message : String(error) };
  }
}

const bytes = (min: number, max: number) => fc.uint8Array({ minLength: min, maxLength: max });
const written = fc
  .record({
    passwordSalt: fc.oneof(bytes(16, 16), bytes(0, 20)),
    passwordStretchSalt: bytes(16, 16),
    userStretchedIv: bytes(16, 16),
    iv: fc.oneof(bytes(12, 12), bytes(0, 14)),
    sealed: bytes(0, 40),
    wrapped: bytes(0, 60),
    format: fc.constantFrom(4, 4, 2, 3, 0, 5),
  })
  .map(({ iv, sealed, wrapped, ...config }) =>
    envelopeWriter({ ...config, encryptedEncryptionKey: toBase64(wrapped) } as unknown as EncryptionFullConfig)(
      toBase64(sealed),
      iv,
    ),
  );

// Edits that come near the layout's edges: quotes, escapes, brackets, numbers, members.
const snippet = fc.constantFrom(
  '"', '\\', '\\/', ',', '}', ']', '[', '{', ' ', '\n', '0', '01', '256', '-1', '1e2', '=', 'A', '/',
  ',"encryptionIv":[1,2]', ',"encryptedEncryptionKey":"QQ=="', ',"format":5', ',"format":"4"', ',"format":null',
  '"a":1,', ',"passwordSalt":[300]', ',"__proto__":{"format":5}', ',"encryptedB64":"QQ=="', ',}',
);
const edited = fc
  .tuple(written, fc.array(fc.tuple(fc.nat(), fc.constantFrom('insert', 'replace', 'delete'), snippet), { maxLength: 3 }))
  .map(([text, edits]) => {
    let out = text;
    for (const [at, kind, piece] of edits) {
      const i = at % (out.length + 1);
      if (kind === 'insert') out = out.slice(0, i) + piece + out.slice(i);
      else if (kind === 'replace') out = out.slice(0, i) + piece + out.slice(i + piece.length);
      else out = out.slice(0, i) + out.slice(i + 1);
    }
    return out;
  });

describe('the envelope reader', () => {
  testProp([written, fc.array(edited, { maxLength: 4 })], propertyParameters(400))(
    'gives the parts or the error of the full parse, text after text through one reader',
    (first, others) => {
      const read = createEnvelopeReader();
      for (const text of [first, ...others, first]) {
        expect(outcome(() => read(text))).toEqual(outcome(() => parseEnvelope(text)));
      }
    },
  );

  test.each([
    ['a comma and nothing after the IV', (t: string) => t.replace(/\],"passwordSalt".*$/, '],}}')],
    ['nothing after the IV', (t: string) => t.replace(/\],"passwordSalt".*$/, ']}}')],
    ['the IV repeated after the shared members', (t: string) => t.replace(/}}$/, ',"encryptionIv":[9,9,9,9,9,9,9,9,9,9,9,9]}}')],
    ['an escaped slash in the ciphertext', (t: string) => t.replace('"encryptedB64":"', '"encryptedB64":"\\/')],
    ['a number written with a leading zero in the IV', (t: string) => t.replace('"encryptionIv":[', '"encryptionIv":[01,')],
    ['a blank after the last brace', (t: string) => `${t} `],
    ['another member after the configuration', (t: string) => t.replace(/}$/, ',"extra":1}')],
  ])('%s reads as the full parse reads it', (_, edit) => {
    const text = envelopeWriter({
      passwordSalt: new Uint8Array(16).fill(1),
      passwordStretchSalt: new Uint8Array(16).fill(2),
      userStretchedIv: new Uint8Array(16).fill(3),
      encryptedEncryptionKey: 'd3JhcHBlZA==',
      format: 4,
    } as unknown as EncryptionFullConfig)('c2VhbGVk', new Uint8Array(12).fill(7));
    const read = createEnvelopeReader();
    read(text);
    expect(outcome(() => read(edit(text)))).toEqual(outcome(() => parseEnvelope(edit(text))));
  });
});
