// What these tests catch in the real program, driven through WebKitWebDriver
// under a private X server: a page that does not load from the program's own
// origin, a bridge that is missing in it, a command line whose matches reach
// the page wrong (--help, a relative data-dir, a parse error that stops the
// start instead of failing the command), a refused command that runs anyway,
// a navigation that leaves the program's origin, a tooltip that outlives
// the page that showed it, and a window class the desktop entry does not name.
//
// Run: QAVO_BINARY=<program> QAVO_IDENTIFIER=<id> tests/with_xvfb.sh node --test tests/host_window.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const binary = process.env.QAVO_BINARY;
const identifier = process.env.QAVO_IDENTIFIER;
const origin = 'qavo://localhost/';

// The front end routes by real paths, so only the origin is fixed.
async function onOurOrigin(id) {
  const url = await call('GET', `/session/${id}/url`);
  assert.ok(url.startsWith(origin), `left the origin: ${url}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One driver for the whole file; every request is bounded, as a session that
// cannot start never answers.
let driver;
let base;
let work;

async function call(method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(45000),
  });
  return (await response.json()).value;
}

async function waitForDriver() {
  for (let i = 0; i < 200; i++) {
    try {
      const status = await call('GET', '/status');
      if (status?.ready) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('WebKitWebDriver did not start');
}

// Starts the program with `args`, runs `fn(session)` and ends the session.
async function withProgram(args, fn) {
  const session = await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
  });
  assert.ok(session?.sessionId, `no session: ${JSON.stringify(session)}`);
  try {
    await fn(session.sessionId);
  } finally {
    await call('DELETE', `/session/${session.sessionId}`);
  }
}

// Runs host commands in the page through its bridge; each settles to
// "ok:<json>" or "error:<json>".
async function commands(id, list) {
  const script = `const done = arguments[arguments.length - 1];
    const bridge = window.__QAVO_IPC__;
    if (!bridge) { done('no bridge'); return; }
    Promise.allSettled(arguments[0].map(([name, args]) => bridge.invoke(name, args ?? {})))
      .then((all) => done(all.map((r) => r.status === 'fulfilled' ? ['ok', r.value] : ['error', r.reason])));`;
  return call('POST', `/session/${id}/execute/async`, { script, args: [list] });
}

test.before(async () => {
  assert.ok(binary, 'QAVO_BINARY names the program');
  work = mkdtempSync(join(tmpdir(), 'qavo-window-'));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    cwd: work,
    env: { ...process.env, XDG_DATA_HOME: join(work, 'xdg'), HOME: join(work, 'home') },
    stdio: 'ignore',
  });
  await waitForDriver();
});

test.after(() => {
  driver?.kill('SIGTERM');
  if (work) rmSync(work, { recursive: true, force: true });
});

test('the page loads from the program origin with the bridge, and ungranted commands are refused', async () => {
  await withProgram([], async (id) => {
    await onOurOrigin(id);
    const [name, matches, message, confirm, appData] = await commands(id, [
      ['plugin:app|name'],
      ['plugin:cli|cli_matches'],
      ['plugin:dialog|message', { message: 'x' }],
      ['plugin:dialog|confirm', { message: 'x' }],
      ['plugin:path|resolve_directory', { directory: 14 }],
    ]);
    assert.deepEqual(name, ['ok', 'Qavo']);
    assert.deepEqual(matches, ['ok', { args: { 'data-dir': { value: null, occurrences: 0 } }, subcommand: null }]);
    assert.deepEqual(message, ['error', 'Command plugin:dialog|message not allowed by ACL']);
    assert.deepEqual(confirm, ['error', 'Command plugin:dialog|confirm not allowed by ACL']);
    assert.deepEqual(appData, ['ok', join(work, 'xdg', identifier)]);
  });
});

test('a driver that ends its session takes the normal close path, which saves the window state', async () => {
  const file = join(work, 'xdg', identifier, '.window-state.json');
  rmSync(file, { force: true });
  await withProgram([], async (id) => {
    await onOurOrigin(id);
  });
  // The driver answers DELETE only once the program has ended on its own.
  const state = JSON.parse(readFileSync(file, 'utf8'));
  assert.deepEqual(Object.keys(state.main), [
    'width', 'height', 'x', 'y', 'prev_x', 'prev_y', 'maximized', 'visible', 'decorated', 'fullscreen',
  ]);
  assert.equal(state.main.width, 1024);
  assert.equal(state.main.height, 800);
});

test('--help opens the window and shows up in the matches only', async () => {
  await withProgram(['--help', '-d', '/srv/q'], async (id) => {
    const [[status, matches]] = await commands(id, [['plugin:cli|cli_matches']]);
    assert.equal(status, 'ok');
    assert.deepEqual(Object.keys(matches.args), ['help']);
    assert.equal(matches.args.help.occurrences, 0);
    assert.match(matches.args.help.value, /Qavo: Qavo is time-based 2FA tokens manager/);
  });
});

test('a relative data-dir reaches the page as an absolute path', async () => {
  await withProgram(['--data-dir', 'rel/store'], async (id) => {
    const [[status, matches]] = await commands(id, [['plugin:cli|cli_matches']]);
    assert.equal(status, 'ok');
    assert.deepEqual(matches.args['data-dir'], { value: join(work, 'rel/store'), occurrences: 1 });
  });
});

test('a command line that does not parse fails the matches while the program runs', async () => {
  await withProgram(['--no-such-option'], async (id) => {
    const [matches, name] = await commands(id, [['plugin:cli|cli_matches'], ['plugin:app|name']]);
    assert.equal(matches[0], 'error');
    assert.match(matches[1], /--no-such-option/);
    assert.deepEqual(name, ['ok', 'Qavo']);
  });
});

test('navigation away from the program origin is refused', async () => {
  await withProgram([], async (id) => {
    // A loopback address nothing listens on: if the navigation were let
    // through it would fail, never reach out.
    await call('POST', `/session/${id}/execute/sync`, {
      script: 'setTimeout(() => { location.href = "http://127.0.0.1:9/elsewhere"; }, 0); return true;',
      args: [],
    });
    // A same-origin round trip after the attempt: the page is still ours.
    const [name] = await commands(id, [['plugin:app|name']]);
    assert.deepEqual(name, ['ok', 'Qavo']);
    await onOurOrigin(id);
  });
});

// The WM_CLASS (instance and class) of every top-level window that has one.
function windowClasses() {
  const ids = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' }).matchAll(/^\s+(0x[0-9a-f]+)/gm);
  const classes = [];
  for (const [, id] of ids) {
    let text;
    try {
      text = execFileSync('xprop', ['-id', id, 'WM_CLASS'], { encoding: 'utf8' });
    } catch {
      continue; // gone meanwhile
    }
    const match = /^WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"/.exec(text);
    if (match) classes.push([match[1], match[2]]);
  }
  return classes;
}

test("the window's class is the identifier, as the desktop entry's StartupWMClass says", async () => {
  await withProgram([], async (id) => {
    await onOurOrigin(id);
    // The program's own windows, its client leader among them (the engine's
    // web process has one of its own).
    const ours = windowClasses().filter(([instance]) => instance === identifier);
    assert.ok(ours.length > 0, 'no window of the program');
    assert.deepEqual(ours, ours.map(() => [identifier, identifier]));
  });
});

// The X server's mapped override-redirect windows: GTK's tooltips (the program
// shows no menus or other popups).
function shownPopups() {
  const run = (args) => execFileSync('xwininfo', args, { encoding: 'utf8' });
  return [...run(['-root', '-children']).matchAll(/^\s+(0x[0-9a-f]+)/gm)]
    .map((match) => match[1])
    .filter((id) => {
      try {
        const info = run(['-id', id]);
        return /Map State: IsViewable/.test(info) && /Override Redirect State: yes/.test(info);
      } catch {
        return false; // gone meanwhile
      }
    });
}

async function until(what, condition, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) assert.fail(`not within ${timeoutMs} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('a tooltip goes when the page changes under a still pointer, and tooltips show again once it moves', async () => {
  await withProgram([`--data-dir=${join(work, 'tooltip-data')}`], async (id) => {
    const execute = (script) => call('POST', `/session/${id}/execute/sync`, { script, args: [] });
    // The first start's password prompt: the suggestion button has a title.
    const target = '[title="Let Qavo suggest a new password"]';
    // Where it rests once the prompt has flown in: two readings apart agree.
    const place = `const e = document.querySelector('${target}');
      if (!e) return null;
      const r = e.getBoundingClientRect();
      return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };`;
    let at = null;
    for (let i = 0; i < 100; i++) {
      const before = await execute(place);
      await new Promise((r) => setTimeout(r, 300));
      at = await execute(place);
      if (before && at && before.x === at.x && before.y === at.y) break;
    }
    const window = await call('GET', `/session/${id}/window/rect`);
    const pointTo = (dx) =>
      execFileSync('xdotool', ['mousemove', String(window.x + at.x + dx), String(window.y + at.y)]);
    // Beside the button until the page has seen the pointer there: on a busy machine the
    // window may take both moves at once, and then the pointer never left the button.
    const besideTheButton = async () => {
      pointTo(-40);
      const end = Date.now() + 5000;
      while (await execute(`return document.querySelector('${target}').matches(':hover');`)) {
        if (Date.now() > end) assert.fail('not within 5000 ms: the pointer is off the button');
        await new Promise((r) => setTimeout(r, 100));
      }
    };
    // Onto the button from beside it, as a hand would: it arrives, and goes on moving a
    // little. GTK judges each motion against the area of the last answer it was given;
    // on one jump it can still hold the area of what was beside the button (the engine
    // moves its area before its text) and waits for the next motion.
    const ontoTheButton = async () => {
      await besideTheButton();
      pointTo(0);
      const end = Date.now() + 5000;
      while (!(await execute(`return document.querySelector('${target}').matches(':hover');`))) {
        if (Date.now() > end) assert.fail('not within 5000 ms: the pointer is on the button');
        await new Promise((r) => setTimeout(r, 100));
      }
      pointTo(1);
    };
    await ontoTheButton();
    await until('the tooltip shows', () => shownPopups().length === 1);

    // The page moves on by itself (a route of its own, a logout), the pointer stays.
    await execute("history.pushState(null, '', location.pathname + '?moved'); return true;");
    await until('the old page\'s tooltip goes', () => shownPopups().length === 0);

    // Tooltips still work: off the button and back onto it.
    await ontoTheButton();
    await until('the tooltip shows again once the pointer moves', () => shownPopups().length === 1);
  });
});
