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
  const squares: string[] = [];
  for (let row = 0; row < count; row++) {
    const y = (row + QUIET_ZONE) * MODULE;
    for (let col = 0; col < count; col++) {
      if (cells[row * count + col]) squares.push(`M${(col + QUIET_ZONE) * MODULE} ${y}h10v10h-10z`);
    }
  }
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${side} ${side}" shape-rendering="crispEdges">` +
    `<rect width="${side}" height="${side}" fill="white"/>` +
    `<path fill="black" d="${squares.join('')}"/></svg>`
  );
}
