// The boot's steps, and those of the page's other flows (the unlock, the list's first
// drawing, a backup's import and the save it ends with), on the page's performance
// timeline under names beginning "qavo:", so that the benchmarks (or anyone with the
// web inspector) see where the time goes. The engine's resource timing lists nothing
// for the program's own scheme, so the steps mark themselves. Marking never throws and
// never changes what a step does.

export const BOOT_TIMING_PREFIX = 'qavo:';

function timeline(): Performance | undefined {
  const found = (globalThis as { performance?: Performance }).performance;
  return found && typeof found.now === 'function' ? found : undefined;
}

/** A point in time: "qavo:<name>". */
export function markBoot(name: string): void {
  try {
    timeline()?.mark(`${BOOT_TIMING_PREFIX}${name}`);
  } catch {
    // A timeline that refuses an entry leaves the start-up as it is.
  }
}

/** Runs a step and records how long it took as the measure "qavo:<name>"; answers its outcome. */
export async function timeBoot<T>(name: string, step: () => Promise<T>): Promise<T> {
  const perf = timeline();
  const start = perf?.now() ?? 0;
  try {
    return await step();
  } finally {
    try {
      perf?.measure(`${BOOT_TIMING_PREFIX}${name}`, { start, end: perf.now() });
    } catch {
      // As above.
    }
  }
}

/**
 * Marks "qavo:<name>" at the start of the next frame, the one that draws what was just
 * put into the document: its first frame on screen. Each name is marked once per page,
 * so a screen drawn again later (after a logout) does not move the start-up's figure.
 */
const framed = new Set<string>();
export function markFirstFrame(name: string): void {
  if (framed.has(name) || typeof globalThis.requestAnimationFrame !== 'function') return;
  framed.add(name);
  globalThis.requestAnimationFrame(() => markBoot(name));
}
