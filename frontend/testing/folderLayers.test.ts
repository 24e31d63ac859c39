// What this catches: an import between the front end's subsystems that runs against
// their order, which is how import cycles between folders start (the tokens store
// reaching into synchronization, the password change into the sync manager). The
// subsystems stand in layers, each importing only those below it; `core` (start-up,
// registry, shared stores) and `ui` (the widget kit) stand beside them all.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, normalize, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test } from 'vitest';

const FRONTEND = join(dirname(fileURLToPath(import.meta.url)), '..');
const LAYERS = ['vault', 'tokens', 'io', 'sync', 'settings'];

/** Every production source below a folder: tests, benchmarks, fixtures and test entries left out. */
function sources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile() && /\.(ts|svelte)$/.test(entry.name) && !/\.(test|bench)\.ts$/.test(entry.name))
    .map((entry) => join(entry.parentPath, entry.name))
    .filter((path) => !/[/\\](testing|fixtures)[/\\]/.test(relative(FRONTEND, path)));
}

/** The subsystems a file imports from, by its relative import paths. */
function importedFolders(file: string): string[] {
  const text = readFileSync(file, 'utf8');
  const folders = [...text.matchAll(/(?:import|export)\s[^'"]*?from\s+['"](\.{1,2}\/[^'"]+)['"]/g)].map(
    (match) => relative(FRONTEND, normalize(join(dirname(file), match[1]))).split(/[/\\]/)[0],
  );
  return [...new Set(folders)];
}

test('each subsystem imports only the subsystems below it', () => {
  const upward: string[] = [];
  for (const [level, folder] of LAYERS.entries()) {
    for (const file of sources(join(FRONTEND, folder))) {
      for (const target of importedFolders(file)) {
        if (target !== folder && LAYERS.indexOf(target) >= level) upward.push(`${relative(FRONTEND, file)} -> ${target}`);
      }
    }
  }
  expect(upward).toEqual([]);
});

test('the check sees the imports it judges', () => {
  // A reader that found no import would pass any tree.
  const syncFlows = join(FRONTEND, 'sync', 'syncFlows.ts');
  expect(importedFolders(syncFlows)).toEqual(expect.arrayContaining(['core', 'tokens', 'vault']));
  expect(sources(join(FRONTEND, 'tokens'))).toContain(join(FRONTEND, 'tokens', 'tokens.ts'));
});
