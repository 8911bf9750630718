// Untrusted mail HTML: sanitised with DOMPurify, remote content kept only by the user's choice
// (through the image proxy when one is given), and wrapped into the page the reader's sandboxed
// frame shows, with a content security policy of its own.

import DOMPurify from 'dompurify';

const FORBIDDEN = ['form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed', 'link', 'base', 'meta'];
const URL_ATTRS = ['src', 'poster', 'background'];
const REMOTE = /^\s*(https?:|\/\/)/i;
const REMOTE_ANYWHERE = /https?:|\/\//i;
const CSS_URL = /url\(\s*(['"]?)([^'")]*)\1\s*\)/gi;

export const FRAME_TITLE = 'Formatted message';
export const FRAME_SANDBOX = 'allow-top-navigation-by-user-activation';
export const REMOTE_BLOCKED_TEXT = 'Remote images are blocked.';
export const SHOW_IMAGES_TEXT = 'Show images';

/** The proxy address of a remote URL: "{endpoint}?u={url}&t={token}". */
export function proxyImageUrl(proxy, url) {
  const full = url.trim().startsWith('//') ? `https:${url.trim()}` : url.trim();
  return `${proxy.endpoint}?u=${encodeURIComponent(full)}&t=${encodeURIComponent(proxy.token)}`;
}

function cidKey(value) {
  return value.trim().slice(4).trim().replace(/^<|>$/g, '').trim().toLowerCase();
}

function rewriteCss(css, allow, proxy, mark) {
  return css.replace(CSS_URL, (whole, _q, url) => {
    if (!REMOTE.test(url)) return whole;
    mark();
    if (!allow) return 'url()';
    if (proxy) return `url("${proxyImageUrl(proxy, url)}")`;
    return whole;
  });
}

function rewriteSrcset(value, proxy) {
  return value
    .split(',')
    .map((candidate) => {
      const m = /^(\s*)(\S+)(.*)$/s.exec(candidate);
      if (!m || !REMOTE.test(m[2])) return candidate;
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
  const body = /** @type {HTMLElement} */ (
    DOMPurify.sanitize(String(html ?? ''), {
      USE_PROFILES: { html: true },
      FORBID_TAGS: FORBIDDEN,
      ADD_TAGS: ['style'],
      FORCE_BODY: true,
      RETURN_DOM: true,
    })
  );
  let hadRemoteContent = false;
  const mark = () => {
    hadRemoteContent = true;
  };
  const cids = new Map(Object.entries(cidImages ?? {}).map(([k, v]) => [k.toLowerCase(), v]));
  for (const el of body.querySelectorAll('*')) {
    for (const attr of URL_ATTRS) {
      const value = el.getAttribute(attr);
      if (value == null) continue;
      if (REMOTE.test(value)) {
        mark();
        if (!allowRemote) el.removeAttribute(attr);
        else if (proxy) el.setAttribute(attr, proxyImageUrl(proxy, value));
      } else if (/^\s*cid:/i.test(value)) {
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
    if (style != null && /url\(/i.test(style)) el.setAttribute('style', rewriteCss(style, allowRemote, proxy, mark));
    if (el.tagName === 'STYLE') el.textContent = rewriteCss(el.textContent ?? '', allowRemote, proxy, mark);
  }
  return { html: body.innerHTML, hadRemoteContent };
}

/** The page the reader's frame shows: its own policy, base target "_top", the sanitised body. */
export function messageFrameDocument(html, remoteAllowed) {
  const img = remoteAllowed ? 'http: https: data: cid:' : 'data: cid:';
  const font = remoteAllowed ? 'http: https: data:' : 'data:';
  const csp = `default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src ${img}; font-src ${font}; media-src ${font}`;
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${csp}">` +
    '<style>body{margin:8px;overflow-wrap:anywhere;overflow-x:auto}img,table{max-width:100% !important}img{height:auto}pre{white-space:pre-wrap}</style>' +
    '<base target="_top"></head><body>' +
    html +
    '</body></html>'
  );
}
