// The pages of the route table are fetched as separate modules the first time they are
// shown. Each module is fetched once per page life: a view shown again is drawn from the
// loaded module at once, and a load in flight is shared. A failed load is forgotten, so
// the next visit of the route tries again.
import type { Component } from 'svelte';
import type { ViewLoader } from './routes';

const loaded = new Map<ViewLoader, Component>();
const pending = new Map<ViewLoader, Promise<Component>>();

/** The view's component when its module has been loaded already. */
export function loadedView(loader: ViewLoader): Component | undefined {
  return loaded.get(loader);
}

/** Loads the view's module (once) and answers its component. */
export function loadView(loader: ViewLoader): Promise<Component> {
  const known = loaded.get(loader);
  if (known) return Promise.resolve(known);
  let load = pending.get(loader);
  if (!load) {
    load = loader()
      .then((module) => {
        if (typeof module?.default !== 'function') throw new Error('the page module has no view');
        loaded.set(loader, module.default);
        return module.default;
      })
      .finally(() => pending.delete(loader));
    pending.set(loader, load);
  }
  return load;
}
