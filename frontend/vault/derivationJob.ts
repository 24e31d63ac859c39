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
