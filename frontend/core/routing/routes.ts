// The route table: which view the content area shows, by content state and path.
// A path that no route of the current state matches leaves the content area empty.
//
// The pages behind the unlock are separate chunks, fetched when first shown (the account
// list's once the prompt is drawn, by the boot), so the start-up reads and keeps only what
// the prompt needs.
import type { Component } from 'svelte';
import type { ContentState } from '../appState';
import { matchRoute } from './router';

/** Fetches a page's module; the same function is answered from the loaded module next time. */
export type ViewLoader = () => Promise<{ default: Component }>;

export interface RouteEntry {
  pattern: string;
  /** The prompt is drawn by the root itself, which owns its inputs and event. */
  view: 'passwordPrompt' | ViewLoader;
}

const accountList: ViewLoader = () => import('../../tokens/AccountListPage.svelte');

export const ROUTES: Readonly<Partial<Record<ContentState, readonly RouteEntry[]>>> = Object.freeze({
  onboarding: [{ pattern: '/passwordprompt', view: 'passwordPrompt' }],
  ready: [
    { pattern: '/', view: accountList },
    { pattern: '/add/*', view: () => import('../../tokens/AddWizard.svelte') },
    { pattern: '/edit', view: () => import('../../tokens/EditPage.svelte') },
    { pattern: '/passwordchange', view: () => import('../../vault/PasswordChangePage.svelte') },
    { pattern: '/syncsettings', view: () => import('../../sync/SyncSettingsPage.svelte') },
    { pattern: '/syncsettings/scankey', view: () => import('../../sync/SyncKeyScanPage.svelte') },
    { pattern: '/settings/*', view: () => import('../../settings/SettingsPage.svelte') },
    { pattern: '/importgoogle/*', view: () => import('../../io/transfer/TransferImportWizard.svelte') },
    { pattern: '/exportgoogle/*', view: () => import('../../io/transfer/TransferExportWizard.svelte') },
  ],
});

/** The route of the current state that matches the path, in table order. */
export function routeFor(contentState: ContentState, path: string): RouteEntry | undefined {
  return ROUTES[contentState]?.find((route) => matchRoute(route.pattern, path));
}

/** The page an unlock lands on: fetched while the prompt waits, so the unlock never waits for it. */
export const FIRST_PAGE_AFTER_UNLOCK: ViewLoader = accountList;
