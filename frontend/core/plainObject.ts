// The one check that a value read from outside (a stored file, a pulled state, a reply)
// is a record of members: an object, not null and not an array.
export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
