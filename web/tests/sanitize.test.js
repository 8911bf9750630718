// @vitest-environment jsdom
// DOMPurify runs on a standards DOM here (the one the product runs on is the web view's).
// Hostile and ordinary mail HTML through the reader's sanitiser and frame page.
import { describe, it, expect } from 'vitest';
import { sanitizeMailHtml, messageFrameDocument, proxyImageUrl } from '../mail/sanitize.js';

const proxy = { endpoint: 'https://img.example.test/p', token: 't k' };

describe('hostile mail', () => {
  // Each case: the mail, what must not survive (regex on the output), what must survive.
  const cases = [
    ['script', '<p>hi</p><script>alert(1)</script>', /<script|alert/i, 'hi'],
    ['event handlers', '<img src="x.png" onerror="alert(1)"><div onclick="x()" onmouseover="y()">t</div>', /on(error|click|mouseover)/i, 't'],
    ['javascript: link', '<a href="javascript:alert(1)">a</a><a href=" JaVaScRiPt:alert(1)">b</a>', /javascript:/i, 'b'],
    ['data: link', '<a href="data:text/html;base64,PHNjcmlwdD4=">d</a>', /href="data:/i, 'd'],
    ['svg script and handlers', '<svg onload="alert(1)"><script>alert(2)</script><a xlink:href="javascript:alert(3)"><text>s</text></a></svg>', /onload|<script|javascript:/i, ''],
    ['svg foreignObject', '<svg><foreignObject><iframe src="https://evil.test"></iframe></foreignObject></svg>', /iframe|foreignobject|evil/i, ''],
    ['mathml mutation', '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>', /onerror/i, ''],
    ['form and inputs', '<form action="https://evil.test"><input name="p" type="password"><button>go</button><textarea>x</textarea><select><option>o</option></select></form>', /<(form|input|button|textarea|select)/i, ''],
    ['meta refresh', '<meta http-equiv="refresh" content="0;url=https://evil.test"><p>m</p>', /<meta|refresh/i, 'm'],
    ['base', '<base href="https://evil.test/"><a href="x">r</a>', /<base/i, 'r'],
    ['nested frames', '<iframe srcdoc="<script>parent.x()</script>"></iframe><object data="a.swf"></object><embed src="b"><frameset><frame src="c"></frameset>', /<(iframe|object|embed|frame)/i, ''],
    ['stylesheet link', '<link rel="stylesheet" href="https://evil.test/a.css"><p>l</p>', /<link/i, 'l'],
    ['css reaching remote', '<div style="background:url(https://evil.test/t.gif)">c</div><style>body{background:url(//evil.test/b)}</style>', /evil\.test/i, 'c'],
    ['bridge access', '<img src=x onerror="window.top.__QUILLMERE_HOST__.invoke(\'crypto_lock\')">', /onerror|invoke/i, ''],
  ];
  it.each(cases)('%s', (_name, mail, banned, kept) => {
    const { html } = sanitizeMailHtml(mail);
    expect(html).not.toMatch(banned);
    if (kept) expect(html).toContain(kept);
  });

  it('keeps style elements, ordinary links and layout', () => {
    const { html } = sanitizeMailHtml('<style>p{color:red}</style><table><tr><td><a href="https://ok.test/">ok</a></td></tr></table>');
    expect(html).toContain('<style>p{color:red}</style>');
    expect(html).toContain('href="https://ok.test/"');
    expect(html).toContain('<td>');
  });
});

describe('remote content', () => {
  const mail = '<img src="https://a.test/x.png"><img srcset="//b.test/1.png 1x, data:image/png;base64,AA 2x"><p style="background: url(\'http://c.test/bg\')">p</p>';
  it.each([
    ['blocked', { allowRemote: false }, (h) => expect(h).not.toMatch(/a\.test|b\.test|c\.test/)],
    ['allowed without proxy', { allowRemote: true }, (h) => expect(h).toContain('src="https://a.test/x.png"')],
    ['allowed through the proxy', { allowRemote: true, proxy }, (h) => {
      expect(h).toContain(`src="${proxyImageUrl(proxy, 'https://a.test/x.png')}"`.replace(/&/g, '&amp;'));
      expect(h).toContain(encodeURIComponent('https://b.test/1.png'));
      expect(h).toContain('2x');
      expect(h).not.toMatch(/"http:\/\/c\.test/);
    }],
  ])('%s', (_n, options, check) => {
    const { html, hadRemoteContent } = sanitizeMailHtml(mail, options);
    expect(hadRemoteContent).toBe(true);
    check(html);
  });

  it('inline cid images resolve or go', () => {
    const { html, hadRemoteContent } = sanitizeMailHtml('<img src="cid: <Logo@X> "><img src="cid:missing">', {
      cidImages: { 'logo@x': 'data:image/png;base64,AA' },
    });
    expect(hadRemoteContent).toBe(false);
    expect(html).toBe('<img src="data:image/png;base64,AA"><img>');
  });

  it('proxy address', () => {
    expect(proxyImageUrl(proxy, '//x.test/a?b=1')).toBe('https://img.example.test/p?u=https%3A%2F%2Fx.test%2Fa%3Fb%3D1&t=t%20k');
  });
});

describe('frame page', () => {
  it.each([
    [false, "img-src data: cid:; font-src data:; media-src data:"],
    [true, 'img-src http: https: data: cid:; font-src http: https: data:; media-src http: https: data:'],
  ])('remote %s', (remote, policy) => {
    const page = messageFrameDocument('<p>x</p>', remote);
    expect(page).toContain(`default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; ${policy}`);
    expect(page).toContain('<base target="_top">');
    expect(page).toMatch(/<body><p>x<\/p><\/body>/);
  });
});
