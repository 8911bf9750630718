// Untrusted mail HTML: sanitised with DOMPurify, remote content kept only by the user's choice
// (through the image proxy when one is given), and wrapped into the page the reader's sandboxed
// frame shows, with a content security policy of its own.

import DOMPurify from 'dompurify';

const FORBIDDEN = ['form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed', 'link', 'base', 'meta'];
const URL_ATTRS = ['src', 'poster', 'background'];
const REMOTE = /^(https?:|[\\/]{2})/i;
const REMOTE_ANYWHERE = /https?:|\/\//i;
const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:/i;

export const FRAME_TITLE = 'Formatted message';
// Links open only as new windows, which the application never makes: the navigation guard hands
// web and mail addresses to the system's opener. The frame may not navigate the window itself.
export const FRAME_SANDBOX = 'allow-popups';
export const REMOTE_BLOCKED_TEXT = 'Remote images are blocked.';
export const SHOW_IMAGES_TEXT = 'Show images';

/**
 * A URL as the web view's parser reads it: tabs and line breaks anywhere are dropped, control
 * characters and spaces around it are cut.
 */
function urlText(value) {
  return String(value ?? '')
    .replace(/[\t\n\r]/g, '')
    .replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, '');
}

const isRemote = (value) => REMOTE.test(urlText(value));

/** The proxy address of a remote URL: "{endpoint}?u={url}&t={token}". */
export function proxyImageUrl(proxy, url) {
  const u = urlText(url);
  const full = u.startsWith('//') ? `https:${u}` : u;
  return `${proxy.endpoint}?u=${encodeURIComponent(full)}&t=${encodeURIComponent(proxy.token)}`;
}

function cidKey(value) {
  return urlText(value).slice(4).trim().replace(/^<|>$/g, '').trim().toLowerCase();
}

// ---- style sheets ----

const CSS_ESCAPE = /\\(?:([0-9a-f]{1,6})[ \t\n\r\f]?|(\r\n|[\n\r\f])|([\s\S]))/gi;
// What an escape may be written back as: nothing of it can end a string, a rule or the element.
const PLAIN_ESCAPED = /^[a-z0-9:/.\-_ \t\x00-\x1f\x7f]$/i;

/**
 * Escapes that spell letters, digits, the characters of an address or spaces, written plainly
 * (and escaped line breaks, which continue a string, dropped), so that an escaped "url(", "@import"
 * or "image-set(" and an escaped address read as what they are. Other escapes stay.
 */
function plainCss(css) {
  if (!css.includes('\\')) return css;
  return css.replace(CSS_ESCAPE, (whole, hex, newline, ch) => {
    if (newline) return '';
    let c = ch;
    if (hex) {
      const n = parseInt(hex, 16);
      c = n === 0 || n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff) ? '\ufffd' : String.fromCodePoint(n);
    }
    return PLAIN_ESCAPED.test(c) ? c : whole;
  });
}

const NEXT = /url\(|(?:-webkit-)?image-set\(|["'()]/gi;
const STRING_AT = /"((?:[^"\\\n]|\\[\s\S])*)"?|'((?:[^'\\\n]|\\[\s\S])*)'?/y;
const SPACE_AT = /[ \t\n\r\f]*/y;
const UNQUOTED_AT = /[^)]*/y;
const IMPORT = /@import\b(?:"(?:[^"\\\n]|\\[\s\S])*"?|'(?:[^'\\\n]|\\[\s\S])*'?|[^;"'])*;?/gi;

function matchAt(re, text, at) {
  re.lastIndex = at;
  return /** @type {RegExpExecArray} */ (re.exec(text));
}

/** A url( at `at` read to its end: [its address, the index after it]. */
function readUrl(css, at) {
  let j = at + 4;
  j += matchAt(SPACE_AT, css, j)[0].length;
  if (css[j] === '"' || css[j] === "'") {
    const str = matchAt(STRING_AT, css, j);
    let k = j + str[0].length;
    k += matchAt(SPACE_AT, css, k)[0].length;
    if (k >= css.length) return [str[1] ?? str[2] ?? '', k];
    if (css[k] === ')') return [str[1] ?? str[2] ?? '', k + 1];
    // More than a string: read as far as the parenthesis, as an unquoted address.
  }
  const raw = matchAt(UNQUOTED_AT, css, j)[0];
  const end = j + raw.length;
  return [raw.trim().replace(/^["']/, ''), css[end] === ')' ? end + 1 : end];
}

/**
 * Every address a style sheet loads, through `rewrite` (address, its text) → new text: each url(),
 * and each string inside image-set(). The sheet is read once from left to right, so no text that a
 * rewrite wrote is read again.
 */
function rewriteCssUrls(css, rewrite) {
  let out = '';
  let i = 0;
  let setDepth = 0;
  NEXT.lastIndex = 0;
  for (let m = NEXT.exec(css); m; m = NEXT.exec(css)) {
    out += css.slice(i, m.index);
    const token = m[0].toLowerCase();
    let next = m.index + m[0].length;
    if (token === 'url(') {
      const [address, end] = readUrl(css, m.index);
      out += rewrite(address, css.slice(m.index, end));
      next = end;
    } else if (token.endsWith('image-set(')) {
      out += m[0];
      setDepth = 1;
    } else if (token === '"' || token === "'") {
      const str = matchAt(STRING_AT, css, m.index);
      out += setDepth > 0 ? rewrite(str[1] ?? str[2] ?? '', str[0]) : str[0];
      next = m.index + str[0].length;
    } else {
      if (setDepth > 0) setDepth += token === '(' ? 1 : -1;
      out += token;
    }
    i = next;
    NEXT.lastIndex = next;
  }
  return out + css.slice(i);
}

/**
 * A style sheet (an element's or a style attribute's) with its remote addresses counted and then
 * kept, proxied or emptied. Import rules ("@import") go whatever they name: a sheet cannot come through the
 * image proxy, and the frame's policy would refuse it anyway.
 */
function rewriteCss(css, allow, proxy, mark) {
  const remoteIn = (text) => {
    let found = false;
    rewriteCssUrls(text, (value, original) => {
      if (isRemote(value)) found = true;
      return original;
    });
    return found || isRemote(text.replace(/^@import\s*/i, '').replace(/^["']/, ''));
  };
  const plain = plainCss(css).replace(IMPORT, (rule) => {
    if (remoteIn(rule)) mark();
    return '';
  });
  return rewriteCssUrls(plain, (value, original) => {
    if (!isRemote(value)) return original;
    mark();
    if (!allow) return 'url()';
    if (proxy) return `url("${proxyImageUrl(proxy, value)}")`;
    return original;
  });
}

function rewriteSrcset(value, proxy) {
  return value
    .split(',')
    .map((candidate) => {
      const m = /^(\s*)(\S+)(.*)$/s.exec(candidate);
      if (!m || !isRemote(m[2])) return candidate;
      return `${m[1]}${proxyImageUrl(proxy, m[2])}${m[3]}`;
    })
    .join(',');
}

/**
 * @param {string} html
 * @param {{ allowRemote?: boolean, proxy?: { endpoint: string, token: string } | null,
 *           cidImages?: Record<string, string> }} [options]
 * @returns {{ html: string, hadRemoteContent: boolean }}
 */
export function sanitizeMailHtml(html, { allowRemote = false, proxy = null, cidImages = {} } = {}) {
  const body = /** @type {HTMLElement | null} */ (
    DOMPurify.sanitize(String(html ?? ''), {
      USE_PROFILES: { html: true },
      FORBID_TAGS: FORBIDDEN,
      ADD_TAGS: ['style'],
      FORCE_BODY: true,
      RETURN_DOM: true,
    })
  );
  // A document of frames has no body at all: nothing of it can be shown.
  if (body == null) return { html: '', hadRemoteContent: false };
  let hadRemoteContent = false;
  const mark = () => {
    hadRemoteContent = true;
  };
  const cids = new Map(Object.entries(cidImages ?? {}).map(([k, v]) => [k.toLowerCase(), v]));
  for (const el of body.querySelectorAll('*')) {
    for (const attr of URL_ATTRS) {
      const value = el.getAttribute(attr);
      if (value == null) continue;
      if (isRemote(value)) {
        mark();
        if (!allowRemote) el.removeAttribute(attr);
        else if (proxy) el.setAttribute(attr, proxyImageUrl(proxy, value));
      } else if (/^cid:/i.test(urlText(value))) {
        const found = cids.get(cidKey(value));
        if (found) el.setAttribute(attr, found);
        else el.removeAttribute(attr);
      }
    }
    const srcset = el.getAttribute('srcset');
    if (srcset != null && REMOTE_ANYWHERE.test(srcset)) {
      mark();
      if (!allowRemote) el.removeAttribute('srcset');
      else if (proxy) el.setAttribute('srcset', rewriteSrcset(srcset, proxy));
    }
    const style = el.getAttribute('style');
    if (style != null) {
      const rewritten = rewriteCss(style, allowRemote, proxy, mark);
      if (rewritten !== style) el.setAttribute('style', rewritten);
    }
    if (el.tagName === 'STYLE') el.textContent = rewriteCss(el.textContent ?? '', allowRemote, proxy, mark);
    // A link opens outside or not at all: one without a scheme of its own would resolve against
    // the application's page.
    if ((el.tagName === 'A' || el.tagName === 'AREA') && el.hasAttribute('href') && !HAS_SCHEME.test(urlText(el.getAttribute('href')))) {
      el.removeAttribute('href');
    }
  }
  return { html: body.innerHTML, hadRemoteContent };
}

/** The reader frame's own content security policy: remote addresses only once allowed. */
export function messageFramePolicy(remoteAllowed) {
  const img = remoteAllowed ? 'http: https: data: cid:' : 'data: cid:';
  const font = remoteAllowed ? 'http: https: data:' : 'data:';
  return `default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src ${img}; font-src ${font}; media-src ${font}`;
}

/** The page the reader's frame shows: its own policy, links to new windows, the sanitised body. */
export function messageFrameDocument(html, remoteAllowed) {
  const csp = messageFramePolicy(remoteAllowed);
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${csp}">` +
    '<style>body{margin:8px;overflow-wrap:anywhere;overflow-x:auto}img,table{max-width:100% !important}img{height:auto}pre{white-space:pre-wrap}</style>' +
    '<base target="_blank"></head><body>' +
    html +
    '</body></html>'
  );
}
