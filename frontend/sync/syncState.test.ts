// Catches a sync status that shows the wrong icon or text for a configuration.
import { get, writable } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { defaultSyncConfig, type SyncConfigRecord } from './syncConfig';
import { createSyncState, deriveSyncStatus, SYNC_STATUS_NONE } from './syncState';

describe('sync status', () => {
  it.each([
    [{ enabled: false, isRegistered: false, isErrorState: false }, 1, 'iconCloudOffline', 'sync.disabled'],
    [{ enabled: false, isRegistered: true, isErrorState: false }, 1, 'iconCloudOffline', 'sync.disabled'],
    [{ enabled: true, isRegistered: false, isErrorState: false }, 64, 'iconCloudOffline', 'sync.notRegistered'],
    [{ enabled: true, isRegistered: true, isErrorState: false }, 10, 'iconCloudSync', 'sync.enabled'],
    [{ enabled: true, isRegistered: true, isErrorState: true }, 65, 'iconCloudOffline', 'sync.error'],
    // The error outranks "disabled".
    [{ enabled: false, isRegistered: false, isErrorState: true }, 65, 'iconCloudOffline', 'sync.error'],
    [null, 65, 'iconCloudOffline', 'sync.error'],
  ])('%j -> %i %s %s', (record, state, icon, text) => {
    const status = deriveSyncStatus(record as SyncConfigRecord | null);
    expect([status.state, status.icon, status.text]).toEqual([state, icon, text]);
    expect(status.SYNC_ACTIVE).toBe(10);
  });

  it('follows every change of the configuration', () => {
    const config = writable<SyncConfigRecord>(defaultSyncConfig('name'));
    const state = createSyncState(config);
    const seen: number[] = [];
    const stop = state.subscribe((s) => seen.push(s.state));
    config.update((c) => ({ ...c, enabled: true }));
    config.update((c) => ({ ...c, isRegistered: true }));
    config.update((c) => ({ ...c, isErrorState: true }));
    stop();
    expect(seen).toEqual([1, 64, 10, 65]);
    expect(get(state).state).toBe(65);
    expect(SYNC_STATUS_NONE).toMatchObject({ state: 0, icon: 'iconCloud', text: 'sync.none' });
  });
});
