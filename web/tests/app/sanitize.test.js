// @vitest-environment jsdom
// DOMPurify runs on a standards DOM here (the one the product runs on is the web view's).
// Hostile and ordinary mail HTML through the reader's sanitiser and frame page.
import { describe, it, expect } from 'vitest';
import { sanitizeMailHtml, messageFrameDocument, proxyImageUrl, FRAME_SANDBOX } from '../../app/sanitize.js';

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

  // Every way a mail can name a remote address: each counts (the banner, the proxy) and is not
  // left in place. Each case: the mail, and whether it loads an image (which the proxy serves) or
  // a style sheet (which goes whatever happens).
  const hidden = [
    ['@import url()', '<style>@import url(https://evil.test/a.css);p{color:red}</style>', 'sheet'],
    ['@import string', '<style>@import "https://evil.test/a.css" screen;</style>', 'sheet'],
    ['escaped @import', "<style>@\\69mport '//evil.test/a.css';</style>", 'sheet'],
    ['escaped url(', '<div style="background:u\\72l(https://evil.test/a.png)">x</div>', 'image'],
    ['escaped url( with a space after the escape', "<div style=\"background:\\75 rl( 'https://evil.test/a.png' )\">x</div>", 'image'],
    ['escaped address', '<div style="background:url(ht\\74ps\\3a //evil.test/a.png)">x</div>', 'image'],
    ['escaped line break in the address', '<style>p{background:url("https://evil\\\n.test/a.png")}</style>', 'image'],
    ['image-set()', '<style>p{background-image:image-set("https://evil.test/a.png" 1x, \'//evil.test/b.png\' 2x)}</style>', 'image'],
    ['-webkit-image-set()', '<div style="background-image:-webkit-image-set(\'https://evil.test/a.png\' 1x)">x</div>', 'image'],
    ['a parenthesis inside a quoted url()', '<div style=\'background:url("https://evil.test/a)b.png")\'>x</div>', 'image'],
    ['an unclosed url() at the end', '<div style="background:url(https://evil.test/a.png">x</div>', 'image'],
    ['leading control bytes', '<img src="&#1;&#31;https://evil.test/a.png"><img src="\x02//evil.test/b.png">', 'image'],
    ['entity-encoded line breaks', '<img src="ht&#10;tps://evil.test/a.png"><video poster="&#13;&#10;//evil.test/p.png"></video>', 'image'],
    ['an entity-encoded tab in a css string', '<div style="background:url(\'ht&#9;tps://evil.test/a.png\')">x</div>', 'image'],
    ['control bytes in srcset', '<img srcset="&#1;https://evil.test/a.png 1x">', 'image'],
  ];
  it.each(hidden)('%s', (_n, mail, kind) => {
    const blocked = sanitizeMailHtml(mail);
    expect(blocked.hadRemoteContent).toBe(true);
    expect(blocked.html).not.toMatch(/evil/);
    const proxied = sanitizeMailHtml(mail, { allowRemote: true, proxy });
    expect(proxied.hadRemoteContent).toBe(true);
    expect(proxied.html).not.toMatch(/[^F]evil\.test/);
    if (kind === 'image') expect(proxied.html).toMatch(/img\.example\.test\/p\?u=https%3A%2F%2Fevil\.test/);
    else expect(proxied.html).not.toMatch(/@import|evil/);
  });

  it('what only looks remote stays as written', () => {
    const mail = '<style>p::before{content:"\\201C"}q{background:url(data:image/png;base64,AA)}</style><p style="background:url(cid:logo)">x</p><a href="https://ok.test/">ok</a>';
    const { html, hadRemoteContent } = sanitizeMailHtml(mail);
    expect(hadRemoteContent).toBe(false);
    expect(html).toContain('content:"\\201C"');
    expect(html).toContain('url(data:image/png;base64,AA)');
    expect(html).toContain('href="https://ok.test/"');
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
    expect(page).toMatch(/<body><p>x<\/p><\/body>/);
  });

  it('links leave only as new windows: the frame may not navigate the window, relative links go', () => {
    const page = messageFrameDocument('<p>x</p>', false);
    expect(page).toContain('<base target="_blank">');
    expect(page).not.toContain('_top');
    expect(FRAME_SANDBOX.split(' ')).toEqual(['allow-popups']);
    const { html } = sanitizeMailHtml(
      '<a href="/index.html?x=1#fileswindow">r</a><a href="#top">f</a><a href="//evil.test/">p</a>' +
        '<a href="&#1;https://ok.test/a">c</a><a href="mailto:ann@x.test" target="_top">m</a><map><area href="other.html"></map>',
    );
    const doc = new DOMParser().parseFromString(html, 'text/html');
    expect([...doc.querySelectorAll('a, area')].map((a) => a.getAttribute('href'))).toEqual([null, null, null, '\x01https://ok.test/a', 'mailto:ann@x.test', null]);
    expect(html).not.toContain('target');
  });
});

describe('a document of frames', () => {
  it('is empty HTML, not a failure', () => {
    for (const mail of ['<frameset><frame src="https://evil.test/"></frameset>', '<html><head><title>t</title></head><frameset rows="*"><frame src="a.html"></frameset></html>']) {
      expect(sanitizeMailHtml(mail)).toEqual({ html: '', hadRemoteContent: false });
    }
  });
});
