// The access key of the synchronization service: "tvk_<account>_<user>_<key id>_<secret>".
// The key is a secret: nothing here logs it or quotes it in an error.

const WORD = /^[a-zA-Z0-9]+$/;
const LOWER_HEX = /^[a-f0-9]+$/;

/** The parts of a valid access key; `keyId` and `signingKey` are lower-cased for signing. */
export interface AccessKeyParts {
  accountId: string;
  userId: string;
  keyId: string;
  signingKey: string;
}

/** The parts of `text`, or null when it is not a valid access key. */
export function parseAccessKey(text: unknown): AccessKeyParts | null {
  if (typeof text !== 'string' || text === '') return null;
  const parts = text.split('_');
  if (parts.length !== 5) return null;
  const [prefix, accountId, userId, keyId, secret] = parts;
  if (prefix !== 'tvk') return null;
  if (!WORD.test(accountId) || !WORD.test(userId) || !WORD.test(keyId)) return null;
  if (!LOWER_HEX.test(secret)) return null;
  return { accountId, userId, keyId: keyId.toLowerCase(), signingKey: secret.toLowerCase() };
}

/** Whether `text` has the form of an access key (the rule shown as `sync.confApiKeySpec`). */
export function isValidAccessKey(text: unknown): boolean {
  return parseAccessKey(text) !== null;
}
