// Independent peers of the transfer tests: protoc for the payload bytes (over the schema in
// ../fixtures), rsvg-convert and zbarimg to draw and read a code back, oathtool for codes.
// Inputs pass as arguments or standard input, never as shell text.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const FIXTURES = resolve(__dirname, '../fixtures');
const protocArgs = (mode: 'encode' | 'decode') => [`--${mode}=migration.Payload`, `-I${FIXTURES}`, 'migration.proto'];

/** protoc's bytes for a payload in text format. */
export function protocEncode(text: string): Uint8Array {
  return new Uint8Array(execFileSync('protoc', protocArgs('encode'), { input: text }));
}

/** protoc's text format of payload bytes, or null when protoc refuses them. */
export function protocDecode(bytes: Uint8Array): string | null {
  const run = spawnSync('protoc', protocArgs('decode'), { input: bytes, encoding: 'buffer' });
  return run.status === 0 ? run.stdout.toString('utf8') : null;
}

/** Bytes of a quoted text-format value ("\001..." octal escapes, as protoc prints bytes). */
function unescapeTextFormat(quoted: string): Uint8Array {
  const out: number[] = [];
  const simple: Record<string, number> = { n: 10, r: 13, t: 9, '"': 34, "'": 39, '\\': 92 };
  const bytes = Buffer.from(quoted, 'utf8');
  for (let i = 0; i < bytes.length; i++) {
    if (bytes[i] !== 92) {
      out.push(bytes[i]);
      continue;
    }
    const next = String.fromCharCode(bytes[i + 1]);
    if (/[0-7]/.test(next)) {
      const digits = /^[0-7]{1,3}/.exec(String.fromCharCode(...bytes.subarray(i + 1, i + 4)))![0];
      out.push(parseInt(digits, 8));
      i += digits.length;
    } else if (next === 'x') {
      const digits = /^[0-9a-fA-F]{1,2}/.exec(String.fromCharCode(...bytes.subarray(i + 2, i + 4)))![0];
      out.push(parseInt(digits, 16));
      i += 1 + digits.length;
    } else if (next in simple) {
      out.push(simple[next]);
      i += 1;
    } else {
      throw new Error(`unexpected escape \\${next} in protoc output`);
    }
  }
  return Uint8Array.from(out);
}

export interface DecodedAccount {
  secret: Uint8Array;
  name?: string;
  fields: Record<string, string>;
}

/** The accounts of protoc's text output, their scalar fields as printed. */
export function accountsOfProtocText(text: string): DecodedAccount[] {
  const accounts: DecodedAccount[] = [];
  for (const block of text.split(/^otp_parameters \{$/m).slice(1)) {
    const body = block.slice(0, block.indexOf('\n}'));
    const fields: Record<string, string> = {};
    for (const match of body.matchAll(/^\s+(\w+): (.*)$/gm)) fields[match[1]] = match[2];
    const quoted = (value: string | undefined) => (value === undefined ? undefined : value.slice(1, -1));
    const secret = quoted(fields.secret);
    const name = quoted(fields.name);
    accounts.push({
      secret: secret === undefined ? new Uint8Array(0) : unescapeTextFormat(secret),
      name: name === undefined ? undefined : Buffer.from(unescapeTextFormat(name)).toString('utf8'),
      fields,
    });
  }
  return accounts;
}

/** The text zbarimg reads from an SVG once rsvg-convert has drawn it as an image. */
export function readQrSvg(svg: string): string {
  const dir = mkdtempSync(join(tmpdir(), 'qavo-qr-'));
  try {
    writeFileSync(join(dir, 'code.svg'), svg);
    execFileSync('rsvg-convert', ['-o', join(dir, 'code.png'), join(dir, 'code.svg')]);
    // zbarimg may complain on stderr about a missing system bus; only its output counts.
    // Binary: the code's bytes as they are, not re-encoded from a guessed character set.
    const out = execFileSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', '-Sbinary', join(dir, 'code.png')], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    return new TextDecoder('utf-8', { fatal: true }).decode(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** oathtool's current-period code for each canonical base32 secret at a whole number of seconds. */
export function oathtoolCodes(base32Secrets: readonly string[], seconds: number): string[] {
  const script = 'for s in "$@"; do oathtool --totp -b -N "@$0" "$s" || exit 1; done';
  return execFileSync('sh', ['-c', script, String(seconds), ...base32Secrets], { encoding: 'utf8' })
    .trim()
    .split('\n');
}
