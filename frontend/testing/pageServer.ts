// The page tests' Vite server and chromium switches, without vitest: the page
// project's set-up (pageRunSetup.ts) starts them in vitest's own process.
import { createServer, type ViteDevServer } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { resolve } from 'node:path';

export const repoRoot = resolve(__dirname, '../..');
export const artefactsDir = resolve(repoRoot, 'build/test-artefacts');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-first-run',
];

// The CommonJS packages the front end imports (the transfer codec's): pre-bundled, so the
// browser can load them as modules; everything else is served as it is.
const COMMONJS_DEPENDENCIES = ['protobufjs/minimal.js', 'qrcode'];

/** The Vite server of the page tests on a free loopback port. */
export async function startPageServer(): Promise<{ server: ViteDevServer; baseUrl: string }> {
  const server = await createServer({
    configFile: false,
    root: repoRoot,
    logLevel: 'error',
    plugins: [
      svelte(),
      {
        name: 'qavo-test-document',
        configureServer(s) {
          s.middlewares.use((req, res, next) => {
            const url = new URL(req.url ?? '/', 'http://127.0.0.1');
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

export const chromiumLaunchOptions = (args: string[] = []) => ({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [...CHROMIUM_ARGS, ...args],
});

