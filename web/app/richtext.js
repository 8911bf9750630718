// Composed HTML: what the rich text editor produces, reduced to a small fixed set of tags,
// attributes and styles, and its plain-text form. The composer, the note editor and the mail
// quoting all go through here.

import DOMPurify from 'dompurify';

export const TEXT_COLOURS = Object.freeze(['#0f172a', '#64748b', '#e11d48', '#ea580c', '#ca8a04', '#16a34a', '#2563eb', '#7c3aed']);
export const HIGHLIGHT_COLOURS = Object.freeze(['#fef08a', '#bbf7d0', '#bfdbfe', '#fbcfe8', '#e5e7eb']);
export const FONT_SIZES = Object.freeze({ small: '0.85em', large: '1.25em' });
export const INDENT_PX = 40;
export const MAX_INDENT_LEVELS = 4;

const ALLOWED_TAGS = ['p', 'br', 'div', 'span', 'b', 'strong', 'i', 'em', 'u', 'ul', 'ol', 'li', 'a', 'h2', 'h3', 'blockquote', 'del', 's', 'sup', 'sub', 'hr'];
const ALLOWED_ATTR = ['href', 'style', 'align'];
const BLOCK_ALIGNABLE = new Set(['p', 'div', 'h2', 'h3', 'li', 'blockquote']);
const ALIGNMENTS = new Set(['left', 'center', 'right']);
const SAFE_HREF = /^\s*(https?:|mailto:)/i;

/** "#rrggbb" in lower case, or null for anything that is not a plain colour. */
export function normaliseColour(text) {
  const v = String(text ?? '').trim().toLowerCase();
  if (/^#[0-9a-f]{6}$/.test(v)) return v;
  if (/^#[0-9a-f]{3}$/.test(v)) return `#${v[1]}${v[1]}${v[2]}${v[2]}${v[3]}${v[3]}`;
  const m = /^rgb\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*\)$/.exec(v);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  if (parts.some((n) => n > 255)) return null;
  return `#${parts.map((n) => n.toString(16).padStart(2, '0')).join('')}`;
}

function parse(html) {
  return new DOMParser().parseFromString(`<!doctype html><body>${String(html ?? '')}</body>`, 'text/html');
}

/** Old-style font elements become spans with the few styles the sanitiser keeps. */
function fontTagsToSpans(html) {
  const doc = parse(html);
  for (const font of [...doc.body.querySelectorAll('font')]) {
    const styles = [];
    const size = Number(font.getAttribute('size') ?? '3');
    if (size <= 2) styles.push(`font-size: ${FONT_SIZES.small}`);
    else if (size >= 5) styles.push(`font-size: ${FONT_SIZES.large}`);
    const face = (font.getAttribute('face') ?? '').toLowerCase();
    if (face.includes('mono') || face.includes('courier')) styles.push('font-family: monospace');
    const colour = normaliseColour(font.getAttribute('color'));
    if (colour) styles.push(`color: ${colour}`);
    const span = doc.createElement('span');
    if (styles.length) span.setAttribute('style', styles.join('; '));
    while (font.firstChild) span.appendChild(font.firstChild);
    font.replaceWith(span);
  }
  editorStylesToKept(doc);
  return doc.body.innerHTML;
}

const SMALL_SIZES = new Set(['xx-small', 'x-small', 'small', 'smaller']);
const LARGE_SIZES = new Set(['x-large', 'xx-large', 'xxx-large', 'larger']);

/**
 * The web view's editing commands write bold and italic as inline styles, sizes as keywords
 * and an indent as a margin shorthand, none of which the kept styles know: bold and italic
 * become b and i elements, the size keywords of the small and large steps their em sizes, and a
 * margin shorthand its left margin.
 */
function editorStylesToKept(doc) {
  for (const el of [...doc.body.querySelectorAll('[style]')]) {
    const style = el.getAttribute('style') ?? '';
    const weight = styleValue(style, 'font-weight').toLowerCase();
    const italic = styleValue(style, 'font-style').toLowerCase() === 'italic';
    const bold = weight === 'bold' || weight === 'bolder' || Number(weight) >= 600;
    for (const [on, tag] of [[italic, 'i'], [bold, 'b']]) {
      if (!on) continue;
      const wrap = doc.createElement(tag);
      while (el.firstChild) wrap.appendChild(el.firstChild);
      el.appendChild(wrap);
    }
    const extra = [];
    const size = styleValue(style, 'font-size').toLowerCase();
    if (SMALL_SIZES.has(size)) extra.push(`font-size: ${FONT_SIZES.small}`);
    else if (LARGE_SIZES.has(size)) extra.push(`font-size: ${FONT_SIZES.large}`);
    if (styleValue(style, 'margin-left') === '') {
      const parts = styleValue(style, 'margin').split(/\s+/).filter(Boolean);
      const left = parts.length === 4 ? parts[3] : parts.length >= 2 ? parts[1] : parts[0];
      if (left) extra.push(`margin-left: ${left}`);
    }
    if (extra.length) {
      const rest = style.replace(/(?:^|;)\s*font-size\s*:[^;]*/i, '');
      el.setAttribute('style', [rest, ...extra].filter((x) => x.trim() !== '').join('; '));
    }
  }
}

/** The value of one property in a style text ("" when it is not there). */
function styleValue(style, property) {
  const re = new RegExp(`(?:^|;)\\s*${property}\\s*:([^;]*)`, 'i');
  const m = re.exec(style);
  return m ? m[1].trim() : '';
}

/** The styles kept on an element of composed HTML, joined with "; " ("" when none). */
export function filterComposedStyle(tagName, style) {
  const tag = String(tagName).toLowerCase();
  const kept = [];
  const colour = normaliseColour(styleValue(style, 'color'));
  if (colour && TEXT_COLOURS.includes(colour)) kept.push(`color: ${colour}`);
  const background = normaliseColour(styleValue(style, 'background-color'));
  if (background && HIGHLIGHT_COLOURS.includes(background)) kept.push(`background-color: ${background}`);
  const family = styleValue(style, 'font-family').toLowerCase();
  if (family.includes('mono') || family.includes('courier')) kept.push('font-family: monospace');
  const size = styleValue(style, 'font-size');
  if (size === FONT_SIZES.small || size === FONT_SIZES.large) kept.push(`font-size: ${size}`);
  const decoration = styleValue(style, 'text-decoration')
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w === 'underline' || w === 'line-through');
  if (decoration.length) kept.push(`text-decoration: ${decoration.join(' ')}`);
  if (BLOCK_ALIGNABLE.has(tag)) {
    const align = styleValue(style, 'text-align').toLowerCase();
    if (ALIGNMENTS.has(align)) kept.push(`text-align: ${align}`);
    const margin = /^(\d+(?:\.\d+)?)px$/i.exec(styleValue(style, 'margin-left'));
    if (margin) {
      const levels = Math.min(Math.floor(Number(margin[1]) / INDENT_PX), MAX_INDENT_LEVELS);
      if (levels >= 1) kept.push(`margin-left: ${levels * INDENT_PX}px`);
    }
  }
  return kept.join('; ');
}

/**
 * Composed HTML reduced to the allowed tags, attributes, styles and link schemes. `inlineImages`
 * keeps images whose source is a data: image (a forwarded message's inline pictures), and nothing
 * else of theirs but the alternative text.
 */
export function sanitizeComposedHtml(html, { inlineImages = false } = {}) {
  const clean = DOMPurify.sanitize(fontTagsToSpans(html), {
    ALLOWED_TAGS: inlineImages ? [...ALLOWED_TAGS, 'img'] : ALLOWED_TAGS,
    ALLOWED_ATTR: inlineImages ? [...ALLOWED_ATTR, 'src', 'alt'] : ALLOWED_ATTR,
    KEEP_CONTENT: true,
  });
  const doc = parse(clean);
  for (const el of [...doc.body.querySelectorAll('img')]) {
    if (!/^data:image\//i.test(el.getAttribute('src') ?? '')) el.remove();
  }
  for (const el of doc.body.querySelectorAll('*')) {
    const align = (el.getAttribute('align') ?? '').trim().toLowerCase();
    el.removeAttribute('align');
    let style = el.getAttribute('style') ?? '';
    if (ALIGNMENTS.has(align) && !/text-align\s*:/i.test(style)) style = `${style}; text-align: ${align}`;
    if (style.trim() !== '') {
      const filtered = filterComposedStyle(el.tagName, style);
      if (filtered) el.setAttribute('style', filtered);
      else el.removeAttribute('style');
    } else {
      el.removeAttribute('style');
    }
    if (el.tagName === 'A' && el.hasAttribute('href') && !SAFE_HREF.test(el.getAttribute('href') ?? '')) {
      el.removeAttribute('href');
    }
  }
  return doc.body.innerHTML;
}

const BLOCKS = new Set(['P', 'DIV', 'H1', 'H2', 'H3', 'H4', 'BLOCKQUOTE', 'UL', 'OL']);

/** The plain-text form of (composed) HTML. */
export function htmlToPlainText(html) {
  const out = [];
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === 3) {
        out.push(child.textContent ?? '');
        continue;
      }
      if (child.nodeType !== 1) continue;
      const el = /** @type {Element} */ (child);
      if (el.tagName === 'BR') {
        out.push('\n');
      } else if (el.tagName === 'A') {
        const text = el.textContent ?? '';
        const href = el.getAttribute('href');
        out.push(text);
        if (href && href !== text) out.push(` (${href})`);
      } else if (el.tagName === 'LI') {
        out.push('\n- ');
        walk(el);
      } else if (BLOCKS.has(el.tagName)) {
        out.push('\n');
        walk(el);
        out.push('\n');
      } else {
        walk(el);
      }
    }
  };
  walk(parse(html).body);
  return out.join('').replace(/\n{3,}/g, '\n\n').trim();
}

/** Plain text as composed HTML: escaped, line breaks as <br>. */
export function plainToHtml(text) {
  return escapeHtml(text).replace(/\r?\n/g, '<br>');
}

/** &, < and > escaped (and " when asked). */
export function escapeHtml(text, { quotes = false } = {}) {
  const s = String(text ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  return quotes ? s.replace(/"/g, '&quot;') : s;
}

// ---- the "Attach from Files" picker ----

/** A stored file's size as the picker writes it ("{n} B", "{n.n} KB", "{n.n} MB"). */
export function pickerSizeText(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

/**
 * What the picker offers for a file: "picked" once handed over, "too-big" when it would take the
 * caller's total over the cap, else "pick".
 */
export function pickState(file, picked, alreadyAttachedBytes, maxTotalBytes) {
  if (picked.has(file.id)) return 'picked';
  if ((Number(file.sizeBytes) || 0) + alreadyAttachedBytes > maxTotalBytes) return 'too-big';
  return 'pick';
}
