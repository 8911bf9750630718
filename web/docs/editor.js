// The document editor's own operations on its editable region: undo history, finding the blocks
// of a selection, block commands that keep the body inside the document's subset, case and size
// changes, markers and image checks, paste cleaning, find and replace, the format line, the
// keyboard shortcuts and the counts. The component (DocEditor.svelte) runs the platform's
// editing commands for the rest.

import {
  sanitizeBody,
  replaceFontElements,
  figureStyle,
  IMAGE_CAP,
  DOCUMENT_CAP,
  IMAGE_TYPES,
  TEXT_COLOURS,
  HIGHLIGHT_COLOURS,
  normalizeColour,
} from './format.js';

export const HISTORY_LIMIT = 100;
export const TYPING_PAUSE_MS = 800;

export const BLOCK_TAGS = new Set(['p', 'div', 'h1', 'h2', 'h3', 'h4', 'li', 'blockquote', 'pre']);
const CONTAINER_BLOCKS = new Set([...BLOCK_TAGS, 'ul', 'ol', 'figure', 'figcaption', 'hr', 'toc', 'pagebreak']);
export const INLINE_TAGS = new Set(['span', 'b', 'strong', 'i', 'em', 'u', 'del', 's', 'sub', 'sup', 'a', 'br', 'img', 'font', 'code']);
const FORMATTING = new Set([
  'span', 'b', 'strong', 'i', 'em', 'u', 'del', 's', 'strike', 'sub', 'sup', 'a', 'font', 'code', 'mark', 'small', 'big', 'tt',
  'abbr', 'cite', 'q', 'var', 'kbd', 'samp', 'dfn', 'ins',
]);
const LISTS = new Set(['ul', 'ol']);

export const SPECIAL_CHARACTERS = [...'–—…«»„“”·•°±×÷≈≠$€£¥¢§¶†‡©®™'];
export const BLOCK_NAMES = {
  p: 'Paragraph', div: 'Paragraph', h1: 'Heading 1', h2: 'Heading 2', h3: 'Heading 3', h4: 'Heading 4', blockquote: 'Quote', pre: 'Code block',
};
export const COLOUR_NAMES = [null, 'Gray', 'Red', 'Orange', 'Amber', 'Green', 'Blue', 'Purple'];
export const HIGHLIGHT_NAMES = ['Yellow', 'Green', 'Blue', 'Pink', 'Gray'];
export const NUMBERING_LABELS = { 'lower-alpha': 'a. b. c.', 'upper-alpha': 'A. B. C.', 'lower-roman': 'i. ii. iii.', 'upper-roman': 'I. II. III.' };
export const ALIGN_LABELS = { center: 'Centred', right: 'Right aligned', justify: 'Justified' };

export const IMAGE_TYPE_TEXT = 'Only PNG, JPEG, GIF and WebP images can be embedded.';
export const DOCUMENT_FULL_TEXT = 'Adding this image would push the document over its 25 MB limit.';
export const imageTooLargeText = (size) => `That image is ${(size / 1048576).toFixed(1)} MB. The per-image limit is 5 MB.`;

const tagOf = (n) => (n && n.nodeType === 1 ? n.localName : null);

// ---- undo -------------------------------------------------------------------------------------

/** Snapshots of the region's HTML: at most 100 back, and the steps undone for redo. */
export class History {
  constructor(limit = HISTORY_LIMIT) {
    this.limit = limit;
    this.undo = [];
    this.redo = [];
  }

  snapshot(html) {
    if (this.undo[this.undo.length - 1] !== html) {
      this.undo.push(html);
      if (this.undo.length > this.limit) this.undo.shift();
    }
    this.redo = [];
  }

  /** The HTML to restore, or null; `current` goes on the redo stack. */
  back(current) {
    while (this.undo.length) {
      const top = this.undo.pop();
      if (top !== current) {
        this.redo.push(current);
        return top;
      }
    }
    return null;
  }

  forward(current) {
    while (this.redo.length) {
      const top = this.redo.pop();
      if (top !== current) {
        this.undo.push(current);
        return top;
      }
    }
    return null;
  }
}

/**
 * The region's HTML as kept in history and handed to the owner: image bytes stay out of it (they
 * live in the media list and come back on restore), so a hundred snapshots of a document full of
 * images cost no more than its text.
 */
export function regionHtml(region) {
  if (!region.querySelector('img[src]')) return region.innerHTML;
  const copy = /** @type {HTMLElement} */ (region.cloneNode(true));
  for (const img of copy.querySelectorAll('img[src]')) img.removeAttribute('src');
  return copy.innerHTML;
}

/** Shows what the region holds the way the editor edits it: images, figures, fixed markers. */
export function decorate(region, media) {
  const images = new Map((media ?? []).map((m) => [m.id, m]));
  for (const el of region.querySelectorAll('toc, pagebreak, hr')) el.setAttribute('contenteditable', 'false');
  for (const img of region.querySelectorAll('img[data-ref]')) {
    const m = images.get(img.getAttribute('data-ref'));
    if (m) img.setAttribute('src', `data:${m.type};base64,${m.data}`);
  }
  for (const fig of region.querySelectorAll('figure')) applyFigureStyle(fig);
}

/** A figure's style while edited: its width and alignment ("width: n%;" and the placement). */
export function applyFigureStyle(fig) {
  const w = fig.getAttribute('data-width');
  const a = fig.getAttribute('data-align');
  const parts = [];
  if (w) parts.push(`width: ${w}%;`);
  const place = figureStyle(null, a);
  if (place) parts.push(`${place};`);
  if (parts.length) fig.setAttribute('style', parts.join(' '));
  else fig.removeAttribute('style');
}

export function counts(region) {
  // Text of separate blocks does not run together into one word.
  let text = '';
  let last = null;
  const walker = region.ownerDocument.createTreeWalker(region, 4);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const b = blockOf(t, region);
    if (last !== null && b !== last) text += ' ';
    text += t.data;
    last = b;
  }
  const trimmed = text.trim();
  return { words: trimmed ? trimmed.split(/\s+/).length : 0, chars: text.replace(/\s/g, '').length };
}

// ---- blocks -----------------------------------------------------------------------------------

/** The nearest block (p, div, h1–h4, li, blockquote, pre) at or above a node, inside the region. */
export function blockOf(node, region) {
  let n = node?.nodeType === 1 ? node : node?.parentNode;
  while (n && n !== region) {
    if (BLOCK_TAGS.has(tagOf(n))) return n;
    n = n.parentNode;
  }
  return null;
}

const isInline = (n) => n.nodeType === 3 || INLINE_TAGS.has(tagOf(n));
const holdsBlocks = (el) => [...el.childNodes].some((c) => CONTAINER_BLOCKS.has(tagOf(c)));

function childWithin(node, container) {
  let n = node;
  while (n && n.parentNode !== container) n = n.parentNode;
  return n;
}

/** Moves the run of inline siblings around `child` into a new p in its place; answers the p. */
export function wrapInlineRun(child, container) {
  let first = child;
  while (first.previousSibling && isInline(first.previousSibling)) first = first.previousSibling;
  let last = child;
  while (last.nextSibling && isInline(last.nextSibling)) last = last.nextSibling;
  const p = container.ownerDocument.createElement('p');
  container.insertBefore(p, first);
  let n = first;
  for (;;) {
    const next = n.nextSibling;
    p.appendChild(n);
    if (n === last) break;
    n = next;
  }
  return p;
}

function textNodesIn(range, region) {
  const out = [];
  const walker = region.ownerDocument.createTreeWalker(region, 4);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) if (range.intersectsNode(t)) out.push(t);
  return out;
}

function blockForText(t, region) {
  const b = blockOf(t, region);
  const meaningful = t.data.trim() !== '';
  if (!b) return meaningful ? wrapInlineRun(childWithin(t, region), region) : null;
  if (tagOf(b) !== 'li' && holdsBlocks(b)) return meaningful ? wrapInlineRun(childWithin(t, b), b) : null;
  return b;
}

/** The blocks a selection touches, in document order; loose inline runs become paragraphs. */
export function selectionBlocks(range, region) {
  // Wrapping moves nodes, which would move the range's ends with them: they are put back.
  const ends = [range.startContainer, range.startOffset, range.endContainer, range.endOffset];
  const out = [];
  for (const t of textNodesIn(range, region)) {
    const b = blockForText(t, region);
    if (b && !out.includes(b)) out.push(b);
  }
  try {
    range.setStart(ends[0], ends[1]);
    range.setEnd(ends[2], ends[3]);
  } catch {
    // An end in a node that left the region keeps where the move put it.
  }
  if (out.length) return out;
  for (const [node, offset] of [
    [range.startContainer, range.startOffset],
    [range.endContainer, range.endOffset],
  ]) {
    let n = node;
    if (n === region) n = region.childNodes[offset] ?? region.childNodes[offset - 1] ?? null;
    if (!n) continue;
    const b = n.nodeType === 3 ? blockForText(n, region) : blockOf(n, region);
    if (b) return [b];
  }
  return [];
}

function outermostList(li, region) {
  let list = null;
  for (let n = li.parentNode; n && n !== region; n = n.parentNode) if (LISTS.has(tagOf(n))) list = n;
  return list;
}

function hasText(el) {
  return (el.textContent ?? '').trim() !== '' || !!el.querySelector('img');
}

/**
 * Takes a list item out of its list: `replacement` goes after the outermost list, the items after
 * the lifted one move into a new list of the same kind after it, and lists left empty go.
 */
export function liftListItem(li, replacement, region) {
  const parentList = li.parentNode;
  const outer = outermostList(li, region) ?? parentList;
  outer.after(replacement);
  // What follows the lifted item at its own level, and at the top level after its top item.
  const rest = [];
  for (let n = li.nextSibling; n; n = n.nextSibling) rest.push(n);
  if (rest.length) {
    const tail = /** @type {HTMLElement} */ (parentList.cloneNode(false));
    for (const n of rest) tail.appendChild(n);
    replacement.after(tail);
    if (parentList !== outer) {
      const top = childWithin(parentList, outer);
      const after = [];
      for (let n = top.nextSibling; n; n = n.nextSibling) after.push(n);
      if (after.length) {
        const outerTail = /** @type {HTMLElement} */ (outer.cloneNode(false));
        for (const n of after) outerTail.appendChild(n);
        tail.after(outerTail);
      }
    }
  }
  // Nested lists of the lifted item keep their items: they follow the new block.
  const nested = [...li.children].filter((c) => LISTS.has(tagOf(c)));
  let at = replacement;
  for (const n of nested) {
    at.after(n);
    at = n;
  }
  li.remove();
  for (const list of [outer, parentList]) if (list.isConnected && !hasText(list)) list.remove();
}

function plainTextOf(el, raw) {
  if (raw) {
    let s = '';
    const walk = (n) => {
      for (const c of n.childNodes) {
        if (c.nodeType === 3) s += c.data;
        else if (tagOf(c) === 'br') s += '\n';
        else if (c.nodeType === 1 && !LISTS.has(tagOf(c))) walk(c);
      }
    };
    walk(el);
    return s;
  }
  const copy = /** @type {HTMLElement} */ (el.cloneNode(true));
  for (const l of copy.querySelectorAll('ul, ol')) l.remove();
  return (copy.textContent ?? '').replace(/\s+/g, ' ').trim();
}

/** Turns every block of the selection into p, h1–h4, a quote or a code block; answers the new blocks. */
export function setParagraphStyle(region, range, tag) {
  const d = region.ownerDocument;
  const made = [];
  for (const block of selectionBlocks(range, region)) {
    if (!block.isConnected) continue;
    if (tagOf(block) !== 'li' && holdsBlocks(block)) continue;
    const text = plainTextOf(block, tag === 'pre');
    const inner = d.createElement(tag === 'blockquote' ? 'p' : tag);
    if (text) inner.textContent = text;
    else inner.appendChild(d.createElement('br'));
    let el = inner;
    if (tag === 'blockquote') {
      el = d.createElement('blockquote');
      el.appendChild(inner);
    }
    if (tagOf(block) === 'li') liftListItem(block, el, region);
    else block.replaceWith(el);
    made.push(inner);
  }
  return made;
}

/** Splits `leaf` out of each ancestor below `stop` that `canSplit` allows. */
export function hoist(leaf, stop, canSplit) {
  while (leaf.parentNode && leaf.parentNode !== stop && canSplit(leaf.parentNode)) {
    const parent = leaf.parentNode;
    const after = /** @type {HTMLElement} */ (parent.cloneNode(false));
    while (leaf.nextSibling) after.appendChild(leaf.nextSibling);
    parent.after(leaf);
    if (after.childNodes.length) leaf.after(after);
    if (!parent.childNodes.length) parent.remove();
  }
}

function splitTextAtRange(range) {
  const { startContainer: sc, startOffset: so, endContainer: ec, endOffset: eo } = range;
  if (ec.nodeType === 3 && eo > 0 && eo < ec.data.length) ec.splitText(eo);
  if (sc.nodeType === 3 && so > 0 && so < sc.data.length) {
    const rest = sc.splitText(so);
    if (ec === sc) range.setEnd(rest, eo - so);
    range.setStart(rest, 0);
  }
}

/** Clear formatting: plain paragraphs, leaves out of their inline formatting; answers the leaves. */
export function clearFormatting(region, range) {
  const d = region.ownerDocument;
  const collapsed = range.collapsed;
  if (!collapsed) splitTextAtRange(range);
  // Which leaves are selected is settled before blocks are replaced (that moves the range).
  const chosen = new Set();
  const isLeaf = (n) => n.nodeType === 3 || tagOf(n) === 'br' || tagOf(n) === 'img';
  if (!collapsed) {
    const w = d.createTreeWalker(region, 1 | 4);
    for (let n = w.nextNode(); n; n = w.nextNode()) if (isLeaf(n) && range.intersectsNode(n)) chosen.add(n);
  }
  const blocks = [];
  for (const block of selectionBlocks(range, region)) {
    const tag = tagOf(block);
    if (tag === 'p' || tag === 'div') {
      for (const a of [...block.attributes]) block.removeAttribute(a.name);
      blocks.push(block);
      continue;
    }
    const p = d.createElement('p');
    if (tag === 'pre') {
      const lines = (block.textContent ?? '').replace(/\n$/, '').split('\n');
      lines.forEach((line, i) => {
        if (i) p.appendChild(d.createElement('br'));
        if (line) p.appendChild(d.createTextNode(line));
      });
      for (const n of p.childNodes) chosen.add(n);
    } else {
      for (const c of [...block.childNodes]) if (!(tag === 'li' && LISTS.has(tagOf(c)))) p.appendChild(c);
    }
    if (!p.childNodes.length) p.appendChild(d.createElement('br'));
    if (tag === 'li') liftListItem(block, p, region);
    else block.replaceWith(p);
    blocks.push(p);
  }
  const leaves = [];
  for (const block of blocks) {
    const walker = d.createTreeWalker(block, 1 | 4);
    const found = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (isLeaf(n) && (collapsed || chosen.has(n))) found.push(n);
    for (const leaf of found) {
      hoist(leaf, block, (a) => FORMATTING.has(tagOf(a)));
      leaves.push(leaf);
    }
    hoist(block, region, (a) => FORMATTING.has(tagOf(a)) || tagOf(a) === 'blockquote');
  }
  return { blocks, leaves };
}

/**
 * Tidies what the platform's editing commands leave: a list the engine put inside a paragraph is
 * taken out of it, and style it copied onto moved text that changes nothing there (a font size
 * equal to the surrounding one) is dropped, with spans left without style unwrapped.
 */
export function tidyAfterPlatform(region, view = globalThis.window) {
  // Moving nodes would move the selection with them: its ends are put back afterwards.
  const sel = region.ownerDocument.getSelection?.();
  const r = sel && sel.rangeCount && region.contains(sel.anchorNode) ? sel.getRangeAt(0) : null;
  const ends = r ? [r.startContainer, r.startOffset, r.endContainer, r.endOffset] : null;
  tidy(region, view);
  if (ends && region.contains(ends[0]) && region.contains(ends[2])) {
    try {
      const back = region.ownerDocument.createRange();
      back.setStart(ends[0], ends[1]);
      back.setEnd(ends[2], ends[3]);
      sel.removeAllRanges();
      sel.addRange(back);
    } catch {
      // Ends that no longer fit keep the selection where the moves left it.
    }
  }
}

function tidy(region, view) {
  for (const list of [...region.querySelectorAll('p > ul, p > ol')]) {
    const p = list.parentElement;
    if (!p || !region.contains(p) || tagOf(p) !== 'p') continue;
    const after = /** @type {HTMLElement} */ (p.cloneNode(false));
    while (list.nextSibling) after.appendChild(list.nextSibling);
    p.after(list);
    if (after.childNodes.length && hasText(after)) list.after(after);
    if (!hasText(p) && !p.querySelector('br, img')) p.remove();
  }
  if (!view?.getComputedStyle) return;
  for (const el of [...region.querySelectorAll('[style]')]) {
    if (!el.style?.fontSize || BLOCK_TAGS.has(tagOf(el)) || tagOf(el) === 'ol' || tagOf(el) === 'ul') continue;
    const parent = el.parentElement;
    if (!parent) continue;
    if (view.getComputedStyle(el).fontSize !== view.getComputedStyle(parent).fontSize) continue;
    setDeclaration(el, 'font-size', null);
    if (tagOf(el) === 'span' && !el.attributes.length) el.replaceWith(...el.childNodes);
  }
}

/** Sets (or with null removes) one declaration of a block's style. */
export function setDeclaration(el, property, value) {
  const kept = (el.getAttribute('style') ?? '')
    .split(';')
    .map((s) => s.trim())
    .filter((s) => s && s.split(':')[0].trim().toLowerCase() !== property);
  if (value !== null && value !== undefined) kept.push(`${property}: ${value}`);
  if (kept.length) el.setAttribute('style', kept.join('; '));
  else el.removeAttribute('style');
}

/** The nearest list around a node, or null. */
export function listAround(node, region) {
  for (let n = node?.nodeType === 1 ? node : node?.parentNode; n && n !== region; n = n.parentNode) {
    if (LISTS.has(tagOf(n))) return n;
  }
  return null;
}

/** Toggles a bulleted list as a task list; a numbered list is left alone. */
export function toggleTaskList(list) {
  if (!list || tagOf(list) !== 'ul') return false;
  if (list.getAttribute('data-tasks') === '1') {
    list.removeAttribute('data-tasks');
    for (const li of list.children) li.removeAttribute('data-checked');
  } else {
    list.setAttribute('data-tasks', '1');
    for (const li of list.children) if (tagOf(li) === 'li' && !li.hasAttribute('data-checked')) li.setAttribute('data-checked', 'false');
  }
  return true;
}

/** Upper, lower or title case for the selected text; answers the changed text nodes. */
export function changeCase(range, mode, language) {
  if (range.collapsed) return [];
  splitTextAtRange(range);
  const root = range.commonAncestorContainer.nodeType === 3 ? range.commonAncestorContainer.parentNode : range.commonAncestorContainer;
  const walker = root.ownerDocument.createTreeWalker(root, 4);
  const nodes = [];
  for (let t = walker.nextNode(); t; t = walker.nextNode()) if (range.intersectsNode(t) && t.data) nodes.push(t);
  if (root.nodeType === 3 && range.intersectsNode(root)) nodes.push(root);
  const lang = language || undefined;
  let wordStart = true;
  for (const t of nodes) {
    if (mode === 'upper') t.data = t.data.toLocaleUpperCase(lang);
    else if (mode === 'lower') t.data = t.data.toLocaleLowerCase(lang);
    else {
      let s = '';
      for (const ch of t.data) {
        s += wordStart ? ch.toLocaleUpperCase(lang) : ch;
        wordStart = /\s/.test(ch);
      }
      t.data = s;
    }
  }
  return nodes;
}

/** After the platform's size command with size 7: "Normal" or a point size on what it made. */
export function applyTextSize(region, points) {
  const made = [
    ...region.querySelectorAll('font[size="7"]'),
    ...[...region.querySelectorAll('[style]')].filter((el) => /font-size:\s*(-webkit-)?xxx-large/i.test(el.getAttribute('style'))),
  ];
  const d = region.ownerDocument;
  const out = [];
  for (const el of made) {
    if (points === null) {
      if (tagOf(el) !== 'font') setDeclaration(el, 'font-size', null);
      if (tagOf(el) === 'font' || !el.hasAttribute('style')) {
        const first = el.firstChild;
        el.replaceWith(...el.childNodes);
        if (first) out.push(first);
      } else out.push(el);
      continue;
    }
    let target = el;
    if (tagOf(el) === 'font') {
      target = d.createElement('span');
      while (el.firstChild) target.appendChild(el.firstChild);
      el.replaceWith(target);
    }
    setDeclaration(target, 'font-size', `${points}pt`);
    out.push(target);
  }
  return out;
}

/** The top-level point after the caret's block (a div of blocks is split there); null = the end. */
export function insertionPoint(region, range) {
  if (!range || !region.contains(range.startContainer)) return null;
  let node = range.startContainer;
  if (node === region) return region.childNodes[range.startOffset] ?? null;
  const top = childWithin(node, region);
  if (!top) return null;
  if (tagOf(top) === 'div' && holdsBlocks(top)) {
    let inner = childWithin(node, top);
    if (inner && isInline(inner)) inner = wrapInlineRun(inner, top);
    const rest = [];
    for (let n = inner?.nextSibling; n; n = n.nextSibling) rest.push(n);
    if (rest.length) {
      const tail = /** @type {HTMLElement} */ (top.cloneNode(false));
      for (const n of rest) tail.appendChild(n);
      top.after(tail);
    }
  }
  return top.nextSibling;
}

/** Inserts an element at the insertion point followed by an empty paragraph; answers that p. */
export function insertBlock(region, range, el) {
  const before = insertionPoint(region, range);
  const p = region.ownerDocument.createElement('p');
  p.appendChild(region.ownerDocument.createElement('br'));
  region.insertBefore(el, before);
  el.after(p);
  return p;
}

/** The refusal text for an image, or null when it may be embedded. */
export function imageRefusal({ type, size }, media, bodyLength) {
  if (!IMAGE_TYPES.includes(type || 'application/octet-stream')) return IMAGE_TYPE_TEXT;
  if (size > IMAGE_CAP) return imageTooLargeText(size);
  const current = (media ?? []).reduce((n, m) => n + (m.data?.length ?? 0), 0);
  if (current + bodyLength + Math.ceil((size * 4) / 3) + 1048576 > DOCUMENT_CAP) return DOCUMENT_FULL_TEXT;
  return null;
}

/** Pasted HTML kept to the body: legacy fonts as spans, headings out of list items, no ids. */
export function cleanPastedHtml(html) {
  const body = new DOMParser().parseFromString(`<!doctype html><body>${html}</body>`, 'text/html').body;
  replaceFontElements(body);
  let moved = 0;
  for (const h of [...body.querySelectorAll('li h1, li h2, li h3, li h4, li h5, li h6')]) {
    if (moved >= 500) break;
    const li = h.closest('li');
    if (!li || !body.contains(li)) continue;
    const outer = outermostList(li, body) ?? li.parentNode;
    const parentList = li.parentNode;
    outer.after(h);
    const rest = [];
    for (let n = li.nextSibling; n; n = n.nextSibling) rest.push(n);
    if (rest.length) {
      const tail = /** @type {HTMLElement} */ (parentList.cloneNode(false));
      for (const n of rest) tail.appendChild(n);
      h.after(tail);
    }
    if (!hasText(li)) li.remove();
    for (const list of [parentList, outer]) if (list.isConnected && !hasText(list)) list.remove();
    moved++;
  }
  for (const el of body.querySelectorAll('[id]')) el.removeAttribute('id');
  return sanitizeBody(body.innerHTML).trim();
}

// ---- find and replace -------------------------------------------------------------------------

/** Every case-insensitive match of `needle` inside single text nodes, in document order. */
export function findMatches(region, needle) {
  if (!needle) return [];
  const low = needle.toLowerCase();
  const out = [];
  const walker = region.ownerDocument.createTreeWalker(region, 4);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const hay = t.data.toLowerCase();
    for (let i = hay.indexOf(low); i >= 0; i = hay.indexOf(low, i + low.length)) out.push({ node: t, start: i, end: i + needle.length });
  }
  return out;
}

export function replaceMatch(m, replacement) {
  m.node.data = m.node.data.slice(0, m.start) + replacement + m.node.data.slice(m.end);
}

export function findCountText(needle, index, count) {
  if (!needle) return '';
  return count ? `${index + 1}/${count}` : 'none';
}

// ---- format line ------------------------------------------------------------------------------

function colourName(value, palette, names) {
  const c = normalizeColour(value);
  if (!c) return value;
  const i = palette.indexOf(c);
  return i >= 0 ? names[i] : c;
}

/** What the format line names at a node: block, font, size, colour, highlight, alignment. */
export function formatLine(node, region, view = globalThis.window) {
  const parts = [];
  const block = blockOf(node, region);
  if (block && tagOf(block) === 'li') {
    const list = block.parentNode;
    if (tagOf(list) === 'ol') {
      const st = (list.getAttribute('style') ?? '').match(/list-style-type:\s*([a-z-]+)/i)?.[1];
      parts.push(st && NUMBERING_LABELS[st] ? `Numbered list ${NUMBERING_LABELS[st]}` : 'Numbered list');
    } else parts.push(list?.getAttribute?.('data-tasks') === '1' ? 'Task list' : 'Bulleted list');
  } else if (block) {
    const inQuote = tagOf(block) === 'p' && block.parentNode && block.parentNode.closest?.('blockquote') && region.contains(block.parentNode);
    parts.push(inQuote ? 'Quote' : BLOCK_NAMES[tagOf(block)] ?? 'Paragraph');
  } else parts.push('Paragraph');
  const el = node?.nodeType === 1 ? node : node?.parentNode;
  const fontEl = el?.closest?.('[data-font]');
  const font = fontEl && region.contains(fontEl) ? fontEl.getAttribute('data-font') : null;
  parts.push(font === 'serif' ? 'Serif' : font === 'mono' ? 'Mono' : 'Sans');
  if (el && view?.getComputedStyle) {
    const px = parseFloat(view.getComputedStyle(el).fontSize);
    if (px) parts.push(`${Math.round(px * 0.75)} pt`);
  }
  const inlineValue = (prop) => {
    for (let n = el; n && n !== region; n = n.parentNode) {
      const v = n.style?.getPropertyValue?.(prop);
      if (v) return v;
      if (prop === 'color' && tagOf(n) === 'font' && n.getAttribute('color')) return n.getAttribute('color');
    }
    return null;
  };
  const colour = inlineValue('color');
  if (colour) {
    const name = colourName(colour, TEXT_COLOURS, COLOUR_NAMES);
    if (name) parts.push(name);
  }
  const hl = inlineValue('background-color');
  if (hl && !/^(transparent|rgba\(\s*0\s*,\s*0\s*,\s*0\s*,\s*0\s*\))$/i.test(hl.trim())) {
    parts.push(`${colourName(hl, HIGHLIGHT_COLOURS, HIGHLIGHT_NAMES)} highlight`);
  }
  const align = block?.style?.textAlign || (block && view?.getComputedStyle ? view.getComputedStyle(block).textAlign : '');
  if (ALIGN_LABELS[align]) parts.push(ALIGN_LABELS[align]);
  return parts.join(' · ');
}

// ---- keyboard ---------------------------------------------------------------------------------

/** The shortcuts: label, key (lower-cased character), physical code, Shift, Alt, action name. */
export const SHORTCUTS = [
  { label: 'Bold', key: 'b', action: 'bold' },
  { label: 'Italic', key: 'i', action: 'italic' },
  { label: 'Underline', key: 'u', action: 'underline' },
  { label: 'Strikethrough', key: 'x', shift: true, action: 'strike' },
  { label: 'Clear formatting', key: '\\', code: 'Backslash', action: 'clear' },
  { label: 'Link', key: 'k', action: 'link' },
  { label: 'Paragraph', key: '0', code: 'Digit0', alt: true, action: 'p' },
  { label: 'Heading 1', key: '1', code: 'Digit1', alt: true, action: 'h1' },
  { label: 'Heading 2', key: '2', code: 'Digit2', alt: true, action: 'h2' },
  { label: 'Heading 3', key: '3', code: 'Digit3', alt: true, action: 'h3' },
  { label: 'Heading 4', key: '4', code: 'Digit4', alt: true, action: 'h4' },
  { label: 'Bulleted list', key: '8', code: 'Digit8', shift: true, action: 'bullets' },
  { label: 'Numbered list', key: '7', code: 'Digit7', shift: true, action: 'numbers' },
  { label: 'Task list', key: '9', code: 'Digit9', shift: true, action: 'tasks' },
  { label: 'Indent', key: ']', code: 'BracketRight', action: 'indent' },
  { label: 'Outdent', key: '[', code: 'BracketLeft', action: 'outdent' },
  { label: 'Align left', key: 'l', shift: true, action: 'left' },
  { label: 'Align centre', key: 'e', shift: true, action: 'center' },
  { label: 'Align right', key: 'r', shift: true, action: 'right' },
  { label: 'Justify', key: 'j', shift: true, action: 'justify' },
  { label: 'Find and replace', key: 'f', action: 'find' },
  { label: 'Paste without formatting', key: 'v', shift: true, action: 'plainPaste', passive: true },
  { label: 'Undo', key: 'z', action: 'undo' },
  { label: 'Redo', key: 'z', shift: true, action: 'redo' },
  { label: 'Redo', key: 'y', action: 'redo', hidden: true },
  { label: 'Save', key: 's', action: 'save', needsSave: true },
  { label: 'Keyboard shortcuts', key: '/', code: 'Slash', action: 'shortcuts' },
];

export const isMac = (nav = globalThis.navigator) => /Mac|iPhone|iPad/.test(nav?.platform ?? '');

/** The shortcut a key press means, or null. */
export function matchShortcut(e, { canSave = false } = {}) {
  if (!(e.ctrlKey || e.metaKey)) return null;
  const key = (e.key ?? '').toLowerCase();
  for (const s of SHORTCUTS) {
    if (!!s.shift !== !!e.shiftKey || !!s.alt !== !!e.altKey) continue;
    if (s.needsSave && !canSave) continue;
    if (key === s.key || (s.code && e.code === s.code)) return s;
  }
  return null;
}

/** The keys of a shortcut as the panel shows them. */
export function shortcutKeys(s, mac = isMac()) {
  const k = s.key.length === 1 ? s.key.toUpperCase() : s.key;
  if (mac) return `${s.alt ? '⌥' : ''}${s.shift ? '⇧' : ''}⌘${k}`;
  return `Ctrl+${s.alt ? 'Alt+' : ''}${s.shift ? 'Shift+' : ''}${k}`;
}
