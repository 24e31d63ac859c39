// Named points of the page's own flows (the unlock, the list's first drawing) on the
// performance timeline, so a driver can read where the time goes. A mark holds only
// its name and time.
export const STEP_PREFIX = 'qavo:';

export function markStep(name: string): void {
  try {
    globalThis.performance?.mark?.(STEP_PREFIX + name);
  } catch {
    // A page without a timeline loses nothing but the figure.
  }
}
