// Set-up of the page project: one Vite server and one chromium for every page-test
// file, started once before the first file and stopped after the last. Files reach
// them through `inject` (see startPageHarness in page.ts). The module graph of every
// page entry is compiled here first, so no file's first page waits on the compiler.
import type { TestProject } from 'vitest/node';
import type { ViteDevServer } from 'vite';
import { chromium } from 'playwright-core';
import { chromiumLaunchOptions, startPageServer } from './pageServer';

// The modules the page tests open (their `module` query), each with all it imports.
const PAGE_ENTRIES = [
  'frontend/core/boot/main.ts',
  'frontend/io/testing/backupEntry.ts',
  'frontend/io/transfer/testing/transferEntry.ts',
  'frontend/sync/testing/syncSettingsEntry.ts',
  'frontend/testing/fixtures/hello.ts',
  'frontend/testing/fixtures/syncerPage.ts',
  'frontend/tokens/testing/pagesEntry.ts',
  'frontend/ui/gallery/gallery.ts',
  'frontend/vault/fixtures/base64Engine.ts',
  'frontend/vault/fixtures/storageRoundTrip.ts',
];

async function compileGraph(server: ViteDevServer, url: string, seen: Set<string>): Promise<void> {
  if (seen.has(url)) return;
  seen.add(url);
  try {
    await server.transformRequest(url);
  } catch {
    return; // The page that loads it reports the error itself.
  }
  const module = await server.moduleGraph.getModuleByUrl(url);
  await Promise.all([...(module?.importedModules ?? [])].map((m) => compileGraph(server, m.url, seen)));
}

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const { server, baseUrl } = await startPageServer();
  const seen = new Set<string>();
  const [browser] = await Promise.all([
    chromium.launchServer(chromiumLaunchOptions()),
    ...PAGE_ENTRIES.map((entry) => compileGraph(server, `/${entry}`, seen)),
  ]);
  project.provide('pageBaseUrl', baseUrl);
  project.provide('pageBrowserEndpoint', browser.wsEndpoint());
  return async () => {
    await browser.close();
    await server.close();
  };
}
