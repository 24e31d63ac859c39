// Request addresses of the four operations, exactly as they are sent and signed.
import { writable } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { createSyncer } from './syncer';
import { createSyncConfig, type SyncConfigRecord } from './syncConfig';

const PROD = 'https://prod.example/?route=';
const LOCAL = 'https://127.0.0.1:8143/?route=';

function syncerSendingTo(fields: Partial<SyncConfigRecord>) {
  const urls: string[] = [];
  const fetch = (async (url: string) => {
    urls.push(url);
    return new Response(url.includes('/clients') ? '{"client_id":"x"}' : null, { status: url.includes('/states&') ? 204 : 200 });
  }) as unknown as typeof globalThis.fetch;
  const syncConfig = createSyncConfig('name');
  syncConfig.patch({
    enabled: true,
    clientId: '01jdev',
    isLocalStateDirty: true,
    __decrypted: { apiKey: 'tvk_Acc1_User2_kid_00ff', accountId: 'Acc1', userId: 'User2', groupId: 'default' },
    ...fields,
  });
  const syncer = createSyncer({ sync: { server: { prod: PROD, local: LOCAL } } }, syncConfig, { add() {} }, writable({}), { fetch });
  return { syncer, urls };
}

const ids = 'account_id=Acc1&user_id=User2&group_id=default&client_id=01jdev';
const list = { __encrypted: 'top', config: [] };

describe('request addresses', () => {
  it.each([
    { name: 'a pull without a last state id has no sid', fields: {}, run: 'pull', address: `${PROD}/states&${ids}` },
    { name: 'a pull after state 41', fields: { lastSharedStateSid: 41 }, run: 'pull', address: `${PROD}/states&${ids}&sid=41` },
    { name: 'a forced pull', fields: { lastSharedStateSid: '7' }, run: 'force', address: `${PROD}/states&${ids}&sid=7&force=1` },
    { name: 'the local server', fields: { serverToUse: 'local' }, run: 'pull', address: `${LOCAL}/states&${ids}` },
    { name: 'an unknown server name falls back to prod', fields: { serverToUse: 'staging' }, run: 'pull', address: `${PROD}/states&${ids}` },
    { name: 'a registration', fields: {}, run: 'register', address: `${PROD}/clients` },
    { name: 'a push', fields: {}, run: 'push', address: `${PROD}/states` },
    {
      name: 'a ping asks for the account and user of its candidate key, not of the saved one',
      fields: {},
      run: 'ping',
      address: `${PROD}/ping&account_id=Other9&user_id=User9&group_id=default&client_id=01jdev`,
    },
  ] as const)('$name', async ({ fields, run, address }) => {
    const { syncer, urls } = syncerSendingTo(fields);
    if (run === 'pull') await syncer.syncDown();
    if (run === 'force') await syncer.syncDown(true);
    if (run === 'register') await syncer.registerWithServer();
    if (run === 'push') await syncer.syncUp(list);
    if (run === 'ping') await syncer.ping('tvk_Other9_User9_kid2_abcd');
    expect(urls).toEqual([address]);
  });
});
