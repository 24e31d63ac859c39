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

/** Clicks once nothing on the page moves, so a sliding message never shifts the target under the pointer. */
export async function press(s: Session, selector: string): Promise<void> {
  const element = await s.waitForElement(selector);
  await s.waitFor('return document.getAnimations().length === 0');
  await s.click(element);
}

export async function typeInto(s: Session, selector: string, text: string): Promise<void> {
  await s.type(await s.waitForElement(selector), text);
}
