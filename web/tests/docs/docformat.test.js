// @vitest-environment jsdom
// The qdoc file: writer and reader round trips, refusals with the user's texts, unknown
// versions, hostile bodies, heading ids, the normal form and the read-only rendering.
import { describe, it, expect } from 'vitest';
import {
  parseDocument,
  serializeDocument,
  sanitizeBody,
  newDocument,
  normalizeBody,
  sameBody,
  assignHeadingIds,
  nextImageId,
  referencedMedia,
  renderDocumentHtml,
  normalizeColour,
  noteBaseName,
  textBaseName,
  fileKind,
  DocumentFormatError,
  DocumentSizeError,
  DOCUMENT_CAP,
} from '../../docs/format.js';

const PNG1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

const file = ({ version = '1', meta = '<title>T</title><created>2026-01-01T00:00:00Z</created><modified>2026-01-02T00:00:00Z</modified>', body = '<p>x</p>', media = '' } = {}) =>
  `<qdoc${version === null ? '' : ` version="${version}"`}><meta>${meta}</meta><body>${body}</body>${media}</qdoc>`;

function refusal(fn) {
  try {
    fn();
  } catch (e) {
    expect(e).toBeInstanceOf(DocumentFormatError);
    return e;
  }
  throw new Error('no refusal');
}

describe('writer', () => {
  it('writes the exact lines and reads them back to the same text', () => {
    const doc = newDocument('Plan & <notes>', new Date('2026-03-01T08:20:30.900Z'));
    doc.meta.language = 'en-GB';
    doc.meta.author = 'Ann "A"';
    doc.meta.page = { size: 'letter', marginMm: 15, numbering: true };
    doc.bodyHtml = '<h1 id="h-plan">Plan</h1><p style="text-align: center">a<br>b</p><toc></toc><figure data-align="left"><img data-ref="i1" alt="pic"><figcaption>c</figcaption></figure><pagebreak></pagebreak>';
    doc.media = [{ id: 'i1', type: 'image/png', data: PNG1 }];
    const text = serializeDocument(doc);
    expect(text.split('\n')).toEqual([
      '<qdoc version="1">',
      '<meta>',
      '<title>Plan &amp; &lt;notes&gt;</title>',
      '<created>2026-03-01T08:20:30Z</created>',
      '<modified>2026-03-01T08:20:30Z</modified>',
      '<language>en-GB</language>',
      '<author>Ann "A"</author>',
      '<page margin="15mm" numbering="1" size="letter"/>',
      '</meta>',
      '<body><h1 id="h-plan">Plan</h1><p style="text-align: center">a<br/>b</p><toc/><figure data-align="left"><img alt="pic" data-ref="i1"/><figcaption>c</figcaption></figure><pagebreak/></body>',
      '<media>',
      `<image data="${PNG1}" id="i1" type="image/png"/>`,
      '</media>',
      '</qdoc>',
    ]);
    const back = parseDocument(text);
    expect(back.readOnly).toBe(false);
    expect(back.doc.meta).toEqual(doc.meta);
    expect(back.doc.media).toEqual(doc.media);
    expect(serializeDocument(back.doc)).toBe(text);
  });

  it('leaves out empty language and author and normalises timestamps to UTC seconds', () => {
    const doc = newDocument('', '2026-03-01T10:20:30.456+02:00');
    const lines = serializeDocument(doc).split('\n');
    expect(lines.slice(2, 7)).toEqual([
      '<title></title>',
      '<created>2026-03-01T08:20:30Z</created>',
      '<modified>2026-03-01T08:20:30Z</modified>',
      '<page margin="20mm" size="a4"/>',
      '</meta>',
    ]);
    expect(lines).not.toContain('<media>');
  });

  const bad = [
    ['version 2', (d) => (d.version = 2), 'qdoc: can only write version 1'],
    ['page size', (d) => (d.meta.page.size = 'A4'), 'qdoc: unknown page size "A4"'],
    ['margin', (d) => (d.meta.page.marginMm = 101), 'qdoc: page margin must be an integer 0–100 mm'],
    ['fractional margin', (d) => (d.meta.page.marginMm = 2.5), 'qdoc: page margin must be an integer 0–100 mm'],
    ['created', (d) => (d.meta.created = 'yesterday'), 'qdoc: invalid created timestamp'],
    ['modified', (d) => (d.meta.modified = ''), 'qdoc: invalid modified timestamp'],
    ['image id', (d) => (d.media = [{ id: 'i01', type: 'image/png', data: PNG1 }]), 'qdoc: invalid image id "i01"'],
    ['duplicate', (d) => (d.media = [{ id: 'i1', type: 'image/png', data: PNG1 }, { id: 'i1', type: 'image/png', data: PNG1 }]), 'qdoc: duplicate image id "i1"'],
    ['type', (d) => (d.media = [{ id: 'i1', type: 'image/svg+xml', data: PNG1 }]), 'qdoc: image type "image/svg+xml" not allowed'],
    ['base64', (d) => (d.media = [{ id: 'i2', type: 'image/png', data: 'AAAAAA' }]), 'qdoc: image "i2" data is not base64'],
  ];
  it.each(bad)('refuses %s', (_n, change, text) => {
    const doc = newDocument('t', '2026-01-01T00:00:00Z');
    change(doc);
    expect(refusal(() => serializeDocument(doc)).message).toBe(text);
  });

  it('refuses an image over 5 MiB and a document over 25 MiB as size refusals', () => {
    const doc = newDocument('t', '2026-01-01T00:00:00Z');
    doc.media = [{ id: 'i1', type: 'image/png', data: 'A'.repeat(6990508) }]; // 5242881 bytes
    const e = refusal(() => serializeDocument(doc));
    expect(e).toBeInstanceOf(DocumentSizeError);
    expect(e.message).toBe('qdoc: image "i1" exceeds the per-image cap');
    doc.media = [1, 2, 3, 4, 5, 6].map((n) => ({ id: `i${n}`, type: 'image/png', data: 'A'.repeat(4600000) }));
    const big = refusal(() => serializeDocument(doc));
    expect(big).toBeInstanceOf(DocumentSizeError);
    expect(big.message).toBe('qdoc: document exceeds the size cap');
  });
});

describe('reader', () => {
  const refusals = [
    ['not XML', '<qdoc version="1"><body><p>x</body></qdoc>', 'qdoc: not well-formed XML'],
    ['an HTML page', '<!doctype html><html><body>x</body></html>', 'qdoc: not well-formed XML'],
    ['empty', '', 'qdoc: not well-formed XML'],
    ['other root', '<doc version="1"><body/></doc>', 'qdoc: root element is not <qdoc>'],
    ['version 01', file({ version: '01' }), 'qdoc: missing or invalid version'],
    ['version 0', file({ version: '0' }), 'qdoc: missing or invalid version'],
    ['no version', file({ version: null }), 'qdoc: missing or invalid version'],
    ['no body', '<qdoc version="1"><meta/></qdoc>', 'qdoc: missing <body>'],
    ['data of length 6', file({ media: '<media><image id="i1" type="image/png" data="AAAAAA"/></media>' }), 'qdoc: image "i1" data is not base64'],
    ['duplicate i1', file({ media: `<media><image id="i1" type="image/png" data="${PNG1}"/><image id="i1" type="image/png" data="${PNG1}"/></media>` }), 'qdoc: duplicate image id "i1"'],
    ['id i01', file({ media: `<media><image id="i01" type="image/png" data="${PNG1}"/></media>` }), 'qdoc: invalid image id "i01"'],
    ['svg image', file({ media: `<media><image id="i1" type="image/svg+xml" data="${PNG1}"/></media>` }), 'qdoc: image type "image/svg+xml" not allowed'],
  ];
  it.each(refusals)('refuses %s', (_n, text, message) => {
    expect(refusal(() => parseDocument(text)).message).toBe(message);
  });

  it('reads a newer version as read-only, which the writer then refuses', () => {
    const r = parseDocument(file({ version: '2' }));
    expect(r.readOnly).toBe(true);
    expect(r.doc.version).toBe(2);
    expect(refusal(() => serializeDocument(r.doc)).message).toBe('qdoc: can only write version 1');
  });

  it.each([
    ['<page size="A4" margin="150mm" numbering="true"/>', { size: 'a4', marginMm: 20, numbering: false }],
    ['<page size="letter" margin="007mm" numbering="1"/>', { size: 'letter', marginMm: 7, numbering: true }],
    ['<page margin="1000mm"/>', { size: 'a4', marginMm: 20, numbering: false }],
    ['', { size: 'a4', marginMm: 20, numbering: false }],
  ])('page %s falls back silently', (page, want) => {
    expect(parseDocument(file({ meta: `<title>T</title>${page}` })).doc.meta.page).toEqual(want);
  });

  it('takes image data split over lines and ignores other media children', () => {
    const split = PNG1.match(/.{1,20}/g).join('\n  ');
    const r = parseDocument(file({ media: `<media><note/><image id="i3" type="image/png" data="${split}"/></media>` }));
    expect(r.doc.media).toEqual([{ id: 'i3', type: 'image/png', data: PNG1 }]);
  });

  it('measures the cap in UTF-8 bytes before parsing', () => {
    const head = file({ body: '<p>' });
    const tail = '</p></body></qdoc>';
    const base = head.replace('</body></qdoc>', '');
    const fill = DOCUMENT_CAP - base.length - tail.length;
    const exact = base + 'é'.repeat(fill / 2) + tail; // é is two bytes
    expect(parseDocument(exact).doc.bodyHtml.length).toBeGreaterThan(1000);
    // One byte more, and not even XML: refused for its size, so it was never parsed.
    const over = '<' + exact;
    expect(refusal(() => parseDocument(over))).toBeInstanceOf(DocumentSizeError);
    expect(refusal(() => parseDocument(over)).message).toBe('qdoc: document exceeds the size cap');
  });

  it('keeps an image reference without media in the body; the rendering leaves it out', () => {
    const text = file({ body: '<figure><img data-ref="i9"/></figure><toc/>' });
    const r = parseDocument(text);
    expect(r.doc.bodyHtml).toBe('<figure><img data-ref="i9"></figure><toc></toc>');
    expect(serializeDocument(r.doc)).toContain('<img data-ref="i9"/>');
    expect(renderDocumentHtml(text).html).not.toMatch(/img|nav|toc/);
  });
});

describe('hostile content', () => {
  // Each: the body as it stands in the file, what must not survive, what must.
  const cases = [
    ['script', '<p>a</p><script>alert(1)</script>', /script|alert/, 'a'],
    ['xhtml script', '<p xmlns="http://www.w3.org/1999/xhtml">b<script>alert(1)</script></p>', /script|alert/, 'b'],
    ['event handler', '<p onclick="x()">c</p><img data-ref="i1" onerror="alert(1)" src="https://evil.test/x"/>', /onclick|onerror|src|evil/, 'c'],
    ['javascript link', '<a href="javascript:alert(1)">d</a><a href=" JaVaScRiPt:x">e</a>', /href|javascript/i, 'e'],
    ['data link', '<a href="data:text/html,x">f</a>', /href/, 'f'],
    ['svg', '<svg onload="alert(1)"><foreignObject><iframe src="x"/></foreignObject></svg><p>g</p>', /svg|iframe|onload/, 'g'],
    ['style element', '<style>body{background:url(https://evil.test)}</style><p>h</p>', /style|evil/, 'h'],
    ['remote css', '<p style="background-image: url(https://evil.test/t.gif); color: #2563eb">i</p>', /evil|url/, 'color: #2563eb'],
    ['iframe and object', '<iframe src="https://evil.test"/><object data="a"/><embed src="b"/><p>j</p>', /iframe|object|embed/, 'j'],
    ['form', '<form action="https://evil.test"><input value="pw"/><button>k</button></form>', /form|input|button|evil/, 'k'],
    ['unknown data attributes', '<p data-x="1" data-ref="i1" data-tasks="1" class="c">l</p>', /data-|class/, 'l'],
    ['ids off headings', '<p id="h-ok">m</p><h2 id="bad id">n</h2><h3 id="h-fine">o</h3>', /id="h-ok"|bad/, 'id="h-fine"'],
    ['cdata', '<p><![CDATA[<script>alert(1)</script>]]></p>', /<script/, '&lt;script&gt;'],
  ];
  it.each(cases)('%s', (_n, body, banned, kept) => {
    const html = parseDocument(file({ body })).doc.bodyHtml;
    expect(html).not.toMatch(banned);
    expect(html).toContain(kept);
  });

  it('a refused file leaves a document read before untouched', () => {
    const open = parseDocument(file({ body: '<p>kept</p>' })).doc;
    const before = JSON.stringify(open);
    expect(() => parseDocument('<qdoc version="1"><body>')).toThrow(DocumentFormatError);
    expect(JSON.stringify(open)).toBe(before);
  });
});

describe('sanitiser', () => {
  it.each([
    ['<p style="color: RGB(37, 99, 235); font-weight: 700">x</p>', '<p style="color: #2563eb"><b>x</b></p>'],
    ['<p style="font-style: italic; font-weight: bold">x</p>', '<p><i><b>x</b></i></p>'],
    ['<span style="background-color: #ff0000">x</span>', '<span>x</span>'],
    ['<span style="background-color: #FEF08A; color: #fff">x</span>', '<span style="background-color: #fef08a">x</span>'],
    ['<p style="background-color: #fef08a">x</p>', '<p>x</p>'],
    ['<p style="margin-left: 200px">x</p>', '<p style="margin-left: 160px">x</p>'],
    ['<p style="margin-left: 39px">x</p>', '<p>x</p>'],
    ['<p style="line-height: 1.5; text-align: JUSTIFY; text-indent: 1.5em; margin-top: 6pt; margin-bottom: 7pt">x</p>',
      '<p style="text-align: justify; text-indent: 1.5em; line-height: 1.5; margin-top: 6pt">x</p>'],
    ['<span style="font-size: 14pt; text-decoration: Underline overline line-through">x</span>', '<span style="font-size: 14pt; text-decoration: underline line-through">x</span>'],
    ['<span style="font-size: 13pt; text-align: center">x</span>', '<span>x</span>'],
    ['<ol style="list-style-type: Upper-Roman"><li>x</li></ol>', '<ol style="list-style-type: upper-roman"><li>x</li></ol>'],
    ['<ul style="list-style-type: upper-roman"><li>x</li></ul>', '<ul><li>x</li></ul>'],
    ['<a href="#h-intro">x</a><a href=" MAILTO:a">y</a><a href="#Intro">z</a>', '<a href="#h-intro">x</a><a href="MAILTO:a">y</a><a>z</a>'],
    ['<toc>x</toc><pagebreak><b>y</b></pagebreak>', '<toc></toc>x<pagebreak></pagebreak><b>y</b>'],
    ['<figure data-width="5" data-align="middle"><img data-ref="i1" alt="d" src="x.png"></figure>', '<figure><img data-ref="i1" alt="d"></figure>'],
    ['<figure data-width="50" data-align="right"><img data-ref="i0"></figure>', '<figure data-width="50" data-align="right"></figure>'],
    ['<ul data-tasks="1"><li data-checked="true">a</li><li data-checked="yes">b</li></ul><ol><li data-checked="true">c</li></ol>',
      '<ul data-tasks="1"><li data-checked="true">a</li><li>b</li></ul><ol><li>c</li></ol>'],
    ['<p data-font="serif">a</p><p data-font="cursive">b</p>', '<p data-font="serif">a</p><p>b</p>'],
  ])('%s', (input, out) => {
    expect(sanitizeBody(input)).toBe(out);
  });

  it.each([
    ['#ABC', '#aabbcc'],
    [' rgb( 1 ,2, 255 ) ', '#0102ff'],
    ['rgb(256,0,0)', null],
    ['red', null],
  ])('colour %s', (c, want) => expect(normalizeColour(c)).toBe(want));
});

describe('headings, normal form and media', () => {
  it('assigns ids from the text, unique and stable', () => {
    const root = new DOMParser().parseFromString(
      '<h1>Ça va? Déjà vu</h1><h2>Über Größe</h2><h3>Intro</h3><h3>Intro</h3><h4>?!</h4><h2 id="h-keep">Other</h2><h2 id="h-keep">Again</h2>',
      'text/html',
    ).body;
    expect(assignHeadingIds(root).map((h) => h.id)).toEqual([
      'h-ca-va-deja-vu', 'h-uber-gro-e', 'h-intro', 'h-intro-2', 'h-section', 'h-keep', 'h-again',
    ]);
  });

  it('normalises legacy fonts and compares bodies as a save would', () => {
    expect(normalizeBody('<font size="1" color="#E11D48">a</font><h2>B</h2>')).toBe(
      '<span style="color: #e11d48; font-size: 0.85em">a</span><h2 id="h-b">B</h2>',
    );
    expect(sameBody('<p>a</p><script>x</script>', '<p>a</p>')).toBe(true);
    expect(sameBody('<p>a</p>', '<p>b</p>')).toBe(false);
  });

  it('numbers images and keeps only the ones the body refers to', () => {
    const media = [{ id: 'i1' }, { id: 'i7' }, { id: 'x9' }];
    expect(nextImageId([])).toBe('i1');
    expect(nextImageId(media)).toBe('i8');
    expect(referencedMedia(media, '<img data-ref="i7"><img data-ref="i7">')).toEqual([{ id: 'i7' }]);
  });

  it('names and kinds of note files', () => {
    expect(noteBaseName('Plan.QDOC')).toBe('Plan');
    expect(textBaseName('Plan.qdoc')).toBe('Plan.qdoc');
    expect(['a.MD', 'b.rtf', 'c.qdoc', 'd.txt', 'e'].map(fileKind)).toEqual(['markdown', 'rich', 'qdoc', 'plain', 'plain']);
  });
});

describe('rendering', () => {
  it('renders images, figures, tasks, fonts, page breaks and the contents', () => {
    const text = file({
      body:
        '<toc/><h1 id="h-a">A</h1><h3 id="h-b">B</h3><figure data-width="50" data-align="right"><img data-ref="i1" alt="x"/></figure>' +
        '<ul data-tasks="1"><li data-checked="true">done</li><li data-checked="false">open</li></ul><p data-font="mono">m</p><pagebreak/>',
      media: `<media><image id="i1" type="image/png" data="${PNG1}"/></media>`,
    });
    const { html } = renderDocumentHtml(text, true);
    expect(html).toContain(`src="data:image/png;base64,${PNG1}"`);
    expect(html).toContain('style="width: 50%; float: right; margin: 0.25em 0 0.6em 1.2em"');
    expect(html).toContain('<li data-checked="true" style="list-style: none">☑ done</li>');
    expect(html).toContain('☐ open');
    expect(html).toContain("font-family: 'JetBrains Mono'");
    expect(html).toContain('<div aria-hidden="true" style="break-before: page; page-break-before: always; height: 0"></div>');
    expect(html).toContain('<nav><ul style="list-style: none; padding-left: 0"><li><a href="#h-a">A</a></li><li style="margin-left: 2.5em"><a href="#h-b">B</a></li></ul></nav>');
    expect(renderDocumentHtml(text, false).html).toContain('border-top: 1px dashed');
  });
});
