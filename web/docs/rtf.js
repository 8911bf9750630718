// Rich-text notes as RTF files. The interface edits them as the composer's HTML; the RTF we
// write carries, beside the visible RTF text that other programs read, a private group with the
// exact HTML and the SHA-256 of the RTF text, so that a file nobody else changed comes back as
// the very HTML we wrote. Any other RTF goes through a small reader that keeps text and simple
// formatting and drops the rest.

import { TEXT_COLOURS, HIGHLIGHT_COLOURS, FONT_SIZES, INDENT_PX, normaliseColour } from '../app/richtext.js';

export const RTF_MIME = 'application/rtf';
export const RTF_FORMAT = '1';
const MARKER = '{\\*\\quillmere ';
const FONT_TABLE = '{\\fonttbl{\\f0\\fswiss Helvetica;}{\\f1\\fmodern Courier New;}}';
const LINK_COLOUR = 7; // TEXT_COLOURS[6] (#2563eb) in the colour table

function rgbEntry(hex) {
  const n = parseInt(hex.slice(1), 16);
  return `\\red${(n >> 16) & 255}\\green${(n >> 8) & 255}\\blue${n & 255};`;
}
const COLOUR_TABLE = `{\\colortbl;${[...TEXT_COLOURS, ...HIGHLIGHT_COLOURS].map(rgbEntry).join('')}}`;

async function sha256Hex(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

const toHex = (text) => [...new TextEncoder().encode(text)].map((b) => b.toString(16).padStart(2, '0')).join('');

function fromHex(hex) {
  if (hex.length % 2 !== 0 || !/^[0-9a-f]*$/.test(hex)) return null;
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

// ---- Writer -------------------------------------------------------------------------------

/** Text as RTF: backslash and braces escaped, everything past ASCII as \uN? per UTF-16 unit. */
export function escapeRtfText(text) {
  let out = '';
  for (const ch of String(text).replace(/[\r\n]+/g, ' ')) {
    for (let k = 0; k < ch.length; k++) {
      const unit = ch.charCodeAt(k);
      if (unit === 0x5c || unit === 0x7b || unit === 0x7d) out += `\\${ch[k]}`;
      else if (unit < 128) out += ch[k];
      else out += `\\u${unit > 32767 ? unit - 65536 : unit}?`;
    }
  }
  return out;
}

const BLOCKS = new Set(['p', 'div', 'h2', 'h3', 'ul', 'ol', 'blockquote', 'hr']);
const tagOf = (node) => (node.nodeType === 1 ? /** @type {Element} */ (node).tagName.toLowerCase() : '');

function spanAttrs(el) {
  const style = el.getAttribute('style') ?? '';
  let attrs = '';
  const colour = TEXT_COLOURS.indexOf(normaliseColour(el.style.color) ?? '');
  if (colour >= 0) attrs += `\\cf${colour + 1}`;
  const background = HIGHLIGHT_COLOURS.indexOf(normaliseColour(el.style.backgroundColor) ?? '');
  if (background >= 0) attrs += `\\highlight${9 + background}`;
  if (/monospace/i.test(el.style.fontFamily ?? '')) attrs += '\\f1';
  if (style.includes(FONT_SIZES.small)) attrs += '\\fs20';
  else if (style.includes(FONT_SIZES.large)) attrs += '\\fs32';
  const decoration = `${el.style.textDecoration ?? ''} ${el.style.textDecorationLine ?? ''}`;
  if (decoration.includes('line-through')) attrs += '\\strike';
  if (decoration.includes('underline')) attrs += '\\ul';
  return attrs;
}

const GROUPS = { b: '\\b', strong: '\\b', i: '\\i', em: '\\i', u: '\\ul', del: '\\strike', s: '\\strike', sup: '\\super', sub: '\\sub' };

function inline(node) {
  if (node.nodeType === 3) return escapeRtfText(node.data);
  if (node.nodeType !== 1) return '';
  const el = /** @type {HTMLElement} */ (node);
  const tag = tagOf(el);
  const inner = () => [...el.childNodes].map(inline).join('');
  if (tag === 'br') return '\\line ';
  if (GROUPS[tag]) return `{${GROUPS[tag]} ${inner()}}`;
  if (tag === 'span') {
    const attrs = spanAttrs(el);
    return attrs ? `{${attrs} ${inner()}}` : inner();
  }
  if (tag === 'a') {
    const href = (el.getAttribute('href') ?? '').replace(/["\\{}]/g, '');
    if (!href) return inner();
    return `{\\field{\\*\\fldinst{HYPERLINK "${href}"}}{\\fldrslt {\\ul\\cf${LINK_COLOUR} ${inner()}}}}`;
  }
  return inner();
}

function blockAttrs(el) {
  let attrs = '';
  const align = (el.style.textAlign ?? '').toLowerCase();
  if (align === 'center') attrs += '\\qc';
  else if (align === 'right') attrs += '\\qr';
  const margin = /^(\d+(?:\.\d+)?)px$/.exec((el.style.marginLeft ?? '').trim());
  const steps = margin ? Math.floor(Number(margin[1]) / INDENT_PX) : 0;
  if (steps >= 1) attrs += `\\li${600 * steps}`;
  return attrs;
}

function listLines(el, depth, lines) {
  let n = 0;
  const ordered = tagOf(el) === 'ol';
  for (const li of el.children) {
    if (tagOf(li) !== 'li') continue;
    n++;
    const marker = ordered ? `${n}.\\tab ` : '\\bullet\\tab ';
    const nested = [...li.children].filter((c) => tagOf(c) === 'ul' || tagOf(c) === 'ol');
    const content = [...li.childNodes].filter((c) => !nested.includes(/** @type {Element} */ (c))).map(inline).join('');
    lines.push(`\\pard\\plain\\f0\\fs24\\li${720 * (depth + 1)}\\fi-360 ${marker}${content}\\par`);
    for (const sub of nested) listLines(sub, depth + 1, lines);
  }
}

function bodyText(html) {
  const doc = new DOMParser().parseFromString(`<!doctype html><body>${html}</body>`, 'text/html');
  const lines = [];
  let gathered = '';
  const flush = () => {
    if (gathered !== '') lines.push(`\\pard\\plain\\f0\\fs24 ${gathered}\\par`);
    gathered = '';
  };
  for (const node of doc.body.childNodes) {
    const tag = tagOf(node);
    if (!BLOCKS.has(tag)) {
      gathered += inline(node);
      continue;
    }
    flush();
    const el = /** @type {HTMLElement} */ (node);
    const content = () => [...el.childNodes].map(inline).join('');
    if (tag === 'hr') lines.push('\\pard\\plain\\brdrb\\brdrs\\brdrw10\\brsp40 \\par');
    else if (tag === 'h2') lines.push(`\\pard\\plain\\f0\\b\\fs32${blockAttrs(el)} ${content()}\\par`);
    else if (tag === 'h3') lines.push(`\\pard\\plain\\f0\\b\\fs28${blockAttrs(el)} ${content()}\\par`);
    else if (tag === 'blockquote') lines.push(`\\pard\\plain\\f0\\fs24\\li720\\i${blockAttrs(el)} ${content()}\\par`);
    else if (tag === 'ul' || tag === 'ol') listLines(el, 0, lines);
    else lines.push(`\\pard\\plain\\f0\\fs24${blockAttrs(el)} ${content()}\\par`);
  }
  flush();
  return `\\f0\\fs24\n${lines.map((l) => `${l}\n`).join('')}`;
}

/** The RTF file of sanitised composer HTML. */
export async function writeRichNote(html) {
  const source = String(html ?? '');
  const body = bodyText(source);
  const digest = await sha256Hex(body);
  return `{\\rtf1\\ansi\\ansicpg1252\\deff0${FONT_TABLE}${COLOUR_TABLE}${MARKER}${RTF_FORMAT};${digest};${toHex(source)}}${body}}`;
}

// ---- Our own files -------------------------------------------------------------------------

/** Where the group opened at `open` closes (braces counted, escaped characters skipped), or -1. */
function closingBrace(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (c === '\\') i++;
    else if (c === '{') depth++;
    else if (c === '}' && --depth === 0) return i;
  }
  return -1;
}

/** {kind: "ours", html} for a file we wrote and nobody changed since, else {kind: "foreign"}. */
export async function readOwnRichNote(rtf) {
  const text = String(rtf ?? '');
  const foreign = { kind: 'foreign' };
  const open = text.indexOf(MARKER);
  if (open < 0) return foreign;
  const close = closingBrace(text, open);
  if (close < 0) return foreign;
  const content = text.slice(open + MARKER.length, close);
  const first = content.indexOf(';');
  const second = first < 0 ? -1 : content.indexOf(';', first + 1);
  if (second < 0) return foreign;
  const [format, digest, hex] = [content.slice(0, first), content.slice(first + 1, second), content.slice(second + 1)];
  if (format !== RTF_FORMAT || !digest || !hex) return foreign;
  const last = text.lastIndexOf('}');
  if (last <= close) return foreign;
  if ((await sha256Hex(text.slice(close + 1, last))) !== digest) return foreign;
  const html = fromHex(hex);
  return html === null ? foreign : { kind: 'ours', html };
}

// ---- Foreign RTF ---------------------------------------------------------------------------

const CP1252 = { 128: '€', 130: '‚', 132: '„', 133: '…', 145: '‘', 146: '’', 147: '“', 148: '”', 149: '•', 150: '–', 151: '—', 160: '\u00a0' };
const SYMBOLS = { tab: '\t', bullet: '•', endash: '–', emdash: '—', lquote: '‘', rquote: '’', ldblquote: '“', rdblquote: '”' };
const SKIPPED = new Set([
  'fonttbl', 'stylesheet', 'info', 'pict', 'object', 'header', 'footer', 'headerl', 'headerr', 'footerl', 'footerr',
  'listtable', 'listoverridetable', 'listtext', 'themedata', 'colorschememapping', 'latentstyles', 'datastore',
  'generator', 'quillmere',
]);
const HYPERLINK = /HYPERLINK\s+"?((?:https?:|mailto:)[^"\s}\\]*)/i;

const escapeHtml = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function plainFormat(state) {
  Object.assign(state, { b: false, i: false, ul: false, strike: false, sup: false, sub: false, cf: null, hl: null, size: '' });
}

function runHtml(run) {
  if (run.text.trim() === '') return escapeHtml(run.text).replace(/\n/g, '<br>');
  let html = escapeHtml(run.text).replace(/\n/g, '<br>');
  for (const [flag, tag] of [['ul', 'u'], ['strike', 'del'], ['sup', 'sup'], ['sub', 'sub'], ['i', 'em'], ['b', 'strong']]) {
    if (run[flag]) html = `<${tag}>${html}</${tag}>`;
  }
  const styles = [];
  if (run.cf) styles.push(`color: ${run.cf}`);
  if (run.hl) styles.push(`background-color: ${run.hl}`);
  if (run.size === 'small') styles.push(`font-size: ${FONT_SIZES.small}`);
  if (run.size === 'large') styles.push(`font-size: ${FONT_SIZES.large}`);
  if (styles.length) html = `<span style="${styles.join('; ')}">${html}</span>`;
  if (run.link) html = `<a href="${escapeHtml(run.link)}">${html}</a>`;
  return html;
}

/** Any RTF as simple HTML: text, emphasis, colours from our palettes, sizes, alignment, links. */
export function readForeignRtf(rtf) {
  const text = String(rtf ?? '');
  let state = { b: false, i: false, ul: false, strike: false, sup: false, sub: false, cf: null, hl: null, size: '', align: '', uc: 1, skip: false, colortbl: false, link: null };
  const stack = [];
  const colours = [];
  let entry = null;
  const paragraphs = [];
  let para = { runs: [], align: '' };

  const add = (t) => {
    if (state.skip || state.colortbl || t === '') return;
    para.runs.push({ ...state, text: t });
  };
  const endParagraph = () => {
    para.align = state.align;
    paragraphs.push(para);
    para = { runs: [], align: '' };
  };
  const endEntry = () => {
    colours.push(entry && entry.any ? `#${[entry.red, entry.green, entry.blue].map((v) => Math.min(255, v).toString(16).padStart(2, '0')).join('')}` : null);
    entry = null;
  };
  // Skips the fallback characters after \u: plain characters and \'hh each count one.
  const skipFallback = (from) => {
    let i = from;
    for (let left = state.uc; left > 0 && i < text.length; left--) {
      const c = text[i];
      if (c === '{' || c === '}') break;
      if (c === '\\') {
        if (text[i + 1] === "'") i += 4;
        else break;
      } else i++;
    }
    return i;
  };

  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '{') {
      stack.push(state);
      state = { ...state };
      i++;
    } else if (c === '}') {
      if (state.colortbl && entry) endEntry();
      state = stack.pop() ?? state;
      i++;
    } else if (c === '\r' || c === '\n') {
      i++;
    } else if (c === ';' && state.colortbl) {
      endEntry();
      i++;
    } else if (c === '\\') {
      const next = text[i + 1] ?? '';
      if (next === '\\' || next === '{' || next === '}') {
        add(next);
        i += 2;
      } else if (next === '~') {
        add('\u00a0');
        i += 2;
      } else if (next === '*') {
        if (!text.startsWith('\\fldinst', i + 2)) state.skip = true;
        i += 2;
      } else if (next === "'") {
        const code = parseInt(text.slice(i + 2, i + 4), 16);
        if (!Number.isNaN(code)) add(CP1252[code] ?? String.fromCharCode(code));
        i += 4;
      } else if (next === '\n' || next === '\r') {
        endParagraph();
        i += 2;
      } else if (/[a-zA-Z]/.test(next)) {
        const m = /^([a-zA-Z]+)(-?\d+)? ?/.exec(text.slice(i + 1, i + 64));
        const word = m[1];
        const param = m[2] === undefined ? null : Number(m[2]);
        i += 1 + m[0].length;
        if (SKIPPED.has(word)) state.skip = true;
        else if (word === 'par' || word === 'sect' || word === 'page') endParagraph();
        else if (word === 'line') add('\n');
        else if (SYMBOLS[word]) add(SYMBOLS[word]);
        else if (word === 'b' || word === 'i' || word === 'ul' || word === 'strike') state[word] = param !== 0;
        else if (word === 'ulnone') state.ul = false;
        else if (word === 'super') Object.assign(state, { sup: true, sub: false });
        else if (word === 'sub') Object.assign(state, { sub: true, sup: false });
        else if (word === 'nosupersub') Object.assign(state, { sup: false, sub: false });
        else if (word === 'plain') plainFormat(state);
        else if (word === 'pard') state.align = '';
        else if (word === 'cf') state.cf = TEXT_COLOURS.includes(colours[param ?? -1]) ? colours[param] : null;
        else if (word === 'highlight' || word === 'cb') state.hl = HIGHLIGHT_COLOURS.includes(colours[param ?? -1]) ? colours[param] : null;
        else if (word === 'fs') {
          const size = param ?? 24;
          state.size = size <= 20 ? 'small' : size >= 32 ? 'large' : '';
        } else if (word === 'qc') state.align = 'center';
        else if (word === 'qr') state.align = 'right';
        else if (word === 'ql') state.align = '';
        else if (word === 'uc') state.uc = Math.max(0, param ?? 1);
        else if (word === 'u') {
          add(param === null ? '?' : String.fromCharCode(param < 0 ? param + 65536 : param));
          i = skipFallback(i);
        } else if (word === 'colortbl') state.colortbl = true;
        else if (state.colortbl && (word === 'red' || word === 'green' || word === 'blue')) {
          entry ??= { red: 0, green: 0, blue: 0, any: false };
          entry[word] = param ?? 0;
          entry.any = true;
        } else if (word === 'fldinst') {
          const target = HYPERLINK.exec(text.slice(i, i + 500));
          if (target && stack.length) stack[stack.length - 1].link = target[1];
          state.skip = true;
        }
      } else {
        i += 2; // other control symbols (optional hyphen and the like) carry no text
      }
    } else {
      let end = i;
      while (end < text.length && !'\\{}\r\n'.includes(text[end]) && !(state.colortbl && text[end] === ';')) end++;
      add(text.slice(i, end));
      i = end;
    }
  }
  if (para.runs.length) endParagraph();

  return paragraphs
    .filter((p) => p.runs.map((r) => r.text).join('').trim() !== '')
    .map((p) => {
      const style = p.align ? ` style="text-align: ${p.align}"` : '';
      return `<p${style}>${p.runs.map(runHtml).join('')}</p>`;
    })
    .join('');
}
