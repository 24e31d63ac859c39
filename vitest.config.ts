import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// Two kinds of front-end tests: unit tests (node, or jsdom by a per-file
// `// @vitest-environment jsdom` line) and page tests (`*.page.test.ts`),
// which drive Debian's chromium through playwright-core against a Vite server.

// Journeys that listen on a fixed address of the test build (the update service's), so
// never two at once. The synchronization journeys each run a double of their own on a
// free port, which the program under test is told.
const JOURNEYS_ON_FIXED_PORTS = ['frontend/settings/update.e2e.test.ts'];

export default defineConfig({
  plugins: [svelte({ compilerOptions: { dev: true } })],
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    // The default report, then the ten slowest tests of the run.
    reporters: ['default', './frontend/testing/slowestReporter.ts'],
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['frontend/**/*.test.ts'],
          exclude: [
            'frontend/**/*.page.test.ts',
            'frontend/**/*.e2e.test.ts',
            'frontend/**/*.service.test.ts',
            'node_modules/**',
          ],
          // Key derivations at full strength take seconds on a small, busy machine.
          testTimeout: 30_000,
        },
      },
      {
        // Unit tests against the service doubles over HTTPS (`*.service.test.ts`): the
        // set-up makes a certificate for 127.0.0.1 that these test processes trust.
        extends: true,
        test: {
          name: 'service',
          include: ['frontend/**/*.service.test.ts'],
          globalSetup: ['frontend/testing/syncServiceSetup.ts'],
          testTimeout: 30_000,
        },
      },
      {
        extends: true,
        test: {
          name: 'page',
          include: ['frontend/**/*.page.test.ts'],
          testTimeout: 120_000,
          hookTimeout: 120_000,
          // A page's next state can take seconds to come on a small, busy machine (a
          // derivation, a save): polls wait as long as the root page's actions do.
          expect: { poll: { timeout: 15_000 } },
          // One Vite server and one chromium for every file, files side by side in a few
          // workers. Each worker keeps the harness module from file to file (vitest still
          // restores mocks and settings between them), so the pages a file leaves, with
          // the modules they have compiled, go to its next file.
          globalSetup: ['frontend/testing/pageRunSetup.ts'],
          isolate: false,
          // Three on any machine: each worker makes browser contexts of its own, and a
          // worker for every core cost more processor time than it saved.
          maxWorkers: 3,
        },
      },
      {
        extends: true,
        test: {
          name: 'bench',
          include: ['frontend/**/*.bench.ts'],
          // One at a time: a benchmark sharing the machine with another times both.
          fileParallelism: false,
          // The synchronization benchmark talks to the service double over HTTPS.
          globalSetup: ['frontend/testing/syncServiceSetup.ts'],
          testTimeout: 600_000,
          hookTimeout: 600_000,
        },
      },
      {
        // Journeys through the real program driven by WebKitWebDriver, side by side: each
        // file has an X server of its own and drivers on free ports. A journey that fails
        // now and then is mended, never retried.
        extends: true,
        test: {
          name: 'e2e',
          include: ['frontend/**/*.e2e.test.ts'],
          exclude: [...JOURNEYS_ON_FIXED_PORTS, 'node_modules/**'],
          setupFiles: ['frontend/testing/journeyDisplay.ts'],
          testTimeout: 240_000,
          hookTimeout: 120_000,
          maxWorkers: 3,
        },
      },
      {
        // The journeys that hold a fixed address of a test build (the update service's),
        // one at a time beside the rest.
        extends: true,
        test: {
          name: 'e2e-shared',
          include: JOURNEYS_ON_FIXED_PORTS,
          setupFiles: ['frontend/testing/journeyDisplay.ts'],
          testTimeout: 240_000,
          hookTimeout: 120_000,
          fileParallelism: false,
        },
      },
    ],
  },
});
