// The page's first script says it is running: in the host by writing a marker
// into the data folder through the bridge, in the bare web view by asking its
// scheme for "/__first_script".
const ipc = window.__QAVO_IPC__;
if (ipc) {
  const cli = await ipc.invoke('plugin:cli|cli_matches');
  const folder = cli.args['data-dir'].value + '/_qavo_storage_';
  await ipc.invoke('plugin:fs|mkdir', { path: folder, options: { recursive: true } });
  await ipc.invoke('plugin:fs|write_text_file', new TextEncoder().encode(String(performance.now())), {
    headers: { path: encodeURIComponent(folder + '/first-script') },
  });
} else {
  await fetch('/__first_script');
}
