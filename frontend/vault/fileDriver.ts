// The file storage driver: one UTF-8 JSON text file per storage key, named after the
// key with ".txt" appended, in the data folder (data directory, then sub-folder). It
// works only through the host's path, file-system and command-line commands.
import * as host from '../core/host';
import { markBoot as markStep } from '../core/boot/bootTiming';
import { log } from '../core/log';

export interface StorageDriverInfo {
  /** The data directory (without the sub-folder). */
  dataDir: string;
}

/** What the storage store needs from a driver. Every operation raises on a host failure except `getKey`. */
export interface StorageDriver {
  init(subFolder?: string): Promise<void>;
  setKey(key: string, value: unknown): Promise<void>;
  /**
   * The parsed value, or `fallback` when absent, unreadable, or JSON false, 0, "" or null.
   * The value is the caller's own: the store opens it in place.
   */
  getKey<T>(key: string, fallback?: T | null): Promise<unknown>;
  hasKey(key: string): Promise<boolean>;
  removeKey(key: string): Promise<void>;
  clear(): Promise<void>;
  info(): StorageDriverInfo | null;
}

export type HostCommands = Pick<typeof host, 'cli' | 'path' | 'fs'>;

// Keys are our own constants and password-change ids; anything else would let a caller
// reach a file outside the one the key names.
const KEY_PATTERN = /^[A-Za-z0-9_-]+$/;

function checkKey(key: string): void {
  if (typeof key !== 'string' || !KEY_PATTERN.test(key)) throw new Error('Invalid storage key');
}

function isEmptyValue(value: unknown): boolean {
  return value === null || value === false || value === 0 || value === '';
}

export function createFileStorageDriver(commands: HostCommands = host): StorageDriver {
  const { cli, path, fs } = commands;
  let dataDir: string | null = null;
  let subFolder = 'qavo';

  // The host's join of a key's file, asked once per key: the folder is fixed from
  // `init` on, and every read or write would otherwise wait for its own round trip.
  const files = new Map<string, Promise<string>>();

  function folder(): [string, string] {
    if (dataDir === null) throw new Error('Storage driver is not initialised');
    return [dataDir, subFolder];
  }

  function fileOf(key: string): Promise<string> {
    checkKey(key);
    let file = files.get(key);
    if (!file) {
      file = path.join(...folder(), `${key}.txt`);
      files.set(key, file);
      // A failed join is asked again next time.
      file.catch(() => {
        if (files.get(key) === file) files.delete(key);
      });
    }
    return file;
  }

  return {
    async init(name?: string) {
      const matches = await cli.matches();
      const custom = matches?.args?.['data-dir']?.value;
      let dir: string;
      if (typeof custom === 'string' && custom !== '') {
        dir = custom;
        log.info('Using custom data dir', dir);
      } else {
        dir = await path.resolveDirectory(host.APP_DATA_DIRECTORY);
        if (typeof dir !== 'string' || dir === '') throw new Error('No application data directory');
        log.info('Using default data dir', dir);
      }
      const sub = name ? name : subFolder;
      await fs.mkdir(await path.join(dir, sub), { recursive: true });
      files.clear();
      dataDir = dir;
      subFolder = sub;
    },

    async setKey(key, value) {
      const text = JSON.stringify(value);
      if (text === undefined) throw new Error('Value cannot be stored');
      await fs.writeTextFile(await fileOf(key), text, { append: false });
    },

    async getKey(key, fallback = null) {
      try {
        const file = await fileOf(key);
        markStep(`read:start:${key}`);
        const text = await fs.readTextFile(file);
        markStep(`read:text:${key}`);
        if (!text) return fallback;
        const value: unknown = JSON.parse(text);
        markStep(`read:parsed:${key}`);
        return isEmptyValue(value) ? fallback : value;
      } catch {
        // Missing, unreadable and unparsable files all read as absent.
        return fallback;
      }
    },

    async hasKey(key) {
      return fs.exists(await fileOf(key));
    },

    async removeKey(key) {
      await fs.remove(await fileOf(key));
    },

    async clear() {
      await fs.remove(await path.join(...folder()), { recursive: true });
    },

    info() {
      return dataDir === null ? null : { dataDir };
    },
  };
}
