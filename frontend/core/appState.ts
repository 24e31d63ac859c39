// What the chrome shows and which state the content is in; one record for the whole page.
import { writable, type Writable } from 'svelte/store';

/** What the Back button does: nothing (hidden), a route path, or an action. */
export type BackButtonTarget = string | (() => void) | undefined;

export type ListMode = 'list' | 'undelete';
export type ContentState = 'booting' | 'loading' | 'onboarding' | 'ready';

export interface AppState {
  listMode: ListMode;
  showProgressBar: boolean;
  backButtonTarget: BackButtonTarget;
  showBottomBar: boolean;
  transparentInterface: boolean;
  /** Translation key of the page title, also the document title. */
  appBarTitle: string;
  showAppBarIcon: boolean;
  contentState: ContentState;
}

export function initialAppState(): AppState {
  return {
    listMode: 'list',
    showProgressBar: false,
    backButtonTarget: undefined,
    showBottomBar: true,
    transparentInterface: false,
    appBarTitle: '',
    showAppBarIcon: true,
    contentState: 'booting',
  };
}

let instance: Writable<AppState> | undefined;

/** The single application-state store of the page. */
export function getAppState(): Writable<AppState> {
  instance ??= writable(initialAppState());
  return instance;
}
