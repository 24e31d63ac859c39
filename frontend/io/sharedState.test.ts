// The shared state leaves every clear part behind and keeps everything sealed.
import { describe, expect, it } from 'vitest';
import { buildSharedState } from './sharedState';
import type { TokenList } from '../tokens/tokenRecord';

const list = {
  format: 4,
  modified_at: 9,
  config: [{ id: 'a', lastOp: 1, __encrypted: 'e1', __decrypted: { name: 'Mail', key: 'JBSWY3DPEHPK3PXP' }, when: new Date(0) }],
  pwdChangeSig: 's'.repeat(64),
  prevPwdChangeSig: '',
  __decrypted: { pwdChangeToken: { 0: 1 } },
  __encrypted: 'top',
  __encryptionConfig: { format: 4 },
  extra: 'not shared',
} as unknown as TokenList & { config: { __decrypted: { key: string } }[] };

describe('buildSharedState', () => {
  it('keeps the sealed fields in order and drops every clear part', () => {
    const text = buildSharedState(list);
    expect(text).not.toContain('JBSWY3DPEHPK3PXP');
    expect(text).not.toContain('__decrypted');
    const state = JSON.parse(text);
    expect(Object.keys(state)).toEqual(['format', 'modified_at', 'pwdChangeSig', 'prevPwdChangeSig', '__encrypted', '__encryptionConfig', 'config']);
    expect(state.config).toEqual([{ id: 'a', lastOp: 1, __encrypted: 'e1', when: '1970-01-01T00:00:00.000Z' }]);
  });

  it('a list without a signature has none, and no previous one reads ""', () => {
    const state = buildSharedState({ ...list, pwdChangeSig: '', prevPwdChangeSig: undefined as never, config: undefined as never }, false);
    expect('pwdChangeSig' in state).toBe(false);
    expect(state.prevPwdChangeSig).toBe('');
    expect(state.config).toEqual([]);
  });

  it('does not change the list it is given', () => {
    buildSharedState(list, false);
    expect(list.config[0].__decrypted.key).toBe('JBSWY3DPEHPK3PXP');
  });
});
