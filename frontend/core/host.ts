// The host commands the front end uses, one small typed wrapper per plug-in over the
// page bridge that the host injects (its global name comes from config/ipc.json).
//
// A failed command rejects with a `HostCommandError` whose message is the host's own
// error text ("failed to open file at path: ...", "forbidden path: ...").
import ipc from '../../config/ipc.json';

export interface InvokeOptions {
  headers?: Record<string, string>;
}

/** An event channel: the host posts its messages to `onmessage`, in send order. */
export interface HostChannel {
  onmessage: (message: unknown) => void;
  toJSON(): string;
}

/** The page bridge as the host (or a test fake) installs it. */
export interface HostBridge {
  invoke(command: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  Channel?: new (onmessage?: (message: unknown) => void) => HostChannel;
}

export class HostCommandError extends Error {
  readonly command: string;
  constructor(command: string, text: string) {
    super(text);
    this.name = 'HostCommandError';
    this.command = command;
  }
}

function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

function bridge(): HostBridge | undefined {
  const found = (globalThis as Record<string, unknown>)[ipc.bridgeGlobal] as HostBridge | undefined;
  return found && typeof found.invoke === 'function' ? found : undefined;
}

/**
 * The processors the program may use, as the host tells the page at start (its CPU
 * affinity); none outside the host. The engine's own `hardwareConcurrency` counts the
 * whole machine, and WebKit rounds small counts up.
 */
export function hostCores(scope: object = globalThis): number | undefined {
  const facts = (scope as Record<string, unknown>)[ipc.hostFactsGlobal] as { cores?: unknown } | null | undefined;
  const cores = facts?.cores;
  return Number.isInteger(cores) && (cores as number) > 0 ? (cores as number) : undefined;
}

/** One host command; rejects with the host's error text. */
export async function invoke<T = unknown>(command: string, args: unknown = {}, options?: InvokeOptions): Promise<T> {
  const target = bridge();
  if (!target) throw new HostCommandError(command, 'host bridge unavailable');
  try {
    return (await target.invoke(command, args, options)) as T;
  } catch (reason) {
    throw new HostCommandError(command, errorText(reason));
  }
}

function asBytes(result: unknown): Uint8Array {
  if (result instanceof Uint8Array) return result;
  if (result instanceof ArrayBuffer) return new Uint8Array(result);
  if (ArrayBuffer.isView(result)) return new Uint8Array(result.buffer, result.byteOffset, result.byteLength);
  if (Array.isArray(result)) return Uint8Array.from(result as number[]);
  throw new Error('host answered no bytes');
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

export const app = {
  /** The program's name; success alone tells the page it runs in the desktop host. */
  name: () => invoke<string>('plugin:app|name'),
};

export interface CliArgument {
  value: unknown;
  occurrences: number;
}

export interface CliMatches {
  args: Record<string, CliArgument>;
  subcommand: unknown;
}

export const cli = {
  matches: () => invoke<CliMatches>('plugin:cli|cli_matches'),
};

/** The `directory` number of the application-data folder. */
export const APP_DATA_DIRECTORY = 14;

export const path = {
  resolveDirectory: (directory: number) => invoke<string>('plugin:path|resolve_directory', { directory }),
  join: (...paths: string[]) => invoke<string>('plugin:path|join', { paths }),
};

export interface WriteFileOptions {
  append?: boolean;
  create?: boolean;
  createNew?: boolean;
  mode?: number;
}

export const fs = {
  mkdir: (dirPath: string, options: { recursive?: boolean } = { recursive: true }) =>
    invoke<null>('plugin:fs|mkdir', { path: dirPath, options }),
  /** The file's text, decoded as UTF-8 (a byte sequence that is not UTF-8 is an error). */
  readTextFile: async (filePath: string): Promise<string> => {
    const bytes = asBytes(await invoke<unknown>('plugin:fs|read_text_file', { path: filePath }));
    return utf8.decode(bytes);
  },
  /** Replaces the file's content with the text (raw body, path and options in headers). */
  writeTextFile: (filePath: string, contents: string | Uint8Array, options: WriteFileOptions = { append: false }) =>
    invoke<null>(
      'plugin:fs|write_text_file',
      typeof contents === 'string' ? new TextEncoder().encode(contents) : contents,
      { headers: { path: encodeURIComponent(filePath), options: JSON.stringify(options) } },
    ),
  exists: async (filePath: string): Promise<boolean> =>
    (await invoke<unknown>('plugin:fs|exists', { path: filePath })) === true,
  remove: (targetPath: string, options?: { recursive?: boolean }) =>
    invoke<null>('plugin:fs|remove', options ? { path: targetPath, options } : { path: targetPath }),
};

export interface SaveDialogOptions {
  defaultPath?: string;
  title?: string;
  filters?: Array<{ name: string; extensions: string[] }>;
}

export const dialog = {
  /** The chosen path, or null when the user cancels. */
  save: (options: SaveDialogOptions) => invoke<string | null>('plugin:dialog|save', { options }),
};

export const process = {
  /** Starts a new instance of the program; this one ends, so the call normally never settles. */
  restart: () => invoke<null>('plugin:process|restart'),
};

/** What the update check answers when the service offers a newer release. */
export interface UpdateMetadata {
  /** The host's id of the kept update, the argument of the install command. */
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

/** The messages of a download, in order: one Started, any number of Progress, one Finished. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: undefined };

export const updater = {
  /** The newer release, or null when the service offers none. */
  check: () => invoke<UpdateMetadata | null>('plugin:updater|check'),
  /**
   * Downloads, verifies and starts the kept update `rid`, its progress going to `onEvent`.
   * On success the host ends the program, so the call normally never settles.
   */
  downloadAndInstall: (rid: number, onEvent: (event: DownloadEvent) => void) => {
    const command = 'plugin:updater|download_and_install';
    const Channel = bridge()?.Channel;
    if (!Channel) return Promise.reject(new HostCommandError(command, 'host bridge unavailable'));
    const channel = new Channel((message) => onEvent(message as DownloadEvent));
    return invoke<null>(command, { onEvent: channel, rid });
  },
};
