// A transfer URI drawn as a QR code in SVG: the URI's UTF-8 bytes as one byte-mode segment,
// error correction level L (never raised), the smallest version that holds them, the mask the
// standard's penalty rule picks, a quiet zone of 4 modules and 10 units a module.
import QRCode from 'qrcode';

/** What a version-40 code holds at level L in byte mode. */
export const QR_MAX_BYTES = 2953;

const MODULE = 10;
const QUIET_ZONE = 4;

const utf8 = new TextEncoder();

/** True when the text fits one QR code at level L. */
export function fitsOneQrCode(text: string): boolean {
  // ASCII, as transfer URIs always are, is one byte a character; only other text needs encoding.
  return text.length <= QR_MAX_BYTES && utf8.encode(text).length <= QR_MAX_BYTES;
}

/**
 * The SVG text of the code: a square view box of (modules + 8) x 10 units, a white rectangle
 * over all of it and one black path with a 10 x 10 square for every dark module. Fails, as the
 * encoder does, when the text does not fit a version-40 code.
 */
export function renderQrSvg(text: string): string {
  const { modules } = QRCode.create([{ mode: 'byte', data: utf8.encode(text) }], { errorCorrectionLevel: 'L' });
  const count = modules.size;
  const cells = modules.data;
  const side = (count + 2 * QUIET_ZONE) * MODULE;
  // Each square starts from the corner of the one before (after "z" the pen is back at the
  // closed square's corner), so nearly every square is one of a few shared texts: far less to
  // build and to hold than absolute coordinates, for the same drawing.
  const path: string[] = ['M0 0'];
  let row = -QUIET_ZONE;
  let col = -QUIET_ZONE;
  for (let i = 0; i < cells.length; i++) {
    if (!cells[i]) continue;
    const r = Math.floor(i / count);
    const c = i - r * count;
    path.push(squareAfter(r - row, c - col));
    row = r;
    col = c;
  }
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${side} ${side}" shape-rendering="crispEdges">` +
    `<rect width="${side}" height="${side}" fill="white"/>` +
    `<path fill="black" d="${path.join('')}"/></svg>`
  );
}

const squareTexts = new Map<number, string>();

/** A square `rows` and `cols` modules on from the previous one. */
function squareAfter(rows: number, cols: number): string {
  const key = rows * 1024 + cols;
  let square = squareTexts.get(key);
  if (square === undefined) {
    square = `m${cols * MODULE} ${rows * MODULE}h10v10h-10z`;
    if (squareTexts.size > 4096) squareTexts.clear();
    squareTexts.set(key, square);
  }
  return square;
}
