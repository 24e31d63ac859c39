import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { cpSync, existsSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { uiAssets } from './frontend/ui/styles/uiAssetsPlugin';
import { brandCatalogue } from './frontend/tokens/brandCatalogue';

const staticDir = resolve(__dirname, 'frontend/static');

// Everything under frontend/static is served as it is; only index.html goes through the bundler.
function copyStatic(): Plugin {
  let outDir = '';
  return {
    name: 'qavo-copy-static',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    writeBundle() {
      for (const entry of readdirSync(staticDir)) {
        if (entry === 'index.html') continue;
        cpSync(join(staticDir, entry), join(outDir, entry), { recursive: true });
      }
    },
  };
}

export default defineConfig({
  root: staticDir,
  publicDir: false,
  base: '/',
  plugins: [svelte(), copyStatic(), uiAssets(), brandCatalogue()],
  server: { fs: { allow: [resolve(__dirname)] } },
  // Test builds (cmake -DQAVO_TEST_BUILD=ON) keep a few hooks for the benchmarks of the real
  // program; in any other build the flag is false and the bundler drops them.
  define: { 'import.meta.env.QAVO_TEST_BUILD': JSON.stringify(process.env.QAVO_TEST_BUILD === '1') },
  build: {
    outDir: resolve(process.env.QAVO_FRONTEND_OUT ?? resolve(__dirname, 'build/frontend')),
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
  },
});
