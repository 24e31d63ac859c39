// Runs in the real window: exercises the page bridge against the real host and
// writes what it saw to "bridge-report.json" in the data folder, then ends the
// program. The test reads the report.
const ipc = window.__QAVO_IPC__;
const report = { steps: {} };

async function step(name, body) {
  try {
    report.steps[name] = { ok: true, value: await body() };
  } catch (e) {
    report.steps[name] = { ok: false, value: typeof e === 'string' ? e : String(e) };
  }
}

async function main() {
  report.bridge = typeof ipc?.invoke === 'function';
  report.keyHidden = !JSON.stringify(Object.keys(window)).includes('KEY');
  report.contract = await ipc.invoke('plugin:bridge_check|contract');
  await step('name', () => ipc.invoke('plugin:app|name'));
  await step('refused', () => ipc.invoke('plugin:dialog|confirm', { message: 'x' }));
  // The engine's own modal dialogs would stop this page until someone closed them.
  await step('alert', () => window.alert('from the page'));
  await step('confirm', () => window.confirm('from the page?'));
  const cli = await ipc.invoke('plugin:cli|cli_matches');
  const folder = await ipc.invoke('plugin:path|join', { paths: [cli.args['data-dir'].value, '_qavo_storage_'] });
  await ipc.invoke('plugin:fs|mkdir', { path: folder, options: { recursive: true } });
  const file = await ipc.invoke('plugin:path|join', { paths: [folder, 'secrets.txt'] });
  const text = '{"format":4,"name":"caf\u00e9 \u{1F511}"}';
  await step('write', () =>
    ipc.invoke('plugin:fs|write_text_file', new TextEncoder().encode(text), {
      headers: { path: encodeURIComponent(file), options: JSON.stringify({}) },
    }),
  );
  await step('read', async () => new TextDecoder().decode(await ipc.invoke('plugin:fs|read_text_file', { path: file })));
  await step('forbidden', () => ipc.invoke('plugin:fs|read_text_file', { path: '/etc/hostname' }));
  await step('channel', () => {
    const seen = [];
    return new Promise((resolve, reject) => {
      const channel = new ipc.Channel((message) => {
        seen.push(typeof message === 'string' && message.length > 100 ? `large:${message.length}` : message);
        if (seen.length === 5) resolve(seen);
      });
      ipc.invoke('plugin:bridge_check|ticks', { onEvent: channel, count: 5 }).catch(reject);
    });
  });
  // A fetch the page puts in place after the bridge is never the one that
  // carries a call (it would see the invoke key in the headers).
  await step('pageFetchUnused', async () => {
    const realFetch = window.fetch;
    let calls = 0;
    window.fetch = (...args) => {
      calls += 1;
      return realFetch(...args);
    };
    try {
      const name = await ipc.invoke('plugin:app|name');
      return [name, calls];
    } finally {
      window.fetch = realFetch;
    }
  });
  // A frame of another origin reaches neither the host's message handler nor
  // the relay to it; the count of messages the host got (below) proves it.
  await step('foreignFrame', () => {
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    const names = new URLSearchParams({ handler: report.contract.messageHandler, event: report.contract.messageEvent });
    frame.src = '/frame.html?' + names;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject('the frame did not answer'), 20000);
      window.addEventListener('message', (event) => {
        if (event.source !== frame.contentWindow) return;
        clearTimeout(timer);
        resolve(event.data);
      });
      document.body.append(frame);
    });
  });
  // The host answers the first call here without its CORS header, so the
  // engine fails the fetch: that call and every later one (the report and
  // the exit included) go over the script message channel.
  await step('fallback', async () => {
    const first = await ipc.invoke('plugin:bridge_check|unreachable');
    const name = await ipc.invoke('plugin:app|name');
    const refused = await ipc.invoke('plugin:dialog|confirm').then(() => 'granted', (e) => e);
    const read = new TextDecoder().decode(await ipc.invoke('plugin:fs|read_text_file', { path: file }));
    return [first, name, refused, read];
  });
  // Every message the host's handler got: the four above and this one.
  await step('handlerCalls', () => ipc.invoke('plugin:bridge_check|handler_calls'));
  await ipc.invoke('plugin:fs|write_text_file', new TextEncoder().encode(JSON.stringify(report)), {
    headers: { path: encodeURIComponent(folder + '/bridge-report.json') },
  });
  await ipc.invoke('plugin:process|exit', { code: 0 });
}

main().catch(() => ipc?.invoke('plugin:process|exit', { code: 7 }));
