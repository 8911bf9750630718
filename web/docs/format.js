// The qdoc document: a small XML file with metadata, a page set-up, a body in a fixed subset of
// HTML and the images as Base64. Reading never runs or shows anything: the body is sanitised to
// the subset on the way in and on the way out. Pure text processing over the platform's DOM
// parser (HTML and XML modes) and DOMPurify.

import DOMPurify from 'dompurify';

import { base64DecodedLength } from '../app/base64.js';

export const FORMAT_VERSION = 1;
export const QDOC_MIME = 'application/vnd.quillmere.qdoc+xml';
export const DOCUMENT_CAP = 26214400;
export const IMAGE_CAP = 5242880;
export const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
/** @type {Readonly<{size: string, marginMm: number, numbering: boolean}>} */
export const DEFAULT_PAGE = Object.freeze({ size: 'a4', marginMm: 20, numbering: false });

// Palettes and steps of the body (the composer's rich text uses the same values).
export const TEXT_COLOURS = ['#0f172a', '#64748b', '#e11d48', '#ea580c', '#ca8a04', '#16a34a', '#2563eb', '#7c3aed'];
export const HIGHLIGHT_COLOURS = ['#fef08a', '#bbf7d0', '#bfdbfe', '#fbcfe8', '#e5e7eb'];
export const RELATIVE_SIZES = ['0.85em', '1.25em'];
export const POINT_SIZES = [8, 9, 10, 11, 12, 14, 16, 18, 20, 24, 28, 36];
export const PARAGRAPH_SPACING = [6, 12, 24];
export const LINE_HEIGHTS = ['1', '1.15', '1.5', '2'];
export const INDENT_STEP_PX = 40;
export const MAX_INDENT_STEPS = 4;
export const FIRST_LINE_INDENT = '1.5em';
export const NUMBERING_STYLES = ['lower-alpha', 'upper-alpha', 'lower-roman', 'upper-roman'];

export const BODY_ELEMENTS = [
  'p', 'div', 'h1', 'h2', 'h3', 'h4', 'blockquote', 'ul', 'ol', 'li', 'pre', 'hr', 'figure', 'figcaption',
  'br', 'span', 'b', 'strong', 'i', 'em', 'u', 'del', 's', 'sub', 'sup', 'a', 'img', 'toc', 'pagebreak',
];
export const BODY_ATTRIBUTES = ['style', 'id', 'href', 'alt', 'data-ref', 'data-width', 'data-align', 'data-tasks', 'data-checked', 'data-font'];

export const HEADING_ID = /^h-[a-z0-9][a-z0-9-]*$/;
export const IMAGE_ID = /^i[1-9][0-9]*$/;
const STYLE_BLOCKS = new Set(['p', 'div', 'h1', 'h2', 'h3', 'h4', 'li', 'blockquote', 'pre']);
const HEADINGS = new Set(['h1', 'h2', 'h3', 'h4']);
const VOID = new Set(['br', 'hr', 'img']);
const MARKERS = new Set(['toc', 'pagebreak']);

/** Every refusal of the reader or the writer; the message is shown to the user unchanged. */
export class DocumentFormatError extends Error {
  constructor(message) {
    super(message);
    this.name = 'DocumentFormatError';
  }
}

/** The refusal for the two size caps. */
export class DocumentSizeError extends DocumentFormatError {
  constructor(message) {
    super(message);
    this.name = 'DocumentSizeError';
  }
}

// ---- file kinds -------------------------------------------------------------------------------

/** "markdown", "rich", "qdoc" or "plain" by the (lower-cased) name. */
export function fileKind(name) {
  const n = String(name ?? '').toLowerCase();
  if (n.endsWith('.md')) return 'markdown';
  if (n.endsWith('.rtf')) return 'rich';
  if (n.endsWith('.qdoc')) return 'qdoc';
  return 'plain';
}

/** The MIME type a file of this name is written with; null for plain files other than ".txt". */
export function mimeForName(name) {
  const n = String(name ?? '').toLowerCase();
  if (n.endsWith('.md')) return 'text/markdown';
  if (n.endsWith('.rtf')) return 'application/rtf';
  if (n.endsWith('.qdoc')) return QDOC_MIME;
  if (n.endsWith('.txt')) return 'text/plain';
  return null;
}

export const noteBaseName = (name) => String(name ?? '').replace(/\.(md|txt|rtf|qdoc)$/i, '');
export const textBaseName = (name) => String(name ?? '').replace(/\.(md|txt|rtf)$/i, '');

export function isNoteTextFile(name, mime) {
  return /\.(md|txt|rtf)$/i.test(String(name ?? '')) || ['text/markdown', 'text/plain', 'application/rtf'].includes(mime);
}

// ---- small helpers ----------------------------------------------------------------------------

/** UTF-8 length of a text without encoding it. */
export function utf8Length(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

const escText = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const escAttr = (s) => escText(s).replace(/"/g, '&quot;');
export { escText as escapeText, escAttr as escapeAttribute };

/** A colour in "#rrggbb" form, or null when it is none of the accepted forms. */
export function normalizeColour(value) {
  const v = String(value ?? '').trim().toLowerCase();
  if (/^#[0-9a-f]{6}$/.test(v)) return v;
  if (/^#[0-9a-f]{3}$/.test(v)) return '#' + [...v.slice(1)].map((c) => c + c).join('');
  const m = /^rgb\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*\)$/.exec(v);
  if (m && m.slice(1).every((x) => Number(x) <= 255)) {
    return '#' + m.slice(1).map((x) => Number(x).toString(16).padStart(2, '0')).join('');
  }
  return null;
}

/** The value of a declaration in a style text (first match, trimmed), or null. */
export function styleValue(style, property) {
  const name = property.replace(/[-]/g, '\\-');
  const m = new RegExp(`(?:^|;)\\s*${name}\\s*:\\s*([^;]*)`, 'i').exec(style ?? '');
  return m ? m[1].trim() : null;
}

function parseHtml(html) {
  return new DOMParser().parseFromString(`<!doctype html><html><body>${html}</body></html>`, 'text/html').body;
}

// ---- sanitiser --------------------------------------------------------------------------------

function filterStyle(tag, style) {
  const out = [];
  const colour = normalizeColour(styleValue(style, 'color'));
  if (colour && TEXT_COLOURS.includes(colour)) out.push(`color: ${colour}`);
  const size = styleValue(style, 'font-size');
  if (size !== null && (RELATIVE_SIZES.includes(size) || POINT_SIZES.some((n) => `${n}pt` === size))) out.push(`font-size: ${size}`);
  const deco = styleValue(style, 'text-decoration');
  if (deco !== null) {
    const words = deco.toLowerCase().split(/\s+/).filter((w) => w === 'underline' || w === 'line-through');
    if (words.length) out.push(`text-decoration: ${words.join(' ')}`);
  }
  const block = STYLE_BLOCKS.has(tag);
  if (!block) {
    const bg = normalizeColour(styleValue(style, 'background-color'));
    if (bg && HIGHLIGHT_COLOURS.includes(bg)) out.push(`background-color: ${bg}`);
  } else {
    const align = styleValue(style, 'text-align')?.toLowerCase();
    if (align && ['left', 'center', 'right', 'justify'].includes(align)) out.push(`text-align: ${align}`);
    const ml = /^(\d+)px$/i.exec(styleValue(style, 'margin-left') ?? '');
    if (ml) {
      const steps = Math.min(MAX_INDENT_STEPS, Math.floor(Number(ml[1]) / INDENT_STEP_PX));
      if (steps >= 1) out.push(`margin-left: ${steps * INDENT_STEP_PX}px`);
    }
    if (styleValue(style, 'text-indent') === FIRST_LINE_INDENT) out.push(`text-indent: ${FIRST_LINE_INDENT}`);
    const lh = styleValue(style, 'line-height');
    if (lh !== null && LINE_HEIGHTS.includes(lh)) out.push(`line-height: ${lh}`);
    for (const prop of ['margin-top', 'margin-bottom']) {
      const v = styleValue(style, prop);
      if (v !== null && PARAGRAPH_SPACING.some((n) => `${n}pt` === v)) out.push(`${prop}: ${v}`);
    }
  }
  if (tag === 'ol') {
    const lst = styleValue(style, 'list-style-type')?.toLowerCase();
    if (lst && NUMBERING_STYLES.includes(lst)) out.push(`list-style-type: ${lst}`);
  }
  return out.join('; ');
}

function wrapChildren(el, tag) {
  const w = el.ownerDocument.createElement(tag);
  while (el.firstChild) w.appendChild(el.firstChild);
  el.appendChild(w);
}

const PURIFY = {
  ALLOWED_TAGS: BODY_ELEMENTS,
  ALLOWED_ATTR: BODY_ATTRIBUTES,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  KEEP_CONTENT: true,
  FORCE_BODY: true,
  RETURN_DOM: true,
};

function cleanElement(el) {
  const tag = el.localName;
  const style = el.getAttribute('style');
  if (style !== null) {
    const weight = styleValue(style, 'font-weight')?.toLowerCase();
    const fstyle = styleValue(style, 'font-style')?.toLowerCase();
    if (weight && ['bold', 'bolder', '600', '700', '800', '900'].includes(weight)) wrapChildren(el, 'b');
    if (fstyle && ['italic', 'oblique'].includes(fstyle)) wrapChildren(el, 'i');
    const kept = filterStyle(tag, style);
    if (kept) el.setAttribute('style', kept);
    else el.removeAttribute('style');
  }
  const font = el.getAttribute('data-font');
  if (font !== null && font !== 'serif' && font !== 'mono') el.removeAttribute('data-font');
  if (el.hasAttribute('id') && !(HEADINGS.has(tag) && HEADING_ID.test(el.getAttribute('id')))) el.removeAttribute('id');
  if (el.hasAttribute('href')) {
    const href = el.getAttribute('href');
    const ok = tag === 'a' && ((href.startsWith('#') && HEADING_ID.test(href.slice(1))) || /^\s*(https?|mailto):/i.test(href));
    if (!ok) el.removeAttribute('href');
  }
  if (tag === 'img') {
    el.removeAttribute('src');
    el.removeAttribute('srcset');
    if (!IMAGE_ID.test(el.getAttribute('data-ref') ?? '')) {
      el.remove();
      return;
    }
  } else {
    el.removeAttribute('data-ref');
    el.removeAttribute('alt');
  }
  if (tag === 'figure') {
    const w = el.getAttribute('data-width');
    if (w !== null && !(/^\d+$/.test(w) && Number(w) >= 10 && Number(w) <= 100)) el.removeAttribute('data-width');
    const a = el.getAttribute('data-align');
    if (a !== null && !['left', 'center', 'right'].includes(a)) el.removeAttribute('data-align');
  } else {
    el.removeAttribute('data-width');
    el.removeAttribute('data-align');
  }
  if (el.hasAttribute('data-tasks') && !(tag === 'ul' && el.getAttribute('data-tasks') === '1')) el.removeAttribute('data-tasks');
  if (el.hasAttribute('data-checked')) {
    const parent = el.parentElement;
    const ok =
      tag === 'li' &&
      parent?.localName === 'ul' &&
      parent.getAttribute('data-tasks') === '1' &&
      ['true', 'false'].includes(el.getAttribute('data-checked'));
    if (!ok) el.removeAttribute('data-checked');
  }
  if (MARKERS.has(tag)) {
    while (el.lastChild) el.after(el.lastChild);
  }
}

/** Keeps a body to the document's subset of HTML. */
export function sanitizeBody(html) {
  const body = /** @type {HTMLElement} */ (/** @type {unknown} */ (DOMPurify.sanitize(String(html ?? ''), PURIFY)));
  // A static list in document order: markers move their children after themselves, and those
  // children are visited later because they follow the marker.
  const seen = new Set([...body.querySelectorAll('*')]);
  for (const el of seen) if (body.contains(el)) cleanElement(el);
  // Wrappers made on the way are visited too.
  for (const el of body.querySelectorAll('*')) if (!seen.has(el)) cleanElement(el);
  return body.innerHTML;
}

// ---- serialisation ----------------------------------------------------------------------------

function writeNode(node, mode, out) {
  if (node.nodeType === 3 || node.nodeType === 4) {
    out.push(escText(node.data));
    return;
  }
  if (node.nodeType !== 1) return;
  const name = node.localName.toLowerCase();
  const attrs = [...node.attributes].map((a) => [a.name, a.value]).sort((x, y) => (x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0));
  const head = name + attrs.map(([n, v]) => ` ${n}="${escAttr(v)}"`).join('');
  if (VOID.has(name)) {
    out.push(mode === 'xml' ? `<${head}/>` : `<${head}>`);
    return;
  }
  if (MARKERS.has(name)) {
    out.push(mode === 'xml' ? `<${head}/>` : `<${head}></${name}>`);
    return;
  }
  out.push(`<${head}>`);
  for (const c of node.childNodes) writeNode(c, mode, out);
  out.push(`</${name}>`);
}

/** The text of a node's children in "xml" or "html" mode. */
export function serializeBody(node, mode) {
  const out = [];
  for (const c of node.childNodes) writeNode(c, mode, out);
  return out.join('');
}

// ---- documents --------------------------------------------------------------------------------

function isoSeconds(date) {
  return date.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

/** A new, empty document. */
export function newDocument(title, time) {
  const at = time instanceof Date ? isoSeconds(time) : String(time ?? isoSeconds(new Date()));
  return {
    version: FORMAT_VERSION,
    meta: { title: String(title ?? ''), created: at, modified: at, language: '', author: '', page: { ...DEFAULT_PAGE } },
    bodyHtml: '',
    media: [],
  };
}

function checkImage(img, seen) {
  const { id, type, data } = img;
  if (!IMAGE_ID.test(id)) throw new DocumentFormatError(`qdoc: invalid image id "${id}"`);
  if (seen.has(id)) throw new DocumentFormatError(`qdoc: duplicate image id "${id}"`);
  seen.add(id);
  if (!IMAGE_TYPES.includes(type)) throw new DocumentFormatError(`qdoc: image type "${type}" not allowed`);
  if (data.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(data)) throw new DocumentFormatError(`qdoc: image "${id}" data is not base64`);
  if (base64DecodedLength(data) > IMAGE_CAP) throw new DocumentSizeError(`qdoc: image "${id}" exceeds the per-image cap`);
}

function timestamp(value, which) {
  const d = new Date(String(value ?? ''));
  if (value === '' || value == null || Number.isNaN(d.getTime())) throw new DocumentFormatError(`qdoc: invalid ${which} timestamp`);
  return isoSeconds(d);
}

/** The file's text for a document; refuses what the reader would not take back. */
export function serializeDocument(doc) {
  if (doc.version !== FORMAT_VERSION) throw new DocumentFormatError('qdoc: can only write version 1');
  const meta = doc.meta ?? {};
  const page = meta.page ?? DEFAULT_PAGE;
  if (page.size !== 'a4' && page.size !== 'letter') throw new DocumentFormatError(`qdoc: unknown page size "${page.size}"`);
  if (!Number.isInteger(page.marginMm) || page.marginMm < 0 || page.marginMm > 100) {
    throw new DocumentFormatError('qdoc: page margin must be an integer 0–100 mm');
  }
  const body = parseHtml(sanitizeBody(doc.bodyHtml ?? ''));
  const lines = ['<qdoc version="1">', '<meta>', `<title>${escText(meta.title ?? '')}</title>`];
  lines.push(`<created>${escText(timestamp(meta.created, 'created'))}</created>`);
  lines.push(`<modified>${escText(timestamp(meta.modified, 'modified'))}</modified>`);
  if (meta.language) lines.push(`<language>${escText(meta.language)}</language>`);
  if (meta.author) lines.push(`<author>${escText(meta.author)}</author>`);
  lines.push(`<page margin="${page.marginMm}mm"${page.numbering ? ' numbering="1"' : ''} size="${page.size}"/>`);
  lines.push('</meta>');
  lines.push(`<body>${serializeBody(body, 'xml')}</body>`);
  const media = doc.media ?? [];
  if (media.length) {
    const seen = new Set();
    lines.push('<media>');
    for (const img of media) {
      checkImage({ id: String(img.id ?? ''), type: String(img.type ?? ''), data: String(img.data ?? '') }, seen);
      lines.push(`<image data="${escAttr(img.data)}" id="${escAttr(img.id)}" type="${escAttr(img.type)}"/>`);
    }
    lines.push('</media>');
  }
  lines.push('</qdoc>');
  const text = lines.join('\n');
  if (utf8Length(text) > DOCUMENT_CAP) throw new DocumentSizeError('qdoc: document exceeds the size cap');
  return text;
}

const firstChild = (el, name) => (el ? [...el.children].find((c) => c.nodeName === name) ?? null : null);

/** Reads a file's text: {doc, readOnly}; refuses a malformed file with the user's text. */
export function parseDocument(text) {
  const source = String(text ?? '');
  if (utf8Length(source) > DOCUMENT_CAP) throw new DocumentSizeError('qdoc: document exceeds the size cap');
  let xml;
  try {
    xml = new DOMParser().parseFromString(source, 'application/xml');
  } catch {
    throw new DocumentFormatError('qdoc: not well-formed XML');
  }
  if (!xml?.documentElement || xml.getElementsByTagNameNS('*', 'parsererror').length > 0) {
    throw new DocumentFormatError('qdoc: not well-formed XML');
  }
  const root = xml.documentElement;
  if (root.nodeName !== 'qdoc') throw new DocumentFormatError('qdoc: root element is not <qdoc>');
  const v = root.getAttribute('version') ?? '';
  if (!/^[1-9][0-9]*$/.test(v)) throw new DocumentFormatError('qdoc: missing or invalid version');
  const version = Number(v);
  const meta = firstChild(root, 'meta');
  const body = firstChild(root, 'body');
  if (!body) throw new DocumentFormatError('qdoc: missing <body>');

  const page = { ...DEFAULT_PAGE };
  const pageEl = firstChild(meta, 'page');
  if (pageEl) {
    const size = pageEl.getAttribute('size');
    if (size === 'a4' || size === 'letter') page.size = size;
    const m = /^(\d{1,3})mm$/.exec(pageEl.getAttribute('margin') ?? '');
    if (m && Number(m[1]) <= 100) page.marginMm = Number(m[1]);
    page.numbering = pageEl.getAttribute('numbering') === '1';
  }
  const field = (name) => firstChild(meta, name)?.textContent ?? '';

  const media = [];
  const seen = new Set();
  const mediaEl = firstChild(root, 'media');
  for (const c of mediaEl ? mediaEl.children : []) {
    if (c.nodeName !== 'image') continue;
    const img = {
      id: c.getAttribute('id') ?? '',
      type: c.getAttribute('type') ?? '',
      data: (c.getAttribute('data') ?? '').replace(/\s+/g, ''),
    };
    checkImage(img, seen);
    media.push(img);
  }

  const doc = {
    version,
    meta: {
      title: field('title'),
      created: field('created'),
      modified: field('modified'),
      language: field('language'),
      author: field('author'),
      page,
    },
    bodyHtml: sanitizeBody(serializeBody(body, 'html')),
    media,
  };
  return { doc, readOnly: version > FORMAT_VERSION };
}

// ---- headings, normal form, media -------------------------------------------------------------

function headingBase(text) {
  const s = String(text)
    .toLowerCase()
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60);
  return `h-${s || 'section'}`;
}

const headingText = (h) => (h.textContent ?? '').replace(/\s+/g, ' ').trim();

/** Gives every h1–h4 under root a unique id; answers [{id, text, level}] in document order. */
export function assignHeadingIds(root) {
  const heads = [...root.querySelectorAll('h1, h2, h3, h4')];
  const taken = new Set(heads.map((h) => h.getAttribute('id')).filter((id) => id && HEADING_ID.test(id)));
  const used = new Set();
  const out = [];
  for (const h of heads) {
    let id = h.getAttribute('id');
    if (!(id && HEADING_ID.test(id) && !used.has(id))) {
      const base = headingBase(h.textContent ?? '');
      id = base;
      for (let n = 2; taken.has(id); n++) id = `${base}-${n}`;
      taken.add(id);
      h.setAttribute('id', id);
    }
    used.add(id);
    out.push({ id, text: headingText(h), level: Number(h.localName[1]) });
  }
  return out;
}

/** Legacy font elements as spans with the size and colour they meant. */
export function replaceFontElements(root) {
  for (const font of [...root.querySelectorAll('font')]) {
    const span = font.ownerDocument.createElement('span');
    const parts = [];
    const size = Number(font.getAttribute('size'));
    if (font.hasAttribute('size') && !Number.isNaN(size)) {
      if (size <= 2) parts.push('font-size: 0.85em');
      else if (size >= 5) parts.push('font-size: 1.25em');
    }
    const colour = font.getAttribute('color');
    if (colour) parts.push(`color: ${colour}`);
    if (parts.length) span.setAttribute('style', parts.join('; '));
    while (font.firstChild) span.appendChild(font.firstChild);
    font.replaceWith(span);
  }
}

/** The form every body is saved in. */
export function normalizeBody(html) {
  const body = parseHtml(String(html ?? ''));
  replaceFontElements(body);
  assignHeadingIds(body);
  return sanitizeBody(body.innerHTML);
}

/** True when two bodies differ at most in what a save would erase. */
export function sameBody(a, b) {
  if (a === b) return true;
  try {
    return normalizeBody(a) === normalizeBody(b);
  } catch {
    return false;
  }
}

/** "i" and one more than the largest image number in use. */
export function nextImageId(media) {
  let max = 0;
  for (const m of media ?? []) {
    const r = /^i([1-9][0-9]*)$/.exec(m.id ?? '');
    if (r) max = Math.max(max, Number(r[1]));
  }
  return `i${max + 1}`;
}

/** The images some img of the body refers to, in media order. */
export function referencedMedia(media, html) {
  const refs = new Set([...parseHtml(String(html ?? '')).querySelectorAll('img')].map((i) => i.getAttribute('data-ref')));
  return (media ?? []).filter((m) => refs.has(m.id));
}

/**
 * Puts the headings `heads` (listHeadings), each a link to its id and indented by its level, in
 * the place of every table-of-contents marker of `body`; without headings the markers go.
 * @param {Element} body
 * @param {{ id: string, level: number, text: string }[]} heads
 * @param {{ tag: string, className?: string, listStyle?: string }} holder the element that holds the list
 */
export function fillTablesOfContents(body, heads, { tag, className, listStyle }) {
  for (const toc of [...body.querySelectorAll('toc')]) {
    if (!heads.length) {
      toc.remove();
      continue;
    }
    const d = toc.ownerDocument;
    const box = d.createElement(tag);
    if (className) box.setAttribute('class', className);
    const ul = d.createElement('ul');
    if (listStyle) ul.setAttribute('style', listStyle);
    for (const h of heads) {
      const li = d.createElement('li');
      if (h.level > 1) li.setAttribute('style', `margin-left: ${(h.level - 1) * 1.25}em`);
      const a = d.createElement('a');
      a.setAttribute('href', `#${h.id}`);
      a.textContent = h.text;
      li.appendChild(a);
      ul.appendChild(li);
    }
    box.appendChild(ul);
    toc.replaceWith(box);
  }
}

/** The headings that carry an id, as {id, text, level}. */
export function listHeadings(root) {
  return [...root.querySelectorAll('h1[id], h2[id], h3[id], h4[id]')].map((h) => ({
    id: h.getAttribute('id'),
    text: headingText(h),
    level: Number(h.localName[1]),
  }));
}

export const SERIF_STACK = "'Source Serif 4', Georgia, 'Times New Roman', serif";
export const MONO_STACK = "'JetBrains Mono', var(--font-mono, ui-monospace, monospace)";

function appendStyle(el, decl) {
  const s = (el.getAttribute('style') ?? '').trim().replace(/;\s*$/, '');
  el.setAttribute('style', s ? `${s}; ${decl}` : decl);
}

/** The display style of a figure from its width and alignment ("" when it has neither). */
export function figureStyle(width, align) {
  const parts = [];
  if (width) parts.push(`width: ${width}%`);
  if (align === 'center') parts.push('margin-left: auto; margin-right: auto');
  else if (align === 'right') parts.push('float: right; margin: 0.25em 0 0.6em 1.2em');
  else if (align === 'left') parts.push('float: left; margin: 0.25em 1.2em 0.6em 0');
  return parts.join('; ');
}

/** A file as read-only HTML: {title, language, page, html, readOnly}; the print flag shapes page breaks. */
export function renderDocumentHtml(text, print = false) {
  const { doc, readOnly } = parseDocument(text);
  const body = parseHtml(doc.bodyHtml);
  const images = new Map(doc.media.map((m) => [m.id, m]));
  for (const img of [...body.querySelectorAll('img')]) {
    const m = images.get(img.getAttribute('data-ref'));
    if (!m) {
      img.remove();
      continue;
    }
    img.setAttribute('src', `data:${m.type};base64,${m.data}`);
    img.setAttribute('style', 'max-width: 100%');
  }
  for (const fig of body.querySelectorAll('figure')) {
    const s = figureStyle(fig.getAttribute('data-width'), fig.getAttribute('data-align'));
    if (s) fig.setAttribute('style', s);
  }
  for (const li of body.querySelectorAll('ul[data-tasks="1"] > li[data-checked]')) {
    appendStyle(li, 'list-style: none');
    li.prepend(li.ownerDocument.createTextNode(li.getAttribute('data-checked') === 'true' ? '☑ ' : '☐ '));
  }
  for (const el of body.querySelectorAll('[data-font]')) {
    const f = el.getAttribute('data-font');
    appendStyle(el, `font-family: ${f === 'serif' ? SERIF_STACK : MONO_STACK}`);
  }
  for (const pb of [...body.querySelectorAll('pagebreak')]) {
    const div = pb.ownerDocument.createElement('div');
    div.setAttribute('aria-hidden', 'true');
    div.setAttribute(
      'style',
      print ? 'break-before: page; page-break-before: always; height: 0' : 'border-top: 1px dashed var(--border); margin: 1.5em 0; height: 0',
    );
    pb.replaceWith(div);
  }
  fillTablesOfContents(body, listHeadings(body), { tag: 'nav', listStyle: 'list-style: none; padding-left: 0' });
  return {
    title: doc.meta.title,
    language: doc.meta.language,
    page: doc.meta.page,
    html: `<div style="font-family: 'Inter', system-ui, -apple-system, sans-serif">${body.innerHTML}</div>`,
    readOnly,
  };
}
