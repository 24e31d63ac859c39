// Catches an orientation store that never follows the screen, or stays subscribed to it.
import { afterEach, describe, expect, test, vi } from 'vitest';
import { get } from 'svelte/store';

afterEach(() => vi.unstubAllGlobals());

async function freshOrientation() {
  vi.resetModules();
  return (await import('./orientation')).getOrientation();
}

describe('orientation', () => {
  test('starts at the screen orientation type and follows its change events', async () => {
    const screenOrientation = Object.assign(new EventTarget(), { type: 'landscape-primary' });
    vi.stubGlobal('screen', { orientation: screenOrientation });
    const orientation = await freshOrientation();
    const seen: string[] = [];
    const stop = orientation.subscribe((type) => seen.push(type));
    screenOrientation.type = 'portrait-primary';
    screenOrientation.dispatchEvent(new Event('change'));
    stop();
    screenOrientation.type = 'landscape-secondary';
    screenOrientation.dispatchEvent(new Event('change'));
    expect(seen).toEqual(['landscape-primary', 'portrait-primary']);
    expect(get(orientation)).toBe('landscape-secondary');
  });

  test('without the orientation interface the orientation media query decides', async () => {
    vi.stubGlobal('screen', {});
    vi.stubGlobal('matchMedia', () => ({ matches: true, addEventListener() {}, removeEventListener() {} }));
    expect(get(await freshOrientation())).toBe('portrait-primary');
  });
});
