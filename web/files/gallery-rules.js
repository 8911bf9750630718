// The photo gallery's arithmetic: stepping with wrap-around, the images kept loaded around the
// current one and the order they load in, zoom limits, the double-click zoom and swipes.

export const SLIDESHOW_MS = 5000;
export const KEEP_AROUND = 40;
export const MIN_SCALE = 1;
export const MAX_SCALE = 8;
export const WHEEL_FACTOR = 1.15;
export const SWIPE_PX = 40;
export const isZoomed = (scale) => scale > 1.001;

const mod = (i, n) => ((i % n) + n) % n;

/** The index clamped to the items (0 without items). */
export const clampIndex = (index, count) => (count <= 0 ? 0 : Math.min(Math.max(0, Math.trunc(Number(index) || 0)), count - 1));

/** The index one step away, wrapping around; stays 0 without items. */
export const stepIndex = (index, step, count) => (count <= 0 ? 0 : mod(index + step, count));

/** The indices kept loaded: k = min(keepAround, ⌊count/2⌋) on each side of the current one, wrapping. */
export function keptSet(current, count, keepAround = KEEP_AROUND) {
  const kept = new Set();
  if (count <= 0) return kept;
  const k = Math.min(keepAround, Math.floor(count / 2));
  for (let d = -k; d <= k; d++) kept.add(mod(current + d, count));
  return kept;
}

/** The order to load in: the current one, then alternately next and previous at 1, 2, … (kept ones only). */
export function loadOrder(current, count, keepAround = KEEP_AROUND) {
  if (count <= 0) return [];
  const kept = keptSet(current, count, keepAround);
  const out = [current];
  const seen = new Set(out);
  for (let d = 1; d <= keepAround && d < count; d++) {
    for (const i of [mod(current + d, count), mod(current - d, count)]) {
      if (!seen.has(i) && kept.has(i)) {
        seen.add(i);
        out.push(i);
      }
    }
  }
  return out;
}

export const clampScale = (s) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, s));

/** The scale after one wheel step (up zooms in). */
export const wheelScale = (scale, deltaY) => clampScale(deltaY < 0 ? scale * WHEEL_FACTOR : scale / WHEEL_FACTOR);

/** A double click: back to 1 when zoomed, else the image's natural size (2 when a width is unknown). */
export function doubleClickScale(scale, naturalWidth, shownWidth) {
  if (isZoomed(scale)) return 1;
  if (!(naturalWidth > 0) || !(shownWidth > 0)) return 2;
  return clampScale(naturalWidth / shownWidth);
}

/** A released single pointer: "next", "previous" or null. */
export function swipeOf(dx, dy) {
  if (Math.abs(dx) < SWIPE_PX || Math.abs(dx) <= Math.abs(dy)) return null;
  return dx < 0 ? 'next' : 'previous';
}
