// A document as a Word file (WordprocessingML): the document part from the body, fixed styles
// and numbering, core properties, the images and, with page numbers on, a footer; packed with
// the exports' own ZIP writer. Only the constructs below are written.

import { parseDocument, escapeText, escapeAttribute, listHeadings } from './format.js';
import { base64ToBytes } from '../app/base64.js';
import { zipStored } from './export-zip.js';

const XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';
const NS_W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
const NS_R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const NS_WP = 'http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing';
const NS_A = 'http://schemas.openxmlformats.org/drawingml/2006/main';
const NS_PIC = 'http://schemas.openxmlformats.org/drawingml/2006/picture';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const CT = 'application/vnd.openxmlformats-officedocument.wordprocessingml';

export const PAGE_TWIPS = { a4: [11906, 16838], letter: [12240, 15840] };
export const EMU_PER_TWIP = 635;
const LINK_COLOUR = '1D4ED8';
const FONTS = { serif: 'Cambria', mono: 'Consolas' };
const SIZES = { '0.85em': 18, '1.25em': 28 };
const NUMBERING = { 'lower-alpha': 3, 'upper-alpha': 4, 'lower-roman': 5, 'upper-roman': 6 };
const BLOCKS = new Set(['p', 'div', 'h1', 'h2', 'h3', 'h4', 'blockquote', 'ul', 'ol', 'li', 'pre', 'figure', 'hr', 'pagebreak', 'toc']);
const EXT = { 'image/png': 'png', 'image/jpeg': 'jpeg', 'image/gif': 'gif', 'image/webp': 'webp' };

const esc = escapeText;
const attr = (s) => escapeAttribute(s);
const isBr = (n) => n.nodeType === 1 && n.localName === 'br';
const isBlock = (n) => n.nodeType === 1 && BLOCKS.has(n.localName);
const styleOf = (el, prop) => {
  const m = new RegExp(`(?:^|;)\\s*${prop}\\s*:\\s*([^;]*)`, 'i').exec(el.getAttribute('style') ?? '');
  return m ? m[1].trim() : null;
};
const withoutTrailingBr = (nodes) => (nodes.length && isBr(nodes[nodes.length - 1]) ? nodes.slice(0, -1) : nodes);

// ---- image sizes ------------------------------------------------------------------------------

/** The pixel size [width, height] from an image's header; 600 × 400 when it cannot be read. */
export function imageSize(bytes, type) {
  const fallback = [600, 400];
  try {
    const b = bytes;
    const be16 = (o) => (b[o] << 8) | b[o + 1];
    const le16 = (o) => b[o] | (b[o + 1] << 8);
    const le24 = (o) => b[o] | (b[o + 1] << 8) | (b[o + 2] << 16);
    const be32 = (o) => ((b[o] << 24) | (b[o + 1] << 16) | (b[o + 2] << 8) | b[o + 3]) >>> 0;
    let size = null;
    if (type === 'image/png' && b.length > 24) size = [be32(16), be32(20)];
    else if (type === 'image/gif' && b.length > 10) size = [le16(6), le16(8)];
    else if (type === 'image/jpeg') {
      let i = 2;
      while (i + 10 <= b.length) {
        if (b[i] !== 0xff) {
          i++;
          continue;
        }
        const m = b[i + 1];
        if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) {
          size = [be16(i + 7), be16(i + 5)];
          break;
        }
        if (m === 0xff) {
          i++;
          continue;
        }
        i += be16(i + 2) + 2;
      }
    } else if (type === 'image/webp' && b.length > 30) {
      const tag = String.fromCharCode(b[12], b[13], b[14], b[15]);
      if (tag === 'VP8X') size = [1 + le24(24), 1 + le24(27)];
      else if (tag === 'VP8 ') size = [le16(26) & 0x3fff, le16(28) & 0x3fff];
      else if (tag === 'VP8L') {
        size = [1 + (((b[22] & 63) << 8) | b[21]), 1 + (((b[24] & 15) << 10) | (b[23] << 2) | ((b[22] & 192) >> 6))];
      }
    }
    if (!size || !(size[0] > 0) || !(size[1] > 0)) return fallback;
    return size;
  } catch {
    return fallback;
  }
}

// ---- properties -------------------------------------------------------------------------------

function rPr(p) {
  let s = '';
  if (p.font) s += `<w:rFonts w:ascii="${FONTS[p.font]}" w:hAnsi="${FONTS[p.font]}"/>`;
  if (p.b) s += '<w:b/>';
  if (p.i) s += '<w:i/>';
  if (p.strike) s += '<w:strike/>';
  if (p.color) s += `<w:color w:val="${p.color}"/>`;
  if (p.sz) s += `<w:sz w:val="${p.sz}"/><w:szCs w:val="${p.sz}"/>`;
  if (p.u) s += '<w:u w:val="single"/>';
  if (p.shd) s += `<w:shd w:val="clear" w:color="auto" w:fill="${p.shd}"/>`;
  if (p.vert) s += `<w:vertAlign w:val="${p.vert}"/>`;
  return s ? `<w:rPr>${s}</w:rPr>` : '';
}

const run = (props, content) => `<w:r>${rPr(props)}${content}</w:r>`;
const textRun = (props, text) => (text ? run(props, `<w:t xml:space="preserve">${esc(text)}</w:t>`) : '');

function pPr(p) {
  let s = '';
  if (p.style) s += `<w:pStyle w:val="${p.style}"/>`;
  if (p.numId) s += `<w:numPr><w:ilvl w:val="${p.ilvl}"/><w:numId w:val="${p.numId}"/></w:numPr>`;
  if (p.border) s += '<w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="AAAAAA"/></w:pBdr>';
  const sp = p.spacing ?? {};
  if (sp.before != null || sp.after != null || sp.line != null) {
    let a = '';
    if (sp.before != null) a += ` w:before="${sp.before}"`;
    if (sp.after != null) a += ` w:after="${sp.after}"`;
    if (sp.line != null) a += ` w:line="${sp.line}" w:lineRule="auto"`;
    s += `<w:spacing${a}/>`;
  }
  const ind = p.ind ?? {};
  if (ind.left != null || ind.firstLine != null) {
    let a = '';
    if (ind.left != null) a += ` w:left="${ind.left}"`;
    if (ind.firstLine != null) a += ` w:firstLine="${ind.firstLine}"`;
    s += `<w:ind${a}/>`;
  }
  if (p.jc) s += `<w:jc w:val="${p.jc}"/>`;
  return s ? `<w:pPr>${s}</w:pPr>` : '';
}

/** A block's own paragraph properties from its style. */
function blockProps(el) {
  const p = { spacing: {}, ind: {} };
  const align = styleOf(el, 'text-align');
  if (align === 'center') p.jc = 'center';
  else if (align === 'right') p.jc = 'right';
  else if (align === 'justify') p.jc = 'both';
  const lh = styleOf(el, 'line-height');
  if (lh && !Number.isNaN(Number(lh))) p.spacing.line = Math.round(Number(lh) * 240);
  const mt = /^(\d+)pt$/.exec(styleOf(el, 'margin-top') ?? '');
  if (mt) p.spacing.before = Number(mt[1]) * 20;
  const mb = /^(\d+)pt$/.exec(styleOf(el, 'margin-bottom') ?? '');
  if (mb) p.spacing.after = Number(mb[1]) * 20;
  const ml = /^(\d+)px$/.exec(styleOf(el, 'margin-left') ?? '');
  if (ml) p.ind.left = (Number(ml[1]) / 40) * 720;
  if (styleOf(el, 'text-indent') !== null) p.ind.firstLine = 360;
  return p;
}

// The prefix (a quote's or a task item's indentation) and the block's own properties meet in one
// paragraph: the block's own left indentation adds to the prefix's.
function merge(prefix, own) {
  const out = { ...prefix, ...own, spacing: { ...(prefix.spacing ?? {}), ...(own.spacing ?? {}) }, ind: { ...(prefix.ind ?? {}) } };
  const o = own.ind ?? {};
  if (o.left != null) out.ind.left = (out.ind.left ?? 0) + o.left;
  if (o.firstLine != null) out.ind.firstLine = o.firstLine;
  return out;
}

function elementProps(el, props) {
  const p = { ...props };
  switch (el.localName) {
    case 'b':
    case 'strong':
      p.b = true;
      break;
    case 'i':
    case 'em':
      p.i = true;
      break;
    case 'u':
      p.u = true;
      break;
    case 'del':
    case 's':
      p.strike = true;
      break;
    case 'sup':
      p.vert = 'superscript';
      break;
    case 'sub':
      p.vert = 'subscript';
      break;
  }
  const color = styleOf(el, 'color');
  if (color && /^#[0-9a-f]{6}$/i.test(color)) p.color = color.slice(1).toUpperCase();
  const bg = styleOf(el, 'background-color');
  if (bg && /^#[0-9a-f]{6}$/i.test(bg)) p.shd = bg.slice(1).toUpperCase();
  const size = styleOf(el, 'font-size');
  if (size && SIZES[size]) p.sz = SIZES[size];
  else if (size && /^\d+pt$/.test(size)) p.sz = parseInt(size, 10) * 2;
  const font = el.getAttribute('data-font');
  if (font === 'serif' || font === 'mono') p.font = font;
  return p;
}

// ---- the writer -------------------------------------------------------------------------------

class Writer {
  constructor(doc) {
    this.images = new Map(doc.media.map((m) => [m.id, m]));
    this.rels = [
      { id: 'rIdStyles', type: `${REL}/styles`, target: 'styles.xml' },
      { id: 'rIdNumbering', type: `${REL}/numbering`, target: 'numbering.xml' },
    ];
    this.written = [];
    this.nextRel = 100;
    this.bookmark = 1;
    const [w, h] = PAGE_TWIPS[doc.meta.page.size] ?? PAGE_TWIPS.a4;
    this.pageW = w;
    this.pageH = h;
    this.margin = Math.round((doc.meta.page.marginMm * 1440) / 25.4);
    this.usable = w - 2 * this.margin;
    this.headings = [];
  }

  rel(type, target, external = false) {
    const id = `rId${this.nextRel++}`;
    this.rels.push({ id, type: `${REL}/${type}`, target, external });
    return id;
  }

  runs(nodes, props, state = { wrote: false }) {
    let out = '';
    const add = (s) => {
      if (s) {
        out += s;
        state.wrote = true;
      }
    };
    for (const n of nodes) {
      if (n.nodeType === 3) {
        add(textRun(props, n.data));
        continue;
      }
      if (n.nodeType !== 1) continue;
      const name = n.localName;
      if (BLOCKS.has(name)) {
        if (state.wrote) add(run(props, '<w:br/>'));
        add(this.runs(withoutTrailingBr([...n.childNodes]), props, state));
        continue;
      }
      if (name === 'br') {
        add(run(props, '<w:br/>'));
        continue;
      }
      const p = elementProps(n, props);
      if (name === 'a') {
        const lp = { ...p, color: p.color ?? LINK_COLOUR, u: true };
        const inner = this.runs([...n.childNodes], lp, state);
        const href = n.getAttribute('href') ?? '';
        if (href.startsWith('#')) add(`<w:hyperlink w:anchor="${attr(href.slice(1))}">${inner}</w:hyperlink>`);
        else if (href) add(`<w:hyperlink r:id="${this.rel('hyperlink', href, true)}">${inner}</w:hyperlink>`);
        else add(inner);
        continue;
      }
      add(this.runs([...n.childNodes], p, state));
    }
    return out;
  }

  paragraph(el, prefix, leading = '') {
    const base = {};
    const font = el.getAttribute('data-font');
    if (font === 'serif' || font === 'mono') base.font = font;
    const props = merge(prefix, blockProps(el));
    return `<w:p>${pPr(props)}${leading}${this.runs(withoutTrailingBr([...el.childNodes]), base)}</w:p>`;
  }

  walk(parent, prefix) {
    let out = '';
    let inline = [];
    const flush = () => {
      const nodes = withoutTrailingBr(inline);
      inline = [];
      if (nodes.every((n) => n.nodeType === 3 && !n.data.trim())) return;
      out += `<w:p>${pPr(prefix)}${this.runs(nodes, {})}</w:p>`;
    };
    for (const c of parent.childNodes) {
      if (isBlock(c)) {
        flush();
        out += this.block(c, prefix);
      } else if (c.nodeType === 1 || c.nodeType === 3) inline.push(c);
    }
    flush();
    return out;
  }

  block(el, prefix) {
    const name = el.localName;
    switch (name) {
      case 'p':
      case 'div':
        return [...el.childNodes].some(isBlock) ? this.walk(el, prefix) : this.paragraph(el, prefix);
      case 'h1':
      case 'h2':
      case 'h3':
      case 'h4':
        return this.heading(el);
      case 'blockquote':
        return this.walk(el, { ...prefix, ind: { ...(prefix.ind ?? {}), left: 720 } });
      case 'ul':
        return this.list(el, 0, false, el.getAttribute('data-tasks') === '1');
      case 'ol':
        return this.list(el, 0, true, false);
      case 'pre':
        return el.textContent
          .split('\n')
          .map((line) => `<w:p>${pPr(prefix)}${run({ font: 'mono', sz: 18 }, `<w:t xml:space="preserve">${esc(line || ' ')}</w:t>`)}</w:p>`)
          .join('');
      case 'figure':
        return this.figure(el);
      case 'hr':
        return `<w:p>${pPr({ border: true })}</w:p>`;
      case 'pagebreak':
        return '<w:p><w:r><w:br w:type="page"/></w:r></w:p>';
      case 'toc':
        return this.headings
          .map(
            (h) =>
              `<w:p><w:pPr><w:ind w:left="${(h.level - 1) * 360}"/></w:pPr><w:hyperlink w:anchor="${attr(h.id)}">` +
              `${textRun({ color: LINK_COLOUR, u: true }, h.text)}</w:hyperlink></w:p>`,
          )
          .join('');
      default:
        return this.paragraph(el, prefix);
    }
  }

  heading(el) {
    const props = merge({ style: `Heading${el.localName[1]}` }, blockProps(el));
    let mark = '';
    const id = el.getAttribute('id');
    if (id) {
      const n = this.bookmark++;
      mark = `<w:bookmarkStart w:id="${n}" w:name="${attr(id)}"/><w:bookmarkEnd w:id="${n}"/>`;
    }
    return `<w:p>${pPr(props)}${mark}${this.runs([...el.childNodes], {})}</w:p>`;
  }

  list(el, level, numbered, task) {
    const numId = numbered ? NUMBERING[styleOf(el, 'list-style-type')?.toLowerCase()] ?? 2 : 1;
    let out = '';
    for (const li of el.children) {
      if (li.localName !== 'li') continue;
      const nested = [];
      const own = [];
      for (const c of li.childNodes) (c.nodeType === 1 && (c.localName === 'ul' || c.localName === 'ol') ? nested : own).push(c);
      const prefix = task ? { ind: { left: 720 * (level + 1) } } : { numId, ilvl: level };
      const props = merge(prefix, blockProps(li));
      const base = {};
      const font = li.getAttribute('data-font');
      if (font === 'serif' || font === 'mono') base.font = font;
      const box = task ? textRun(base, li.getAttribute('data-checked') === 'true' ? '☑ ' : '☐ ') : '';
      const state = { wrote: !!box };
      out += `<w:p>${pPr(props)}${box}${this.runs(withoutTrailingBr(own), base, state)}</w:p>`;
      for (const n of nested) {
        if (n.localName === 'ol') out += this.list(n, level + 1, true, task);
        else out += this.list(n, level + 1, false, task || n.getAttribute('data-tasks') === '1');
      }
    }
    return out;
  }

  figure(fig) {
    const img = fig.querySelector('img');
    const media = img ? this.images.get(img.getAttribute('data-ref')) : null;
    if (!img || !media) return '';
    let bytes;
    try {
      bytes = base64ToBytes(media.data);
    } catch {
      return '';
    }
    const [pw, ph] = imageSize(bytes, media.type);
    const pct = parseInt(fig.getAttribute('data-width') ?? '', 10);
    const percent = Number.isNaN(pct) ? 100 : pct;
    const cx = Math.round(((this.usable * percent) / 100) * EMU_PER_TWIP);
    const cy = Math.round((cx * ph) / pw);
    const k = this.written.length + 1;
    const ext = EXT[media.type] ?? 'png';
    const rid = this.rel('image', `media/image${k}.${ext}`);
    this.written.push({ name: `word/media/image${k}.${ext}`, data: bytes });
    const descr = attr(img.getAttribute('alt') ?? '');
    const docPr = `<wp:docPr id="${k}" name="Image ${k}" descr="${descr}"/>`;
    const graphic =
      `<a:graphic xmlns:a="${NS_A}"><a:graphicData uri="${NS_PIC}"><pic:pic xmlns:pic="${NS_PIC}">` +
      `<pic:nvPicPr><pic:cNvPr id="${k}" name="Image ${k}" descr="${descr}"/><pic:cNvPicPr/></pic:nvPicPr>` +
      `<pic:blipFill><a:blip r:embed="${rid}"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>` +
      `<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="${cx}" cy="${cy}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr>` +
      '</pic:pic></a:graphicData></a:graphic>';
    const extent = `<wp:extent cx="${cx}" cy="${cy}"/><wp:effectExtent l="0" t="0" r="0" b="0"/>`;
    const align = fig.getAttribute('data-align');
    let out;
    if (align === 'left' || align === 'right') {
      out =
        '<w:p><w:r><w:drawing>' +
        '<wp:anchor distT="0" distB="114300" distL="114300" distR="114300" simplePos="0" relativeHeight="1" behindDoc="0" locked="0" layoutInCell="1" allowOverlap="1">' +
        `<wp:simplePos x="0" y="0"/><wp:positionH relativeFrom="column"><wp:align>${align}</wp:align></wp:positionH>` +
        '<wp:positionV relativeFrom="paragraph"><wp:posOffset>0</wp:posOffset></wp:positionV>' +
        `${extent}<wp:wrapSquare wrapText="bothSides"/>${docPr}<wp:cNvGraphicFramePr/>${graphic}</wp:anchor>` +
        '</w:drawing></w:r></w:p>';
    } else {
      out =
        '<w:p><w:pPr><w:jc w:val="center"/></w:pPr><w:r><w:drawing>' +
        `<wp:inline distT="0" distB="0" distL="0" distR="0">${extent}${docPr}<wp:cNvGraphicFramePr/>${graphic}</wp:inline>` +
        '</w:drawing></w:r></w:p>';
    }
    const caption = (fig.querySelector('figcaption')?.textContent ?? '').trim();
    if (caption) {
      const jc = align === 'left' || align === 'right' ? align : 'center';
      out += `<w:p><w:pPr><w:jc w:val="${jc}"/></w:pPr>${textRun({ i: true, color: '555555', sz: 18 }, caption)}</w:p>`;
    }
    return out;
  }
}

// ---- fixed parts ------------------------------------------------------------------------------

function stylesPart() {
  const heading = (n, sz) =>
    `<w:style w:type="paragraph" w:styleId="Heading${n}"><w:name w:val="heading ${n}"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/>` +
    `<w:pPr><w:keepNext/><w:spacing w:before="240" w:after="120"/><w:outlineLvl w:val="${n - 1}"/></w:pPr>` +
    `<w:rPr><w:b/><w:sz w:val="${sz}"/><w:szCs w:val="${sz}"/></w:rPr></w:style>`;
  return (
    `${XML_HEAD}<w:styles xmlns:w="${NS_W}"><w:docDefaults>` +
    '<w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri"/><w:sz w:val="22"/><w:szCs w:val="22"/></w:rPr></w:rPrDefault>' +
    '<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>' +
    '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>' +
    heading(1, 32) + heading(2, 28) + heading(3, 26) + heading(4, 24) +
    '</w:styles>'
  );
}

const LEVELS = [
  [['bullet', '•'], ['bullet', '◦'], ['bullet', '▪']],
  [['decimal', '%1.'], ['lowerLetter', '%2.'], ['lowerRoman', '%3.']],
  [['lowerLetter', '%1.'], ['lowerRoman', '%2.'], ['decimal', '%3.']],
  [['upperLetter', '%1.'], ['lowerLetter', '%2.'], ['lowerRoman', '%3.']],
  [['lowerRoman', '%1.'], ['lowerLetter', '%2.'], ['decimal', '%3.']],
  [['upperRoman', '%1.'], ['upperLetter', '%2.'], ['decimal', '%3.']],
];

function numberingPart() {
  let s = `${XML_HEAD}<w:numbering xmlns:w="${NS_W}">`;
  LEVELS.forEach((levels, a) => {
    s += `<w:abstractNum w:abstractNumId="${a}">`;
    levels.forEach(([fmt, text], l) => {
      s +=
        `<w:lvl w:ilvl="${l}"><w:start w:val="1"/><w:numFmt w:val="${fmt}"/><w:lvlText w:val="${text}"/><w:lvlJc w:val="left"/>` +
        `<w:pPr><w:ind w:left="${720 * (l + 1)}" w:hanging="360"/></w:pPr></w:lvl>`;
    });
    s += '</w:abstractNum>';
  });
  for (let n = 1; n <= 6; n++) s += `<w:num w:numId="${n}"><w:abstractNumId w:val="${n - 1}"/></w:num>`;
  return s + '</w:numbering>';
}

const FOOTER =
  `${XML_HEAD}<w:ftr xmlns:w="${NS_W}"><w:p><w:pPr><w:jc w:val="center"/></w:pPr>` +
  '<w:fldSimple w:instr=" PAGE "><w:r><w:t>1</w:t></w:r></w:fldSimple></w:p></w:ftr>';

function contentTypes(numbering) {
  return (
    `${XML_HEAD}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
    '<Default Extension="xml" ContentType="application/xml"/>' +
    '<Default Extension="png" ContentType="image/png"/><Default Extension="jpeg" ContentType="image/jpeg"/>' +
    '<Default Extension="gif" ContentType="image/gif"/><Default Extension="webp" ContentType="image/webp"/>' +
    `<Override PartName="/word/document.xml" ContentType="${CT}.document.main+xml"/>` +
    `<Override PartName="/word/styles.xml" ContentType="${CT}.styles+xml"/>` +
    `<Override PartName="/word/numbering.xml" ContentType="${CT}.numbering+xml"/>` +
    (numbering ? `<Override PartName="/word/footer1.xml" ContentType="${CT}.footer+xml"/>` : '') +
    '<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>' +
    '</Types>'
  );
}

const PACKAGE_RELS =
  `${XML_HEAD}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
  `<Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/>` +
  '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>' +
  '</Relationships>';

function coreProps(meta) {
  let s =
    `${XML_HEAD}<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" ` +
    'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">' +
    `<dc:title>${esc(meta.title ?? '')}</dc:title>`;
  if (meta.author) s += `<dc:creator>${esc(meta.author)}</dc:creator>`;
  if (meta.language) s += `<dc:language>${esc(meta.language)}</dc:language>`;
  if (meta.created) s += `<dcterms:created xsi:type="dcterms:W3CDTF">${esc(meta.created)}</dcterms:created>`;
  if (meta.modified) s += `<dcterms:modified xsi:type="dcterms:W3CDTF">${esc(meta.modified)}</dcterms:modified>`;
  return s + '</cp:coreProperties>';
}

/** The Word package of a document: {title, bytes}. */
export function exportDocx(doc) {
  const w = new Writer(doc);
  const body = new DOMParser().parseFromString(`<!doctype html><body>${doc.bodyHtml ?? ''}</body>`, 'text/html').body;
  w.headings = listHeadings(body);
  const blocks = w.walk(body, {});
  const numbering = !!doc.meta.page.numbering;
  if (numbering) w.rels.push({ id: 'rIdFooter', type: `${REL}/footer`, target: 'footer1.xml' });
  const sect =
    '<w:sectPr>' +
    (numbering ? '<w:footerReference w:type="default" r:id="rIdFooter"/>' : '') +
    `<w:pgSz w:w="${w.pageW}" w:h="${w.pageH}"/>` +
    `<w:pgMar w:top="${w.margin}" w:right="${w.margin}" w:bottom="${w.margin}" w:left="${w.margin}" w:header="708" w:footer="708" w:gutter="0"/>` +
    '</w:sectPr>';
  const document = `${XML_HEAD}<w:document xmlns:w="${NS_W}" xmlns:r="${NS_R}" xmlns:wp="${NS_WP}"><w:body>${blocks}${sect}</w:body></w:document>`;
  const rels =
    `${XML_HEAD}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
    w.rels
      .map((r) => `<Relationship Id="${r.id}" Type="${r.type}" Target="${attr(r.target)}"${r.external ? ' TargetMode="External"' : ''}/>`)
      .join('') +
    '</Relationships>';
  const entries = [
    { name: '[Content_Types].xml', data: contentTypes(numbering) },
    { name: '_rels/.rels', data: PACKAGE_RELS },
    { name: 'docProps/core.xml', data: coreProps(doc.meta) },
    { name: 'word/document.xml', data: document },
    { name: 'word/_rels/document.xml.rels', data: rels },
    { name: 'word/styles.xml', data: stylesPart() },
    { name: 'word/numbering.xml', data: numberingPart() },
  ];
  if (numbering) entries.push({ name: 'word/footer1.xml', data: FOOTER });
  entries.push(...w.written);
  return { title: doc.meta.title, bytes: zipStored(entries) };
}

/** The Word package of a qdoc file's text; a file the reader refuses fails with its text. */
export function exportDocxFromFile(text) {
  return exportDocx(parseDocument(text).doc);
}
