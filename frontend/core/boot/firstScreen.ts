// Work the first screen does not need waits until that screen is on screen: the
// password prompt calls `firstScreenDrawn` once its box is in the document, and what was
// handed to `afterFirstScreen` runs after the frame that draws it, so it never competes
// with the start-up for the page's thread, its host calls or its memory before then.
import { markFirstFrame } from './bootTiming';
import { errorKind, log } from '../log';

let drawn = false;
let waiting: Array<() => void> = [];

function runSoon(work: () => void): void {
  setTimeout(() => {
    try {
      work();
    } catch (error) {
      log.error('Start-up work after the first screen failed', errorKind(error));
    }
  }, 0);
}

/** Runs `work` once the first screen has been drawn (at once, after the current task, when it has been). */
export function afterFirstScreen(work: () => void): void {
  if (drawn) runSoon(work);
  else waiting.push(work);
}

/** The first screen is in the document: the next frame draws it; the waiting work runs after that frame. */
export function firstScreenDrawn(): void {
  if (drawn) return;
  drawn = true;
  markFirstFrame('prompt-frame');
  const release = () => {
    const work = waiting;
    waiting = [];
    for (const item of work) runSoon(item);
  };
  if (typeof globalThis.requestAnimationFrame === 'function') globalThis.requestAnimationFrame(release);
  else release();
}

/** The longest that work waiting for a drawing waits: a hidden window draws no frames. */
export const DRAWING_WAIT_MS = 2_000;

/**
 * Settles after the next frame, the one that draws what was just put into the document,
 * has been drawn; or after `maxWaitMs` when no frame comes.
 */
export function afterNextFrame(maxWaitMs = DRAWING_WAIT_MS): Promise<void> {
  return new Promise((resolve) => {
    if (typeof globalThis.requestAnimationFrame !== 'function') {
      resolve();
      return;
    }
    const timer = setTimeout(resolve, maxWaitMs);
    globalThis.requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(timer);
        resolve();
      }, 0),
    );
  });
}
