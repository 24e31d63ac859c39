// Sealing and opening token lists of 1,000 and 5,000 accounts in the real program (the
// test build, its production front end served from the asset table, WebKitGTK driven by
// WebKitWebDriver under Xvfb), through the page's own storage store, against one PBKDF2
// derivation (600,002 iterations, SHA-256) measured in the same page between the runs.
// `encryptFields` and a cold `decryptFields` (derived keys forgotten first) are the
// sealing and opening alone; `setKey` and a cold `getKey` add the host's write and read of
// the file. Beside them, the engine's floor: one derivation and the same number of bare
// AES-GCM calls with a ready key. Prints medians; never fails on time.
// Targets: sealing and opening 1,000 accounts under 1.2x one derivation, 5,000 under 1.5x.
import { expect, it } from 'vitest';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, setFirstPassword } from '../testing/journey';
import { repoRoot } from '../testing/page';
import { deriveOnce, measureInPage, median } from '../testing/pageBench';
import { startDriver, type Session } from '../testing/webdriver';

const SIZES = [1_000, 5_000];
const ROUNDS = 5;
const PASSWORD = 'benchmark password';
const binary = process.env.QAVO_BINARY ?? join(repoRoot, 'build/test/src/qavo');

const measure = (s: Session, body: string) => measureInPage(s, body);
const DERIVE = deriveOnce(PASSWORD);

// A token list as the tokens store saves it, kept on the page for the runs.
const makeList = (n: number) => `
  const now = Date.now();
  window.__benchList = {
    format: 4, modified_at: now, pwdChangeSig: 'sig', prevPwdChangeSig: '', __decrypted: {},
    config: Array.from({ length: ${n} }, (_, i) => ({
      id: crypto.randomUUID(), token: '', usage: 0, ordering: i, pinned: false, color: '', lastOp: 1, cts: now, mts: now, source: '',
      __decrypted: { name: 'Account ' + String(i).padStart(4, '0'), key: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', group: 'default', icon: 'github', iconName: 'GitHub' },
    })),
  };
  return 1;`;

// The engine's own cost of the envelopes alone: the list's clear parts sealed, then
// opened, each as one AES-GCM call with a key that is ready, every call made before the
// first result is awaited. With one derivation it is the floor the store's figures stand on.
const bare = (n: number) => `
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  const clear = window.__benchList.config.slice(0, ${n}).map((r) => new TextEncoder().encode(JSON.stringify(r.__decrypted)));
  const ivs = clear.map(() => crypto.getRandomValues(new Uint8Array(12)));
  let t = performance.now();
  const sealed = await Promise.all(clear.map((c, i) => crypto.subtle.encrypt({ name: 'AES-GCM', iv: ivs[i] }, key, c)));
  const seal = performance.now() - t;
  t = performance.now();
  await Promise.all(sealed.map((c, i) => crypto.subtle.decrypt({ name: 'AES-GCM', iv: ivs[i] }, key, c)));
  window.__benchBare = [seal, performance.now() - t];
  return 1;`;

const timed = (body: string) => `const b = window.__qavoBench; const t = performance.now(); ${body} return performance.now() - t;`;

const SEAL = timed(`window.__benchSealed = await b.storage.encryptFields('secrets', window.__benchList);`);
const OPEN = `window.__qavoBench.clearDerivedKeys(); ${timed(`
  const opened = await b.storage.decryptFields('secrets', window.__benchSealed);
  if (opened.config.length !== window.__benchList.config.length || opened.config[1].__decrypted.name !== 'Account 0001') throw new Error('wrong list');`)}`;
const SAVE = timed(`if (!(await b.storage.setKey('bench_secrets', window.__benchList, true, 'secrets'))) throw new Error('not saved');`);
const LOAD = `window.__qavoBench.clearDerivedKeys(); ${timed(`
  const read = await b.storage.getKeyResult('bench_secrets', { schemaKey: 'secrets' });
  if (!read.ok || read.value.config.length !== window.__benchList.config.length) throw new Error('not read');`)}`;

interface Row {
  n: number;
  derive: number[];
  seal: number[];
  open: number[];
  save: number[];
  load: number[];
  bareSeal: number[];
  bareOpen: number[];
}

it.skipIf(!existsSync(binary))('seals and opens token lists of 1,000 and 5,000 accounts in the real program', async () => {
  const dataDir = mkdtempSync(join(tmpdir(), 'qavo-bench-storage-'));
  const driver = await startDriver({ port: await freePort() });
  const rows: Row[] = [];
  try {
    const s = await driver.newSession(binary, [`--data-dir=${dataDir}`]);
    try {
      await setFirstPassword(s, PASSWORD);
      await s.waitFor('return !!window.__qavoBench', 10_000);
      for (const n of SIZES) {
        const row: Row = { n, derive: [], seal: [], open: [], save: [], load: [], bareSeal: [], bareOpen: [] };
        await measure(s, makeList(n));
        // One unmeasured run of each first, so the engine's code is warm.
        for (const body of [SEAL, OPEN, SAVE, LOAD]) await measure(s, body);
        for (let round = 0; round < ROUNDS; round++) {
          row.derive.push(await measure(s, DERIVE));
          row.seal.push(await measure(s, SEAL));
          row.open.push(await measure(s, OPEN));
          row.derive.push(await measure(s, DERIVE));
          row.save.push(await measure(s, SAVE));
          row.load.push(await measure(s, LOAD));
          await measure(s, bare(n));
          const [bareSeal, bareOpen] = await s.execute<[number, number]>('return window.__benchBare');
          row.bareSeal.push(bareSeal);
          row.bareOpen.push(bareOpen);
        }
        rows.push(row);
      }
    } finally {
      await s.close();
    }
  } finally {
    await driver.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
  const d = median(rows.flatMap((r) => r.derive));
  const figure = (values: number[]) => `${median(values).toFixed(0)} ms (${(median(values) / d).toFixed(2)}x)`;
  const lines = [`webkit storage: one PBKDF2 derivation in the program's page: ${d.toFixed(0)} ms (median of ${ROUNDS * 2 * SIZES.length})`];
  for (const r of rows) {
    const target = r.n <= 1_000 ? 1.2 : 1.5;
    const met = (values: number[]) => (median(values) / d < target ? 'met' : 'MISSED');
    lines.push(
      `webkit storage: ${r.n} accounts: seal ${figure(r.seal)}, open cold ${figure(r.open)} (target under ${target}x: seal ${met(r.seal)}, open ${met(r.open)})`,
      `webkit storage: ${r.n} accounts with the host's file write and read: setKey ${figure(r.save)}, getKey cold ${figure(r.load)}`,
      `webkit storage: ${r.n} accounts, the engine's floor (one derivation and ${r.n} bare AES-GCM calls at once): ` +
        `seal ${((d + median(r.bareSeal)) / d).toFixed(2)}x (the calls ${median(r.bareSeal).toFixed(0)} ms), ` +
        `open ${((d + median(r.bareOpen)) / d).toFixed(2)}x (the calls ${median(r.bareOpen).toFixed(0)} ms)`,
    );
  }
  const [small, large] = rows;
  const per = (pick: (r: Row) => number[]) => ((median(pick(large)) - median(pick(small))) / (large.n - small.n)) * 1000;
  lines.push(
    `webkit storage: per extra account: seal ${per((r) => r.seal).toFixed(1)} µs, open ${per((r) => r.open).toFixed(1)} µs, ` +
      `setKey ${per((r) => r.save).toFixed(1)} µs, getKey ${per((r) => r.load).toFixed(1)} µs`,
    '',
  );
  process.stdout.write(lines.join('\n'));
  expect(rows).toHaveLength(SIZES.length);
});
