// The route table: which view the content area shows, by content state and path.
// A path that no route of the current state matches leaves the content area empty.
import type { Component } from 'svelte';
import type { ContentState } from './appState';
import { matchRoute } from './router';
import AccountListPage from '../tokens/AccountListPage.svelte';
import AddWizard from '../tokens/AddWizard.svelte';
import EditPage from '../tokens/EditPage.svelte';
import TransferExportWizard from '../io/transfer/TransferExportWizard.svelte';
import TransferImportWizard from '../io/transfer/TransferImportWizard.svelte';
import PasswordChangePage from '../vault/PasswordChangePage.svelte';
import SyncSettingsPage from '../sync/SyncSettingsPage.svelte';
import SyncKeyScanPage from '../sync/SyncKeyScanPage.svelte';
import SettingsPage from '../settings/SettingsPage.svelte';

export interface RouteEntry {
  pattern: string;
  /** The prompt is drawn by the root itself, which owns its inputs and event. */
  view: 'passwordPrompt' | Component;
}

export const ROUTES: Readonly<Partial<Record<ContentState, readonly RouteEntry[]>>> = Object.freeze({
  onboarding: [{ pattern: '/passwordprompt', view: 'passwordPrompt' }],
  ready: [
    { pattern: '/', view: AccountListPage },
    { pattern: '/add/*', view: AddWizard },
    { pattern: '/edit', view: EditPage },
    { pattern: '/passwordchange', view: PasswordChangePage },
    { pattern: '/syncsettings', view: SyncSettingsPage },
    { pattern: '/syncsettings/scankey', view: SyncKeyScanPage },
    { pattern: '/settings/*', view: SettingsPage },
    { pattern: '/importgoogle/*', view: TransferImportWizard },
    { pattern: '/exportgoogle/*', view: TransferExportWizard },
  ],
});

/** The route of the current state that matches the path, in table order. */
export function routeFor(contentState: ContentState, path: string): RouteEntry | undefined {
  return ROUTES[contentState]?.find((route) => matchRoute(route.pattern, path));
}
