// Set-up of every journey file (the e2e projects): an X server of its own, so journeys
// run side by side without sharing a display, a focus or a screen. Xvfb picks a free
// display number itself (-displayfd). The file's last hook stops the server; since vitest
// runs no hook in a file whose journeys are all skipped, and ends its workers with a
// signal, which runs no exit handler, the kernel also tells the server once its parent is
// gone (setpriv's parent-death signal, kept across the exec).
import { spawn } from 'node:child_process';
import { afterAll } from 'vitest';

async function startXvfb(): Promise<{ display: string; stop(): void }> {
  const xvfb = spawn('setpriv', ['--pdeathsig', 'TERM', '--', 'Xvfb', '-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  xvfb.stderr?.on('data', (chunk: Buffer) => (errors = (errors + chunk.toString()).slice(-4_000)));
  const number = await new Promise<string>((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display in 20 s:\n${errors}`)), 20_000);
    xvfb.stdio[3]?.on('data', (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended at start (${code}):\n${errors}`));
    });
  });
  const stop = () => {
    if (xvfb.exitCode === null && xvfb.signalCode === null) xvfb.kill('SIGTERM');
  };
  return { display: `:${number}`, stop };
}

const server = await startXvfb();
process.env.DISPLAY = server.display;
afterAll(() => server.stop());
