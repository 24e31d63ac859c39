// The two web fonts of the style sheet come from their @fontsource packages:
// the build copies them under the names the sheet's @font-face rules use, with
// each family's licence (SIL OFL 1.1) beside them; the dev server serves them
// from node_modules under the same names.
import type { Plugin } from 'vite';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const modules = resolve(__dirname, '../../../node_modules/@fontsource');

/** Served name under /fonts/ -> file inside node_modules/@fontsource. */
export const FONT_FILES: Readonly<Record<string, string>> = {
  'AtkinsonHyperlegibleNext-Regular.woff2':
    'atkinson-hyperlegible-next/files/atkinson-hyperlegible-next-latin-400-normal.woff2',
  'AtkinsonHyperlegibleNext-Regular-ext.woff2':
    'atkinson-hyperlegible-next/files/atkinson-hyperlegible-next-latin-ext-400-normal.woff2',
  'Lexend-Regular.woff2': 'lexend/files/lexend-latin-400-normal.woff2',
  'OFL-AtkinsonHyperlegibleNext.txt': 'atkinson-hyperlegible-next/LICENSE',
  'OFL-Lexend.txt': 'lexend/LICENSE',
};

export function fontSource(name: string): string | undefined {
  const file = Object.hasOwn(FONT_FILES, name) ? FONT_FILES[name] : undefined;
  return file ? join(modules, file) : undefined;
}

export function fonts(): Plugin {
  let outDir = '';
  return {
    name: 'qavo-fonts',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const url = new URL(req.url ?? '/', 'http://127.0.0.1');
        const match = /^\/fonts\/([^/]+)$/.exec(url.pathname);
        const source = match ? fontSource(match[1]) : undefined;
        if (!source) return next();
        res.setHeader('Content-Type', source.endsWith('.woff2') ? 'font/woff2' : 'text/plain; charset=utf-8');
        res.end(readFileSync(source));
      });
    },
    writeBundle() {
      const target = join(outDir, 'fonts');
      mkdirSync(target, { recursive: true });
      for (const name of Object.keys(FONT_FILES)) copyFileSync(fontSource(name)!, join(target, name));
    },
  };
}
