// The page bridge: the one way the page reaches the host. The host injects it
// into the top frame before the page's own scripts as
//   (<this function>)(<config/ipc.json>, "<the run's invoke key>");
// so the key lives only in this closure.
(function (contract, invokeKey) {
  'use strict';
  if (window.location.protocol !== contract.pageScheme + ':' || window.location.hostname !== contract.pageHost) {
    return; // not our page: it gets neither the bridge nor the key
  }
  if (Object.prototype.hasOwnProperty.call(window, contract.bridgeGlobal)) return;

  // The page's own scripts run after this one and may replace any global,
  // method or prototype. Whatever could see the key goes through references
  // taken now and through objects without a prototype, so no page code runs
  // with the key in reach: not a replaced fetch, Headers or JSON, not a getter
  // or toJSON put on Object.prototype, not a replaced message handler.
  const hostFetch = window.fetch.bind(window);
  const HostHeaders = window.Headers;
  const parseJson = window.JSON.parse;
  const stringifyJson = window.JSON.stringify;
  const encodeComponent = window.encodeURIComponent;
  const isView = window.ArrayBuffer.isView;
  // The message channel: the host's message handler is out of this world's
  // reach (no frame can call it); the relay beside this script, in the host's
  // own world, takes each message from an event on the document, adds the key
  // and posts it on.
  const HostCustomEvent = window.CustomEvent;
  const toRelay = window.document.dispatchEvent.bind(window.document);

  const H = contract.headers;
  // Header names as the engine's Headers store them, so no caller header can
  // stand beside ours under another spelling.
  const ours = {
    type: 'content-type',
    callback: H.callback.toLowerCase(),
    error: H.error.toLowerCase(),
    invokeKey: H.invokeKey.toLowerCase(),
  };
  const endpoint = contract.ipcScheme + '://' + contract.ipcHost + '/';
  // A body over the host's limit is refused here, before it is sent: the
  // engine would hand all of it to the host, however early the host refused it.
  const maxBody = contract.maxBodyBytes;
  const tooLarge =
    'payload too large: the request body is over the limit of ' +
    (maxBody % 1048576 === 0 ? maxBody / 1048576 + ' MiB' : maxBody + ' bytes');
  const callbacks = new Map();
  // After one failed fetch, every call goes over the message channel.
  let messageChannelOnly = false;

  function randomId() {
    const id = new Uint32Array(1);
    window.crypto.getRandomValues(id);
    return id[0];
  }

  function transformCallback(handler, once = false) {
    let id;
    do id = randomId();
    while (callbacks.has(id));
    callbacks.set(id, (value) => {
      if (once) callbacks.delete(id);
      if (typeof handler === 'function') handler(value);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // The host runs this with a command's answer or a channel message.
  function runCallback(id, value) {
    const callback = callbacks.get(id);
    if (!callback) {
      console.warn(`[IPC] no callback ${id} for an answer; the page may have reloaded since the call`);
      return;
    }
    callback(value);
  }

  class Channel {
    #next = 0;
    #early = new Map();
    #endIndex = null;
    onmessage = () => {};

    constructor(onmessage) {
      if (typeof onmessage === 'function') this.onmessage = onmessage;
      this.id = transformCallback((packet) => this.#receive(packet), false);
    }

    // Messages may arrive in any order; the handler sees them by index, once each.
    #receive(packet) {
      if (!packet || !Number.isInteger(packet.index)) return;
      if (packet.end) this.#endIndex = packet.index;
      else if (packet.index >= this.#next) this.#early.set(packet.index, packet.message);
      while (this.#early.has(this.#next)) {
        const message = this.#early.get(this.#next);
        this.#early.delete(this.#next);
        this.#next += 1;
        this.onmessage(message);
      }
      if (this.#endIndex !== null && this.#next >= this.#endIndex) unregisterCallback(this.id);
    }

    toJSON() {
      return contract.channelPrefix + this.id;
    }
  }

  function isRaw(args) {
    return args instanceof ArrayBuffer || isView(args);
  }

  function rawBytes(args) {
    return args instanceof ArrayBuffer
      ? new Uint8Array(args)
      : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
  }

  // JSON for the host: byte arrays as arrays of numbers, maps as objects,
  // channels as their id (through their toJSON).
  function toJsonText(value) {
    return stringifyJson(value, (_key, v) => {
      if (v instanceof ArrayBuffer || isView(v)) return Array.from(rawBytes(v));
      if (v instanceof Map) return Object.fromEntries(v);
      return v;
    });
  }

  async function decodeAnswer(response) {
    const type = (response.headers.get('Content-Type') || '').split(',')[0].split(';')[0].trim().toLowerCase();
    if (type === 'application/json') return parseJson(await response.text());
    if (type === 'text/plain') return response.text();
    return response.arrayBuffer();
  }

  function sendOverMessageChannel(cmd, args, options, callback, error) {
    // The key is no part of it: the relay adds it.
    const call = toJsonText({
      cmd,
      callback,
      error,
      options: { ...options, customProtocolIpcBlocked: true },
      payload: isRaw(args) ? Array.from(rawBytes(args)) : args,
    });
    // (Bytes travel here as numbers in text: a raw body takes up to four times its size.)
    if (call.length > maxBody) {
      runCallback(error, tooLarge);
      return;
    }
    // The relay cancels the event once it has taken the message.
    const message = new HostCustomEvent(contract.messageEvent, { __proto__: null, detail: call, cancelable: true });
    if (toRelay(message)) runCallback(error, 'the host is not reachable from this page');
  }

  function send(cmd, args, options, callback, error) {
    if (messageChannelOnly) {
      sendOverMessageChannel(cmd, args, options, callback, error);
      return;
    }
    const raw = isRaw(args);
    const body = raw ? rawBytes(args) : toJsonText(args);
    // Text has at least as many UTF-8 bytes as UTF-16 units; the host checks the rest.
    if ((raw ? body.byteLength : body.length) > maxBody) {
      runCallback(error, tooLarge);
      return;
    }
    const headers = { __proto__: null };
    for (const [name, value] of new HostHeaders(options?.headers ?? {})) headers[name] = value;
    headers[ours.type] = raw ? 'application/octet-stream' : 'application/json';
    headers[ours.callback] = String(callback);
    headers[ours.error] = String(error);
    headers[ours.invokeKey] = invokeKey;
    const init = { __proto__: null, method: 'POST', body, headers };
    hostFetch(endpoint + encodeComponent(cmd), init).then(
      async (response) => {
        const ok = response.headers.get(H.responseStatus) === 'ok';
        let body;
        try {
          body = await decodeAnswer(response);
        } catch (e) {
          runCallback(error, `the host's answer to ${cmd} could not be read: ${e}`);
          return;
        }
        runCallback(ok ? callback : error, body);
      },
      (reason) => {
        console.warn('[IPC] custom-protocol IPC failed, using the message channel from now on:', reason);
        messageChannelOnly = true;
        sendOverMessageChannel(cmd, args, options, callback, error);
      },
    );
  }

  function invoke(cmd, args = {}, options = {}) {
    return new Promise((resolve, reject) => {
      // Whichever of the pair fires first removes the other.
      const callback = transformCallback((result) => {
        unregisterCallback(error);
        resolve(result);
      }, true);
      const error = transformCallback((reason) => {
        unregisterCallback(callback);
        reject(reason);
      }, true);
      send(cmd, args ?? {}, options ?? {}, callback, error);
    });
  }

  Object.defineProperty(window, contract.bridgeGlobal, {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback, Channel }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})
