// What these catch: a fake that answers differently from the host (error texts, scope,
// file semantics), so that page tests built on it would pass against a host that fails.
import { afterEach, describe, expect, test } from 'vitest';
import { createFakeHost, installFakeHost, uninstallFakeHost } from './fakeHost';
import * as host from '../core/host';

const APP = '/home/tester/.local/share/app.qavo.desktop';
const DATA = `${APP}/_qavo_storage_`;

afterEach(() => uninstallFakeHost());

describe('the fake host through the command wrappers', () => {
  test('a data folder round trip: mkdir, write, read, exists, remove', async () => {
    const fake = installFakeHost();
    expect(await host.path.resolveDirectory(host.APP_DATA_DIRECTORY)).toBe(APP);
    const folder = await host.path.join(APP, '_qavo_storage_');
    await host.fs.mkdir(folder, { recursive: true });
    await host.fs.mkdir(folder, { recursive: true }); // already there: still fine
    const file = await host.path.join(APP, '_qavo_storage_', 'k.txt');
    await host.fs.writeTextFile(file, 'first ✓ longer');
    await host.fs.writeTextFile(file, 'second ✓');
    expect(await host.fs.readTextFile(file)).toBe('second ✓');
    expect(fake.readFile('k.txt')).toBe('second ✓');
    expect(await host.fs.exists(file)).toBe(true);
    await host.fs.remove(file);
    expect(await host.fs.exists(file)).toBe(false);
    expect(await host.app.name()).toBe('Qavo');
  });

  test.each([
    ['reading a missing file', () => host.fs.readTextFile(`${DATA}/none.txt`), `failed to open file at path: ${DATA}/none.txt`],
    ['removing a missing file', () => host.fs.remove(`${DATA}/none.txt`), `failed to remove path: ${DATA}/none.txt`],
    ['removing a full folder without recursive', () => host.fs.remove(DATA), `failed to remove path: ${DATA}`],
    ['writing before the folder exists', () => host.fs.writeTextFile(`${DATA}/a/b.txt`, 'x'), `failed to open file at path: ${DATA}/a/b.txt`],
    ['reading outside the data folder', () => host.fs.readTextFile('/etc/passwd'), 'forbidden path: /etc/passwd'],
    ['a sibling folder sharing the prefix', () => host.fs.exists(`${DATA}_evil/x`), `forbidden path: ${DATA}_evil/x`],
    ['climbing out with ..', () => host.fs.exists(`${DATA}/../x`), `forbidden path: ${DATA}/../x`],
    ['a relative path', () => host.fs.exists('x.txt'), 'forbidden path: x.txt'],
    ['a command the host does not grant', () => host.invoke('plugin:dialog|message'), 'Command plugin:dialog|message not allowed by ACL'],
  ])('%s fails with the host text', async (_name, run, text) => {
    installFakeHost({ files: { 'keep.txt': '1' } });
    const failure = await run().then(() => null, (e: unknown) => e);
    expect(failure).toBeInstanceOf(host.HostCommandError);
    expect((failure as Error).message.startsWith(text)).toBe(true);
  });

  test('exists on a missing file answers false without failing', async () => {
    installFakeHost();
    expect(await host.fs.exists(`${DATA}/nothing.txt`)).toBe(false);
  });

  test('write_text_file checks its body and headers like the host', async () => {
    const fake = createFakeHost({ files: { 'a.txt': 'x' } });
    const path = encodeURIComponent(`${DATA}/a.txt`);
    await expect(fake.invoke('plugin:fs|write_text_file', { text: 'x' }, { headers: { path } })).rejects.toBe('unexpected invoke body');
    await expect(fake.invoke('plugin:fs|write_text_file', new Uint8Array(1))).rejects.toBe('missing file path');
    await expect(fake.invoke('plugin:fs|write_text_file', new Uint8Array(1), { headers: { path: '%E0%A4%A' } })).rejects.toBe(
      'path is not a valid UTF-8',
    );
    // Options absent or not JSON: created and truncated as if none were given.
    await fake.invoke('plugin:fs|write_text_file', [104, 105], { headers: { path, options: '{not json' } });
    expect(fake.readFile('a.txt')).toBe('hi');
    await fake.invoke('plugin:fs|write_text_file', [33], { headers: { path, options: '{"append":true}' } });
    expect(fake.readFile('a.txt')).toBe('hi!');
  });

  test('the save dialog answer becomes writable, nothing else beside it does', async () => {
    const fake = installFakeHost({ saveDialogPath: '/home/tester/Documents/export.qavo.txt' });
    const chosen = await host.dialog.save({ defaultPath: 'export.qavo.txt', title: 'export.qavo.txt' });
    expect(chosen).toBe('/home/tester/Documents/export.qavo.txt');
    await host.fs.writeTextFile(chosen as string, '{"state":{}}');
    expect(fake.readFile(chosen as string)).toBe('{"state":{}}');
    await expect(host.fs.writeTextFile('/home/tester/Documents/other.txt', 'x')).rejects.toThrow('forbidden path: ');
  });

  test('failCall fails exactly the n-th matching call and touches nothing', async () => {
    const fake = installFakeHost({ files: { 'a.txt': 'old' } });
    fake.failCall(2, 'disk gone', 'plugin:fs|write_text_file');
    const file = `${DATA}/a.txt`;
    await host.fs.writeTextFile(file, 'one');
    await host.fs.readTextFile(file); // another command: not counted
    await expect(host.fs.writeTextFile(file, 'two')).rejects.toThrow('disk gone');
    expect(fake.readFile('a.txt')).toBe('one');
    await host.fs.writeTextFile(file, 'three');
    expect(fake.readFile('a.txt')).toBe('three');
    expect(fake.calls.map((c) => c.cmd)).toHaveLength(4);
  });

  test('cli_matches carries data-dir only when given, and fails with the parser text when asked', async () => {
    expect((await createFakeHost({ dataDir: '/d' }).invoke('plugin:cli|cli_matches')) as object).toEqual({
      args: { 'data-dir': { value: '/d', occurrences: 1 } },
      subcommand: null,
    });
    installFakeHost({ cliError: "error: unexpected argument '--x' found" });
    await expect(host.cli.matches()).rejects.toThrow("error: unexpected argument '--x' found");
  });

  test('without a bridge every command fails with a clear text', async () => {
    await expect(host.app.name()).rejects.toThrow('host bridge unavailable');
  });
});
