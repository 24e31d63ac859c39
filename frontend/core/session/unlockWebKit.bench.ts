// The unlock in the real program (the test build, its production front end served from
// the asset table, WebKitGTK driven by WebKitWebDriver under Xvfb), for a data folder of
// one account and of 1,000, on every core and with the whole run (X server, driver,
// program) held to two cores, as on many laptops: from the Continue click to the account
// list drawn, against one PBKDF2 derivation (600,002 iterations, SHA-256) measured in the
// same page, and against the engine's floor for such an unlock measured in the same run
// (see `floorScript`). Also the page's own steps after the click. Prints medians; never fails on
// time. Set QAVO_BINARY to measure another build of the program.
import { expect, it } from 'vitest';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, typeInto } from '../../testing/journey';
import { repoRoot } from '../../testing/page';
import { startDriver, type Session } from '../../testing/webdriver';
import { makeDataFolder } from '../testing/dataFolder';
import ipc from '../../../config/ipc.json';

const ROUNDS = Number(process.env.QAVO_BENCH_ROUNDS) || 5;
const PASSWORD = 'benchmark password';
const binary = process.env.QAVO_BINARY ?? join(repoRoot, 'build/test/src/qavo');

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** Runs an async page script that stores its answer in `window.__bench`, and waits for it. */
async function measure(s: Session, body: string): Promise<number> {
  await s.execute(`window.__bench = undefined; (async () => { ${body} })().then((v) => (window.__bench = v), () => (window.__bench = -1));`);
  return s.waitFor<number>('return window.__bench', 120_000);
}

const DERIVE = `
  const derive = async () => {
    const base = await crypto.subtle.importKey('raw', new TextEncoder().encode(${JSON.stringify(PASSWORD)}), 'PBKDF2', false, ['deriveBits']);
    await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: crypto.getRandomValues(new Uint8Array(16)), iterations: 600002 }, base, 256);
  };`;

// The floor of an unlock in this engine, measured on the drawn list: the two derivations
// the list waits for (the witness's and the list's) at once, each in a worker of its own
// (as the page's pool runs them), the bare AES-GCM calls of its records with a ready key,
// and the engine's own styling, layout and painting of the very page drawn, put in the
// document again as a copy with no script behind it, to the frame after.
const floorScript = (accounts: number) => `
  const worker = URL.createObjectURL(new Blob([\`onmessage = async (event) => {
    if (event.data === 'ready') return postMessage(1);
    const base = await crypto.subtle.importKey('raw', new TextEncoder().encode('x'), 'PBKDF2', false, ['deriveBits']);
    await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: crypto.getRandomValues(new Uint8Array(16)), iterations: 600002 }, base, 256);
    postMessage(1);
  };\`], { type: 'text/javascript' }));
  const workers = [0, 1].map(() => new Worker(worker));
  const ask = (message) => Promise.all(workers.map((w) => new Promise((done) => { w.onmessage = done; w.postMessage(message); })));
  // Started and answering before the clock starts, as the page's pool is by an unlock.
  await ask('ready');
  let t = performance.now();
  await ask('derive');
  const derivations = performance.now() - t;
  workers.forEach((w) => w.terminate());

  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  const clear = new TextEncoder().encode(JSON.stringify({ name: 'Account 0000', key: 'JBSWY3DPEHPK3PXP', group: 'default', icon: '', iconName: '' }));
  const ivs = Array.from({ length: ${accounts} }, () => crypto.getRandomValues(new Uint8Array(12)));
  const sealed = await Promise.all(ivs.map((iv) => crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, clear)));
  t = performance.now();
  await Promise.all(sealed.map((c, i) => crypto.subtle.decrypt({ name: 'AES-GCM', iv: ivs[i] }, key, c)));
  const decryptions = performance.now() - t;

  const drawnFrame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  const app = document.getElementById('qavoly_app');
  const copy = app.cloneNode(true);
  app.style.display = 'none';
  await drawnFrame();
  t = performance.now();
  app.after(copy);
  await drawnFrame();
  const drawing = performance.now() - t;
  copy.remove();
  app.style.display = '';
  return [derivations, decryptions, drawing];`;


interface Case {
  accounts: number;
  /** CPUs the whole run is held to (`taskset -c`), or every core. */
  cpus?: string;
  /** The unlock's target, in derivations. */
  target: number;
}

const CASES: Case[] = [
  { accounts: 1, target: 1.8 },
  { accounts: 1, cpus: '0,1', target: 2.0 },
  { accounts: 1_000, target: 1.5 },
  { accounts: 1_000, cpus: '0,1', target: 2.5 },
];

/** One case's rounds, each in a new program on a fresh copy of the data folder; answers its report. */
async function unlockRounds({ accounts, cpus, target }: Case): Promise<string> {
  const root = mkdtempSync(join(tmpdir(), 'qavo-bench-unlock-'));
  const files = await makeDataFolder(PASSWORD, '', accounts);
  const driver = await startDriver({ port: await freePort(), cpus });
  const one: number[] = [];
  const unlock: number[] = [];
  const routed: number[] = [];
  const steps: Record<string, number[]> = {};
  const floors: number[][] = [];
  let cores = 0;
  let usable: number | null = null;
  try {
    for (let round = 0; round < ROUNDS; round++) {
      const dataDir = join(root, `run-${round}`);
      const folder = join(dataDir, '_qavo_storage_');
      mkdirSync(folder, { recursive: true, mode: 0o700 });
      for (const [file, text] of Object.entries(files)) writeFileSync(join(folder, file), text, { mode: 0o600 });
      const s = await driver.newSession(binary, [`--data-dir=${dataDir}`]);
      try {
        await typeInto(s, '#passwordInput', PASSWORD);
        cores = await s.execute<number>('return navigator.hardwareConcurrency');
        usable = await s.execute<number | null>(`return window[${JSON.stringify(ipc.hostFactsGlobal)}]?.cores ?? null`);
        one.push(await measure(s, `${DERIVE} const t = performance.now(); await derive(); return performance.now() - t;`));
        await s.execute(`
          const w = window;
          w.__unlockMs = undefined;
          w.__routedMs = undefined;
          let start = 0;
          // The unlock flow's route change; what follows is the list's drawing.
          const replace = history.replaceState.bind(history);
          history.replaceState = (data, unused, to) => {
            if (to === '/' && w.__routedMs === undefined) w.__routedMs = performance.now() - start;
            replace(data, unused, to);
          };
          document.getElementById('passwordContinue').addEventListener('click', () => {
            start = performance.now();
            w.__unlockStart = start;
            const check = () => {
              if (document.querySelector('[data-path="/"] main')?.textContent?.includes('Account 0000')) w.__unlockMs = performance.now() - start;
              else if (performance.now() - start > 120000) w.__unlockMs = -1;
              else requestAnimationFrame(check);
            };
            requestAnimationFrame(check);
          }, { capture: true, once: true });`);
        await s.click(await s.waitForElement('#passwordContinue'));
        unlock.push(await s.waitFor<number>('return window.__unlockMs', 150_000));
        routed.push(await s.execute<number>('return window.__routedMs'));
        // What follows the drawing (the synchronization start, the user record) is let
        // finish, so that its steps are seen and the floor is not measured beside it.
        await s.waitFor<boolean>(
          `return performance.getEntriesByName('qavo:unlock:user-record').some((m) => m.startTime >= window.__unlockStart)`,
          30_000,
        ).catch(() => undefined);
        // The page's own step marks after the click, in ms from it; a step met twice is "name #2".
        const marks = await s.execute<[string, number][]>(`
          const seen = new Map();
          return performance.getEntriesByType('mark')
            .filter((m) => m.name.startsWith('qavo:') && m.startTime >= window.__unlockStart)
            .map((m) => {
              const count = (seen.get(m.name) ?? 0) + 1;
              seen.set(m.name, count);
              return [count > 1 ? m.name.slice(5) + ' #' + count : m.name.slice(5), m.startTime - window.__unlockStart];
            });`);
        for (const [name, at] of marks) (steps[name] ??= []).push(at);
        await s.execute(
          `window.__floor = undefined; (async () => { ${floorScript(accounts)} })().then((v) => (window.__floor = v), () => (window.__floor = [-1, -1, -1]));`,
        );
        floors.push(await s.waitFor<number[]>('return window.__floor', 60_000));
      } finally {
        await s.close();
      }
    }
  } finally {
    await driver.stop();
    rmSync(root, { recursive: true, force: true });
  }
  const d = median(one);
  const u = median(unlock);
  const [two, calls, draw] = [0, 1, 2].map((i) => median(floors.map((f) => f[i])));
  const floor = two + calls + draw;
  const name = `webkit unlock, ${accounts === 1 ? '1 account' : `${accounts} accounts`}, ${cpus ? `held to cores ${cpus}` : 'all cores'}`;
  return [
    `${name} (the engine reports ${cores} cores, the host hands the page ${usable ?? 'no'} cores to use; medians of ${ROUNDS}):`,
    `  one PBKDF2 derivation in the program's page: ${d.toFixed(0)} ms`,
    `  Continue click to the list drawn: ${u.toFixed(0)} ms, ${(u / d).toFixed(2)}x one derivation (target under ${target}x), ` +
      `${(u / floor).toFixed(2)}x the floor` +
      (unlock.includes(-1) ? ' (the list was not drawn within 120 s)' : ''),
    `  of which the unlock flow up to its route change: ${median(routed).toFixed(0)} ms (${(median(routed) / d).toFixed(2)}x); the rest draws the list`,
    `  the engine's floor: ${floor.toFixed(0)} ms, ${(floor / d).toFixed(2)}x one derivation ` +
      `(two derivations in workers at once ${two.toFixed(0)} ms, ${accounts} bare AES-GCM calls ${calls.toFixed(0)} ms, ` +
      `the drawn page's copy styled, laid out and painted ${draw.toFixed(0)} ms)`,
    "  the page's steps after the click (median ms, runs that met it):",
    ...Object.entries(steps)
      .map(([step, at]) => [step, median(at), at.length] as const)
      .sort((a, b) => a[1] - b[1])
      .map(([step, at, runs]) => `    ${at.toFixed(0).padStart(6)}  ${step} (${runs})`),
    '',
  ].join('\n');
}

it.skipIf(!existsSync(binary))('unlocks one account and 1,000 in the real program, on every core and on two', async () => {
  // QAVO_BENCH_CASES=1,3 runs only those cases (counted from 1), to look at one closely.
  const only = (process.env.QAVO_BENCH_CASES ?? '').split(',').filter(Boolean).map(Number);
  for (const c of CASES.filter((_, i) => only.length === 0 || only.includes(i + 1))) process.stdout.write(`${await unlockRounds(c)}\n`);
  expect(CASES.length).toBeGreaterThan(0);
}, 900_000);
