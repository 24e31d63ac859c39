// What a running program's processes hold in memory, read as another local process
// could: each process stopped (SIGSTOP), its readable mappings read through
// /proc/PID/mem, searched for the UTF-8 and UTF-16 forms of given texts, then let go
// on (SIGCONT). Linux only; reading another process's memory takes the right to trace
// it (the same user, and this process an ancestor of it or privileged).
import { closeSync, existsSync, openSync, readdirSync, readFileSync, readSync } from 'node:fs';

interface ProcessEntry {
  pid: number;
  parent: number;
  state: string;
}

function processTable(): ProcessEntry[] {
  const entries: ProcessEntry[] = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      // The command name may hold spaces and parentheses: the fields follow its last ')'.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      entries.push({ pid: Number(name), state: fields[0], parent: Number(fields[1]) });
    } catch {
      // Gone meanwhile.
    }
  }
  return entries;
}

/** Every live process below `root` (children, their children, ...). */
export function descendantsOf(root: number): number[] {
  const table = processTable();
  const found: number[] = [];
  const walk = (parent: number) => {
    for (const entry of table) {
      if (entry.parent !== parent || entry.state === 'Z') continue;
      found.push(entry.pid);
      walk(entry.pid);
    }
  };
  walk(root);
  return found;
}

const commandLine = (pid: number): string[] => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  } catch {
    return [];
  }
};

const executable = (pid: number): string => commandLine(pid)[0] ?? '';

/** The program started below this process with `--data-dir=<dataDir>`, and the engine's processes below it. */
export function programProcesses(dataDir: string): { host: number; engine: number[]; web: number[] } {
  const host = descendantsOf(process.pid).find((pid) => commandLine(pid).includes(`--data-dir=${dataDir}`));
  if (!host) throw new Error(`no program running on ${dataDir}`);
  const engine = descendantsOf(host);
  return { host, engine, web: engine.filter((pid) => executable(pid).endsWith('/WebKitWebProcess')) };
}

/** Whether `pid` has ended (a zombie not yet reaped counts as ended: it holds no memory). */
export function ended(pid: number): boolean {
  if (!existsSync(`/proc/${pid}`)) return true;
  const entry = processTable().find((e) => e.pid === pid);
  return !entry || entry.state === 'Z';
}

const CHUNK = 16 * 1024 * 1024;
const PAGE = 4096;

interface Region {
  start: number;
  end: number;
}

/** The readable mappings of `pid` that hold any page in memory (or swapped out), from smaps. */
function residentMappings(pid: number): Region[] {
  const regions: Region[] = [];
  let current: (Region & { readable: boolean }) | null = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      const path = head[4];
      current = {
        start: Number.parseInt(head[1], 16),
        end: Number.parseInt(head[2], 16),
        readable: head[3].startsWith('r') && !['[vvar]', '[vvar_vclock]', '[vsyscall]'].includes(path),
      };
      continue;
    }
    const rss = /^(Rss|Swap):\s+(\d+) kB/.exec(line);
    if (rss && current?.readable && Number(rss[2]) > 0) {
      regions.push({ start: current.start, end: current.end });
      current = null;
    }
  }
  return regions;
}

/**
 * The runs of pages of `regions` that are present or swapped out (the kernel's page
 * map); the rest of a mapping (most of the engine's tens of gigabytes reserved) was
 * never touched and reads as zeros.
 */
function touchedRuns(pid: number, regions: Region[]): Region[] {
  const runs: Region[] = [];
  const fd = openSync(`/proc/${pid}/pagemap`, 'r');
  const entries = Buffer.alloc(8 * 131_072);
  try {
    for (const { start, end } of regions) {
      let runStart = -1;
      for (let page = start; page < end; ) {
        const count = Math.min(entries.length / 8, (end - page) / PAGE);
        const read = readSync(fd, entries, 0, count * 8, (page / PAGE) * 8);
        for (let i = 0; i < read / 8; i++, page += PAGE) {
          const high = entries.readUInt32LE(i * 8 + 4);
          const touched = (high & 0xc0000000) !== 0;  // present (bit 63) or swapped (bit 62)
          if (touched && runStart < 0) runStart = page;
          if (!touched && runStart >= 0) {
            runs.push({ start: runStart, end: page });
            runStart = -1;
          }
        }
        if (read === 0) break;
      }
      if (runStart >= 0) runs.push({ start: runStart, end });
    }
  } finally {
    closeSync(fd);
  }
  return runs;
}

/**
 * How many times each text appears in the memory of `pid`, counting its UTF-8 form
 * (which is also the engine's 8-bit form of an ASCII text) and its UTF-16 form. The
 * process is stopped while it is read, so nothing moves under the reader.
 */
export function countInMemory<Name extends string>(pid: number, texts: Record<Name, string>): Record<Name, number> {
  const names = Object.keys(texts) as Name[];
  const patterns = names.flatMap((name) => [
    { name, bytes: Buffer.from(texts[name], 'utf8') },
    { name, bytes: Buffer.from(texts[name], 'utf16le') },
  ]);
  const overlap = Math.max(...patterns.map((p) => p.bytes.length)) - 1;
  const counts = Object.fromEntries(names.map((name) => [name, 0])) as Record<Name, number>;
  process.kill(pid, 'SIGSTOP');
  const fd = openSync(`/proc/${pid}/mem`, 'r');
  const buffer = Buffer.alloc(CHUNK + overlap);
  try {
    for (const { start, end } of touchedRuns(pid, residentMappings(pid))) {
      for (let at = start; at < end; at += CHUNK) {
        const length = Math.min(CHUNK + overlap, end - at);
        let read = 0;
        try {
          read = readSync(fd, buffer, 0, length, at);
        } catch {
          break;  // a mapping the kernel will not hand out (a guard, a device)
        }
        const view = buffer.subarray(0, read);
        // A match that starts in the overlap is counted by the next chunk.
        const limit = at + CHUNK < end ? CHUNK : read;
        for (const { name, bytes } of patterns) {
          for (let i = view.indexOf(bytes); i !== -1 && i < limit; i = view.indexOf(bytes, i + 1)) counts[name] += 1;
        }
      }
    }
  } finally {
    closeSync(fd);
    process.kill(pid, 'SIGCONT');
  }
  return counts;
}
