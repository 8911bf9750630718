// The QR code of the two-factor set-up. Apart from overlay.js so that the QR encoder loads with
// the settings overlay, not with every window.

import { renderSVG } from 'uqr';

/** The QR code of an otpauth URI as SVG: level L, one-module border, 10 units per module. */
export function qrSvg(text) {
  return renderSVG(text, { ecc: 'L', boostEcc: false, border: 1, pixelSize: 10, whiteColor: 'white', blackColor: 'black' });
}
