// The page's entry: as little as tells which window this is. The built page holds the main
// window's first screen, drawn at build time (hidden and busy, see vite.config.js): the main
// window shows it, with the focus in its first field as the screen gives it, and lets it paint
// before the interface (start.js) is fetched, compiled and takes it over; every other window
// drops it and starts the interface at once.
import '../app/start-mark.js';
import '../app/design/app.css';
import { routeFor, showLoadFailure } from './routes.js';
import { afterFirstPaint } from '../app/first-paint.js';
import { trimFontStack } from '../app/font-stack.js';

const target = /** @type {HTMLElement} */ (document.getElementById('app'));
const hash = window.location.hash;
const drawn = routeFor(hash) === null && target.getAttribute('aria-busy') === 'true' && target.firstChild !== null;
if (!drawn) {
  target.replaceChildren();
  target.removeAttribute('aria-busy');
}
// Before the first layout: with the whole font list that layout looks every family up again.
trimFontStack();
target.hidden = false;
if (drawn) /** @type {HTMLElement | null} */ (target.querySelector('input, textarea'))?.focus();
(drawn ? afterFirstPaint() : Promise.resolve())
  .then(() => import('./start.js'))
  .then(({ start }) => start(target, hash, drawn))
  // The interface did not load: say so instead of showing a screen that does nothing.
  .catch((e) => showLoadFailure(target, e));
