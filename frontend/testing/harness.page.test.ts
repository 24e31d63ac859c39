import { afterAll, beforeAll, expect, test } from 'vitest';
import { startPageHarness, type PageHarness } from './page';

let h: PageHarness;
beforeAll(async () => {
  h = await startPageHarness();
});
afterAll(async () => {
  await h?.close();
});

test('a module under test renders into the mount element', async () => {
  const page = await h.open('frontend/testing/fixtures/hello.ts');
  await expect.poll(() => page.textContent('#qavoly_app')).toBe('hello 2.1.1');
});
