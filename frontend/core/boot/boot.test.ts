// What these catch: a page outside the desktop host taken for the desktop one (or the
// reverse), and a device record that misnames the system the web view reports.
import { afterEach, expect, test } from 'vitest';
import { appConfig } from '../appConfig';
import { detectPlatform, makeAppInfo, readPlatformInfo } from './boot';

afterEach(() => {
  appConfig.platform = 'unknown';
  appConfig.platformInfo = null;
});

test.each([
  ['an answer', () => Promise.resolve('Qavo'), 'desktop'],
  ['a refusal', () => Promise.reject(new Error('host bridge unavailable')), 'web'],
])('the application-name command with %s makes the platform %s', async (_name, name, expected) => {
  expect(await detectPlatform({ app: { name } })).toBe(expected);
  expect(appConfig.platform).toBe(expected);
  expect(appConfig.platformInfo?.platform).toBe('web');
});

test.each([
  ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15', 'linux', ''],
  ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'windows', '10.0'],
  ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15', 'mac', '14.5'],
  ['', 'unknown', ''],
])('the device record of %s', (userAgent, operatingSystem, osVersion) => {
  expect(readPlatformInfo(userAgent)).toEqual({ platform: 'web', operatingSystem, osVersion });
});

test('the application info carries the program version', () => {
  expect(makeAppInfo()).toEqual({ name: 'Qavo - Web', id: 'qavo-desktop-web', build: 0, version: appConfig.version });
});
