// Catches a settings page opened right after an unlock showing the defaults for good:
// the unlock reads the stored record only once the list is drawn, so the page must show
// that record when it is in, and never over what the user has already changed.
import { describe, expect, test } from 'vitest';
import type { StoragePort } from '../tokens/storagePort';
import { createSyncConfig } from './syncConfig';
import type { SyncManager } from './syncManager';
import { SyncSettingsForm } from './syncSettingsForm.svelte';

const API_KEY = 'tvk_acc1_user1_key1_0123456789abcdef0123456789abcdef';
const OTHER_KEY = 'tvk_acc2_user2_key2_0123456789abcdef0123456789abcdef';

function openedBeforeTheRead() {
  const syncConfig = createSyncConfig('device');
  const due = syncConfig.expectRead();
  const form = new SyncSettingsForm({
    syncConfig,
    syncer: { ping: async () => true },
    storage: {} as StoragePort,
    syncManager: {} as SyncManager,
  });
  // What the unlock's read brings in.
  const read = () => {
    syncConfig.patch({ enabled: true, __decrypted: { apiKey: API_KEY } as never });
    due.done();
  };
  return { form, read };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('a page opened before the unlock has read the stored record', () => {
  test('shows the stored switch and key once they are read', async () => {
    const { form, read } = openedBeforeTheRead();
    expect([form.switchValue, form.keyText]).toEqual([false, '']);
    read();
    await settled();
    expect([form.switchValue, form.keyText]).toEqual([true, API_KEY]);
  });

  test.each([
    ['typed a key', (form: SyncSettingsForm) => void (form.keyText = OTHER_KEY), [false, OTHER_KEY]],
    ['turned the switch', (form: SyncSettingsForm) => void (form.switchValue = true), [true, '']],
  ])('keeps what the user %s meanwhile', async (_name, edit, shown) => {
    const { form, read } = openedBeforeTheRead();
    edit(form);
    read();
    await settled();
    expect([form.switchValue, form.keyText]).toEqual(shown);
  });
});
