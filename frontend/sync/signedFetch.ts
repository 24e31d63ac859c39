// The one way a request reaches the synchronization service: signed with the access
// key, stamped with the send time, sent without ambient credentials and bounded in time.
//
// The access key "tvk_<account>_<user>_<key id>_<secret>" signs every request: the
// HMAC-SHA-256 of "<stk>/<sts>/<key id>/<payload>" keyed by the secret's text. The
// secret itself never leaves this module: it is not sent, logged or put in an error.
import { hmacSha256Hex } from '../vault/crypto';

/** How long a whole exchange (headers and body) may take from the moment of sending. */
export const SYNC_REQUEST_TIMEOUT = 8_000;
/** The error message of a request refused because the access key has not its five parts. */
export const INVALID_KEY_MESSAGE = '__invalid_key__';

/** The request headers this module sets, replacing any caller header of the same name. */
export const SIGNATURE_HEADERS = Object.freeze({
  nonce: 'x-trn-auth-stk',
  time: 'x-trn-auth-sts',
  keyId: 'x-trn-auth-sid',
  signature: 'x-trn-auth-sig',
  sendTime: 'x-trn-t0',
});

/** Form fields in the order they are added; the payload and the body keep it. */
export type FormFields = ReadonlyArray<readonly [name: string, value: string]>;

export interface SignedRequest {
  /** GET when absent. */
  method?: string;
  headers?: Record<string, string>;
  /** For a POST: sent as a multipart form and signed as compact JSON. */
  fields?: FormFields;
}

/** What of a synchronization configuration the signing reads. */
export interface SigningConfiguration {
  __decrypted: { apiKey: string };
}

export interface SignedFetchOptions {
  /** The limit in ms (default 8,000). */
  timeout?: number;
  /** An abort handle to use instead of a new one. */
  abortController?: AbortController;
  /** The HTTP layer (default the page's fetch). */
  fetch?: typeof fetch;
  /** The device clock in ms since the epoch (default Date.now). */
  now?: () => number;
}

/** The error of an exchange that did not complete within its limit. */
export class SyncTimeoutError extends Error {
  constructor(limit: number, address: string) {
    super(`SYNC: fetch request aborted after timeout (${limit}ms). URL: ${address}`);
    this.name = 'SyncTimeoutError';
  }
}

/** The text that is signed: the compact JSON of a POST's fields, "" without any, else the address. */
export function requestPayload(method: string, address: string, fields: FormFields | undefined): string {
  if (method !== 'POST') return address;
  if (!fields || fields.length === 0) return '';
  // Written by hand so that the members keep their order whatever their names.
  return `{${fields.map(([name, value]) => `${JSON.stringify(name)}:${JSON.stringify(String(value))}`).join(',')}}`;
}

export function signatureInput(nonce: string, time: string, keyId: string, payload: string): string {
  return `${nonce}/${time}/${keyId}/${payload}`;
}

/** A fresh nonce: a random UUID v4 without its dashes (32 lower-case hex digits). */
export function makeNonce(): string {
  return crypto.randomUUID().replaceAll('-', '');
}

function signingParts(configuration: SigningConfiguration): { keyId: string; secret: string } {
  const apiKey = configuration?.__decrypted?.apiKey;
  const parts = typeof apiKey === 'string' && apiKey !== '' ? apiKey.split('_') : [];
  if (parts.length !== 5) throw new Error(INVALID_KEY_MESSAGE);
  return { keyId: parts[3].toLowerCase(), secret: parts[4].toLowerCase() };
}

/**
 * Sends one signed request and resolves with the response, whatever its status. Fails
 * with "__invalid_key__" (nothing sent) when the access key has not five parts, with a
 * `SyncTimeoutError` when the exchange, body included, outlasts the limit, and with the
 * HTTP layer's error otherwise.
 */
export async function signedFetch(
  address: string,
  request: SignedRequest,
  configuration: SigningConfiguration,
  options: SignedFetchOptions = {},
): Promise<Response> {
  const limit = options.timeout ?? SYNC_REQUEST_TIMEOUT;
  const controller = options.abortController ?? new AbortController();
  const send = options.fetch ?? globalThis.fetch.bind(globalThis);
  const now = options.now ?? Date.now;

  const { keyId, secret } = signingParts(configuration);
  const method = (request.method ?? 'GET').toUpperCase();
  const nonce = makeNonce();
  const time = String(now());
  const payload = requestPayload(method, address, request.fields);
  const signature = await hmacSha256Hex(signatureInput(nonce, time, keyId, payload), secret);
  if (signature === null) throw new Error('The request to the synchronization service could not be signed');

  const headers = new Headers(request.headers);
  headers.set(SIGNATURE_HEADERS.nonce, nonce);
  headers.set(SIGNATURE_HEADERS.time, time);
  headers.set(SIGNATURE_HEADERS.keyId, keyId);
  headers.set(SIGNATURE_HEADERS.signature, signature);

  let body: FormData | undefined;
  if (method === 'POST' && request.fields && request.fields.length > 0) {
    body = new FormData();
    for (const [name, value] of request.fields) body.append(name, String(value));
  }

  headers.set(SIGNATURE_HEADERS.sendTime, String(now()));
  // The timer is left running once the headers are in: when it fires it aborts the
  // handle, which cuts off a body still being read, so the limit covers the whole
  // exchange. A timer firing after the exchange aborts a finished request: harmless.
  const timedOut = new Promise<never>((_, reject) => {
    setTimeout(() => {
      const error = new SyncTimeoutError(limit, address);
      controller.abort(error);
      reject(error);
    }, limit);
  });
  timedOut.catch(() => {});
  return Promise.race([
    send(address, {
      method,
      headers,
      body,
      signal: controller.signal,
      // No cookies or other ambient credentials; and the signed headers go to the
      // configured service only, never on to wherever a redirect points.
      credentials: 'omit',
      redirect: 'error',
    }),
    timedOut,
  ]);
}
