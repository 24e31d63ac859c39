// The copy that sealing and opening take of a value must be exactly what its JSON text
// gives back: the same members in the same order, the same numbers, the same members
// left out, "__proto__" kept as a member, and the same errors where there is no text.
import { describe, expect, test } from 'vitest';
import fc from 'fast-check';
import { propertyParameters, testProp } from '../testing/propertyRuns';
import { jsonCopy } from './jsonCopy';

type Outcome = { text: string | undefined; value: unknown } | { error: string };

function outcome(copy: () => unknown): Outcome {
  try {
    const value = copy();
    return { text: JSON.stringify(value), value };
  } catch (error) {
    return { error: error instanceof Error ? error.name : typeof error };
  }
}

const throughText = (value: unknown) => {
  const text = JSON.stringify(value);
  return text === undefined ? undefined : JSON.parse(text);
};

function expectSame(value: unknown): void {
  const expected = outcome(() => throughText(value));
  const actual = outcome(() => jsonCopy(value));
  // Key order and every number (-0 included) through the text and `toStrictEqual`.
  expect(actual).toStrictEqual(expected);
}

describe('a copy as the JSON text gives it back', () => {
  testProp([fc.anything({ withBoxedValues: true, withSparseArray: true, withTypedArray: true, withDate: true, withMap: true, withSet: true, withBigInt: true, withNullPrototype: true, withObjectString: true })], propertyParameters(400))(
    'for any value',
    (value) => expectSame(value),
  );

  testProp([fc.jsonValue()], propertyParameters(200))('for any JSON value, which it copies whole', (value) => {
    const copy = jsonCopy(value);
    expect(copy).toStrictEqual(throughText(value));
    if (value !== null && typeof value === 'object') expect(copy).not.toBe(value);
  });

  const cyclic: Record<string, unknown> = { a: 1 };
  cyclic.self = { back: cyclic };
  const parsed = JSON.parse('{"a":1,"__proto__":{"polluted":true},"b":[{"__proto__":null}]}');
  test.each([
    ['members JSON leaves out', { a: undefined, b: () => 1, c: Symbol('s'), d: 2 }],
    ['the same in an array, written null', [undefined, () => 1, Symbol('s'), NaN, -Infinity, -0, 1e21]],
    ['an array with holes', [1, , 3]], // eslint-disable-line no-sparse-arrays
    ['toJSON, given its key', { when: new Date(0), own: { toJSON: (key: string) => `key:${key}` } }],
    ['boxed primitives', [Object(1), Object('s'), Object(false)]],
    ['a typed array and a map', { bytes: new Uint8Array([1, 2]), map: new Map([[1, 2]]) }],
    ['integer-like keys first, then the others in order', { b: 1, 2: 'two', a: 2, 1: 'one' }],
    ['"__proto__" from parsed text, kept as a member', parsed],
    ['a cycle', cyclic],
    ['a BigInt', { n: 1n }],
    ['nothing at all', undefined],
    ['a function alone', () => 1],
  ])('%s', (_, value) => {
    expectSame(value);
  });

  test('"__proto__" stays a member and never becomes the prototype', () => {
    const copy = jsonCopy(JSON.parse('{"__proto__":{"polluted":true}}')) as Record<string, unknown>;
    expect(Object.getPrototypeOf(copy)).toBe(Object.prototype);
    expect(Object.keys(copy)).toEqual(['__proto__']);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });
});
