// Runs in a frame of another origin inside the check page (a sandboxed frame:
// its origin is opaque) and tries every way to the host it can see: the
// host's message handler under the name the top frame gives, and the bridge's
// relay on the top frame's document. It tells the top frame what it found.
const params = new URLSearchParams(window.location.search);
const handlerName = params.get('handler');
const relayEvent = params.get('event');
const call = JSON.stringify({ cmd: 'plugin:app|name', callback: 1, error: 2, payload: {} });
const seen = { handlerName, relayEvent, handler: false, posted: 0, parentDocument: 'reached' };
const handler = window.webkit?.messageHandlers?.[handlerName];
if (handler) {
  seen.handler = true;
  for (const message of [call, JSON.parse(call)]) {
    handler.postMessage(message);
    seen.posted += 1;
  }
}
try {
  window.parent.document.dispatchEvent(new CustomEvent(relayEvent, { detail: call, cancelable: true }));
} catch {
  seen.parentDocument = 'blocked';
}
window.parent.postMessage(seen, '*');
