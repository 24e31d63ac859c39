// The test entry of the account pages built the way the program's page is built (Vite,
// production Svelte), served from 127.0.0.1 for measurements; the dev server's
// development build checks far more and would not show the page's real cost.
import { build } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { createServer, type Server } from 'node:http';
import { readFileSync } from 'node:fs';
import { extname, join, resolve } from 'node:path';
import { repoRoot } from '../../testing/page';
import { serveHostFiles } from '../../testing/pageServer';

const ENTRY = 'frontend/tokens/testing/pagesEntry.ts';
const TYPES: Record<string, string> = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html' };

export interface BuiltPages {
  url: string;
  close(): Promise<void>;
}

export async function serveBuiltPages(): Promise<BuiltPages> {
  const outDir = resolve(repoRoot, 'build/tokens-pages');
  await build({
    configFile: false,
    root: repoRoot,
    logLevel: 'error',
    plugins: [svelte()],
    build: {
      outDir,
      emptyOutDir: true,
      target: 'es2022',
      manifest: true,
      rollupOptions: { input: resolve(repoRoot, ENTRY) },
    },
  });
  const manifest = JSON.parse(readFileSync(join(outDir, '.vite/manifest.json'), 'utf8')) as Record<
    string,
    { file: string; css?: string[] }
  >;
  const entry = manifest[ENTRY];
  const page =
    '<!doctype html><html lang="en" dir="ltr"><head><meta charset="UTF-8">' +
    '<style>html,body,#qavoly_app{height:100%;margin:0}</style>' +
    (entry.css ?? []).map((css) => `<link rel="stylesheet" href="/${css}">`).join('') +
    `</head><body><div id="qavoly_app"></div><script type="module" src="/${entry.file}"></script></body></html>`;

  const server: Server = createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://127.0.0.1').pathname;
    // The language files and the brand catalogue, as the page tests' server answers them.
    if (serveHostFiles(request, response, path)) return;
    if (path === '/' || path === '/index.html') {
      response.setHeader('Content-Type', 'text/html; charset=utf-8');
      response.end(page);
      return;
    }
    const file = resolve(outDir, `.${path}`);
    if (!file.startsWith(`${outDir}/`)) {
      response.statusCode = 404;
      response.end();
      return;
    }
    try {
      const body = readFileSync(file);
      response.setHeader('Content-Type', TYPES[extname(file)] ?? 'application/octet-stream');
      response.end(body);
    } catch {
      response.statusCode = 404;
      response.end();
    }
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('no address');
  return {
    url: `http://127.0.0.1:${address.port}/index.html`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}
