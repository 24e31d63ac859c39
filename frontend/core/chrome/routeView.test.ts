// @vitest-environment jsdom
// The pages behind the route table come from their own modules: catches a page that never
// appears once its module arrives, a module fetched again on every visit, a failed fetch
// that leaves the content area blank (or is never tried again), and start-up work that
// runs before the first screen is drawn.
import { flushSync } from 'svelte';
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import RouteView from './RouteView.svelte';
import ProbeView from './testing/ProbeView.svelte';
import type { ViewLoader } from '../routing/routes';
import { loadEnglish, mountWidget, unmountAll } from '../../ui/testing/dom';

beforeAll(loadEnglish);
afterEach(() => {
  unmountAll();
  vi.restoreAllMocks();
});

const settled = () => new Promise((resolve) => setTimeout(resolve, 0)).then(() => flushSync());

describe('a route view from its own module', () => {
  test('draws the page once its module arrives, and from the loaded module at once next time', async () => {
    const load = vi.fn<ViewLoader>(async () => ({ default: ProbeView }));
    const first = mountWidget(RouteView, { load });
    expect(first.target.querySelector('[data-probe-view]')).toBeNull();
    await settled();
    expect(first.target.querySelector('[data-probe-view]')).not.toBeNull();
    unmountAll();

    const again = mountWidget(RouteView, { load });
    expect(again.target.querySelector('[data-probe-view]')).not.toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
  });

  test('a module that cannot be fetched shows the error instead of an empty page, and the next visit tries again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    const load = vi.fn<ViewLoader>(async () => {
      if (fail) throw new TypeError('Importing a module script failed.');
      return { default: ProbeView };
    });
    const broken = mountWidget(RouteView, { load });
    await settled();
    const alert = broken.target.querySelector('[role="alert"]');
    expect(alert?.textContent?.trim()).toBe('This page could not be loaded.');
    expect(broken.target.querySelector('[data-probe-view]')).toBeNull();
    unmountAll();

    fail = false;
    const retried = mountWidget(RouteView, { load });
    await settled();
    expect(retried.target.querySelector('[data-probe-view]')).not.toBeNull();
    expect(retried.target.querySelector('[role="alert"]')).toBeNull();
    expect(load).toHaveBeenCalledTimes(2);
  });

  // This compiles every page of the program in this process, which on a busy machine takes
  // longer than the default limit.
  test('every page of the route table is a module of its own that has a view', async () => {
    const { ROUTES } = await import('../routing/routes');
    const loaders = (ROUTES.ready ?? []).map((route) => route.view).filter((view) => typeof view === 'function');
    expect(loaders).toHaveLength(ROUTES.ready?.length ?? -1);
    for (const load of loaders) expect(typeof (await load()).default).toBe('function');
  }, 180_000);
});

describe('work after the first screen', () => {
  test('runs only after the frame that draws the prompt, and at once once it has been drawn', async () => {
    vi.resetModules();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    try {
      const { afterFirstScreen, firstScreenDrawn } = await import('../boot/firstScreen');
      const ran: string[] = [];
      afterFirstScreen(() => ran.push('workers'));
      await settled();
      expect(ran).toEqual([]);

      firstScreenDrawn();
      await settled();
      expect(ran).toEqual([]);
      for (const frame of frames.splice(0)) frame(0);
      await settled();
      expect(ran).toEqual(['workers']);

      afterFirstScreen(() => ran.push('later'));
      await settled();
      expect(ran).toEqual(['workers', 'later']);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
