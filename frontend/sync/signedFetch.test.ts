// Signing of service requests, checked against node's own HMAC so that a fault shared
// by our signer and our double cannot hide; the HTTP layer is a recording stub.
import { createHmac } from 'node:crypto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { INVALID_KEY_MESSAGE, signedFetch, type SignedRequest } from './signedFetch';

const KEY_ID = 'K3yId9';
const SECRET = '00ff3a9c';
const ACCESS_KEY = `tvk_Acc1_User2_${KEY_ID}_${SECRET}`;
const config = (apiKey = ACCESS_KEY) => ({ __decrypted: { apiKey } });

interface Sent {
  url: string;
  init: RequestInit;
  headers: Headers;
}

function recordingFetch(status = 200): { fetch: typeof fetch; sent: Sent[] } {
  const sent: Sent[] = [];
  const stub = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
    sent.push({ url: String(url), init: init ?? {}, headers: new Headers(init?.headers) });
    return new Response(status === 204 ? null : '{}', { status });
  });
  return { fetch: stub as unknown as typeof fetch, sent };
}

function nodeHmac(message: string, key: string): string {
  return createHmac('sha256', Buffer.from(key, 'utf8')).update(message, 'utf8').digest('hex');
}

afterEach(() => {
  vi.useRealTimers();
});

describe('signature over nonce, time, key id and payload', () => {
  const address = 'https://sync.example/?route=/states&account_id=Acc1&user_id=User2&group_id=default&client_id=01abc';
  const cases: Array<{ name: string; request: SignedRequest; payload: string }> = [
    { name: 'a GET signs the address exactly as sent', request: {}, payload: address },
    { name: 'a lower-case method is a GET all the same', request: { method: 'get' }, payload: address },
    {
      name: 'a POST signs its fields as compact JSON in the order they were added',
      request: { method: 'post', fields: [['user_id', 'User2'], ['account_id', 'Acc1'], ['2', 'x']] },
      payload: '{"user_id":"User2","account_id":"Acc1","2":"x"}',
    },
    {
      name: 'a JSON text in a field is signed as an escaped string',
      request: { method: 'POST', fields: [['state', '{"a":"b\\u00e9"}']] },
      payload: '{"state":"{\\"a\\":\\"b\\\\u00e9\\"}"}',
    },
    { name: 'a POST without fields signs the empty payload', request: { method: 'POST' }, payload: '' },
  ];

  it.each(cases)('$name', async ({ request, payload }) => {
    const { fetch, sent } = recordingFetch();
    let clock = 1_800_000_000_000;
    await signedFetch(address, request, config(), { fetch, now: () => clock++ });
    const { headers, url } = sent[0];
    expect(url).toBe(address);
    const stk = headers.get('x-trn-auth-stk')!;
    const sts = headers.get('x-trn-auth-sts')!;
    expect(stk).toMatch(/^[0-9a-f]{32}$/);
    expect(stk[12]).toBe('4'); // a UUID v4 without its dashes
    expect(sts).toBe('1800000000000');
    // The key id is sent in lower case; the secret keys the HMAC as its text.
    expect(headers.get('x-trn-auth-sid')).toBe('k3yid9');
    expect(headers.get('x-trn-auth-sig')).toBe(nodeHmac(`${stk}/${sts}/k3yid9/${payload}`, SECRET));
    // The send time is read again after signing.
    expect(headers.get('x-trn-t0')).toBe('1800000000001');
  });

  it('an upper-case secret signs with its lower-case text', async () => {
    const { fetch, sent } = recordingFetch();
    await signedFetch('https://s/?route=/ping', {}, config(`tvk_a_b_c_ABCDEF`), { fetch, now: () => 1 });
    const h = sent[0].headers;
    expect(h.get('x-trn-auth-sig')).toBe(nodeHmac(`${h.get('x-trn-auth-stk')}/1/c/https://s/?route=/ping`, 'abcdef'));
  });

  it('two requests within the same millisecond carry different nonces', async () => {
    const { fetch, sent } = recordingFetch();
    await Promise.all([1, 2].map(() => signedFetch('https://s/?route=/ping', {}, config(), { fetch, now: () => 5 })));
    expect(sent[0].headers.get('x-trn-auth-stk')).not.toBe(sent[1].headers.get('x-trn-auth-stk'));
  });

  it('a caller header of the same name does not replace the signed one', async () => {
    const { fetch, sent } = recordingFetch();
    const headers = { 'X-TRN-AUTH-STK': 'caller', 'x-trn-auth-sig': 'caller', 'x-extra': 'kept' };
    await signedFetch('https://s/?route=/ping', { headers }, config(), { fetch });
    expect(sent[0].headers.get('x-trn-auth-stk')).not.toBe('caller');
    expect(sent[0].headers.get('x-trn-auth-sig')).toMatch(/^[0-9a-f]{64}$/);
    expect(sent[0].headers.get('x-extra')).toBe('kept');
  });
});

describe('what goes on the wire', () => {
  it('a POST sends its fields as a multipart form, in order, without ambient credentials', async () => {
    const { fetch, sent } = recordingFetch();
    await signedFetch('https://s/?route=/clients', { method: 'POST', fields: [['b', '2'], ['a', '1']] }, config(), { fetch });
    const { init } = sent[0];
    expect(init.method).toBe('POST');
    expect(init.credentials).toBe('omit');
    expect(init.redirect).toBe('error');
    expect(init.body).toBeInstanceOf(FormData);
    expect([...(init.body as FormData).entries()]).toEqual([['b', '2'], ['a', '1']]);
  });

  it('a GET has no body', async () => {
    const { fetch, sent } = recordingFetch();
    await signedFetch('https://s/?route=/ping', {}, config(), { fetch });
    expect(sent[0].init.method).toBe('GET');
    expect(sent[0].init.body).toBeUndefined();
  });

  it('the secret part of the key is in no header, address or body', async () => {
    const secret = 'deadbeefcafe0123456789';
    const { fetch, sent } = recordingFetch();
    await signedFetch('https://s/?route=/states', { method: 'POST', fields: [['x', 'y']] }, config(`tvk_a_b_c_${secret}`), { fetch });
    const wire = JSON.stringify([sent[0].url, [...sent[0].headers], [...(sent[0].init.body as FormData).entries()]]);
    expect(wire).not.toContain(secret);
  });
});

describe('an access key without its five parts', () => {
  it.each(['', 'tvk_a_b_c', 'tvk_a_b_c_d_e', 'no-underscores'])('%j sends nothing and fails with "__invalid_key__"', async (apiKey) => {
    const { fetch, sent } = recordingFetch();
    await expect(signedFetch('https://s/?route=/ping', {}, config(apiKey), { fetch })).rejects.toThrow(INVALID_KEY_MESSAGE);
    expect(sent).toHaveLength(0);
  });

  it('a configuration without a sealed part fails the same way', async () => {
    const { fetch } = recordingFetch();
    await expect(signedFetch('https://s/', {}, {} as never, { fetch })).rejects.toThrow(INVALID_KEY_MESSAGE);
  });
});

describe('the time limit', () => {
  // A fetch that answers only when aborted, as a service that never replies. Signing
  // finishes outside the faked timers, so a test waits for the request to be sent.
  function silentFetch(): { fetch: typeof fetch; signals: AbortSignal[]; sent: Promise<void> } {
    const signals: AbortSignal[] = [];
    let markSent = (): void => {};
    const sent = new Promise<void>((resolve) => (markSent = resolve));
    const stub = (_url: unknown, init?: RequestInit) =>
      new Promise<Response>((_, reject) => {
        const signal = init!.signal!;
        signals.push(signal);
        signal.addEventListener('abort', () => reject(signal.reason));
        markSent();
      });
    return { fetch: stub as unknown as typeof fetch, signals, sent };
  }

  it('a service that does not answer within 8,000 ms is cut off with the time-out text', async () => {
    vi.useFakeTimers();
    const { fetch, signals, sent } = silentFetch();
    const address = 'https://s/?route=/states&account_id=a';
    const outcome = signedFetch(address, {}, config(), { fetch }).catch((error: Error) => error);
    await sent;
    await vi.advanceTimersByTimeAsync(7_999);
    expect(signals[0].aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const error = await outcome;
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(`SYNC: fetch request aborted after timeout (8000ms). URL: ${address}`);
    expect(signals[0].aborted).toBe(true);
    expect((signals[0].reason as Error).message).toBe((error as Error).message);
  });

  it("the caller's abort handle is the one the limit aborts", async () => {
    vi.useFakeTimers();
    const { fetch, sent } = silentFetch();
    const abortController = new AbortController();
    const outcome = signedFetch('https://s/', {}, config(), { fetch, abortController, timeout: 50 }).catch((e: Error) => e);
    await sent;
    await vi.advanceTimersByTimeAsync(50);
    expect(((await outcome) as Error).message).toContain('(50ms)');
    expect(abortController.signal.aborted).toBe(true);
  });

  it('the limit goes on after the headers and aborts a body still being read', async () => {
    vi.useFakeTimers();
    const { fetch, sent } = recordingFetch();
    const abortController = new AbortController();
    await signedFetch('https://s/', {}, config(), { fetch, abortController, timeout: 100 });
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(abortController.signal.aborted).toBe(true);
  });
});
