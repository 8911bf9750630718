// The KDBX engine's XML document, kept as plain objects instead of a DOM. The engine walks and
// builds the database's XML through a handful of DOM calls (childNodes, tagName, textContent,
// get/set/removeAttribute, createElement, appendChild); the web view's DOM pays a binding call
// for each, and a large vault has hundreds of thousands of nodes, so reading and writing through
// it took seconds. This module gives the engine the same calls on a light tree, with a parser and
// a writer for the XML a KDBX file holds: elements, attributes, text, CDATA, comments and
// processing instructions; a document type declaration is refused (no entities beyond the five
// predefined ones and character references).

const TEXT_NODE = 3;
const isTrue = (v) => v != null && String(v).toLowerCase() === 'true';
// Most elements are leaves: they share one empty, frozen child list until they get a child.
/** @type {any[]} */
const NO_CHILDREN = /** @type {any} */ (Object.freeze([]));
const ELEMENT_NODE = 1;
const DOCUMENT_NODE = 9;

class XmlText {
  constructor(data) {
    this.data = data;
    this.parentNode = null;
  }
  get nodeType() {
    return TEXT_NODE;
  }
  get textContent() {
    return this.data;
  }
  set textContent(value) {
    this.data = String(value ?? '');
  }
  get nodeValue() {
    return this.data;
  }
  get nextSibling() {
    return siblingAfter(this);
  }
}

function siblingAfter(node) {
  const list = node.parentNode?.childNodes;
  if (!list) return null;
  const at = list.indexOf(node);
  return at >= 0 && at + 1 < list.length ? list[at + 1] : null;
}

class XmlElement {
  constructor(tagName, doc) {
    this.tagName = tagName;
    this.ownerDocument = doc;
    this.parentNode = null;
    /** Element children, and text nodes only where text stands between elements. @type {any[]} */
    this.childNodes = NO_CHILDREN;
    // The text of an element without element children (the usual KDBX leaf).
    this.text = '';
    this.attrs = null;
  }
  get nodeType() {
    return ELEMENT_NODE;
  }
  get nodeName() {
    return this.tagName;
  }
  get nextSibling() {
    return siblingAfter(this);
  }
  get textContent() {
    const cn = this.childNodes;
    if (cn.length === 0) return this.text;
    let out = this.text;
    for (let i = 0; i < cn.length; i++) out += cn[i].textContent;
    return out;
  }
  set textContent(value) {
    for (const c of this.childNodes) c.parentNode = null;
    this.childNodes = NO_CHILDREN;
    this.text = value == null ? '' : String(value);
  }
  getAttribute(name) {
    const a = this.attrs;
    if (a === null) return null;
    for (let i = 0; i < a.length; i += 2) if (a[i] === name) return a[i + 1];
    return null;
  }
  hasAttribute(name) {
    return this.getAttribute(name) !== null;
  }
  setAttribute(name, value) {
    const v = String(value);
    const a = (this.attrs ??= []);
    for (let i = 0; i < a.length; i += 2) {
      if (a[i] === name) {
        a[i + 1] = v;
        return;
      }
    }
    a.push(String(name), v);
  }
  removeAttribute(name) {
    const a = this.attrs;
    if (a === null) return;
    for (let i = 0; i < a.length; i += 2) {
      if (a[i] === name) {
        a.splice(i, 2);
        return;
      }
    }
  }
  appendChild(node) {
    return this.insertBefore(node, null);
  }
  insertBefore(node, ref) {
    if (node.parentNode) node.parentNode.removeChild(node);
    if (this.childNodes === NO_CHILDREN) this.childNodes = [];
    if (this.text !== '') {
      // Text that was this element's whole content now stands before its first child.
      const lead = new XmlText(this.text);
      lead.parentNode = this;
      this.childNodes.unshift(lead);
      this.text = '';
    }
    const at = ref == null ? -1 : this.childNodes.indexOf(ref);
    if (at < 0) this.childNodes.push(node);
    else this.childNodes.splice(at, 0, node);
    node.parentNode = this;
    return node;
  }
  removeChild(node) {
    const at = this.childNodes.indexOf(node);
    if (at < 0) throw new Error('not a child of this element');
    this.childNodes.splice(at, 1);
    node.parentNode = null;
    return node;
  }
  getElementsByTagName(name) {
    const out = [];
    collect(this, name, out);
    return out;
  }
}

function collect(node, name, out) {
  for (const c of node.childNodes) {
    if (c instanceof XmlElement) {
      if (name === '*' || c.tagName === name) out.push(c);
      collect(c, name, out);
    }
  }
}

class XmlDocument {
  constructor() {
    this.documentElement = null;
    this.TEXT_NODE = TEXT_NODE;
    this.ELEMENT_NODE = ELEMENT_NODE;
    this.PROCESSING_INSTRUCTION_NODE = 7;
    /** The parsed elements marked Protected="True", in document order (the engine's walk). */
    this.protectedNodes = [];
  }
  get nodeType() {
    return DOCUMENT_NODE;
  }
  get childNodes() {
    return this.documentElement ? [this.documentElement] : [];
  }
  get textContent() {
    return null;
  }
  createElement(tagName) {
    return new XmlElement(String(tagName), this);
  }
  createTextNode(data) {
    return new XmlText(String(data));
  }
  appendChild(node) {
    if (this.documentElement) throw new Error('a document has one root element');
    this.documentElement = node;
    return node;
  }
  getElementsByTagName(name) {
    const root = this.documentElement;
    if (!root) return [];
    const out = name === '*' || root.tagName === name ? [root] : [];
    collect(root, name, out);
    return out;
  }
}

/** Whether an element is marked Protected, as the engine reads the mark. */
export const isProtectedElement = (el) => isTrue(el.getAttribute('Protected'));

export class XmlSyntaxError extends Error {
  constructor(message) {
    super(message);
    this.name = 'XmlSyntaxError';
  }
}

/** A new document holding only an empty root element of that name. */
export function createDocument(rootName) {
  const doc = new XmlDocument();
  doc.appendChild(doc.createElement(rootName));
  return doc;
}

const NAMED = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };

function allowedChar(cp) {
  return (
    cp === 0x9 || cp === 0xa || cp === 0xd ||
    (cp >= 0x20 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff)
  );
}

function decodeEntities(s) {
  if (s.indexOf('&') < 0) return s;
  let out = '';
  let from = 0;
  for (let amp = s.indexOf('&'); amp >= 0; amp = s.indexOf('&', from)) {
    const semi = s.indexOf(';', amp + 1);
    if (semi < 0 || semi - amp > 12) throw new XmlSyntaxError('bad character reference');
    const name = s.slice(amp + 1, semi);
    let ch;
    if (name.charCodeAt(0) === 35 /* # */) {
      const hex = name.charCodeAt(1) === 120 /* x */;
      const digits = name.slice(hex ? 2 : 1);
      if (!(hex ? /^[0-9a-fA-F]+$/ : /^[0-9]+$/).test(digits)) throw new XmlSyntaxError(`bad character reference &${name};`);
      const cp = parseInt(digits, hex ? 16 : 10);
      if (!allowedChar(cp)) throw new XmlSyntaxError(`character reference &${name}; is not allowed`);
      ch = String.fromCodePoint(cp);
    } else {
      ch = NAMED[name];
      if (ch === undefined) throw new XmlSyntaxError(`undefined entity &${name};`);
    }
    out += s.slice(from, amp) + ch;
    from = semi + 1;
  }
  return out + s.slice(from);
}

const isSpace = (c) => c === 32 || c === 10 || c === 9 || c === 13;
const onlySpace = (s) => /^[ \n\t\r]*$/.test(s);

function nameEnd(xml, i) {
  for (;;) {
    const c = xml.charCodeAt(i);
    if (Number.isNaN(c) || isSpace(c) || c === 62 /* > */ || c === 47 /* / */ || c === 61 /* = */) return i;
    if (c === 60 /* < */ || c === 34 || c === 39) throw new XmlSyntaxError(`bad name at ${i}`);
    i++;
  }
}

// A file repeats a few dozen element names hundreds of thousands of times: each is taken out of
// the text once and found again by comparing in place.
class NameCache {
  constructor() {
    this.byStart = new Map();
  }
  get(xml, from, to) {
    const key = xml.charCodeAt(from) * 64 + ((to - from) & 63);
    let list = this.byStart.get(key);
    if (list === undefined) this.byStart.set(key, (list = []));
    const len = to - from;
    for (let i = 0; i < list.length; i++) {
      const name = list[i];
      if (name.length === len && xml.startsWith(name, from)) return name;
    }
    const name = xml.slice(from, to);
    if (list.length < 8) list.push(name);
    return name;
  }
}

// An element inside a subtree the parser hands over as it ends (see parseXml's `closing`): once
// the subtree is taken, the same objects, and their child lists, hold the next one.
class ReusedElement extends XmlElement {
  constructor(tagName, doc) {
    super(tagName, doc);
    this.list = [];
    this.protectedValue = undefined;
  }
}

/**
 * Parses XML text into a document; malformed text throws an XmlSyntaxError.
 *
 * With `closing` ({name, under, fn}), `fn(element)` is called as each element named `name` whose
 * parent is named `under` ends, with its whole content read (the document's checks of what
 * follows are still to come). When it answers true it has taken all it needs of the content,
 * the protected elements the document lists included: the element is left empty, and the
 * objects that held its content hold the next such element's (a large file is mostly such
 * elements, and making objects for all of them cost more than reading them). When it answers
 * false the content stays as it is.
 */
export function parseXml(input, closing = null) {
  // Line ends are normalised as an XML processor does; a leading byte order mark is dropped.
  let xml = input.indexOf('\r') >= 0 ? input.replace(/\r\n?/g, '\n') : input;
  if (xml.charCodeAt(0) === 0xfeff) xml = xml.slice(1);
  const doc = new XmlDocument();
  const names = new NameCache();
  const handName = closing?.name ?? null;
  const handUnder = closing?.under ?? null;
  const handOver = closing?.fn ?? null;
  // The element whose content is being read into reused objects, and those objects.
  let handed = null;
  let reused = [];
  let used = 0;
  const element = (name) => {
    if (handed === null) return new XmlElement(name, doc);
    let el;
    if (used < reused.length) {
      el = reused[used];
      el.tagName = name;
      el.parentNode = null;
      el.childNodes = NO_CHILDREN;
      el.text = '';
      el.attrs = null;
      el.protectedValue = undefined;
    } else {
      el = new ReusedElement(name, doc);
      reused.push(el);
    }
    used++;
    return el;
  };
  const childList = (el) => {
    if (!(el instanceof ReusedElement)) return [];
    el.list.length = 0;
    return el.list;
  };
  const ended = (el) => {
    if (el !== handed) return;
    handed = null;
    if (handOver(el)) {
      el.textContent = '';
    } else {
      // The content stays in the document: its objects are not used again.
      reused = reused.slice(used);
    }
    used = 0;
  };
  const stack = [];
  let current = null;
  let pos = 0;
  const len = xml.length;

  const addText = (t) => {
    if (t === '') return;
    if (current === null) {
      if (!onlySpace(t)) throw new XmlSyntaxError('text outside the root element');
      return;
    }
    if (current.childNodes === NO_CHILDREN) current.text += t;
    else if (!onlySpace(t)) {
      // Layout between child elements is not content; other text keeps its place.
      const node = new XmlText(t);
      node.parentNode = current;
      current.childNodes.push(node);
    }
  };

  while (pos < len) {
    const lt = xml.indexOf('<', pos);
    if (lt < 0) {
      addText(decodeEntities(xml.slice(pos)));
      pos = len;
      break;
    }
    if (lt > pos) {
      const raw = xml.slice(pos, lt);
      if (raw.indexOf('>') >= 0 && raw.indexOf(']]>') >= 0) throw new XmlSyntaxError('"]]>" in text');
      addText(decodeEntities(raw));
    }
    const next = xml.charCodeAt(lt + 1);
    if (next === 47 /* / */) {
      // The usual end tag is "</" and the open element's name and ">": compared in place.
      let gt = -1;
      if (current !== null && xml.startsWith(current.tagName, lt + 2)) {
        let i = lt + 2 + current.tagName.length;
        while (isSpace(xml.charCodeAt(i))) i++;
        if (xml.charCodeAt(i) === 62 /* > */) gt = i;
      }
      if (gt < 0) {
        const end = xml.indexOf('>', lt + 2);
        if (end < 0) throw new XmlSyntaxError('unterminated end tag');
        const name = xml.slice(lt + 2, end).trimEnd();
        throw new XmlSyntaxError(`end tag </${name}> does not match ${current ? `<${current.tagName}>` : 'any open element'}`);
      }
      if (current === handed) ended(current);
      current = stack.pop() ?? null;
      pos = gt + 1;
    } else if (next === 63 /* ? */) {
      const end = xml.indexOf('?>', lt + 2);
      if (end < 0) throw new XmlSyntaxError('unterminated processing instruction');
      pos = end + 2;
    } else if (next === 33 /* ! */) {
      if (xml.startsWith('<!--', lt)) {
        const end = xml.indexOf('-->', lt + 4);
        if (end < 0) throw new XmlSyntaxError('unterminated comment');
        pos = end + 3;
      } else if (xml.startsWith('<![CDATA[', lt)) {
        const end = xml.indexOf(']]>', lt + 9);
        if (end < 0) throw new XmlSyntaxError('unterminated CDATA section');
        if (current === null) throw new XmlSyntaxError('CDATA outside the root element');
        addText(xml.slice(lt + 9, end));
        pos = end + 3;
      } else {
        throw new XmlSyntaxError('document type declarations are not accepted');
      }
    } else {
      const nEnd = nameEnd(xml, lt + 1);
      if (nEnd === lt + 1) throw new XmlSyntaxError(`bad start tag at ${lt}`);
      if (current === null && doc.documentElement !== null) throw new XmlSyntaxError('more than one root element');
      const el = element(names.get(xml, lt + 1, nEnd));
      let i = nEnd;
      let selfClosing = false;
      for (;;) {
        while (isSpace(xml.charCodeAt(i))) i++;
        const c = xml.charCodeAt(i);
        if (c === 62 /* > */) {
          i++;
          break;
        }
        if (c === 47 /* / */ && xml.charCodeAt(i + 1) === 62) {
          selfClosing = true;
          i += 2;
          break;
        }
        if (i > nEnd && !isSpace(xml.charCodeAt(i - 1))) throw new XmlSyntaxError(`attributes need a space between them at ${i}`);
        const aEnd = nameEnd(xml, i);
        if (aEnd === i) throw new XmlSyntaxError(`bad attribute at ${i}`);
        const aName = xml.slice(i, aEnd);
        i = aEnd;
        while (isSpace(xml.charCodeAt(i))) i++;
        if (xml.charCodeAt(i) !== 61 /* = */) throw new XmlSyntaxError(`attribute ${aName} has no value`);
        i++;
        while (isSpace(xml.charCodeAt(i))) i++;
        const q = xml.charCodeAt(i);
        if (q !== 34 && q !== 39) throw new XmlSyntaxError(`attribute ${aName} is not quoted`);
        const close = xml.indexOf(q === 34 ? '"' : "'", i + 1);
        if (close < 0) throw new XmlSyntaxError(`unterminated attribute ${aName}`);
        const raw = xml.slice(i + 1, close);
        if (raw.indexOf('<') >= 0) throw new XmlSyntaxError(`"<" in attribute ${aName}`);
        if (el.getAttribute(aName) !== null) throw new XmlSyntaxError(`attribute ${aName} given twice`);
        const value = decodeEntities(raw.replace(/[\n\t]/g, ' '));
        el.setAttribute(aName, value);
        if (aName === 'Protected' && isTrue(value)) doc.protectedNodes.push(el);
        i = close + 1;
      }
      if (current === null) doc.documentElement = el;
      else {
        el.parentNode = current;
        if (current.childNodes === NO_CHILDREN) current.childNodes = childList(current);
        if (current.text !== '') {
          if (!onlySpace(current.text)) {
            const lead = new XmlText(current.text);
            lead.parentNode = current;
            current.childNodes.push(lead);
          }
          current.text = '';
        }
        current.childNodes.push(el);
      }
      if (handed === null && el.tagName === handName && current !== null && current.tagName === handUnder) {
        handed = el;
        if (selfClosing) ended(el);
      }
      if (!selfClosing) {
        if (current !== null) stack.push(current);
        current = el;
      }
      pos = i;
    }
  }
  if (current !== null) throw new XmlSyntaxError(`element <${current.tagName}> is not closed`);
  if (doc.documentElement === null) throw new XmlSyntaxError('no root element');
  return doc;
}

// The writer makes the file's UTF-8 bytes directly: a large vault is millions of small pieces of
// text, and joining them into one string and encoding that again cost more than the writing.
const DECLARATION = '<?xml version="1.0" encoding="utf-8" standalone="yes"?>';
const AMP = [38, 97, 109, 112, 59];
const LT = [38, 108, 116, 59];
const GT = [38, 103, 116, 59];
const QUOT = [38, 113, 117, 111, 116, 59];
const CR = [38, 35, 49, 51, 59];
const LF = [38, 35, 49, 48, 59];
const TAB = [38, 35, 57, 59];

const B64 = new TextEncoder().encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');

// How much a writer with a sink writes before it hands the new bytes over.
const HAND_OVER = 256 * 1024;

class ByteWriter {
  /**
   * A writer into a buffer of `size` bytes, that leaves the first `from` bytes free. A `sink`
   * is handed each piece written since the last, about every 256 KiB (a view of the buffer, to
   * be copied at once), and the rest at `handOver`. With `sinkTakes` the writer keeps nothing:
   * it writes into buffers of about 256 KiB and hands each over whole when it is full, for the
   * sink to take (the writer never touches it again); `buf` then holds only the last piece.
   */
  constructor(size, from = 0, sink = null, sinkTakes = false) {
    this.takes = sink !== null && sinkTakes;
    this.buf = new Uint8Array(this.takes ? HAND_OVER : Math.max(size, from + 64));
    this.pos = this.takes ? 0 : from;
    this.sink = sink;
    this.sent = this.pos;
  }
  handOver() {
    if (this.pos > this.sent) this.sink(this.buf.subarray(this.sent, this.pos));
    this.sent = this.pos;
  }
  room(n) {
    // Called before every write: what lies before `pos` is written for good.
    if (this.takes) {
      if (this.pos + n <= this.buf.length) return;
      this.handOver();
      this.buf = new Uint8Array(Math.max(HAND_OVER, n));
      this.pos = 0;
      this.sent = 0;
      return;
    }
    if (this.sink !== null && this.pos - this.sent >= HAND_OVER) this.handOver();
    if (this.pos + n <= this.buf.length) return;
    const next = new Uint8Array(Math.max(this.buf.length * 2, this.pos + n));
    next.set(this.buf.subarray(0, this.pos));
    this.buf.fill(0);
    this.buf = next;
  }
  seq(codes) {
    const b = this.buf;
    let p = this.pos;
    for (let i = 0; i < codes.length; i++) b[p++] = codes[i];
    this.pos = p;
  }
  /** The first `n` bytes of `bytes` as padded Base64 (which needs no escaping). */
  base64(bytes, n) {
    this.room(((n + 2) / 3) * 4 + 4);
    const b = this.buf;
    let p = this.pos;
    let i = 0;
    for (; i + 2 < n; i += 3) {
      const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      b[p++] = B64[v >>> 18];
      b[p++] = B64[(v >>> 12) & 63];
      b[p++] = B64[(v >>> 6) & 63];
      b[p++] = B64[v & 63];
    }
    if (i + 1 === n) {
      const v = bytes[i] << 16;
      b[p++] = B64[v >>> 18];
      b[p++] = B64[(v >>> 12) & 63];
      b[p++] = 61;
      b[p++] = 61;
    } else if (i + 2 === n) {
      const v = (bytes[i] << 16) | (bytes[i + 1] << 8);
      b[p++] = B64[v >>> 18];
      b[p++] = B64[(v >>> 12) & 63];
      b[p++] = B64[(v >>> 6) & 63];
      b[p++] = 61;
    }
    this.pos = p;
  }
  /** Text as UTF-8; with `escape` 1 the characters text must escape, with 2 those of attributes. */
  put(s, escape) {
    const n = s.length;
    // At most 6 bytes a character (an escape); a surrogate pair is 4 bytes for 2.
    this.room(n * 6);
    const b = this.buf;
    let p = this.pos;
    for (let i = 0; i < n; i++) {
      let c = s.charCodeAt(i);
      if (c < 0x80) {
        if (escape !== 0 && (c === 38 || c === 60 || c === 62 || c === 13 || (escape === 2 && (c === 34 || c === 10 || c === 9)))) {
          const e = c === 38 ? AMP : c === 60 ? LT : c === 62 ? GT : c === 34 ? QUOT : c === 13 ? CR : c === 10 ? LF : TAB;
          for (let j = 0; j < e.length; j++) b[p++] = e[j];
        } else {
          b[p++] = c;
        }
      } else if (c < 0x800) {
        b[p++] = 0xc0 | (c >> 6);
        b[p++] = 0x80 | (c & 63);
      } else {
        if (c >= 0xd800 && c <= 0xdfff) {
          const d = i + 1 < n ? s.charCodeAt(i + 1) : 0;
          if (c <= 0xdbff && d >= 0xdc00 && d <= 0xdfff) {
            c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
            i++;
            b[p++] = 0xf0 | (c >> 18);
            b[p++] = 0x80 | ((c >> 12) & 63);
            b[p++] = 0x80 | ((c >> 6) & 63);
            b[p++] = 0x80 | (c & 63);
            continue;
          }
          c = 0xfffd; // a lone surrogate, as an encoder writes it
        }
        b[p++] = 0xe0 | (c >> 12);
        b[p++] = 0x80 | ((c >> 6) & 63);
        b[p++] = 0x80 | (c & 63);
      }
    }
    this.pos = p;
  }
}

const utf8 = new TextEncoder();
// Tags are encoded once per name: the writer then copies bytes it already has.
const TAGS = new Map();
function tagsOf(name) {
  let t = TAGS.get(name);
  if (t === undefined) {
    t = { open: utf8.encode('<' + name + '>'), start: utf8.encode('<' + name), close: utf8.encode('</' + name + '>'), empty: utf8.encode('<' + name + '/>') };
    if (TAGS.size < 1024) TAGS.set(name, t);
  }
  return t;
}

/** An element's start tag with its attributes, and its text when it is not empty. */
function writeStart(w, tags, el, empty) {
  const a = el.attrs;
  if (a !== null && a.length > 0) {
    w.room(tags.start.length);
    w.seq(tags.start);
    for (let i = 0; i < a.length; i += 2) {
      w.put(' ', 0);
      w.put(a[i], 0);
      w.put('="', 0);
      w.put(a[i + 1], 2);
      w.put('"', 0);
    }
    w.put(empty ? '/>' : '>', 0);
  } else {
    const t = empty ? tags.empty : tags.open;
    w.room(t.length);
    w.seq(t);
  }
  if (!empty && el.text !== '') w.put(el.text, 1);
}

function writeNode(node, w) {
  if (node instanceof XmlText) {
    w.put(node.data, 1);
    return;
  }
  const tags = tagsOf(node.tagName);
  const cn = node.childNodes;
  const empty = cn.length === 0 && node.text === '';
  writeStart(w, tags, node, empty);
  if (empty) return;
  for (let i = 0; i < cn.length; i++) writeNode(cn[i], w);
  w.room(tags.close.length);
  w.seq(tags.close);
}

/**
 * The document as the UTF-8 bytes of XML text, with the declaration a KDBX file carries. The
 * answer is a view of the writer's buffer; what it held while growing is zeroed.
 */
export function serializeXmlBytes(doc, sizeHint = 1 << 16) {
  const w = new ByteWriter(sizeHint);
  w.put(DECLARATION, 0);
  if (doc.documentElement) writeNode(doc.documentElement, w);
  return w.buf.subarray(0, w.pos);
}

/** The document as XML text (see serializeXmlBytes). */
export function serializeXml(doc) {
  const bytes = serializeXmlBytes(doc);
  const out = new TextDecoder().decode(bytes);
  bytes.fill(0);
  return out;
}

/** A document built out of order: the streaming writer cannot take it (the tree can). */
export class XmlOrderError extends Error {
  constructor(message) {
    super(message);
    this.name = 'XmlOrderError';
  }
}

// An element of a streamed document: it exists until it is written, and takes only what the
// engine's writing does to a new element before it appends the next one.
class StreamElement {
  constructor(tagName, doc) {
    this.tagName = tagName;
    this.ownerDocument = doc;
    this.parentNode = null;
    this.text = '';
    this.attrs = null;
    this.started = false;
    this.closed = false;
    this.protectedValue = undefined;
  }
  appendChild(node) {
    this.ownerDocument.append(this, node);
    return node;
  }
  set textContent(value) {
    if (this.started || this.closed) throw new XmlOrderError(`text of <${this.tagName}> set after its children`);
    this.text = value == null ? '' : String(value);
  }
  get textContent() {
    throw new XmlOrderError('a streamed document is not read');
  }
  get childNodes() {
    throw new XmlOrderError('a streamed document is not read');
  }
  getAttribute(name) {
    const a = this.attrs;
    if (a !== null) for (let i = 0; i < a.length; i += 2) if (a[i] === name) return a[i + 1];
    return null;
  }
  setAttribute(name, value) {
    if (this.started || this.closed) throw new XmlOrderError(`attribute of <${this.tagName}> set after its children`);
    XmlElement.prototype.setAttribute.call(this, name, value);
  }
  removeAttribute(name) {
    if (this.started || this.closed) throw new XmlOrderError(`attribute of <${this.tagName}> removed after its children`);
    XmlElement.prototype.removeAttribute.call(this, name);
  }
}

/**
 * The content of one leaf element as the engine's setters leave it (its text, its attributes and
 * a protected value), for a writer that writes elements itself: the engine's own setter fills it,
 * so the text is the one the engine would give the element. Reused for every leaf.
 */
export class LeafProbe {
  constructor() {
    this.text = '';
    this.attrs = null;
    this.protectedValue = undefined;
  }
  reset() {
    this.text = '';
    this.attrs = null;
    this.protectedValue = undefined;
    return this;
  }
  set textContent(value) {
    this.text = value == null ? '' : String(value);
  }
  get textContent() {
    return this.text;
  }
  getAttribute(name) {
    return XmlElement.prototype.getAttribute.call(this, name);
  }
  setAttribute(name, value) {
    XmlElement.prototype.setAttribute.call(this, name, value);
  }
  removeAttribute(name) {
    XmlElement.prototype.removeAttribute.call(this, name);
  }
}

/**
 * Where a writer of its own writes inside an element of a streamed document: null for any other
 * node. The element's start tag is written and whatever was open inside it is closed, as when a
 * new child is appended; the engine may append further children after what was written.
 */
export function streamWriterOf(node) {
  return node instanceof StreamElement ? node.ownerDocument.raw(node) : null;
}

/**
 * A document that is written as it is built, for a writer that appends each element and then
 * fills it before it appends the next (the engine's XML build): no tree is kept. An element
 * marked Protected whose `protectedValue` is set gets its text when it is written: the Base64 of
 * the bytes `protect(value)` gives (the value salted), in document order (where the tree's writer
 * salts them after the build). Anything else throws an XmlOrderError, and the caller builds the
 * tree instead. The buffer keeps `headRoom` free bytes before the document, for what a file puts
 * in front of it. A `sink` is handed the document's bytes in pieces as they are written (see
 * ByteWriter, `sinkTakes` too), the last at `finish`.
 */
export function createStreamDocument(rootName, protect, sizeHint = 1 << 16, headRoom = 0, sink = null, sinkTakes = false) {
  const w = new ByteWriter(sizeHint, headRoom, sink, sinkTakes);
  const stack = [];
  const doc = {
    documentElement: null,
    createElement: (tagName) => new StreamElement(String(tagName), doc),
    append(parent, child) {
      if (!(child instanceof StreamElement) || child.parentNode !== null || child.closed) {
        throw new XmlOrderError('only new elements are appended');
      }
      while (stack.length > 0 && stack[stack.length - 1] !== parent) close(stack.pop());
      if (stack.length === 0) throw new XmlOrderError(`<${parent.tagName}> is already written`);
      if (!parent.started) start(parent, false);
      child.parentNode = parent;
      stack.push(child);
    },
    raw(parent) {
      while (stack.length > 0 && stack[stack.length - 1] !== parent) close(stack.pop());
      if (stack.length === 0) throw new XmlOrderError(`<${parent.tagName}> is already written`);
      if (!parent.started) start(parent, false);
      return out;
    },
    /**
     * The document's UTF-8 bytes (see serializeXmlBytes), a view of a buffer with the head room
     * before it, or null when the sink took them; the document takes nothing more.
     */
    finish() {
      while (stack.length > 0) close(stack.pop());
      if (w.sink !== null) w.handOver();
      return w.takes ? null : w.buf.subarray(headRoom, w.pos);
    },
  };
  function start(el, empty) {
    writeStart(w, tagsOf(el.tagName), el, empty);
    el.started = true;
  }
  const isSalted = (el) => el.protectedValue && isTrue(el.getAttribute('Protected'));
  /** A protected leaf: its start tag, the salted value in Base64 and its end tag. */
  function salted(tags, el) {
    const bytes = protect(el.protectedValue);
    el.text = '';
    writeStart(w, tags, el, bytes.length === 0);
    if (bytes.length === 0) return;
    w.base64(bytes, bytes.length);
    w.room(tags.close.length);
    w.seq(tags.close);
  }
  // Elements written straight, in the same bytes as streamed ones: a protected leaf takes its
  // text from `protect` when it is written.
  const out = {
    open(name) {
      const t = tagsOf(name).open;
      w.room(t.length);
      w.seq(t);
    },
    close(name) {
      const t = tagsOf(name).close;
      w.room(t.length);
      w.seq(t);
    },
    /** An element without children holding the Base64 of the first `n` bytes of `bytes`. */
    base64Leaf(name, bytes, n) {
      const tags = tagsOf(name);
      const t = n === 0 ? tags.empty : tags.open;
      w.room(t.length);
      w.seq(t);
      if (n === 0) return;
      w.base64(bytes, n);
      w.room(tags.close.length);
      w.seq(tags.close);
    },
    /** An element without children whose content is the probe's. */
    leaf(name, probe) {
      const tags = tagsOf(name);
      if (isSalted(probe)) {
        salted(tags, probe);
        return;
      }
      const empty = probe.text === '';
      writeStart(w, tags, probe, empty);
      if (!empty) {
        w.room(tags.close.length);
        w.seq(tags.close);
      }
    },
  };
  function close(el) {
    if (!el.started && isSalted(el)) {
      salted(tagsOf(el.tagName), el);
      el.started = true;
      el.closed = true;
      return;
    }
    if (!el.started) {
      start(el, el.text === '');
      if (el.text === '') {
        el.closed = true;
        return;
      }
    }
    const close = tagsOf(el.tagName).close;
    w.room(close.length);
    w.seq(close);
    el.closed = true;
  }
  w.put(DECLARATION, 0);
  const root = new StreamElement(String(rootName), doc);
  doc.documentElement = root;
  stack.push(root);
  return doc;
}
