// An update through the real program (the host's test build, driven by WebKitWebDriver,
// run from a copy installed in a folder of its own): the check at start finds a release on
// the local update service, the user confirms it, the progress shows while the package
// comes in slowly, and the host verifies the package (a stand-in program signed with this
// build's update key), writes it over its own program file, starts that file with its own
// arguments and ends. Catches an update that is found but never installed (the next start
// would run the old version and offer it again), a download started from the temporary
// folder or left there, a new version started without the arguments (so it would lose the
// data folder), a program that stays open after starting its successor, and a program in a
// folder the user cannot change that downloads or half-replaces anything instead of saying so.
// Needs QAVO_BINARY (ctest also sets QAVO_UPDATE_RECORDER and QAVO_TEST_UPDATE_SECRET_KEY;
// without them they are looked for in the build folder of QAVO_BINARY); skipped without it.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import {
  appendFileSync,
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import type { ElementRef } from '../testing/webdriver';
import { press, useJourney } from '../testing/journey';

const binary = process.env.QAVO_BINARY ?? '';
const buildDir = binary ? resolve(dirname(binary), '..') : '';
const recorder = process.env.QAVO_UPDATE_RECORDER ?? join(buildDir, 'tests', 'update_recorder');
const secretKey = process.env.QAVO_TEST_UPDATE_SECRET_KEY ?? join(buildDir, 'update-key', 'update.key');
// The update endpoint of a test build.
const SERVICE_PORT = 38443;
const PASSWORD = 'update journey password';

let service: ChildProcess | null = null;
const folders: string[] = [];

function portIsFree(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

function run(command: string, args: string[]) {
  const result = spawnSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  if (result.status !== 0) throw new Error(`${command} ${args[0]} failed: ${result.stderr?.toString() ?? result.error}`);
}

/** A certificate authority and a server certificate for 127.0.0.1 that only this run trusts. */
function makeCertificates(dir: string) {
  const ca = join(dir, 'ca.pem');
  const caKey = join(dir, 'ca.key');
  const cert = join(dir, 'server.pem');
  const key = join(dir, 'server.key');
  const csr = join(dir, 'server.csr');
  const ext = join(dir, 'server.ext');
  writeFileSync(ext, 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-keyout', caKey, '-out', ca, '-days', '1', '-subj', '/CN=Qavo update journey CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  run('openssl', ['req', ...ec, '-keyout', key, '-out', csr, '-subj', '/CN=127.0.0.1']);
  run('openssl', ['x509', '-req', '-in', csr, '-CA', ca, '-CAkey', caKey, '-CAcreateserial', '-out', cert, '-days', '1', '-extfile', ext]);
  return { ca, cert, key };
}

/** Starts update_service.py on the endpoint's port; it ends with this process or after its lifetime. */
function startService(cert: string, key: string, root: string): Promise<void> {
  const script = resolve('tests', 'updater', 'update_service.py');
  const args = [script, '--cert', cert, '--key', key, '--root', root, '--lifetime', '200', '--port', String(SERVICE_PORT)];
  const child = (service = spawn('python3', args, { stdio: ['pipe', 'pipe', 'pipe'] }));
  let errors = '';
  child.stderr?.on('data', (chunk: Buffer) => (errors += chunk.toString()));
  return new Promise((resolve, reject) => {
    child.stdout?.once('data', () => resolve());
    child.once('exit', (code) => reject(new Error(`the update service ended (${code}): ${errors}`)));
  });
}

/** Whether a process started with `argument` is still running. */
function runningWith(argument: string): boolean {
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(argument)) return true;
    } catch {
      // Gone meanwhile.
    }
  }
  return false;
}

async function until(what: string, check: () => boolean, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`${what} within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe.skipIf(!binary)('an update in the real program', () => {
  let work = '';
  let dataDir = '';
  let record = '';
  let ca = '';
  let temp = '';
  let pkg = '';
  let readOnlyMount = '';

  beforeAll(async () => {
    if (!(await portIsFree(SERVICE_PORT))) {
      throw new Error(`port ${SERVICE_PORT} on 127.0.0.1 (the test build's update endpoint) is taken: end what listens there`);
    }
    expect(existsSync(recorder), `no update recorder at ${recorder}`).toBe(true);
    expect(existsSync(secretKey), `no update key at ${secretKey}`).toBe(true);
    work = mkdtempSync(join(tmpdir(), 'qavo-update-'));
    dataDir = mkdtempSync(join(tmpdir(), 'qavo-update-data-'));
    folders.push(work, dataDir);
    const certs = makeCertificates(work);
    ca = certs.ca;
    record = join(work, 'record.txt');

    // The package: the recorder, grown so that its slow download keeps the progress up a while.
    const root = join(work, 'root');
    const manifests = join(root, 'releases', 'manifests', 'linux');
    mkdirSync(manifests, { recursive: true });
    pkg = join(root, 'qavo-9.0.0.AppImage');
    copyFileSync(recorder, pkg);
    appendFileSync(pkg, Buffer.alloc(1 << 20));
    run('minisign', ['-S', '-s', secretKey, '-m', pkg, '-x', `${pkg}.minisig`, '-t', 'qavo update journey']);
    const signature = readFileSync(`${pkg}.minisig`).toString('base64');
    const url = `https://127.0.0.1:${SERVICE_PORT}/slow/qavo-9.0.0.AppImage`;
    writeFileSync(join(manifests, 'latest.json'), JSON.stringify({
      version: '9.0.0',
      notes: 'update journey',
      pub_date: '2026-01-01T00:00:00Z',
      platforms: { 'linux-x86_64-appimage': { url, signature } },
    }));
    await startService(certs.cert, certs.key, root);

    // The host downloads into the temporary folder: this run's own, to see that nothing stays.
    temp = join(work, 'tmp');
    mkdirSync(temp);
  }, 120_000);

  // After the journey's own ending (hooks after a file end last first): the program and the
  // driver are gone by then.
  afterAll(async () => {
    if (readOnlyMount) spawnSync('umount', ['-l', readOnlyMount]);
    service?.stdin?.end();
    service?.kill();
    for (const dir of folders) rmSync(dir, { recursive: true, force: true });
  });

  const journey = useJourney({
    portVariable: 'QAVO_UPDATE_WEBDRIVER_PORT',
    env: () => ({ QAVO_TEST_UPDATE_CA_FILE: ca, QAVO_UPDATE_RECORDER_OUT: record, TMPDIR: temp }),
  });

  /** A copy of the test build installed in `folder`, as a user's own install would be. */
  function install(folder: string): string {
    mkdirSync(folder, { recursive: true });
    const program = join(folder, 'qavo');
    copyFileSync(binary, program);
    chmodSync(program, 0o755);
    return program;
  }

  async function firstStartAndConfirmTheUpdate(program: string, args: string[]) {
    const s = await journey.start(program, args);
    await s.type(await s.waitForElement('#passwordInput'), PASSWORD);
    await s.type(await s.waitForElement('#passwordConfirmInput'), PASSWORD);
    await press(s, '#passwordContinue');
    await s.waitForElement('#passwordHintInput');
    await press(s, '#passwordContinue');
    await s.waitFor("return document.querySelector('[data-path]')?.dataset.path === '/'", 60_000);

    await s.waitForElement('header #updateControlButton', 60_000);
    expect(await s.execute("return document.getElementById('updateControlButton').title")).toBe('New version available: 9.0.0');
    // The button keeps pulsing: no waiting for the page to be still here.
    await s.click(await s.waitForElement('#updateControlButton'));
    const confirm = await s.waitFor<ElementRef>(
      `const dialog = [...document.querySelectorAll('dialog[open]')].find((d) => d.textContent.includes('Update Qavo to a newer version'));
       return dialog && [...dialog.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Update now');`,
      30_000,
    );
    expect(await s.execute("return document.querySelector('dialog[open] strong').textContent")).toBe('9.0.0');
    await s.click(confirm);
    return s;
  }

  test('a confirmed update replaces the program file, starts it with the arguments and ends the program', async () => {
    const program = install(join(work, 'home-bin'));
    const dataArg = `--data-dir=${dataDir}`;
    const s = await firstStartAndConfirmTheUpdate(program, [dataArg]);
    await s.waitForElement('dialog[open] [data-update-progress] [role="progressbar"]', 10_000);
    expect(existsSync(record)).toBe(false);

    await until('the new version did not run', () => existsSync(record) && readFileSync(record, 'utf8').length > 0);
    expect(readFileSync(record, 'utf8').split('\n').filter(Boolean)).toEqual([dataArg]);
    await until('the program did not end', () => !runningWith(dataArg));
    // The driver still counts the session of the program that ended.
    await s.close();
    // The installed file is the verified package now, runnable, and alone in its folder.
    expect(readFileSync(program).equals(readFileSync(pkg))).toBe(true);
    expect(statSync(program).mode & 0o777).toBe(0o755);
    expect(readdirSync(dirname(program))).toEqual(['qavo']);
    expect(readdirSync(temp)).toEqual([]);
  }, 240_000);

  test('a program in a folder the user cannot change says so and downloads nothing', async () => {
    rmSync(record, { force: true });
    const folder = mkdtempSync(join(work, 'system-bin-'));
    const program = install(folder);
    const before = readFileSync(program);
    // Root may write anywhere but on a read-only mount, as a system folder is to a user.
    if (process.getuid?.() === 0) {
      run('mount', ['--bind', folder, folder]);
      readOnlyMount = folder;
      run('mount', ['-o', 'remount,bind,ro', folder]);
    } else {
      chmodSync(folder, 0o555);
    }
    try {
      const otherData = mkdtempSync(join(tmpdir(), 'qavo-update-data-'));
      folders.push(otherData);
      const s = await firstStartAndConfirmTheUpdate(program, [`--data-dir=${otherData}`]);
      const shown = await s.waitFor<string>(
        "return document.querySelector('dialog[open] [data-update-error]')?.textContent || null",
        60_000,
      );
      expect(shown).toBe(`(Qavo cannot update itself: it is installed in a folder this user cannot change. ` +
        `Install the new version the way Qavo was installed (${folder}))`);
      expect(await s.execute("return document.querySelector('dialog[open] [data-update-progress] h2').textContent"))
        .toBe('That did not go well...');
      expect(readFileSync(program).equals(before)).toBe(true);
      expect(readdirSync(temp)).toEqual([]);
      expect(existsSync(record)).toBe(false);
      expect(runningWith(`--data-dir=${otherData}`)).toBe(true);
      await s.close();
    } finally {
      if (readOnlyMount) {
        spawnSync('umount', ['-l', readOnlyMount]);
        readOnlyMount = '';
      } else {
        chmodSync(folder, 0o755);
      }
    }
  }, 240_000);
});
