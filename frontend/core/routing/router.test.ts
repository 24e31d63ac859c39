// What these catch: a route that matches a neighbour ("/addx" for "/add/*", another
// letter case), hash-form links that do not reach their path, and history entries
// pushed for a navigation to where the page already is, a stored path that differs from
// the one the browser shows, and a target on another origin.
import { describe, expect, test, vi } from 'vitest';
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
  // What is stored is what the browser shows for the target.
  ['/add/../settings', { path: '/settings', search: '' }],
  ['/add/./key', { path: '/add/key', search: '' }],
  ['#/add/../edit?x=1', { path: '/edit', search: '?x=1' }],
  ['/a b', { path: '/a%20b', search: '' }],
  ['/edit?q=a b', { path: '/edit', search: '?q=a%20b' }],
  ['qavo://localhost/edit', { path: '/edit', search: '' }],
  // Another origin is refused.
  ['//evil.example/x', undefined],
  ['https://evil.example/x', undefined],
  ['qavo://evil.example/x', undefined],
  ['javascript:alert(1)', undefined],
  ['http://[x', undefined],
])('parseTarget(%s)', (target, expected) => {
  expect(parseTarget(target, 'qavo://localhost/add/key')).toEqual(expected);
});

test('a target on another origin changes nothing and throws nothing', () => {
  const pushed: string[] = [];
  const env: RouterEnvironment = {
    location: { href: 'qavo://localhost/index.html', pathname: '/index.html', search: '' },
    history: {
      pushState: (_d, _u, url) => pushed.push(url),
      replaceState: (_d, _u, url) => pushed.push(url),
    },
    addEventListener: () => {},
    removeEventListener: () => {},
  };
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  const router = createRouter(env);
  router.navigate('/settings');
  expect(() => router.navigate('//evil.example/x')).not.toThrow();
  expect(() => router.navigate('//evil.example/x', { replace: true })).not.toThrow();
  expect([pushed, router.current()]).toEqual([['/settings'], { path: '/settings', search: '' }]);
  warn.mockRestore();
});

test('a navigation pushes one entry, a repeat pushes none, replace replaces, and Back is followed', () => {
  const pushed: string[] = [];
  const replaced: string[] = [];
  let popstate: () => void = () => {};
  const env: RouterEnvironment = {
    location: { href: 'qavo://localhost/index.html', pathname: '/index.html', search: '' },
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
