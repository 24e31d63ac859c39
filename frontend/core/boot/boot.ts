// Start-up of the front end: platform, application info, language, storage on the
// data folder, then the application root mounted into "qavoly_app".
import { mount } from 'svelte';
import { readable } from 'svelte/store';
import { appConfig, type PlatformInfo } from '../appConfig';
import { markBoot, timeBoot } from './bootTiming';
import { afterFirstScreen } from './firstScreen';
import * as host from '../host';
import { loadLanguage } from '../i18n';
import type { AppInfo } from '../registry';
import { loadView } from '../routing/routeViews';
import { FIRST_PAGE_AFTER_UNLOCK } from '../routing/routes';
import { useDerivationPool } from '../../vault/crypto';
import { startDerivationWorkers } from '../../vault/derivationPool';
import { getStorage } from '../appStores';
import { collatorFor } from '../../tokens/displayList';
import App from '../App.svelte';

/** What the web view tells about the device: the platform "web", the system and its version. */
export function readPlatformInfo(userAgent: string = globalThis.navigator?.userAgent ?? ''): PlatformInfo {
  const systems: Array<[string, RegExp]> = [
    ['windows', /Windows NT ([\d.]+)/],
    ['mac', /Mac OS X ([\d_.]+)/],
    ['android', /Android ([\d.]+)/],
    ['ios', /(?:iPhone|iPad).*? OS ([\d_]+)/],
    ['linux', /Linux()/],
  ];
  for (const [operatingSystem, pattern] of systems) {
    const found = pattern.exec(userAgent);
    if (found) return { platform: 'web', operatingSystem, osVersion: (found[1] ?? '').replace(/_/g, '.') };
  }
  return { platform: 'web', operatingSystem: 'unknown', osVersion: '' };
}

/** The desktop host answers the application-name command; anything else keeps the device's platform. */
export async function detectPlatform(commands: Pick<typeof host, 'app'> = host): Promise<string> {
  appConfig.platformInfo = readPlatformInfo();
  try {
    await commands.app.name();
    appConfig.platform = 'desktop';
  } catch {
    appConfig.platform = appConfig.platformInfo?.platform ?? 'unknown';
  }
  return appConfig.platform;
}

export function makeAppInfo(): AppInfo {
  return { name: 'Qavo - Web', id: 'qavo-desktop-web', build: 0, version: appConfig.version };
}

/** Runs the whole start-up and mounts the root; answers the mounted component. */
export async function boot(target: HTMLElement | null = document.getElementById('qavoly_app')) {
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  const storage = getStorage();
  // The platform check, the language files and the storage set-up need nothing of each
  // other: their host calls and fetches run at once.
  await Promise.all([
    timeBoot('platform', () => detectPlatform()),
    timeBoot('language', () => loadLanguage()),
    timeBoot('storage', () => storage.init(appConfig.storageKeyPrefix)),
  ]);
  const appInfo = makeAppInfo();
  if (!target) throw new Error('The page has no element to mount the application into');
  markBoot('mount');
  const root = mount(App, { target, props: { storage, isScannerSupported: readable(false), appInfo } });
  markBoot('mounted');
  // Once the prompt is drawn, while it waits for the password: the workers for the unlock's
  // derivations, and the page the unlock lands on (a failure here is the route's to show).
  afterFirstScreen(() => {
    useDerivationPool(startDerivationWorkers());
    loadView(FIRST_PAGE_AFTER_UNLOCK).catch(() => undefined);
  });
  // The list's collator: the first one of a locale takes tens of milliseconds to make,
  // which an unlock would otherwise spend between the password check and the list.
  afterFirstScreen(() => void collatorFor(appConfig.language));
  return root;
}
