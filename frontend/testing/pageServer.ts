// The page tests' Vite server and chromium switches, without vitest: the page
// project's set-up (pageRunSetup.ts) starts them in vitest's own process.
import { createServer, type ViteDevServer } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Plugin } from 'vite';

export const repoRoot = resolve(__dirname, '../..');
export const artefactsDir = resolve(repoRoot, 'build/test-artefacts');

export const HARNESS_DISABLED_FEATURES = ['SpareRendererForSitePerProcess', 'WebUIOmniboxPopup', 'WebUIOmniboxAimPopup'];

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-first-run',
  // No renderer kept ready for the next new page: most pages here are reused, and each
  // spare made and thrown away cost a process start. No omnibox popups: headless chromium
  // makes two for every browser context, each a renderer of its own that costs about as
  // much as the page. (chromium.sh adds these to playwright's own list.)
  `--disable-features=${HARNESS_DISABLED_FEATURES.join(',')}`,
];

// The CommonJS packages the front end imports (the transfer codec's): pre-bundled, so the
// browser can load them as modules; everything else is served as it is.
const COMMONJS_DEPENDENCIES = ['protobufjs/minimal.js', 'qrcode'];

// The icon package is one module of 2.8 MB holding every drawing; a production build keeps
// only those the icon set imports, but a development server would send and parse it all
// for every page a test opens. Here each importer gets a module with just the drawings
// its source names, as they stand in the package.
const ICON_PACKAGE = '@mdi/js';
const ICON_MODULE = '\0qavo-icons:';

function iconsNamedByImporter(): Plugin {
  let drawings: Map<string, string> | undefined;
  return {
    name: 'qavo-icons-named',
    enforce: 'pre',
    resolveId(id, importer) {
      return id === ICON_PACKAGE && importer ? `${ICON_MODULE}${importer}` : null;
    },
    load(id) {
      if (!id.startsWith(ICON_MODULE)) return null;
      const importer = id.slice(ICON_MODULE.length).replace(/\?.*$/, '');
      if (!drawings) {
        const text = readFileSync(resolve(repoRoot, 'node_modules', ICON_PACKAGE, 'mdi.js'), 'utf8');
        drawings = new Map([...text.matchAll(/^export var (mdi\w+) = .*$/gm)].map((m) => [m[1], m[0]]));
      }
      const named = new Set(readFileSync(importer, 'utf8').match(/\bmdi[A-Z]\w*/g) ?? []);
      return [...named].flatMap((name) => drawings!.get(name) ?? []).join('\n');
    },
  };
}

/** The cookie that chooses the brand catalogue's stand-in; see `serveHostFiles`. */
export const BRANDS_COOKIE = 'qavo-test-brands';

function brandsChosen(req: IncomingMessage): string | null {
  for (const part of (req.headers.cookie ?? '').split(';')) {
    const [name, ...value] = part.trim().split('=');
    if (name === BRANDS_COOKIE) return decodeURIComponent(value.join('='));
  }
  return null;
}

/** An empty document of the server's origin, where a page waits between two tests. */
export const BLANK_PATH = '/__blank';

const staticDir = resolve(repoRoot, 'frontend/static');
const BRAND_CATALOGUE = '/img/brands/icons.json';
const BRAND_ICONS = '/img/brands/icons/';
const BRAND_ICON = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect width="24" height="24"/></svg>';

/**
 * The files the host serves from its asset table beside the page: the language files and
 * the images, from frontend/static, on any path a route puts in front of them. The brand
 * catalogue is made at build time; a test chooses its stand-in with the cookie named
 * BRANDS_COOKIE (its context's cookies go with every request of the page, whatever
 * path the page has moved to): a catalogue's JSON text, whose icons are all one square,
 * or a status code to fail with; without it the catalogue is empty.
 */
export function serveHostFiles(req: IncomingMessage, res: ServerResponse, path: string): boolean {
  const at = /^\/(frontend|node_modules|@)/.test(path) ? -1 : path.search(/\/(locales|img)\//);
  if (at < 0) return false;
  const served = path.slice(at);
  if (served === BRAND_CATALOGUE || served.startsWith(BRAND_ICONS)) {
    const brands = brandsChosen(req);
    if (served.startsWith(BRAND_ICONS) && brands !== null) {
      res.setHeader('Content-Type', 'image/svg+xml');
      res.end(BRAND_ICON);
    } else if (served === BRAND_CATALOGUE && brands !== null && /^\d{3}$/.test(brands)) {
      res.statusCode = Number(brands);
      res.end();
    } else if (served === BRAND_CATALOGUE) {
      res.setHeader('Content-Type', 'application/json');
      res.end(brands ?? '{}');
    } else {
      res.statusCode = 404;
      res.end();
    }
    return true;
  }
  const file = resolve(staticDir, `.${served}`);
  try {
    if (!file.startsWith(`${staticDir}/`)) throw new Error('outside');
    const body = readFileSync(file);
    res.setHeader('Content-Type', file.endsWith('.svg') ? 'image/svg+xml' : file.endsWith('.json') ? 'application/json' : 'application/octet-stream');
    res.end(body);
  } catch {
    res.statusCode = 404;
    res.end();
  }
  return true;
}

/**
 * The server sends the sources' modules as "no-cache", for a developer's edits; in a test
 * run nothing changes under it (no hot reload), so the browser may keep them, and a page
 * that loads its entry again for the next test asks for none of them again.
 */
function keepModulesCached(res: ServerResponse): void {
  const set = res.setHeader.bind(res);
  res.setHeader = (name: string, value: number | string | readonly string[]) =>
    set(name, name.toLowerCase() === 'cache-control' && value === 'no-cache' ? 'max-age=86400' : value);
}

/** The Vite server of the page tests on a free loopback port. */
export async function startPageServer(): Promise<{ server: ViteDevServer; baseUrl: string }> {
  const server = await createServer({
    configFile: false,
    root: repoRoot,
    logLevel: 'error',
    plugins: [
      iconsNamedByImporter(),
      svelte(),
      {
        name: 'qavo-test-document',
        configureServer(s) {
          s.middlewares.use((req, res, next) => {
            keepModulesCached(res);
            const url = new URL(req.url ?? '/', 'http://127.0.0.1');
            if (url.pathname === BLANK_PATH) {
              res.setHeader('Content-Type', 'text/html; charset=utf-8');
              res.end('<!doctype html><html lang="en"><head><meta charset="UTF-8"></head><body></body></html>');
              return;
            }
            if (serveHostFiles(req, res, url.pathname)) return;
            if (url.pathname !== '/__page') return next();
            const mod = url.searchParams.get('module') ?? '';
            const head = url.searchParams.get('head') ?? '';
            res.setHeader('Content-Type', 'text/html; charset=utf-8');
            res.end(
              `<!doctype html><html lang="en" dir="ltr"><head><meta charset="UTF-8">${head}</head>` +
                `<body><div id="qavoly_app"></div><script type="module" src="/${mod}"></script></body></html>`,
            );
          });
        },
      },
    ],
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false, fs: { allow: [repoRoot] } },
    optimizeDeps: { noDiscovery: true, include: [...COMMONJS_DEPENDENCIES] },
  });
  await server.listen();
  const address = server.httpServer?.address();
  if (!address || typeof address === 'string') throw new Error('page harness: no server address');
  return { server, baseUrl: `http://127.0.0.1:${address.port}` };
}

// Debian's chromium, by way of a script that merges the feature switches.
const CHROMIUM = resolve(repoRoot, 'frontend/testing/chromium.sh');

export const chromiumLaunchOptions = (args: string[] = []) => ({
  executablePath: CHROMIUM,
  headless: true,
  args: [...CHROMIUM_ARGS, ...args],
});

