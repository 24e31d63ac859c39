// The page title and back-target table: for each path, what the chrome shows. The
// controller applies a row on every change of the current path; a path without a row
// leaves the previous page's values.
import type { Readable, Writable } from 'svelte/store';
import { get } from 'svelte/store';
import type { AppState, BackButtonTarget, ListMode } from '../appState';
import type { Preferences } from '../preferences';

export interface ChromeFields {
  appBarTitle: string;
  showAppBarIcon: boolean;
  showProgressBar: boolean;
  backButtonTarget: BackButtonTarget;
  showBottomBar: boolean;
  transparentInterface: boolean;
}

type Row = [title: string, icon: boolean, progress: boolean, back: BackButtonTarget, bottom: boolean, transparent: boolean];

const row = ([appBarTitle, showAppBarIcon, showProgressBar, backButtonTarget, showBottomBar, transparentInterface]: Row): ChromeFields => ({
  appBarTitle,
  showAppBarIcon,
  showProgressBar,
  backButtonTarget,
  showBottomBar,
  transparentInterface,
});

/** The row of the account list. */
export const HOME_LIST_ROW: Readonly<ChromeFields> = Object.freeze(row(['pageTitles.home', true, true, undefined, true, false]));

const TABLE: Readonly<Record<string, Row>> = {
  '/passwordprompt': ['pageTitles.pwdPrompt', true, false, undefined, false, false],
  '/add/method': ['pageTitles.addCode', false, false, '/', false, false],
  '/add/qrcode': ['pageTitles.addCode', false, false, '/add/method', false, true],
  '/add/validate': ['pageTitles.addCode', false, true, '/add/method', false, false],
  '/edit': ['pageTitles.editCode', false, false, '/', false, false],
  '/syncsettings': ['pages.syncSettings', false, false, '/', true, false],
  '/syncsettings/scankey': ['pages.scanSyncKey', false, false, '/syncsettings', false, true],
  '/settings': ['pages.settings', false, false, '/', true, false],
  '/importgoogle/start': ['pages.importGoogleStart', false, false, '/settings', false, false],
  '/importgoogle/qrcode': ['pages.importGoogleScan', false, false, '/importgoogle/start', false, true],
  '/importgoogle/confirm': ['pages.importGoogleConfirm', false, false, '/importgoogle/start', false, false],
  '/exportgoogle/start': ['pages.exportGoogleStart', false, false, '/settings', false, false],
  '/exportgoogle/qrcodes': ['pages.exportGoogleQrcodes', false, false, '/settings', false, false],
  '/passwordchange': ['password.change', false, false, '/settings', false, false],
};

/** The chrome's row for a path, or undefined when the path has none. */
export function chromeRowFor(
  path: string,
  listMode: ListMode,
  listAction: () => void,
  isScannerSupported: boolean,
): ChromeFields | undefined {
  if (path === '/') {
    return listMode === 'undelete' ? row(['edit.back', false, false, listAction, true, false]) : { ...HOME_LIST_ROW };
  }
  // Without a scanner the key page is the first step of the add wizard.
  if (path === '/add/key') return row(['pageTitles.addCode', false, false, isScannerSupported ? '/add/method' : '/', false, false]);
  const found = TABLE[path];
  return found ? row(found) : undefined;
}

/**
 * Back on the list of deleted accounts: the ordinary list again, with the home row of
 * the chrome (the path stays "/", so the controller would not apply it).
 */
export function createListAction(
  appState: Writable<AppState>,
  tokens: { refresh(sortMethod?: string | null): void },
  preferences: Readable<Preferences>,
): () => void {
  return () => {
    appState.update((state) => ({ ...state, listMode: 'list', ...HOME_LIST_ROW }));
    tokens.refresh(get(preferences).sortMethod);
  };
}

/** The chrome's update for a path change: the row merged into the state, or the state unchanged. */
export function applyChromeRow(
  state: AppState,
  path: string,
  listAction: () => void,
  isScannerSupported: boolean,
): AppState {
  const fields = chromeRowFor(path, state.listMode, listAction, isScannerSupported);
  return fields ? { ...state, ...fields } : state;
}

// The add wizard's steps, named as its step header names them.
const ADD_STEPS: Readonly<Record<string, string>> = {
  '/add/method': 'add.method',
  '/add/qrcode': 'add.qrCodeStep',
  '/add/key': 'add.keyStep',
  '/add/validate': 'add.validate',
};

/**
 * What the route announcer says for a path, in the interface's language: the page's
 * title ("Home" for the list), with the wizard's step where there is one. A path without
 * a row is named by itself, without its leading "/".
 */
export function routeAnnouncement(path: string, text: (key: string, args?: string[]) => string): string {
  const title = (key: string) => text(key);
  let page: string;
  if (path === '/') page = title('nav.home');
  else {
    const row = chromeRowFor(path, 'list', () => {}, false);
    page = row ? title(row.appBarTitle) : path.replace(/^\//, '');
    if (row && ADD_STEPS[path]) page = `${page} (${title(ADD_STEPS[path])})`;
  }
  return text('nav.navigatedTo', [page]);
}
