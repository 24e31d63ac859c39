// How the Icon view sizes and colours a drawing of the icon set.
import { features } from '../core/features';
import { escapeHtml } from '../core/text';

const SIZES: Readonly<Record<string, string>> = {
  xs: '0.75rem',
  s: '1rem',
  l: '1.25rem',
  xl: '1.5rem',
  xxl: '2rem',
  xxxl: '4rem',
};

/** The drawn width and height of an icon size; any other text is a length used as it is. */
export function iconLength(size: string): string {
  return Object.hasOwn(SIZES, size) ? SIZES[size] : size;
}

/** The classes every drawing gets from the feature options, before the caller's own. */
export function drawingClasses(classes: string): string {
  return [
    features.get('ui.icons.withFillCurrent', true) ? 'qz-fill-current' : '',
    features.get('ui.icons.withStrokeCurrent', false) ? 'qz-stroke-current' : '',
    classes,
  ]
    .filter(Boolean)
    .join(' ');
}

/** The icon's SVG text with its width, height and classes on the root element. */
export function drawIcon(svg: string, size: string, classes: string): string {
  const length = escapeHtml(iconLength(size));
  const attributes = ` width="${length}" height="${length}" class="${escapeHtml(drawingClasses(classes))}"`;
  return String(svg ?? '').replace(/^(\s*<svg)\b/, `$1${attributes}`);
}

// Each distinct drawing is parsed once; every Icon showing it gets a copy of the parsed
// nodes, which costs a small part of parsing the SVG text again (a list draws the same
// few badges on every card).
const MOST_DRAWINGS = 256;
const parsedDrawings = new Map<string, DocumentFragment>();

/** The nodes of a drawing (as `drawIcon` gives it), as a fresh fragment of `doc` to insert. */
export function drawingNodes(drawing: string, doc: Document = document): DocumentFragment {
  let parsed = parsedDrawings.get(drawing);
  if (!parsed || parsed.ownerDocument !== doc) {
    const template = doc.createElement('template');
    template.innerHTML = drawing;
    // Taken into the page's own document once, so that each copy needs no adopting.
    parsed = doc.importNode(template.content, true);
    if (parsedDrawings.size >= MOST_DRAWINGS) parsedDrawings.clear();
    parsedDrawings.set(drawing, parsed);
  }
  return parsed.cloneNode(true) as DocumentFragment;
}
