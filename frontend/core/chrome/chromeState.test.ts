// What these catch: a page whose title, Back target or bars are wrong, a path without
// a row that wipes the previous page's chrome, and the Back action on the list of
// deleted accounts that leaves the chrome of that list behind; an announcement of a
// navigation that is not in the interface's language.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, test, vi } from 'vitest';
import { get, writable } from 'svelte/store';
import { initialAppState } from '../appState';
import { preferenceDefaults } from '../preferences';
import { appConfig } from '../appConfig';
import { formatText } from '../text';
import { applyChromeRow, chromeRowFor, createListAction, HOME_LIST_ROW, routeAnnouncement } from './chromeState';

const noop = () => {};

describe('chromeRowFor', () => {
  test.each([
    ['/passwordprompt', 'pageTitles.pwdPrompt', true, false, undefined, false, false],
    ['/add/method', 'pageTitles.addCode', false, false, '/', false, false],
    ['/add/qrcode', 'pageTitles.addCode', false, false, '/add/method', false, true],
    ['/add/validate', 'pageTitles.addCode', false, true, '/add/method', false, false],
    ['/edit', 'pageTitles.editCode', false, false, '/', false, false],
    ['/syncsettings', 'pages.syncSettings', false, false, '/', true, false],
    ['/settings', 'pages.settings', false, false, '/', true, false],
    ['/exportgoogle/qrcodes', 'pages.exportGoogleQrcodes', false, false, '/settings', false, false],
    ['/passwordchange', 'password.change', false, false, '/settings', false, false],
  ])('%s', (path, appBarTitle, showAppBarIcon, showProgressBar, backButtonTarget, showBottomBar, transparentInterface) => {
    expect(chromeRowFor(path, 'list', noop, false)).toEqual({
      appBarTitle,
      showAppBarIcon,
      showProgressBar,
      backButtonTarget,
      showBottomBar,
      transparentInterface,
    });
  });

  test('the key page goes back to the list without a scanner and to the method choice with one', () => {
    expect(chromeRowFor('/add/key', 'list', noop, false)?.backButtonTarget).toBe('/');
    expect(chromeRowFor('/add/key', 'list', noop, true)?.backButtonTarget).toBe('/add/method');
  });

  test('the list of deleted accounts has its own title and the list action as Back', () => {
    const action = vi.fn();
    expect(chromeRowFor('/', 'undelete', action, false)).toMatchObject({
      appBarTitle: 'edit.back',
      showAppBarIcon: false,
      backButtonTarget: action,
      showBottomBar: true,
    });
    expect(chromeRowFor('/', 'list', action, false)).toEqual(HOME_LIST_ROW);
  });
});

test('a path without a row keeps the previous page values', () => {
  const settings = applyChromeRow(initialAppState(), '/settings', noop, false);
  expect(applyChromeRow(settings, '/settings/about', noop, false)).toBe(settings);
});

test('the list action restores the home row and refreshes the list in the preferred order', () => {
  const appState = writable(applyChromeRow({ ...initialAppState(), listMode: 'undelete' }, '/', noop, false));
  const tokens = { refresh: vi.fn() };
  const preferences = writable({ ...preferenceDefaults(appConfig), sortMethod: 'usage' });
  createListAction(appState, tokens, preferences)();
  expect(get(appState)).toMatchObject({ listMode: 'list', ...HOME_LIST_ROW });
  expect(tokens.refresh).toHaveBeenCalledWith('usage');
});

describe('routeAnnouncement', () => {
  // A language file's texts, formatted the way the announcer formats them.
  const textsOf = (code: string) => {
    const table = JSON.parse(readFileSync(resolve(__dirname, `../../static/locales/${code}/main.json`), 'utf8'));
    return (key: string, args?: string[]) => {
      const [group, name] = key.split('.');
      return formatText(table[group][name], args, false);
    };
  };

  test.each([
    ['en', '/', 'Qavo navigated to Home'],
    ['en', '/settings', 'Qavo navigated to Settings'],
    ['en', '/add/validate', 'Qavo navigated to Add a new code (Validate)'],
    ['en', '/settings/about', 'Qavo navigated to settings/about'],
    ['fr', '/', 'Qavo a ouvert la page Accueil'],
    ['fr', '/syncsettings', 'Qavo a ouvert la page Paramètres de synchro'],
    ['de', '/add/key', 'Qavo zeigt jetzt: Neuen Code hinzufügen (Schlüssel)'],
  ])('in %s, %s', (code, path, said) => {
    expect(routeAnnouncement(path, textsOf(code))).toBe(said);
  });
});
