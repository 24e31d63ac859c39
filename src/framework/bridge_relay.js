// The page bridge's relay to the host's message handler. The handler exists
// only in the host's own script world, where no page or frame can run code;
// the host injects this script there, into the top frame of our origin, as
//   (<this function>)(<config/ipc.json>, "<the run's invoke key>");
// The bridge in the page's world hands each message over as an event on the
// document; the relay adds the key and posts it on, and marks the event as
// taken so the bridge knows the message went out.
(function (contract, invokeKey) {
  'use strict';
  if (window.location.protocol !== contract.pageScheme + ':' || window.location.hostname !== contract.pageHost) {
    return;
  }
  const handler = window.webkit?.messageHandlers?.[contract.messageHandler];
  if (!handler) return;
  const key = JSON.stringify(contract.invokeKeyMember) + ':' + JSON.stringify(invokeKey);
  window.document.addEventListener(contract.messageEvent, (event) => {
    const call = event.detail;
    // The bridge sends one JSON object; anything else is not ours to carry.
    if (typeof call !== 'string' || call[0] !== '{') return;
    event.stopImmediatePropagation();
    event.preventDefault();
    // The key goes in first: whatever follows cannot move it out of its member.
    const rest = call.slice(1).trimStart();
    handler.postMessage('{' + key + (rest[0] === '}' ? '' : ',') + rest);
  });
})
