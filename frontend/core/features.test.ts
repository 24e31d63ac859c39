// Catches wrong answers of the feature registry: providers not called (or called with the
// wrong arguments), absent options reported as falsy, defaults not installed.
import { beforeEach, describe, expect, it } from 'vitest';
import { features, installFeatureDefaults } from './features';

describe('features', () => {
  beforeEach(() => features.setAll({}));

  it.each([
    // name, value, get(name, 'dflt'), isTruthy, isFalsy
    ['absent', undefined, 'dflt', false, false],
    ['true constant', true, true, true, false],
    ['zero constant', 0, 0, false, true],
    ['empty text', '', '', false, true],
    ['null constant', null, null, false, true],
    ['truthy provider', () => 'yes', 'yes', true, false],
    ['falsy provider', () => 0, 0, false, true],
  ])('%s', (_label, value, got, truthy, falsy) => {
    if (_label !== 'absent') features.set('opt', value);
    expect(features.has('opt')).toBe(_label !== 'absent');
    expect(features.get('opt', 'dflt')).toBe(got);
    expect(features.isTruthy('opt')).toBe(truthy);
    expect(features.isFalsy('opt')).toBe(falsy);
  });

  it('calls a provider without arguments for get and with the arguments for the tests', () => {
    const calls: unknown[] = [];
    features.set('p', (args?: Record<string, unknown>) => {
      calls.push(args);
      return args?.on;
    });
    expect(features.get('p')).toBeUndefined();
    expect(features.isTruthy('p', { on: true })).toBe(true);
    expect(features.isFalsy('p')).toBe(true);
    expect(calls).toEqual([undefined, { on: true }, {}]);
  });

  it('setAll replaces the whole map', () => {
    features.set('old', 1);
    features.setAll({ fresh: 2 });
    expect(features.has('old')).toBe(false);
    expect(features.get('fresh')).toBe(2);
  });

  it('treats inherited object names as absent options', () => {
    expect(features.has('constructor')).toBe(false);
    expect(features.isFalsy('toString')).toBe(false);
    expect(features.get('__proto__', 7)).toBe(7);
  });

  it('installs the five defaults and returns the registry', () => {
    features.set('stray', true);
    expect(installFeatureDefaults()).toBe(features);
    expect(features.has('stray')).toBe(false);
    expect(features.get('ui.withShadow')).toBe(true);
    expect(features.get('ui.fadeInDuration')).toBe(400);
    expect(features.isTruthy('ui.icons.withFillCurrent')).toBe(true);
    expect(features.isFalsy('ui.icons.withStrokeCurrent')).toBe(true);
    expect(features.get('syncMode')).toBe('sse');
  });
});
