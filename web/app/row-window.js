// The rows in view of a long list whose rows all have one height: which rows to draw around the
// scroll position, and the fixed slots they are drawn in, so that scrolling redraws only the rows
// that come into view. Plain arithmetic; the mail list and the vault's entry list use it.
//
//   const { first, last } = visibleWindow({ scrollTop, viewport, rowHeight: 68, total: rows.length });

const OVERSCAN = 6;

/** The first `n` rows of a window starting at `scrollTop` (fixed row height), with overscan. */
export function visibleWindow({ scrollTop, viewport, rowHeight, total, overscan = OVERSCAN }) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(total, Math.ceil((scrollTop + viewport) / rowHeight) + overscan);
  return { first, last: Math.max(first, last) };
}

/** The most rows a window of `visibleWindow` holds at any scroll position. */
export function windowCapacity({ viewport, rowHeight, overscan = OVERSCAN }) {
  return Math.ceil(viewport / rowHeight) + 1 + 2 * overscan;
}

/**
 * The rows of a window laid into `count` fixed slots (at least the window's length): slot s
 * holds the row whose index leaves s over `count`, or -1 when that row is outside the window.
 * While the window moves, a row that stays in it keeps its slot, so only the slots of the rows
 * that enter change.
 */
export function windowSlots({ first, last }, count) {
  const slots = new Array(count);
  for (let s = 0; s < count; s++) {
    const i = first + ((((s - first) % count) + count) % count);
    slots[s] = i < last ? i : -1;
  }
  return slots;
}
