// A small router over the History API: routes are real paths (the host answers every
// unknown path with the page), the current location is one observable store, and a
// navigation pushes a history entry unless asked to replace the current one.
import { readable, writable, type Readable } from 'svelte/store';
import { log } from '../log';

export interface Location {
  /** The path, always beginning with "/", without query or fragment. */
  path: string;
  /** The query text with its "?", or "". */
  search: string;
}

export interface Router {
  readonly location: Readable<Location>;
  /** The current path, for views that only need it. */
  readonly path: Readable<string>;
  navigate(to: string, options?: { replace?: boolean }): void;
  current(): Location;
  /** Stops following the browser's back and forward buttons. */
  dispose(): void;
}

// The page's own address when none is given (the tests' and tools' default).
const PAGE_BASE = 'qavo://localhost/index.html';

/**
 * Resolves a target against the page's address into the path and query the browser will
 * show ("/add/../settings" is "/settings"); a link written in hash form ("#/settings")
 * maps to its path, and a bare name ("settings") is taken from the root. A target on
 * another origin ("//evil.example/x") or one that is no address gives undefined.
 */
export function parseTarget(to: string, base: string = PAGE_BASE): Location | undefined {
  let target = typeof to === 'string' ? to.trim() : '';
  if (target.startsWith('#')) target = target.slice(1);
  if (!target.startsWith('/') && !/^[a-z][a-z0-9+.-]*:/i.test(target)) target = `/${target}`;
  let url: URL;
  let page: URL;
  try {
    page = new URL(base);
    url = new URL(target, page);
  } catch {
    return undefined;
  }
  // Compared by scheme and host: the origin of a custom scheme's address is opaque.
  if (url.protocol !== page.protocol || url.host !== page.host) return undefined;
  return { path: url.pathname || '/', search: url.search };
}

/**
 * Whether a route pattern matches a path: exactly, letters compared case-sensitively;
 * a pattern ending in "/*" also matches every path below its stem.
 */
export function matchRoute(pattern: string, path: string): boolean {
  if (pattern.endsWith('/*')) {
    const stem = pattern.slice(0, -2);
    return path === stem || path.startsWith(`${stem}/`);
  }
  return pattern === path;
}

export interface HistoryLike {
  pushState(data: unknown, unused: string, url: string): void;
  replaceState(data: unknown, unused: string, url: string): void;
}

export interface RouterEnvironment {
  history: HistoryLike;
  location: { href: string; pathname: string; search: string };
  addEventListener(type: 'popstate', listener: () => void): void;
  removeEventListener(type: 'popstate', listener: () => void): void;
}

export function createRouter(env: RouterEnvironment = window): Router {
  const read = (): Location => ({ path: env.location.pathname || '/', search: env.location.search || '' });
  const location = writable<Location>(read());
  let now = read();
  const onPopState = () => {
    now = read();
    location.set(now);
  };
  env.addEventListener('popstate', onPopState);

  const path = readable(now.path, (set) => location.subscribe((value) => set(value.path)));

  return {
    location: { subscribe: location.subscribe },
    path,
    current: () => now,
    navigate(to, options = {}) {
      const next = parseTarget(to, env.location.href);
      if (!next) {
        log.warn('Router: refusing a target outside the page');
        return;
      }
      const url = `${next.path}${next.search}`;
      if (options.replace) env.history.replaceState(null, '', url);
      else if (next.path !== now.path || next.search !== now.search) env.history.pushState(null, '', url);
      now = next;
      location.set(next);
    },
    dispose() {
      env.removeEventListener('popstate', onPopState);
    },
  };
}

let instance: Router | null = null;

/** The page's one router. */
export function getRouter(): Router {
  instance ??= createRouter();
  return instance;
}
