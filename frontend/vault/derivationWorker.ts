// The derivation pool's worker: runs each PBKDF2 request it is sent, one reply per request.
import { runDerivation, runEnvelopeBatch, type DerivationRequest, type EnvelopeBatchRequest } from './derivationJob';

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<DerivationRequest | EnvelopeBatchRequest>) => void) | null;
  onmessageerror: (() => void) | null;
  postMessage(message: unknown, transfer?: Transferable[]): void;
};

const post = (reply: unknown, transfer?: Transferable[]) => scope.postMessage(reply, transfer ?? []);

scope.onmessage = (event) => {
  const request = event.data as DerivationRequest | EnvelopeBatchRequest;
  if ('kind' in request) void runEnvelopeBatch(request, post);
  else void runDerivation(request, post);
};

// A request this worker could not receive (a key it cannot take): the page learns of it
// and does the work itself.
scope.onmessageerror = () => post({ id: 0, error: 'messageerror' });
