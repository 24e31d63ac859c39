import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { cpSync, existsSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { uiAssets } from './frontend/ui/styles/uiAssetsPlugin.ts';
import { brandCatalogue } from './frontend/tokens/brandCatalogue.ts';

const staticDir = resolve(import.meta.dirname, 'frontend/static');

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
  server: { fs: { allow: [resolve(import.meta.dirname)] } },
  // Test builds (cmake -DQAVO_TEST_BUILD=ON) keep a few hooks for the benchmarks of the real
  // program; in any other build the flag is false and the bundler drops them.
  define: { 'import.meta.env.QAVO_TEST_BUILD': JSON.stringify(process.env.QAVO_TEST_BUILD === '1') },
  build: {
    outDir: resolve(process.env.QAVO_FRONTEND_OUT ?? resolve(import.meta.dirname, 'build/frontend')),
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    // The bundler's report of plugins that took long follows the machine's load, not a
    // fault the build could mend.
    rolldownOptions: { checks: { bundlerTimings: false } },
  },
});
