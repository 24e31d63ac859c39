// One PBKDF2 derivation as a worker of the derivation pool runs it, kept apart from the
// worker's wiring so that tests can run it in-process.
//
// The password copy that arrives is zeroed as soon as Web Crypto holds it. The result
// goes back as a non-extractable HKDF key; an engine that cannot clone keys between
// threads gets the raw bits instead, moved (never copied) so that the page can import
// and zero them, and the worker keeps no copy.

export interface DerivationRequest {
  id: number;
  password: Uint8Array<ArrayBuffer>;
  salt: Uint8Array<ArrayBuffer>;
  iterations: number;
  /** Answer with the raw bits rather than a key (the page could not receive keys). */
  asBits?: boolean;
}

export type DerivationReply =
  | { id: number; key: CryptoKey }
  | { id: number; results: Array<{ data: ArrayBuffer } | { error: string }> }
  | { id: number; bits: ArrayBuffer }
  | { id: number; error: string };

export type PostReply = (reply: DerivationReply, transfer?: Transferable[]) => void;

const KEY_BITS = 256;

export async function runDerivation(request: DerivationRequest, post: PostReply, subtle: SubtleCrypto = crypto.subtle) {
  const { id, password, salt, iterations } = request;
  let bits: Uint8Array<ArrayBuffer> | undefined;
  try {
    let base: CryptoKey;
    try {
      base = await subtle.importKey('raw', password, 'PBKDF2', false, ['deriveBits']);
    } finally {
      password.fill(0);
    }
    bits = new Uint8Array(await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, base, KEY_BITS));
    if (!request.asBits) {
      const key = await subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey', 'deriveBits']);
      try {
        post({ id, key });
        return;
      } catch {
        // The key could not be cloned: fall through to the bits.
      }
    }
    const moved = bits;
    bits = undefined;
    try {
      post({ id, bits: moved.buffer }, [moved.buffer]);
    } catch (error) {
      moved.fill(0);
      throw error;
    }
  } catch (error) {
    // Only the error's name: nothing of the input travels back.
    post({ id, error: error instanceof Error ? error.name : 'Error' });
  } finally {
    bits?.fill(0);
  }
}

// --- Envelope batches ------------------------------------------------------------------
// A list's envelopes share one content key: a worker opens or seals a share of them, so
// that the page's thread is not the one that waits on a thousand Web Crypto calls.

export interface EnvelopeBatchRequest {
  id: number;
  kind: 'open' | 'seal';
  key: CryptoKey;
  /** `open`: the sealed bytes; `seal`: the clear text's UTF-8 bytes. */
  items: Array<{ iv: Uint8Array<ArrayBuffer>; data: Uint8Array<ArrayBuffer> }>;
}

/** Per item: the result's bytes (the clear value's UTF-8 text, or the sealed bytes), or the error's name. */
export type EnvelopeBatchReply = { id: number; results: Array<{ data: ArrayBuffer } | { error: string }> };

export async function runEnvelopeBatch(request: EnvelopeBatchRequest, post: PostReply, subtle: SubtleCrypto = crypto.subtle) {
  const { id, kind, key, items } = request;
  const results = await Promise.all(
    items.map(async ({ iv, data }): Promise<{ data: ArrayBuffer } | { error: string }> => {
      try {
        const out =
          kind === 'open'
            ? await subtle.decrypt({ name: 'AES-GCM', iv }, key, data)
            : await subtle.encrypt({ name: 'AES-GCM', iv }, key, data);
        return { data: out };
      } catch (error) {
        return { error: error instanceof Error ? error.name : 'Error' };
      } finally {
        // The clear text of a seal goes as soon as it is sealed.
        if (kind === 'seal') data.fill(0);
      }
    }),
  );
  const moved = results.flatMap((r) => ('data' in r ? [r.data] : []));
  try {
    post({ id, results }, moved);
  } catch {
    for (const buffer of moved) new Uint8Array(buffer).fill(0);
    post({ id, error: 'DataCloneError' });
  }
}
