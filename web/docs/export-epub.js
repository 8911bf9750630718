// A document as an EPUB 3 e-book: one content document, a navigation document, a style sheet and
// the images, packed stored (so "mimetype" comes first, uncompressed).

import { parseDocument, serializeBody, listHeadings, fillTablesOfContents, escapeText, escapeAttribute } from './format.js';
import { base64ToBytes } from '../app/base64.js';
import { zipStored } from './export-zip.js';

const EXT = { 'image/png': 'png', 'image/jpeg': 'jpeg', 'image/gif': 'gif', 'image/webp': 'webp' };
const XML_DECL = '<?xml version="1.0" encoding="UTF-8"?>';

export const EPUB_STYLE = [
  'body { font-family: sans-serif; line-height: 1.5; hyphens: auto; }',
  'h1, h2, h3, h4 { line-height: 1.25; break-after: avoid; }',
  'blockquote { border-left: 3px solid #999; margin: 0.5em 0; padding-left: 0.8em; }',
  'pre { font-family: monospace; font-size: 0.85em; white-space: pre-wrap; background: #f4f4f4; padding: 0.6em; }',
  "[data-font='serif'] { font-family: serif; }",
  "[data-font='mono'] { font-family: monospace; }",
  'figure { margin: 0.8em 0; max-width: 100%; }',
  'figure img { max-width: 100%; }',
  "figure[data-align='left'] { float: left; margin: 0.25em 1.2em 0.6em 0; }",
  "figure[data-align='right'] { float: right; margin: 0.25em 0 0.6em 1.2em; }",
  "figure[data-align='center'] { margin-left: auto; margin-right: auto; }",
  'figcaption { font-size: 0.85em; color: #555; padding-top: 0.3em; }',
  'ul.tasks { list-style: none; padding-left: 1.4em; }',
  'hr.pagebreak { border: 0; height: 0; break-before: page; page-break-before: always; }',
  'nav.inline-toc ul, div.inline-toc ul { list-style: none; padding-left: 0; }',
].join('\n');

/** The book's identifier: the title's slug and the created time. */
export function epubIdentifier(title, created) {
  const slug = String(title ?? '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return `urn:quillmere:qdoc:${slug || 'document'}:${created || 'undated'}`;
}

const indent = (level) => (level > 1 ? ` style="margin-left: ${(level - 1) * 1.25}em"` : '');

function xhtml(lang, title, body) {
  return (
    `${XML_DECL}\n<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops" xml:lang="${escapeAttribute(lang)}" lang="${escapeAttribute(lang)}">\n` +
    `<head><title>${escapeText(title)}</title><link href="style.css" rel="stylesheet" type="text/css"/></head>\n` +
    `<body>${body}</body>\n</html>\n`
  );
}

/** The e-book of a document: {title, bytes}. */
export function exportEpub(doc) {
  const meta = doc.meta;
  const body = new DOMParser().parseFromString(`<!doctype html><body>${doc.bodyHtml ?? ''}</body>`, 'text/html').body;
  const d = body.ownerDocument;
  const heads = listHeadings(body);
  const images = new Map(doc.media.map((m) => [m.id, m]));
  const files = new Map();
  for (const img of [...body.querySelectorAll('img')]) {
    const m = images.get(img.getAttribute('data-ref'));
    if (!m) {
      img.remove();
      continue;
    }
    const href = `images/${m.id}.${EXT[m.type] ?? 'bin'}`;
    img.setAttribute('src', href);
    img.removeAttribute('data-ref');
    if (!img.hasAttribute('alt')) img.setAttribute('alt', '');
    if (!files.has(href)) files.set(href, m);
  }
  for (const fig of body.querySelectorAll('figure[data-width]')) fig.setAttribute('style', `width: ${fig.getAttribute('data-width')}%`);
  for (const ul of body.querySelectorAll('ul[data-tasks="1"]')) {
    ul.removeAttribute('data-tasks');
    ul.setAttribute('class', 'tasks');
    for (const li of ul.children) {
      if (!li.hasAttribute('data-checked')) continue;
      const checked = li.getAttribute('data-checked') === 'true';
      li.removeAttribute('data-checked');
      li.prepend(d.createTextNode(checked ? '☑ ' : '☐ '));
    }
  }
  fillTablesOfContents(body, heads, { tag: 'div', className: 'inline-toc' });
  for (const pb of [...body.querySelectorAll('pagebreak')]) {
    const hr = d.createElement('hr');
    hr.setAttribute('class', 'pagebreak');
    pb.replaceWith(hr);
  }

  const lang = meta.language || 'en';
  const title = meta.title || 'Untitled';
  const content = xhtml(lang, title, serializeBody(body, 'xml'));
  const items = heads.length
    ? heads.map((h) => `<li${indent(h.level)}><a href="content.xhtml#${escapeAttribute(h.id)}">${escapeText(h.text)}</a></li>`).join('')
    : `<li><a href="content.xhtml">${escapeText(title)}</a></li>`;
  const nav = xhtml(lang, title, `<nav epub:type="toc" id="toc"><h1>Contents</h1><ol>${items}</ol></nav>`);
  const modified = (meta.modified || meta.created || '1970-01-01T00:00:00Z').replace(/\.\d+/, '');
  const manifestImages = [...files.entries()]
    .map(([href, m], i) => `<item href="${href}" id="img${i}" media-type="${m.type}"/>`)
    .join('\n');
  const opf =
    `${XML_DECL}\n<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="pub-id" xml:lang="${escapeAttribute(lang)}">\n` +
    '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">\n' +
    `<dc:identifier id="pub-id">${escapeText(epubIdentifier(meta.title, meta.created))}</dc:identifier>\n` +
    `<dc:title>${escapeText(title)}</dc:title>\n` +
    `<dc:language>${escapeText(lang)}</dc:language>\n` +
    (meta.author ? `<dc:creator>${escapeText(meta.author)}</dc:creator>\n` : '') +
    `<meta property="dcterms:modified">${escapeText(modified)}</meta>\n` +
    '</metadata>\n<manifest>\n' +
    '<item href="nav.xhtml" id="nav" media-type="application/xhtml+xml" properties="nav"/>\n' +
    '<item href="content.xhtml" id="content" media-type="application/xhtml+xml"/>\n' +
    '<item href="style.css" id="css" media-type="text/css"/>\n' +
    (manifestImages ? manifestImages + '\n' : '') +
    '</manifest>\n<spine>\n<itemref idref="content"/>\n</spine>\n</package>\n';
  const container =
    `${XML_DECL}\n<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">\n` +
    '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>\n</container>\n';
  const entries = [
    { name: 'mimetype', data: 'application/epub+zip' },
    { name: 'META-INF/container.xml', data: container },
    { name: 'OEBPS/content.opf', data: opf },
    { name: 'OEBPS/nav.xhtml', data: nav },
    { name: 'OEBPS/content.xhtml', data: content },
    { name: 'OEBPS/style.css', data: EPUB_STYLE + '\n' },
    ...[...files.entries()].map(([href, m]) => ({ name: `OEBPS/${href}`, data: base64ToBytes(m.data) })),
  ];
  return { title: meta.title, bytes: zipStored(entries) };
}

/** The e-book of a qdoc file's text; a file the reader refuses fails with its text. */
export function exportEpubFromFile(text) {
  return exportEpub(parseDocument(text).doc);
}
