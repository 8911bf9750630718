// An e-book reader of our own on top of the ZIP reader: the container, the package document,
// the chapters of the spine with their names from the table of contents, and each chapter
// sanitised with its images brought in as data URLs. The reader's settings and each book's
// position are kept in the web view's local storage.

import createDOMPurify from 'dompurify';
import { listZip, extractZipEntry, checkZipExpansion } from './zip.js';
import { bytesToBase64 } from '../../app/base64.js';
import { READER_SETTINGS_KEY, READER_POSITION_PREFIX } from '../../app/local-traces.js';

export const THEMES = Object.freeze({
  light: { background: '#ffffff', text: '#1a1a1a', link: '#1d4ed8' },
  sepia: { background: '#f4ecd8', text: '#5b4636', link: '#8a5a2b' },
  dark: { background: '#121212', text: '#d6d6d6', link: '#8ab4f8' },
});
export const THEME_ORDER = ['light', 'sepia', 'dark'];
export const MIN_FONT_PX = 12;
export const MAX_FONT_PX = 24;

const CHAPTER_FORBIDDEN = ['form', 'input', 'button', 'iframe', 'object', 'embed', 'link', 'base', 'style'];

/** The reader's settings; anything unreadable reads as its default. */
export function readSettings(storage = globalThis.localStorage) {
  let raw = {};
  try {
    raw = JSON.parse(storage?.getItem(READER_SETTINGS_KEY) ?? '{}') ?? {};
  } catch {
    raw = {};
  }
  const font = raw.fontPx;
  return {
    mode: raw.mode === 'scroll' ? 'scroll' : 'paged',
    theme: Object.hasOwn(THEMES, raw.theme) ? raw.theme : 'light',
    fontPx: typeof font === 'number' && Number.isFinite(font) && font >= MIN_FONT_PX && font <= MAX_FONT_PX ? font : 16,
  };
}

export function writeSettings(settings, storage = globalThis.localStorage) {
  try {
    storage?.setItem(READER_SETTINGS_KEY, JSON.stringify(settings));
  } catch {
    // A full or missing storage only loses the setting.
  }
}

/** The chapter index kept for a book, when it is one of its chapters. */
export function readPosition(key, count, storage = globalThis.localStorage) {
  const raw = storage?.getItem(READER_POSITION_PREFIX + key);
  if (raw == null || !/^\d+$/.test(raw)) return null;
  const n = Number(raw);
  return n < count ? n : null;
}

export function writePosition(key, index, storage = globalThis.localStorage) {
  try {
    storage?.setItem(READER_POSITION_PREFIX + key, String(index));
  } catch {
    // as above
  }
}

/** The folder part of a path inside the archive ("" or ending in "/"). */
export const folderOf = (path) => path.slice(0, path.lastIndexOf('/') + 1);

/** A reference resolved against a folder of the archive: decoded, no fragment or query, no dot segments. */
export function resolvePath(folder, ref) {
  let r = String(ref ?? '');
  try {
    r = decodeURIComponent(r);
  } catch {
    // kept as written
  }
  r = r.split('#')[0].split('?')[0];
  const out = [];
  for (const seg of `${folder}${r}`.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') out.pop();
    else out.push(seg);
  }
  return out.join('/');
}

function parseXml(text) {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0) throw new Error('invalid EPUB XML');
  return doc;
}

const named = (root, name) => [...root.getElementsByTagNameNS('*', name)];
const childrenNamed = (el, name) => [...el.children].filter((c) => c.localName === name);
const collapse = (s) => String(s ?? '').replace(/\s+/g, ' ').trim();

async function sha256Hex(bytes) {
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

let purifier = null;
function sanitizer() {
  purifier ??= createDOMPurify(window);
  return purifier;
}

/**
 * Opens an e-book. Answers { title, direction, key, chapters: [{ path, label }], chapterBody(i) }.
 * @param {Uint8Array} bytes
 * @param {string} filename
 */
export async function openEpub(bytes, filename = '') {
  await checkZipExpansion(bytes);
  const entries = new Map(listZip(bytes).filter((e) => !e.isDir).map((e) => [e.name, e]));
  const decoder = new TextDecoder('utf-8', { fatal: false });
  const read = async (path) => {
    const entry = entries.get(path);
    if (!entry) throw new Error(`missing "${path}" in the EPUB`);
    return extractZipEntry(bytes, entry);
  };
  const readText = async (path) => decoder.decode(await read(path));

  const container = parseXml(await readText('META-INF/container.xml'));
  const rootfile = named(container, 'rootfile').find((el) => el.hasAttribute('full-path'));
  if (!rootfile) throw new Error('EPUB container names no package file');
  const packagePath = resolvePath('', rootfile.getAttribute('full-path'));
  const opf = parseXml(await readText(packagePath));
  const base = folderOf(packagePath);

  const byId = new Map();
  const typeOf = new Map();
  let nav = null;
  let ncx = null;
  for (const manifest of named(opf, 'manifest')) {
    for (const item of childrenNamed(manifest, 'item')) {
      const id = item.getAttribute('id');
      const href = item.getAttribute('href');
      if (!id || !href) continue;
      const record = { path: resolvePath(base, href), type: item.getAttribute('media-type') ?? '' };
      if (!byId.has(id)) byId.set(id, record);
      if (!typeOf.has(record.path)) typeOf.set(record.path, record.type);
      if (!nav && (item.getAttribute('properties') ?? '').split(/\s+/).includes('nav')) nav = record;
      if (!ncx && record.type === 'application/x-dtbncx+xml') ncx = record;
    }
  }

  const spine = named(opf, 'spine')[0] ?? null;
  const chapters = [];
  for (const ref of spine ? childrenNamed(spine, 'itemref') : []) {
    const item = byId.get(ref.getAttribute('idref') ?? '');
    if (item && item.type.includes('html')) chapters.push({ path: item.path, label: '' });
  }
  if (chapters.length === 0) throw new Error('EPUB has no readable chapters');

  const title = collapse(named(opf, 'title')[0]?.textContent);
  const toc = nav ?? byId.get(spine?.getAttribute('toc') ?? '') ?? ncx ?? null;
  const progression = spine?.getAttribute('page-progression-direction');
  const direction = progression === 'ltr' || progression === 'rtl' ? progression : null;

  if (toc) {
    try {
      const labels = await tocLabels(toc, await readText(toc.path));
      for (const c of chapters) c.label = labels.get(c.path) ?? '';
    } catch {
      // a book without readable chapter names still opens
    }
  }

  let key;
  try {
    key = await sha256Hex(bytes);
  } catch {
    key = `${filename}:${bytes.length}`;
  }

  /** A chapter's body, sanitised, its images read from the book. */
  async function chapterBody(index) {
    const chapter = chapters[index];
    const body = /** @type {HTMLElement} */ (
      sanitizer().sanitize(await readText(chapter.path), {
        USE_PROFILES: { html: true },
        FORBID_TAGS: CHAPTER_FORBIDDEN,
        RETURN_DOM: true,
      })
    );
    const folder = folderOf(chapter.path);
    for (const img of body.querySelectorAll('img')) {
      img.removeAttribute('srcset');
      const src = img.getAttribute('src') ?? '';
      if (src.startsWith('data:')) continue;
      try {
        const path = resolvePath(folder, src);
        const data = await read(path);
        img.setAttribute('src', `data:${typeOf.get(path) || 'image/*'};base64,${bytesToBase64(data)}`);
      } catch {
        img.removeAttribute('src');
      }
    }
    return body.innerHTML;
  }

  return { title, direction, key, chapters, chapterBody };
}

/** Chapter path → label from an NCX or a navigation document; the first label of a path wins. */
async function tocLabels(toc, text) {
  const labels = new Map();
  const folder = folderOf(toc.path);
  const add = (label, ref) => {
    const name = collapse(label);
    const target = String(ref ?? '').trim();
    if (name === '' || target === '' || target.startsWith('#') || target.includes('://')) return;
    const path = resolvePath(folder, target);
    if (!labels.has(path)) labels.set(path, name);
  };
  if (toc.type === 'application/x-dtbncx+xml') {
    const doc = parseXml(text);
    for (const map of named(doc, 'navMap')) {
      for (const point of named(map, 'navPoint')) {
        const content = childrenNamed(point, 'content')[0];
        const label = childrenNamed(point, 'navLabel')[0];
        const textEl = label ? childrenNamed(label, 'text')[0] : null;
        add(textEl?.textContent, content?.getAttribute('src'));
      }
    }
  } else {
    const doc = new DOMParser().parseFromString(text, 'text/html');
    const navs = [...doc.querySelectorAll('nav')];
    const navEl = navs.find((n) => (n.getAttribute('epub:type') ?? '').includes('toc')) ?? navs[0];
    for (const a of navEl ? navEl.querySelectorAll('a[href]') : []) add(a.textContent, a.getAttribute('href'));
  }
  return labels;
}

/** The style in each chapter page's head. */
export function readerStyle({ mode, theme, fontPx }, { width, height, rtl = false }) {
  const t = THEMES[theme] ?? THEMES.light;
  let css =
    `html{background:${t.background}}` +
    `body{background:${t.background};color:${t.text};font-size:${fontPx}px;line-height:1.6;font-family:Georgia,'Times New Roman',serif}` +
    `a{color:${t.link}}img{max-width:100%;height:auto}`;
  if (mode === 'scroll') return css + 'body{padding:24px 28px}';
  const w = Math.max(100, Math.floor(width));
  const h = Math.max(100, Math.floor(height));
  css +=
    `html{height:${h}px;overflow-x:auto;overflow-y:hidden;scroll-snap-type:x mandatory;` +
    (rtl ? 'direction:rtl;scroll-padding-right:28px}' : 'scroll-padding-left:28px}') +
    `body{box-sizing:border-box;height:${h}px;margin:0;padding:24px 28px;column-width:${w - 56}px;column-gap:56px;column-fill:auto}` +
    'body *{scroll-snap-align:start}' +
    `img{max-height:${h - 48}px;object-fit:contain}`;
  return css;
}
