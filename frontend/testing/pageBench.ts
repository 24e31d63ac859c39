// Steps shared by the benchmarks of the real program's page under WebKitWebDriver.
import type { Session } from './webdriver';

export const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** Runs an async page script that answers a number, and waits for it; a script that fails fails the benchmark. */
export async function measureInPage(s: Session, body: string, timeoutMs = 300_000): Promise<number> {
  await s.execute(
    `window.__benchResult = undefined; (async () => { ${body} })().then((v) => (window.__benchResult = v), (e) => { console.error('bench', e); window.__benchResult = -1; });`,
  );
  const value = await s.waitFor<number>('return window.__benchResult', timeoutMs);
  if (value === -1) throw new Error('a benchmark script failed in the page');
  return value;
}

/** A page script timing one PBKDF2 derivation of `password` (600,002 iterations, SHA-256) on the page itself. */
export const deriveOnce = (password: string) => `
  const base = await crypto.subtle.importKey('raw', new TextEncoder().encode(${JSON.stringify(password)}), 'PBKDF2', false, ['deriveBits']);
  const t = performance.now();
  await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: crypto.getRandomValues(new Uint8Array(16)), iterations: 600002 }, base, 256);
  return performance.now() - t;`;
