// Files of the UI kit that come from packages: the two web fonts of the style
// sheet (from @fontsource, copied under the names the sheet's @font-face rules
// use, with each family's licence, SIL OFL 1.1, beside them) and the licence of
// the icon drawings (@mdi/js, Apache 2.0). The build copies them into its
// output; the dev server serves them from node_modules under the same names.
import type { Plugin } from 'vite';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';

const modules = resolve(import.meta.dirname, '../../../node_modules');

/** Served path -> file inside node_modules. */
export const UI_ASSET_FILES: Readonly<Record<string, string>> = {
  'fonts/AtkinsonHyperlegibleNext-Regular.woff2':
    '@fontsource/atkinson-hyperlegible-next/files/atkinson-hyperlegible-next-latin-400-normal.woff2',
  'fonts/AtkinsonHyperlegibleNext-Regular-ext.woff2':
    '@fontsource/atkinson-hyperlegible-next/files/atkinson-hyperlegible-next-latin-ext-400-normal.woff2',
  'fonts/Lexend-Regular.woff2': '@fontsource/lexend/files/lexend-latin-400-normal.woff2',
  'fonts/OFL-AtkinsonHyperlegibleNext.txt': '@fontsource/atkinson-hyperlegible-next/LICENSE',
  'fonts/OFL-Lexend.txt': '@fontsource/lexend/LICENSE',
  'licenses/mdi-icons-LICENSE.txt': '@mdi/js/LICENSE',
};

/** The package file served under `path` ("fonts/Lexend-Regular.woff2"), if it is one of ours. */
export function uiAssetSource(path: string): string | undefined {
  const file = Object.hasOwn(UI_ASSET_FILES, path) ? UI_ASSET_FILES[path] : undefined;
  return file ? join(modules, file) : undefined;
}

export function uiAssets(): Plugin {
  let outDir = '';
  return {
    name: 'qavo-ui-assets',
    // The sheet's url()s name these files by the paths served at run time, which the
    // bundler cannot resolve: told they are external, it leaves them as they are, quietly.
    config: () => ({
      build: { rolldownOptions: { external: Object.keys(UI_ASSET_FILES).map((path) => `/${path}`) } },
    }),
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const url = new URL(req.url ?? '/', 'http://127.0.0.1');
        const source = uiAssetSource(url.pathname.slice(1));
        if (!source) return next();
        res.setHeader('Content-Type', source.endsWith('.woff2') ? 'font/woff2' : 'text/plain; charset=utf-8');
        res.end(readFileSync(source));
      });
    },
    writeBundle() {
      for (const path of Object.keys(UI_ASSET_FILES)) {
        const target = join(outDir, path);
        mkdirSync(dirname(target), { recursive: true });
        copyFileSync(uiAssetSource(path)!, target);
      }
    },
  };
}
