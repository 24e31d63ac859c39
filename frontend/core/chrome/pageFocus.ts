// Where the keyboard focus goes when the content is replaced under it. A page change or
// a redraw for a new language removes the focused control, and the focus would fall to
// the document's body: the next Tab starts over at the top, and a screen reader is left
// nowhere.
import { focusFirstControl } from '../../ui/focus';

// About two seconds at the usual rate: a page whose module is still being fetched.
const WAIT_FRAMES = 120;

let carriedId = '';

/** Before everything is drawn again: the focused control is looked for by its id in the new drawing. */
export function carryFocus(doc: Document = document): void {
  const active = doc.activeElement;
  carriedId = active instanceof HTMLElement && active !== doc.body && active.id ? active.id : '';
}

/** Nothing useful has the focus: the body, or a control that has gone from the document. */
export function focusIsLost(doc: Document = document): boolean {
  const active = doc.activeElement;
  return !active || active === doc.body || !active.isConnected;
}

function focusHeading(content: HTMLElement): boolean {
  const heading = content.querySelector<HTMLElement>('h1, h2, h3');
  if (!heading) return false;
  if (!heading.hasAttribute('tabindex')) heading.tabIndex = -1;
  heading.focus();
  return content.ownerDocument.activeElement === heading;
}

export interface SettleOptions {
  frames?: number;
  nextFrame?: (callback: () => void) => number;
  cancelFrame?: (handle: number) => void;
}

/**
 * Once the new content is drawn: a carried control takes the focus again; otherwise, when
 * the focus is lost, the content's first control (or its heading) takes it. A focus the
 * page placed itself, or one still on a control of the chrome, stays. Waits frame by frame
 * while the content is still drawing; answers a cancel.
 */
export function settleFocus(content: HTMLElement, options: SettleOptions = {}): () => void {
  const { frames = WAIT_FRAMES, nextFrame = requestAnimationFrame, cancelFrame = cancelAnimationFrame } = options;
  const doc = content.ownerDocument;
  let left = frames;
  let handle = 0;

  const step = () => {
    left -= 1;
    if (carriedId) {
      const carried = doc.getElementById(carriedId);
      if (carried) carried.focus();
      if (carried && doc.activeElement === carried) {
        carriedId = '';
        return;
      }
      if (left > 0) {
        handle = nextFrame(step);
        return;
      }
      carriedId = '';
    }
    if (!focusIsLost(doc) || focusFirstControl(content) || focusHeading(content)) return;
    if (left > 0) handle = nextFrame(step);
  };

  handle = nextFrame(step);
  return () => cancelFrame(handle);
}
