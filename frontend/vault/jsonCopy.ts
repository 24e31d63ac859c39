// A deep copy of a value exactly as its JSON text gives it back
// (`JSON.parse(JSON.stringify(value))`), made without writing the text. Writing and
// reading the text of a large sealed list costs tens of milliseconds in the page, since
// every envelope is a string full of quotes to escape and unescape; here strings are
// shared, which is safe because they cannot change. Whatever JSON treats in its own way
// comes out as JSON gives it: `toJSON`, boxed primitives, numbers that are not finite,
// -0, members left out (undefined, functions, symbols) and array holes, "__proto__" as
// an own member; a cycle or a BigInt raises a TypeError as the text would.

/** The copy, or undefined where `JSON.stringify` gives no text at all. */
export function jsonCopy<T>(value: T): T | undefined {
  return copyProperty(value, '', []) as T | undefined;
}

function copyProperty(value: unknown, key: string, ancestors: object[]): unknown {
  if (value !== null && (typeof value === 'object' || typeof value === 'bigint')) {
    const toJSON = (value as { toJSON?: unknown }).toJSON;
    if (typeof toJSON === 'function') value = toJSON.call(value, key);
  }
  if (value instanceof Number) value = Number(value);
  else if (value instanceof String) value = String(value);
  else if (value instanceof Boolean || value instanceof BigInt) value = value.valueOf();

  switch (typeof value) {
    case 'string':
    case 'boolean':
      return value;
    case 'number':
      // The text of -0 is "0"; NaN and the infinities are written null.
      return Number.isFinite(value) ? (value === 0 ? 0 : value) : null;
    case 'bigint':
      throw new TypeError('A BigInt has no JSON form');
    case 'object':
      if (value === null) return null;
      return Array.isArray(value) ? copyArray(value, ancestors) : copyObject(value, ancestors);
    default:
      // undefined, a function or a symbol: no text.
      return undefined;
  }
}

function enter(value: object, ancestors: object[]): void {
  if (ancestors.includes(value)) throw new TypeError('A cyclic value has no JSON form');
  ancestors.push(value);
}

function copyArray(value: unknown[], ancestors: object[]): unknown[] {
  enter(value, ancestors);
  const length = value.length;
  const out = new Array<unknown>(length);
  for (let i = 0; i < length; i++) {
    const item = copyProperty(value[i], String(i), ancestors);
    out[i] = item === undefined ? null : item;
  }
  ancestors.pop();
  return out;
}

function copyObject(value: object, ancestors: object[]): Record<string, unknown> {
  enter(value, ancestors);
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(value)) {
    const item = copyProperty((value as Record<string, unknown>)[key], key, ancestors);
    if (item === undefined) continue;
    // An assignment to "__proto__" would set the prototype; the parse makes a member.
    if (key === '__proto__') Object.defineProperty(out, key, { value: item, writable: true, enumerable: true, configurable: true });
    else out[key] = item;
  }
  ancestors.pop();
  return out;
}
