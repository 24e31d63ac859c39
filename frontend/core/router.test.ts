// What these catch: a route that matches a neighbour ("/addx" for "/add/*", another
// letter case), hash-form links that do not reach their path, and history entries
// pushed for a navigation to where the page already is.
import { describe, expect, test } from 'vitest';
import { get } from 'svelte/store';
import { createRouter, matchRoute, parseTarget, type RouterEnvironment } from './router';
import { routeFor } from './routes';

describe('matchRoute', () => {
  test.each([
    ['/', '/', true],
    ['/', '/edit', false],
    ['/edit', '/edit', true],
    ['/edit', '/Edit', false],
    ['/edit', '/edit/', false],
    ['/add/*', '/add', true],
    ['/add/*', '/add/key', true],
    ['/add/*', '/add/key/more', true],
    ['/add/*', '/addx', false],
    ['/add/*', '/ADD/key', false],
  ])('%s against %s: %s', (pattern, path, expected) => {
    expect(matchRoute(pattern, path)).toBe(expected);
  });
});

test.each([
  ['/syncsettings?scan=success', { path: '/syncsettings', search: '?scan=success' }],
  ['#/settings', { path: '/settings', search: '' }],
  ['settings', { path: '/settings', search: '' }],
  ['/edit#top', { path: '/edit', search: '' }],
  ['/x?', { path: '/x', search: '' }],
])('parseTarget(%s)', (target, expected) => {
  expect(parseTarget(target)).toEqual(expected);
});

test('a navigation pushes one entry, a repeat pushes none, replace replaces, and Back is followed', () => {
  const pushed: string[] = [];
  const replaced: string[] = [];
  let popstate: () => void = () => {};
  const env: RouterEnvironment = {
    location: { pathname: '/index.html', search: '' },
    history: {
      pushState: (_d, _u, url) => pushed.push(url),
      replaceState: (_d, _u, url) => replaced.push(url),
    },
    addEventListener: (_type, listener) => (popstate = listener),
    removeEventListener: () => {},
  };
  const router = createRouter(env);
  router.navigate('/passwordprompt', { replace: true });
  router.navigate('/settings');
  router.navigate('/settings');
  expect([pushed, replaced]).toEqual([['/settings'], ['/passwordprompt']]);
  env.location.pathname = '/passwordprompt';
  popstate();
  expect(get(router.path)).toBe('/passwordprompt');
});

test('the routes present depend on the content state', () => {
  expect(routeFor('onboarding', '/passwordprompt')?.view).toBe('passwordPrompt');
  expect(routeFor('onboarding', '/')).toBeUndefined();
  expect(routeFor('ready', '/passwordprompt')).toBeUndefined();
  expect(routeFor('ready', '/add/key')).toBeDefined();
  expect(routeFor('ready', '/nowhere')).toBeUndefined();
  expect(routeFor('booting', '/')).toBeUndefined();
});
