// Steps shared by the journeys through the real program under WebKitWebDriver.
import { createServer } from 'node:net';
import type { Session } from './webdriver';

/** A loopback port free right now, for a driver of one's own. */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => (address && typeof address === 'object' ? resolve(address.port) : reject(new Error('no port'))));
    });
  });
}

/**
 * Clicks once nothing on the page moves, so a sliding message never shifts the target under
 * the pointer. Only running animations count: a finished one held at its end (a Yes/No
 * switch's selected segment keeps its scale-in for good) moves nothing.
 */
export async function press(s: Session, selector: string): Promise<void> {
  const element = await s.waitForElement(selector);
  await s.waitFor("return document.getAnimations().every((a) => a.playState !== 'running')");
  await s.click(element);
}

export async function typeInto(s: Session, selector: string, text: string): Promise<void> {
  await s.type(await s.waitForElement(selector), text);
}

/** Resolves once the router shows `path`. */
export const waitForPath = (s: Session, path: string, timeoutMs = 90_000) =>
  s.waitFor(`return document.querySelector('[data-path]')?.dataset.path === ${JSON.stringify(path)}`, timeoutMs);

/** A first start: the password typed twice, then the hint (none when empty), ending on the account list. */
export async function setFirstPassword(s: Session, password: string, hint = ''): Promise<void> {
  await typeInto(s, '#passwordInput', password);
  await typeInto(s, '#passwordConfirmInput', password);
  await press(s, '#passwordContinue');
  await s.waitForElement('#passwordHintInput');
  if (hint) await typeInto(s, '#passwordHintInput', hint);
  await press(s, '#passwordContinue');
  await waitForPath(s, '/');
}

/** Adds an account through the wizard's key page, ending back on the account list. */
export async function addAccount(s: Session, secret: string, name: string): Promise<void> {
  await press(s, '#navAdd');
  await waitForPath(s, '/add/key');
  await typeInto(s, '#key\\.key', secret);
  await press(s, '#key\\.continue');
  await waitForPath(s, '/add/validate');
  await typeInto(s, '#key\\.name', name);
  await press(s, '#key\\.save');
  await waitForPath(s, '/');
}
