// The derivation pool's worker: runs each PBKDF2 request it is sent, one reply per request.
import { runDerivation, type DerivationRequest } from './derivationJob';

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<DerivationRequest>) => void) | null;
  postMessage(message: unknown, transfer?: Transferable[]): void;
};

scope.onmessage = (event) => {
  void runDerivation(event.data, (reply, transfer) => scope.postMessage(reply, transfer ?? []));
};
