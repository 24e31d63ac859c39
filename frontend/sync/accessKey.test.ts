// Catches access keys accepted or refused against the rule the settings page shows.
import { describe, expect, it } from 'vitest';
import { isValidAccessKey, parseAccessKey } from './accessKey';

describe('access key rule', () => {
  it.each([
    ['tvk_acc1_user2_key3_0123abcdef', true],
    ['tvk_AcC1_UsEr_KeY9_00ff', true], // mixed case is fine in parts two to four
    ['tvk_acc_user_key_00FF', false], // upper-case hex in the secret
    ['tvk_acc_user_key', false], // four parts
    ['tvk_acc_user_key_00ff_extra', false], // six parts
    ['TVK_acc_user_key_00ff', false], // the prefix is case-sensitive
    ['tvx_acc_user_key_00ff', false],
    ['tvk__user_key_00ff', false], // empty account id
    ['tvk_acc_us-er_key_00ff', false],
    ['tvk_acc_user_key_00fg', false],
    ['tvk_acc_user_key_', false],
    [' tvk_acc_user_key_00ff', false],
    ['tvk_acc_user_key_00ff\n', false],
    ['', false],
    [null, false],
    [42, false],
  ])('%j -> %s', (key, valid) => {
    expect(isValidAccessKey(key)).toBe(valid);
  });

  it('hands out the ids as typed and the key id lower-cased', () => {
    expect(parseAccessKey('tvk_Acc_User_KeyID_beef')).toEqual({
      accountId: 'Acc',
      userId: 'User',
      keyId: 'keyid',
      signingKey: 'beef',
    });
  });
});
