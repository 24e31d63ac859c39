// Export and import of a backup of 1,000 accounts in the real program (the test build,
// its production front end served from the asset table, WebKitGTK driven by
// WebKitWebDriver under Xvfb), through the settings page's own entries, against one
// PBKDF2 derivation (600,002 iterations, SHA-256) measured in the same page. The same
// flows and targets as backup.bench.ts, which runs them in node over a fake host.
//
// - Export, from a 1,000-account data folder: from the click on the export entry to its
//   success message put into the page. The handler shows that message only once the
//   host has answered the file's write, so it also marks the file complete. Measured
//   cold (the derived keys forgotten first: the figure held against the target) and
//   warm (the keys as the unlock left them).
// - Import of that file into a data folder of 1,000 accounts, 500 of them with the
//   file's ids (the local copies newer): from the file handed to the file chooser to
//   the confirmation shown (the file read and opened), then from the click on the
//   confirm button to the report message (merged and saved). The figure is the sum; the
//   time the user takes in between is not counted. The derived keys are forgotten before
//   the file is handed over.
//
// Beside them, the floor each flow stands on in this engine (see `floorParts`).
// Every round starts the program on fresh data folders. Prints medians, the page's
// "qavo:" steps and the storage calls inside each flow; never fails on time, only when a
// flow did not do its work. Targets: export under 1.5x one derivation, import under 3x.
import { expect, it } from 'vitest';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeDataFolder, sampleAccounts } from '../core/testing/dataFolder';
import { freePort, press, typeInto, waitForPath } from '../testing/journey';
import { repoRoot } from '../testing/page';
import { deriveOnce, measureInPage, median } from '../testing/pageBench';
import { startDriver, type Driver, type ElementRef, type Session } from '../testing/webdriver';

const ACCOUNTS = 1_000;
const SHARED = ACCOUNTS / 2;
const ROUNDS = 5;
const PASSWORD = 'benchmark password';
const binary = process.env.QAVO_BINARY ?? join(repoRoot, 'build/test/src/qavo');

const measure = (s: Session, body: string) => measureInPage(s, body, 120_000);
const DERIVE = deriveOnce(PASSWORD);

// Put on the page once per session. `__benchAt` collects page times by name:
// `__benchOn` stores the first event of a type on an element matching the selector (seen
// in the capture phase, before the page's own handlers), `__benchWhen` the first change
// of the document after which the condition holds. The storage store's calls are
// wrapped to note when each ran (the page's components hold this same object), and so
// is the engine's read of a chosen file.
const INSTRUMENT = `
  const w = window;
  w.__benchAt = {};
  w.__benchCalls = [];
  w.__benchOn = (name, type, selector) => {
    const seen = (event) => {
      if (!(event.target instanceof Element) || !event.target.closest(selector)) return;
      w.__benchAt[name] = performance.now();
      removeEventListener(type, seen, true);
    };
    addEventListener(type, seen, true);
  };
  w.__benchWhen = (name, holds) => {
    const observer = new MutationObserver(() => {
      if (!holds()) return;
      w.__benchAt[name] = performance.now();
      observer.disconnect();
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  };
  // A status message that was not on the page when the flow began.
  w.__benchNewMessage = (text) => {
    const before = new Set(document.querySelectorAll('li[aria-live]'));
    return () => Array.from(document.querySelectorAll('li[aria-live]')).some((li) => !before.has(li) && li.textContent.includes(text));
  };
  const timed = (owner, name, label) => {
    const call = owner[name];
    owner[name] = async function (...args) {
      const from = performance.now();
      try {
        return await call.apply(this, args);
      } finally {
        w.__benchCalls.push({ name: label(args), from, to: performance.now() });
      }
    };
  };
  const storage = w.__qavoBench.storage;
  for (const name of ['getKeyResult', 'decryptFields', 'encryptFields', 'setKey']) timed(storage, name, (args) => name + ' ' + String(args[0]));
  // The chosen file's read by the engine.
  timed(Blob.prototype, 'arrayBuffer', () => 'file read');`;

/** What happened on the page between two of its times, in ms from the first. */
interface Inside {
  /** The "qavo:" marks and measures (a step met twice is "name #2"). */
  steps: Array<[string, number]>;
  calls: string;
}

async function inside(s: Session, from: number, to: number): Promise<Inside> {
  return s.execute<Inside>(
    `const [from, to] = arguments;
    const seen = new Map();
    const steps = performance.getEntries()
      .filter((e) => e.name.startsWith('qavo:') && e.startTime >= from && e.startTime <= to)
      .map((e) => {
        const count = (seen.get(e.name) ?? 0) + 1;
        seen.set(e.name, count);
        const name = e.name.slice(5) + (e.entryType === 'measure' ? ' (' + e.duration.toFixed(0) + ' ms)' : '');
        return [count > 1 ? name + ' #' + count : name, e.startTime - from];
      });
    const calls = window.__benchCalls
      .filter((c) => c.from >= from && c.from <= to)
      .map((c) => c.name + ' ' + (c.from - from).toFixed(0) + '-' + (c.to - from).toFixed(0))
      .join(', ');
    return { steps, calls };`,
    [from, to],
  );
}

const waitForTimes = (s: Session, names: string[]) =>
  s.waitFor<Record<string, number>>(
    `const at = window.__benchAt; return ${JSON.stringify(names)}.every((n) => at[n] !== undefined) && at;`,
    120_000,
  );

function writeDataFolder(dir: string, files: Record<string, string>): void {
  const folder = join(dir, '_qavo_storage_');
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  for (const [file, text] of Object.entries(files)) writeFileSync(join(folder, file), text, { mode: 0o600 });
}

/** A session on `dataDir`, unlocked, on the settings page with the backup card open. */
async function atBackupCard(driver: Driver, dataDir: string, run: (s: Session) => Promise<void>): Promise<void> {
  const s = await driver.newSession(binary, [`--data-dir=${dataDir}`]);
  try {
    await typeInto(s, '#passwordInput', PASSWORD);
    await press(s, '#passwordContinue');
    await waitForPath(s, '/');
    await s.waitFor("return document.querySelector('[data-path=\"/\"] main')?.textContent.includes('Account 0000')", 60_000);
    await press(s, '#navMore');
    await waitForPath(s, '/settings');
    await press(s, '#settingsImportExport > div > button');
    await s.waitForElement('#importBackupFile');
    await s.waitFor('return !!window.__qavoBench', 10_000);
    await s.execute(INSTRUMENT);
    await run(s);
  } finally {
    await s.close();
  }
}

// The engine's and the host's own share of the flows, on the page of the flow just
// measured: the host's write and read of a record the size of the file (the write
// atomic, as every write of the program), and the bare AES-GCM calls of the records
// with a ready key. With one derivation they make the floor the flows stand on.
const floorParts = (bytes: number, open: number, seal: number) => `
  const storage = window.__qavoBench.storage;
  const value = { text: 'x'.repeat(${bytes}) };
  let t = performance.now();
  if (!(await storage.setKey('bench_floor', value, false))) throw new Error('not written');
  const write = performance.now() - t;
  t = performance.now();
  if (!(await storage.getKeyResult('bench_floor', { decrypt: false })).found) throw new Error('not read');
  const read = performance.now() - t;
  await storage.removeKey('bench_floor');
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  const clear = new TextEncoder().encode(JSON.stringify({ name: 'Account 0000', key: 'JBSWY3DPEHPK3PXP', group: 'default', icon: '', iconName: '' }));
  const ivs = Array.from({ length: ${Math.max(open, seal)} }, () => crypto.getRandomValues(new Uint8Array(12)));
  t = performance.now();
  const sealed = await Promise.all(ivs.slice(0, ${seal}).map((iv) => crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, clear)));
  const sealing = performance.now() - t;
  const opening = ivs.slice(0, ${open}).map((iv) => crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, clear));
  const toOpen = await Promise.all(opening);
  t = performance.now();
  await Promise.all(toOpen.map((c, i) => crypto.subtle.decrypt({ name: 'AES-GCM', iv: ivs[i] }, key, c)));
  window.__benchFloor = { write, read, sealing, opening: performance.now() - t };
  return 1;`;

interface FloorParts {
  write: number;
  read: number;
  sealing: number;
  opening: number;
}

async function floor(s: Session, bytes: number, open: number, seal: number): Promise<FloorParts> {
  await measure(s, floorParts(bytes, open, seal));
  return s.execute<FloorParts>('return window.__benchFloor');
}

/** One derivation first, unmeasured, so the engine's code is warm; then two. */
async function derivations(s: Session, into: number[]): Promise<void> {
  await measure(s, DERIVE);
  for (let i = 0; i < 2; i++) into.push(await measure(s, DERIVE));
}

interface Flow {
  ms: number;
  inside: Inside;
}

interface ImportFlow extends Flow {
  open: number;
  save: number;
  /** `inside` is the open's; this is the save's. */
  saveInside: Inside;
  /** From the confirmation shown to the confirm click: the driver's wait, not counted. */
  pause: number;
}

// The data folders: the source's 1,000 accounts, and a local list whose first half has
// the same ids (newer copies, so the merge keeps them) and whose second half is its own.
const sourceAccounts = sampleAccounts(ACCOUNTS);
const targetAccounts = sampleAccounts(ACCOUNTS).map((record, i) =>
  i < SHARED
    ? { ...record, mts: record.mts + 500 }
    : { ...record, id: `local-${i}`, __decrypted: { ...record.__decrypted, name: `Local ${String(i).padStart(4, '0')}` } },
);

it.skipIf(!existsSync(binary))('exports and imports a backup of 1,000 accounts in the real program', async () => {
  const root = mkdtempSync(join(tmpdir(), 'qavo-bench-backup-'));
  const answer = join(root, 'exported.qavo.txt');
  // One after the other: each stands up the one fake host of the process.
  const sourceFiles = await makeDataFolder(PASSWORD, '', sourceAccounts);
  const targetFiles = await makeDataFolder(PASSWORD, '', targetAccounts);
  const driver = await startDriver({ port: await freePort(), env: { ...process.env, QAVO_TEST_SAVE_DIALOG_ANSWER: answer } });
  const exportDerive: number[] = [];
  const importDerive: number[] = [];
  const cold: Flow[] = [];
  const warm: Flow[] = [];
  const imports: ImportFlow[] = [];
  const exportFloors: FloorParts[] = [];
  const importFloors: FloorParts[] = [];
  let fileBytes = 0;
  let savedBytes = 0;
  try {
    for (let round = 0; round < ROUNDS; round++) {
      const source = join(root, `round-${round}`, 'source');
      const target = join(root, `round-${round}`, 'target');
      const backup = join(root, `round-${round}`, 'backup.qavo.txt');
      writeDataFolder(source, sourceFiles);
      writeDataFolder(target, targetFiles);

      await atBackupCard(driver, source, async (s) => {
        await derivations(s, exportDerive);
        // Cold first: each round's program exports for the first time, as a user does.
        for (const [emptied, into] of [[true, cold], [false, warm]] as const) {
          rmSync(answer, { force: true });
          await s.waitFor(`return document.getElementById('exportBackup')?.getAttribute('aria-disabled') === 'false'`);
          await s.execute(`
            ${emptied ? 'window.__qavoBench.clearDerivedKeys();' : ''}
            window.__benchAt = {};
            window.__benchOn('start', 'click', '#exportBackup');
            window.__benchWhen('end', window.__benchNewMessage('Exported ${ACCOUNTS} secret keys'));`);
          await press(s, '#exportBackup');
          const at = await waitForTimes(s, ['start', 'end']);
          into.push({ ms: at.end - at.start, inside: await inside(s, at.start, at.end) });
          const text = readFileSync(answer, 'utf8');
          expect(JSON.parse(text).state.config).toHaveLength(ACCOUNTS);
          expect(text).not.toContain('__decrypted');
          fileBytes = text.length;
        }
        copyFileSync(answer, backup);
        exportFloors.push(await floor(s, fileBytes, ACCOUNTS, 0));
      });

      await atBackupCard(driver, target, async (s) => {
        await derivations(s, importDerive);
        await s.execute(`
          window.__qavoBench.clearDerivedKeys();
          window.__benchAt = {};
          window.__benchOn('start', 'change', '#importBackupFile');
          window.__benchWhen('shown', () => !!document.querySelector('dialog[open]')?.textContent.includes('${ACCOUNTS} record(s) found'));`);
        await typeInto(s, '#importBackupFile', backup);
        await waitForTimes(s, ['start', 'shown']);
        await s.waitFor("return document.getAnimations().every((a) => a.playState !== 'running')");
        const confirm = await s.execute<ElementRef>(
          "return Array.from(document.querySelectorAll('dialog[open] button')).find((b) => b.textContent.includes('Import these records'))",
        );
        await s.execute(`
          window.__benchOn('confirm', 'click', 'dialog[open] button');
          window.__benchWhen('report', window.__benchNewMessage('New total: ${ACCOUNTS + SHARED}'));`);
        await s.click(confirm);
        const at = await waitForTimes(s, ['start', 'shown', 'confirm', 'report']);
        const open = at.shown - at.start;
        const save = at.report - at.confirm;
        imports.push({
          ms: open + save,
          open,
          save,
          pause: at.confirm - at.shown,
          inside: await inside(s, at.start, at.shown),
          saveInside: await inside(s, at.confirm, at.report),
        });
        const stored = readFileSync(join(target, '_qavo_storage_', 'secrets.txt'), 'utf8');
        expect(JSON.parse(stored).config).toHaveLength(ACCOUNTS + SHARED);
        expect(stored).not.toContain('__decrypted');
        savedBytes = stored.length;
        importFloors.push(await floor(s, savedBytes, ACCOUNTS, ACCOUNTS + SHARED));
      });
    }
  } finally {
    await driver.stop();
    rmSync(root, { recursive: true, force: true });
  }

  const de = median(exportDerive);
  const di = median(importDerive);
  const ratio = (ms: number, d: number, target?: number) =>
    `${ms.toFixed(0)} ms (${(ms / d).toFixed(2)}x${target ? `, target under ${target}x: ${ms / d < target ? 'met' : 'MISSED'}` : ''})`;
  // The round whose figure is the median, for its steps and storage calls.
  const middle = <T extends Flow>(flows: T[]) => [...flows].sort((a, b) => a.ms - b.ms)[Math.floor(flows.length / 2)];
  const steps = (label: string, at: Inside) => [
    `webkit backup:   ${label}: storage calls (ms from the start): ${at.calls || 'none'}`,
    ...at.steps.map(([name, ms]) => `webkit backup:   ${label}: ${ms.toFixed(0).padStart(6)}  ${name}`),
  ];
  const e = median(cold.map((f) => f.ms));
  const i = median(imports.map((f) => f.ms));
  const m = middle(imports);
  process.stdout.write(
    [
      `webkit backup: one PBKDF2 derivation in the program's page: ${de.toFixed(0)} ms in the export's pages, ${di.toFixed(0)} ms in the import's (medians of ${ROUNDS * 2})`,
      `webkit backup: export of ${ACCOUNTS} accounts (${(fileBytes / 1024).toFixed(0)} KiB), click to the success message, median of ${ROUNDS}:` +
        ` cold ${ratio(e, de, 1.5)}, warm ${ratio(median(warm.map((f) => f.ms)), de)}`,
      `webkit backup:   cold rounds: ${cold.map((f) => f.ms.toFixed(0)).join(', ')} ms; warm rounds: ${warm.map((f) => f.ms.toFixed(0)).join(', ')} ms`,
      ...steps('cold export', middle(cold).inside),
      ...steps('warm export', middle(warm).inside),
      `webkit backup: import of ${ACCOUNTS} accounts into ${ACCOUNTS} local ones (${SHARED} shared ids), merged and saved, median of ${ROUNDS}:` +
        ` ${ratio(i, di, 3)}; the file read and opened ${ratio(median(imports.map((f) => f.open)), di)},` +
        ` merged and saved ${ratio(median(imports.map((f) => f.save)), di)}`,
      `webkit backup:   rounds (open + save): ${imports.map((f) => `${f.open.toFixed(0)} + ${f.save.toFixed(0)}`).join(', ')} ms;` +
        ` confirmation shown to the confirm click (not counted): ${median(imports.map((f) => f.pause)).toFixed(0)} ms`,
      ...steps('import open', m.inside),
      ...steps('import save', m.saveInside),
      (() => {
        const part = (floors: FloorParts[], name: keyof FloorParts) => median(floors.map((f) => f[name]));
        const [write, read, opening] = (['write', 'read', 'opening'] as const).map((n) => part(exportFloors, n));
        const exportFloor = de + opening + write;
        return (
          `webkit backup: the export's floor: ${ratio(exportFloor, de)}: one derivation (the host's read of the list, ` +
          `${read.toFixed(0)} ms, runs beside it), ${ACCOUNTS} bare AES-GCM decryptions ${opening.toFixed(0)} ms, ` +
          `the host's write of the file ${write.toFixed(0)} ms`
        );
      })(),
      (() => {
        const part = (name: keyof FloorParts) => median(importFloors.map((f) => f[name]));
        const importFloor = di + part('opening') + part('sealing') + part('write');
        return (
          `webkit backup: the import's floor: ${ratio(importFloor, di)}: one derivation (the save's runs beside it), ` +
          `${ACCOUNTS} bare AES-GCM decryptions ${part('opening').toFixed(0)} ms, ${ACCOUNTS + SHARED} encryptions ` +
          `${part('sealing').toFixed(0)} ms, the host's write of the ${(savedBytes / 1024).toFixed(0)} KiB list ${part('write').toFixed(0)} ms`
        );
      })(),
      '',
    ].join('\n'),
  );
  expect(cold).toHaveLength(ROUNDS);
  expect(imports).toHaveLength(ROUNDS);
});
