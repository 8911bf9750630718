// The interface's text font is a list of families (--font-sans in design/tokens.css) written for
// every desktop, of which a machine has one or two. The web view looks the families up again for
// every size and weight a page shows, one after the other until one is there, and a family that
// is not there is looked up as often as one that is: on the first screen those look-ups were
// most of the first layout. So each window finds once, at one size, where the list starts to
// draw, and starts it there. The text is drawn in the same font as before (a family dropped was
// either not there or drew that same font), and the families dropped are no longer looked up.

/** The families of a CSS font-family list, in order, each as written (quotes kept). */
export function splitFamilies(list) {
  const families = [];
  let current = '';
  let quote = null;
  for (const c of list) {
    if (quote) {
      if (c === quote) quote = null;
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === ',') {
      if (current.trim()) families.push(current.trim());
      current = '';
      continue;
    }
    current += c;
  }
  if (current.trim()) families.push(current.trim());
  return families;
}

/**
 * The index of the family the list `families` starts to draw with, given `measure(list)`: the
 * width of one text in a font-family list. A family that is not there falls back to the next
 * one in a list, so "F, last" draws like "last" when F is not there, or when F is there with the
 * same font as the last family (which the list always ends with and is always there). The first
 * family that draws otherwise is there; a family before it that draws like the last one may
 * still be there, which "F, that family" tells apart.
 */
export function firstDrawn(families, measure) {
  const last = families.length - 1;
  const base = measure(families[last]);
  for (let j = 0; j < last; j++) {
    const width = measure(`${families[j]}, ${families[last]}`);
    if (width === base) continue;
    for (let k = 0; k < j; k++) if (measure(`${families[k]}, ${families[j]}`) !== width) return k;
    return j;
  }
  return last;
}

const PROBE_TEXT = 'Quillmere sign in 0123456789 AaBbGgMmWwIiLl';

/**
 * Starts the font list in `property` on `root` at the family it draws with. Needs the
 * document's body; a few layouts of a hidden probe, before the window's screen is mounted.
 * The list comes from the stylesheet: while that is still loading (the main script may run
 * first), this waits for it.
 */
export function trimFontStack(property = '--font-sans', root = document.documentElement) {
  const links = /** @type {NodeListOf<HTMLLinkElement>} */ (document.querySelectorAll('link[rel~="stylesheet"]'));
  const loading = [...links].filter((link) => !link.sheet);
  if (loading.length === 0) return trimNow(property, root);
  let left = loading.length;
  const settled = () => --left === 0 && trimNow(property, root);
  for (const link of loading) {
    link.addEventListener('load', settled, { once: true });
    link.addEventListener('error', settled, { once: true });
  }
}

function trimNow(property, root) {
  const families = splitFamilies(getComputedStyle(root).getPropertyValue(property));
  if (families.length < 2 || !document.body) return;
  const box = document.createElement('div');
  box.setAttribute('aria-hidden', 'true');
  box.style.cssText =
    'position:absolute;left:-10000px;top:0;visibility:hidden;white-space:nowrap;' +
    'font-size:14px;font-weight:400;font-style:normal';
  document.body.append(box);
  // Each text on a line of its own: the same font at the same place measures the same.
  const measure = (list) => {
    const line = document.createElement('span');
    line.style.cssText = 'display:block;width:max-content';
    line.style.fontFamily = list;
    line.textContent = PROBE_TEXT;
    box.append(line);
    return line.getBoundingClientRect().width;
  };
  const first = firstDrawn(families, measure);
  box.remove();
  if (first > 0) root.style.setProperty(property, families.slice(first).join(', '));
}
