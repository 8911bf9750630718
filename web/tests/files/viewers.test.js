// @vitest-environment jsdom
import { describe, it, expect, afterEach, beforeEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { zipSync, unzipSync, strFromU8, strToU8 as fflateStrToU8 } from 'fflate';
import { utils, write } from 'xlsx';
import FilePreview from '../../files/preview/FilePreview.svelte';
import { until as untilShown } from '../support/fake-host.js';
import { openWorkbook, sheetTable, SHEET_LIMITS } from '../../files/viewers/sheet-work.js';
import { sheetClippedText } from '../../files/viewers/texts.js';
import { imageDimensions, refusedImage } from '../../files/preview/image-size.js';
import { openEpub, readSettings, resolvePath } from '../../files/viewers/epub.js';
import { READER_SETTINGS_KEY } from '../../app/local-traces.js';
import { exportDocx } from '../../docs/export-docx.js';
import { newDocument } from '../../docs/format.js';

// The DOM environment has its own typed arrays; the writer only takes this realm's.
const strToU8 = (s) => new Uint8Array(fflateStrToU8(s));
// The DOM environment has no object URLs; the image tests watch them.
URL.createObjectURL ??= () => '';
URL.revokeObjectURL ??= () => {};
// Nor does it lay anything out, so element sizes never change.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

let component = null;
let target = null;

afterEach(() => {
  if (component) unmount(component);
  component = null;
  vi.restoreAllMocks();
});

const until = (check, what) => untilShown(check, () => `${what}: ${target?.innerHTML.slice(0, 400)}`);

function show(props) {
  target = document.createElement('div');
  document.body.replaceChildren(target);
  component = mount(FilePreview, { target, props });
  flushSync();
  return target;
}

const frameOf = (title) => until(() => target.querySelector(`iframe[title="${title}"]`), title);

/** The frame's page as a document, after checking that the frame itself runs nothing. */
function framePage(frame) {
  expect(frame.getAttribute('sandbox')).toBe('');
  return new DOMParser().parseFromString(frame.getAttribute('srcdoc') ?? '', 'text/html');
}

const hostile = [
  '<script>parent.hacked = 1</script>',
  '<img src="x" onerror="parent.hacked = 1">',
  '<iframe src="javascript:parent.hacked=1"></iframe>',
  '<a href="javascript:parent.hacked=1">link</a>',
  '<form action="https://evil.example/"><input name="q"><button>go</button></form>',
  '<style>body{background:url(https://evil.example/x.png)}</style>',
].join('\n');

function expectHarmless(doc) {
  const html = doc.documentElement.outerHTML;
  expect(doc.body.querySelectorAll('script, iframe, form, input, button, object, embed').length).toBe(0);
  expect(html).not.toMatch(/onerror|javascript:/i);
}

describe('rich viewers show sanitised pages in frames that run nothing', () => {
  it('Markdown: GitHub tables rendered, raw hostile HTML dropped, line breaks kept as text', async () => {
    const md = `# Title\n\nfirst line\nsame paragraph\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n${hostile}\n`;
    show({ bytes: strToU8(md), filename: 'read.md' });
    const doc = framePage(await frameOf('Markdown preview'));
    expect(doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content')).toContain("script-src 'none'");
    expect(doc.querySelector('h1')?.textContent).toBe('Title');
    expect(doc.querySelectorAll('td').length).toBe(2);
    expect(doc.querySelector('p')?.innerHTML).not.toContain('<br');
    expect(doc.body.querySelector('style')).toBeNull();
    expectHarmless(doc);
  });

  it('mail file: the HTML body sanitised with inline images in place and remote ones dropped; headers shown', async () => {
    const eml = [
      'From: Ann Example <ann@example.org>',
      'To: bob@example.org, Cy <cy@example.org>',
      'Subject: ',
      'Date: Tue, 01 Dec 2026 10:00:00 +0000',
      'MIME-Version: 1.0',
      'Content-Type: multipart/related; boundary="b"',
      '',
      '--b',
      'Content-Type: text/html; charset=utf-8',
      '',
      `<p>Hello</p><img src="cid:Logo@x"><img src="https://tracker.example/p.gif">${hostile}`,
      '--b',
      'Content-Type: image/png',
      'Content-ID: <Logo@X>',
      'Content-Transfer-Encoding: base64',
      '',
      'iVBORw0KGgo=',
      '--b--',
      '',
    ].join('\r\n');
    show({ bytes: strToU8(eml), filename: 'm.eml' });
    const doc = framePage(await frameOf('Message preview'));
    expect(doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content')).toBe(
      "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data: cid:; font-src data:; media-src data:",
    );
    expect(doc.querySelector('h1')?.textContent).toBe('(no subject)');
    expect(doc.body.textContent).toContain('Ann Example <ann@example.org>');
    expect(doc.body.textContent).toContain('bob@example.org, Cy <cy@example.org>');
    const sources = [...doc.querySelectorAll('img')].map((i) => i.getAttribute('src'));
    expect(sources).toContain('data:image/png;base64,iVBORw0KGgo=');
    expect(sources.join(' ')).not.toContain('tracker.example');
    expectHarmless(doc);
  });

  it('mail file whose HTML is a document of frames: its text is shown', async () => {
    const eml = [
      'Subject: Frames',
      'Content-Type: multipart/alternative; boundary="b"',
      '',
      '--b',
      'Content-Type: text/plain; charset=utf-8',
      '',
      'The text of it',
      '--b',
      'Content-Type: text/html; charset=utf-8',
      '',
      '<frameset><frame src="https://evil.example/"></frameset>',
      '--b--',
      '',
    ].join('\r\n');
    show({ bytes: strToU8(eml), filename: 'f.eml' });
    const doc = framePage(await frameOf('Message preview'));
    expect(doc.querySelector('pre')?.textContent.trim()).toBe('The text of it');
    expect(doc.documentElement.outerHTML).not.toMatch(/<frame|evil/i);
  });
});

describe('Word viewer', () => {
  it('lays the document out in a frame that runs nothing; a script link in it is dropped', async () => {
    const doc = newDocument('Report', '2026-12-01T10:00:00Z');
    doc.bodyHtml = '<h1>Quarter</h1><p>Figures <a href="https://example.org/ok">here</a></p>';
    const { unzipSync } = await import('fflate');
    const parts = unzipSync(exportDocx(doc).bytes);
    const rels = new TextDecoder().decode(parts['word/_rels/document.xml.rels']);
    expect(rels).toContain('https://example.org/ok');
    parts['word/_rels/document.xml.rels'] = strToU8(rels.replace('https://example.org/ok', 'javascript:parent.hacked=1'));
    const files = Object.fromEntries(Object.entries(parts).map(([k, v]) => [k, new Uint8Array(v)]));
    show({ bytes: zipSync(files), filename: 'report.docx' });
    const page = framePage(await frameOf('Document preview'));
    expect(page.body.textContent).toContain('Quarter');
    expect(page.querySelector('a')?.textContent).toBe('here');
    expect(page.head.textContent).toContain('.docx-wrapper>section.docx{max-width:100%;}');
    expectHarmless(page);
  });
});

describe('image viewer', () => {
  it('an SVG is sanitised before it is shown, and its URL is released on close', async () => {
    const made = [];
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => {
      made.push(blob);
      return `blob:test/${made.length}`;
    });
    const revoked = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" onload="parent.hacked=1"><script>parent.hacked=1</script><rect width="10" height="10" fill="red"/><foreignObject><iframe src="javascript:1"></iframe></foreignObject></svg>';
    show({ bytes: strToU8(svg), contentType: 'application/octet-stream', filename: 'draw.svg' });
    const img = await until(() => target.querySelector('img'), 'the image');
    expect(img.getAttribute('alt')).toBe('draw.svg');
    expect(made[0].type).toBe('image/svg+xml');
    const text = await made[0].text();
    expect(text).toContain('<rect');
    expect(text).not.toMatch(/script|onload|iframe|foreignObject/i);
    unmount(component);
    component = null;
    expect(revoked).toHaveBeenCalledWith('blob:test/1');
  });

  it.each([
    ['image/png', 'a.png', 'image/png'],
    ['', 'a.png', 'application/octet-stream'],
  ])('a %s image named %s is typed %s', async (type, name, blobType) => {
    const made = [];
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => (made.push(blob), 'blob:test/x'));
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    show({ bytes: new Uint8Array(pngHeader(10, 10)), contentType: type, filename: name });
    await until(() => target.querySelector('img'), 'the image');
    expect(made[0].type).toBe(blobType);
  });
});

/** The header alone of an image of `w` × `h` pixels in each format a preview reads the size of. */
const le16 = (n) => [n & 0xff, (n >> 8) & 0xff];
const le24 = (n) => [n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff];
const le32 = (n) => [...le16(n & 0xffff), ...le16(n >>> 16)];
const be32 = (n) => [(n >>> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
const be16 = (n) => [(n >> 8) & 0xff, n & 0xff];
const chars = (t) => [...t].map((c) => c.charCodeAt(0));
const box = (type, ...content) => [...be32(8 + content.length), ...chars(type), ...content];
const pngHeader = (w, h) => [0x89, ...chars('PNG\r\n\x1a\n'), ...be32(13), ...chars('IHDR'), ...be32(w), ...be32(h), 8, 2, 0, 0, 0, 0, 0, 0, 0];
const imageHeaders = {
  png: pngHeader,
  // A small logical screen with a frame far larger than it.
  gif: (w, h) => [...chars('GIF89a'), ...le16(10), ...le16(10), 0, 0, 0, 0x21, 0xf9, 4, 0, 0, 0, 0, 0, 0x2c, ...le16(0), ...le16(0), ...le16(w), ...le16(h), 0, 2, 1, 0, 0, 0x3b],
  // An Exif segment and a table before the (progressive) frame header.
  jpeg: (w, h) => [0xff, 0xd8, 0xff, 0xe1, ...be16(8), ...chars('Exif'), 0, 0, 0xff, 0xdb, ...be16(3), 0, 0xff, 0xc2, ...be16(11), 8, ...be16(h), ...be16(w), 1, 1, 0x11, 0, 0xff, 0xda],
  'webp VP8X': (w, h) => [...chars('RIFF'), ...le32(30), ...chars('WEBPVP8X'), ...le32(10), 0, 0, 0, 0, ...le24(w - 1), ...le24(h - 1)],
  'webp VP8L': (w, h) => [...chars('RIFF'), ...le32(30), ...chars('WEBPVP8L'), ...le32(10), 0x2f, ...le32(((w - 1) | ((h - 1) << 14)) >>> 0), 0, 0, 0, 0, 0],
  'webp VP8': (w, h) => [...chars('RIFF'), ...le32(30), ...chars('WEBPVP8 '), ...le32(10), 0, 0, 0, 0x9d, 0x01, 0x2a, ...le16(w), ...le16(h)],
  bmp: (w, h) => [...chars('BM'), ...le32(0), 0, 0, 0, 0, ...le32(54), ...le32(40), ...le32(w), ...le32(-h), 1, 0, 24, 0],
  ico: (w, h) => [0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0, ...le32(33), ...le32(22), ...pngHeader(w, h)],
  avif: (w, h) => [
    ...box('ftyp', ...chars('avif'), 0, 0, 0, 0, ...chars('avif')),
    ...box('meta', 0, 0, 0, 0, ...box('hdlr', ...new Array(24).fill(0)), ...box('iprp', ...box('ipco', ...box('ispe', 0, 0, 0, 0, ...be32(w), ...be32(h))))),
  ],
};

describe('image sizes', () => {
  // A 20000 × 20000 picture (16000 × 16000 where the format cannot say more) and a photograph.
  const cases = Object.entries(imageHeaders).flatMap(([format, make]) => {
    const big = format === 'webp VP8' || format === 'webp VP8L' ? 16000 : 20000;
    return [
      [format, big, big, true, make],
      [format, 4000, 3000, false, make],
    ];
  });
  it.each(cases)('%s of %i × %i: over the bound %s', (_f, w, h, over, make) => {
    const bytes = new Uint8Array(make(w, h));
    expect(imageDimensions(bytes)).toEqual({ width: w, height: h });
    expect(refusedImage(bytes)?.reason ?? null).toBe(over ? 'large' : null);
  });

  // Malformed headers: what a decoder would read past is read past (the size is found), and
  // what gives no size is refused, never handed to the decoder as if it were small.
  const big = imageHeaders.jpeg(20000, 20000);
  const sof = big.indexOf(0xc2) - 1;
  const withAt = (at, ...extra) => [...big.slice(0, at), ...extra, ...big.slice(at)];
  it.each([
    ['a stray byte before the frame header', withAt(sof, 0x00), 'large'],
    ['stray bytes right after the start marker', withAt(2, 0x12, 0x34, 0x56), 'large'],
    ['fill bytes before a marker', withAt(sof, 0xff, 0xff, 0xff), 'large'],
    ['a stuffed zero between segments', withAt(sof, 0xff, 0x00), 'large'],
    ['a restart marker between segments', withAt(sof, 0xff, 0xd3), 'large'],
    ['a frame header cut short', big.slice(0, sof + 6), 'unreadable'],
    ['a segment length below its own two bytes', [0xff, 0xd8, 0xff, 0xe0, 0, 1, 0xff, 0xc0, ...big.slice(sof + 2)], 'unreadable'],
    ['the scan before any frame header', [0xff, 0xd8, 0xff, 0xda, 0, 8, 1, 1, 0, 0, 0x3f, 0], 'unreadable'],
    ['the end marker before any frame header', [0xff, 0xd8, 0xff, 0xd9], 'unreadable'],
    ['a JPEG of zero width', imageHeaders.jpeg(0, 20000), 'unreadable'],
    ['a PNG without its IHDR', [0x89, ...chars('PNG\r\n\x1a\n'), ...be32(13), ...chars('IDAT'), ...be32(20000), ...be32(20000)], 'unreadable'],
    ['a PNG cut inside its IHDR', pngHeader(20000, 20000).slice(0, 20), 'unreadable'],
    ['a WebP of an unknown chunk', [...chars('RIFF'), ...le32(30), ...chars('WEBPVP9 '), ...new Array(18).fill(0)], 'unreadable'],
    ['an icon of no pictures', [0, 0, 1, 0, 0, 0], 'unreadable'],
    ['an AVIF without a size property', [...box('ftyp', ...chars('avif'), 0, 0, 0, 0, ...chars('avif')), ...box('meta', 0, 0, 0, 0)], 'unreadable'],
    ['bytes of no image format', chars('not an image at all'), 'unreadable'],
    ['nothing', [], 'unreadable'],
  ])('%s: %s', (_what, bytes, reason) => {
    expect(refusedImage(new Uint8Array(bytes))?.reason).toBe(reason);
  });

  it('an image whose size cannot be read is not decoded, and an SVG is shown without one', async () => {
    const made = [];
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => (made.push(blob), 'blob:test/x'));
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    show({ bytes: new Uint8Array(big.slice(0, sof + 6)), contentType: 'image/jpeg', filename: 'cut.jpg' });
    const note = await until(() => target.querySelector('.image-viewer .viewer-note'), 'the note');
    expect(note.textContent).toBe('This image can’t be previewed: its size can’t be read from the file.');
    expect(made).toEqual([]);
    unmount(component);
    show({ bytes: strToU8('<svg xmlns="http://www.w3.org/2000/svg"/>'), contentType: '', filename: 'a.svg' });
    await until(() => target.querySelector('.image-viewer img'), 'the SVG');
  });

  it('the viewer decodes nothing of an image over the bound and says why', async () => {
    const made = vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:test/big');
    show({ bytes: new Uint8Array(imageHeaders.png(20000, 20000)), contentType: 'image/png', filename: 'huge.png' });
    const note = await until(() => target.querySelector('.image-viewer .viewer-note'), 'the note');
    expect(note.textContent).toBe('This image is too large to preview (20,000 × 20,000 pixels).');
    expect(target.querySelector('img')).toBeNull();
    expect(made).not.toHaveBeenCalled();
  });
});

describe('archive viewer', () => {
  const zip = zipSync({ 'docs/': new Uint8Array(0), 'docs/report.txt': strToU8('hello there'), 'b.bin': new Uint8Array(2048) });

  it('lists files with sizes and hands an extracted entry to the host by its last name part', async () => {
    const got = [];
    show({ bytes: zip, filename: 'a.zip', onExtractEntry: (name, bytes) => got.push([name, new TextDecoder().decode(bytes)]) });
    const rows = await until(() => target.querySelectorAll('tbody tr').length && target.querySelectorAll('tbody tr'), 'the rows');
    expect([...rows].map((r) => [...r.querySelectorAll('td')].slice(0, 2).map((c) => c.textContent.trim()))).toEqual([
      ['docs/report.txt', '11 B'],
      ['b.bin', '2.0 KB'],
    ]);
    rows[0].querySelector('button').click();
    await until(() => got.length, 'the extraction');
    expect(got).toEqual([['report.txt', 'hello there']]);
  });

  it('has no action column without a host that extracts', async () => {
    show({ bytes: zip, filename: 'a.zip' });
    await until(() => target.querySelector('tbody tr'), 'the rows');
    expect(target.querySelector('button')).toBeNull();
  });

  it('a zip bomb entry is refused with its text and nothing reaches the host', async () => {
    const bomb = zipSync({ 'big.bin': new Uint8Array(1 << 20) }, { level: 9 });
    const dv = new DataView(bomb.buffer);
    let eocd = bomb.length - 22;
    while (dv.getUint32(eocd, true) !== 0x06054b50) eocd--;
    dv.setUint32(dv.getUint32(eocd + 16, true) + 24, 4000 << 20, true); // claims 4000 MiB
    const got = [];
    show({ bytes: bomb, filename: 'bomb.zip', onExtractEntry: (n) => got.push(n) });
    (await until(() => target.querySelector('tbody button'), 'the button')).click();
    await until(() => target.textContent.includes('entry too large'), 'the refusal');
    expect(got).toEqual([]);
  });

  it.each([
    ['no archive', strToU8('plain'), 'not a ZIP archive (no end record)'],
    ['an empty archive', zipSync({}), 'This archive is empty.'],
    ['only folders', zipSync({ 'a/': new Uint8Array(0) }), 'This archive is empty.'],
  ])('%s says so', async (_, bytes, text) => {
    show({ bytes, filename: 'x.zip' });
    await until(() => target.textContent.includes(text), text);
  });
});

describe('spreadsheets', () => {
  const book = () => {
    const wb = utils.book_new();
    utils.book_append_sheet(wb, utils.aoa_to_sheet([['Item', 'Price'], ['<b onclick=x()>tea</b>', 3.5]]), 'Prices');
    utils.book_append_sheet(wb, utils.aoa_to_sheet([['only']]), 'Other');
    return new Uint8Array(write(wb, { type: 'array', bookType: 'xlsx' }));
  };

  it('reads the sheet names and each sheet as a table whose cell text stays text', async () => {
    const wb = await openWorkbook(book());
    expect(wb.SheetNames).toEqual(['Prices', 'Other']);
    const { html, clipped } = sheetTable(wb, 'Prices');
    expect(clipped).toBeNull();
    const doc = new DOMParser().parseFromString(html, 'text/html');
    expect([...doc.querySelectorAll('td')].map((c) => c.textContent)).toEqual(['Item', 'Price', '<b onclick=x()>tea</b>', '3.5']);
    expect(doc.querySelector('b')).toBeNull();
  });

  // Written small, then made to claim the whole grid as a crafted file does: by its dimension
  // alone, or by a cell in the very last place (with 5,000 merged ranges for the table to look
  // through). Each case: the change to the sheet's XML and the rows and columns shown.
  it.each([
    ['its dimension', (xml) => xml.replace('<dimension ref="A1:B2"/>', '<dimension ref="A1:XFD1048576"/>')],
    [
      'a cell in the last place',
      (xml) => xml.replace('<dimension ref="A1:B2"/>', '').replace('</sheetData>', '<row r="1048576"><c r="XFD1048576" t="inlineStr"><is><t>end</t></is></c></row></sheetData>'),
    ],
  ])('a sheet claiming every cell there is by %s shows a bounded table and says how much it holds', async (_n, craft) => {
    const [shownRows, shownColumns] = [SHEET_LIMITS.rows, SHEET_LIMITS.columns];
    const wb = utils.book_new();
    const sheet = utils.aoa_to_sheet([['top left', 'b1'], ['a2']]);
    sheet['!merges'] = Array.from({ length: 5000 }, (_, i) => ({ s: { r: i * 2 + 4, c: 0 }, e: { r: i * 2 + 4, c: 1 } }));
    utils.book_append_sheet(wb, sheet, 'Huge');
    const files = unzipSync(new Uint8Array(write(wb, { type: 'array', bookType: 'xlsx' })));
    const name = 'xl/worksheets/sheet1.xml';
    const xml = strFromU8(files[name]);
    expect(xml).toContain('<dimension ref="A1:B2"/>');
    files[name] = strToU8(craft(xml));
    expect(strFromU8(files[name])).not.toBe(xml);
    const bytes = new Uint8Array(zipSync(files));
    expect(bytes.length).toBeLessThan(100_000);
    const { html, clipped } = sheetTable(await openWorkbook(bytes), 'Huge');
    expect(clipped).toEqual({ rows: 1048576, columns: 16384, shownRows, shownColumns });
    expect(html.match(/<tr/g)?.length).toBe(shownRows);
    expect(html.match(/<td/g)?.length).toBeLessThanOrEqual(shownRows * shownColumns);
    expect(html).toMatch(/^<table><tr><td[^>]*>top left<\/td>/);
    expect(sheetClippedText(clipped)).toBe('This sheet has 1,048,576 rows and 16,384 columns; the preview shows the first 1,000 rows and 50 columns.');
  });

  it('refuses a workbook that unpacks to too much before the library reads it', async () => {
    const bytes = book();
    const dv = new DataView(bytes.buffer);
    let eocd = bytes.length - 22;
    while (dv.getUint32(eocd, true) !== 0x06054b50) eocd--;
    dv.setUint32(dv.getUint32(eocd + 16, true) + 24, 400 << 20, true);
    await expect(openWorkbook(bytes)).rejects.toThrow('This file unpacks to more than 300 MB, too much to preview.');
  });
});

/** A small e-book written by hand: a package in OEBPS/, a navigation document, two chapters. */
function makeEpub({ navLinks, extra = {}, chapterTwo = '<p>Second</p>' } = {}) {
  const xhtml = (body) => `<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>c</title></head><body>${body}</body></html>`;
  return zipSync({
    mimetype: strToU8('application/epub+zip'),
    'META-INF/container.xml': strToU8(
      '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile media-type="application/oebps-package+xml"/><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>',
    ),
    'OEBPS/content.opf': strToU8(
      '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>  A Small  Book </dc:title></metadata>' +
        '<manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>' +
        '<item id="c1" href="text/one.xhtml" media-type="application/xhtml+xml"/><item id="c2" href="text/two%20b.xhtml" media-type="application/xhtml+xml"/>' +
        '<item id="pic" href="img/dot.png" media-type="image/png"/><item href="orphan.xhtml" media-type="application/xhtml+xml"/></manifest>' +
        '<spine page-progression-direction="rtl"><itemref idref="c1"/><itemref idref="pic"/><itemref idref="c2"/></spine></package>',
    ),
    'OEBPS/nav.xhtml': strToU8(xhtml(`<nav epub:type="toc"><ol>${navLinks}</ol></nav>`)),
    'OEBPS/text/one.xhtml': strToU8(xhtml(`<h1>First</h1><img src="../img/dot.png"/><img src="../img/missing.png"/>${hostile}`)),
    'OEBPS/text/two b.xhtml': strToU8(xhtml(chapterTwo)),
    'OEBPS/img/dot.png': new Uint8Array([1, 2, 3]),
    ...extra,
  });
}

describe('e-book reader', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['OEBPS/', 'text/../img/./a%20b.png#frag', 'OEBPS/img/a b.png'],
    ['OEBPS/text/', '../../x.xhtml?q=1', 'x.xhtml'],
    ['', 'a//b.xhtml', 'a/b.xhtml'],
  ])('resolves %s + %s to %s', (folder, ref, path) => {
    expect(resolvePath(folder, ref)).toBe(path);
  });

  it('reads the package: title, readable chapters in spine order, first label of a chapter kept, direction', async () => {
    const book = await openEpub(
      makeEpub({
        navLinks:
          '<li><a href="text/one.xhtml#top">  One\n  again </a></li><li><a href="text/one.xhtml">Duplicate</a></li>' +
          '<li><a href="#local">skip</a></li><li><a href="https://x.example/two.xhtml">remote</a></li>',
      }),
      'b.epub',
    );
    expect(book.title).toBe('A Small Book');
    expect(book.direction).toBe('rtl');
    expect(book.chapters).toEqual([
      { path: 'OEBPS/text/one.xhtml', label: 'One again' },
      { path: 'OEBPS/text/two b.xhtml', label: '' },
    ]);
    expect(book.key).toMatch(/^[0-9a-f]{64}$/);
    const doc = new DOMParser().parseFromString(await book.chapterBody(0), 'text/html');
    const [found, missing] = doc.querySelectorAll('img');
    expect(found.getAttribute('src')).toBe('data:image/png;base64,AQID');
    expect(missing.hasAttribute('src')).toBe(false);
    expectHarmless(doc);
    expect(doc.querySelector('style')).toBeNull();
  });

  it.each([
    ['no container', { 'META-INF/container.xml': null }, 'missing "META-INF/container.xml" in the EPUB'],
    ['a container without a package', { 'META-INF/container.xml': strToU8('<container><rootfiles><rootfile/></rootfiles></container>') }, 'EPUB container names no package file'],
    ['broken XML', { 'OEBPS/content.opf': strToU8('<package><manifest>') }, 'invalid EPUB XML'],
    ['no readable chapters', { 'OEBPS/content.opf': strToU8('<package><manifest><item id="p" href="a.png" media-type="image/png"/></manifest><spine><itemref idref="p"/></spine></package>') }, 'EPUB has no readable chapters'],
  ])('%s fails with its text', async (_, change, text) => {
    const files = {};
    const base = makeEpub({ navLinks: '' });
    const { unzipSync } = await import('fflate');
    Object.assign(files, unzipSync(base));
    for (const [k, v] of Object.entries(change)) {
      if (v === null) delete files[k];
      else files[k] = v;
    }
    await expect(openEpub(zipSync(files), 'x.epub')).rejects.toThrow(text);
  });

  it('opens again where it was left; another file starts at its first chapter; settings are kept', async () => {
    const bytes = makeEpub({ navLinks: '<li><a href="text/one.xhtml">One</a></li><li><a href="text/two%20b.xhtml">Two</a></li>' });
    show({ bytes, filename: 'b.epub' });
    await frameOf('EPUB chapter');
    const select = /** @type {HTMLSelectElement} */ (target.querySelector('select[aria-label="Chapter"]'));
    expect([...select.options].map((o) => o.textContent)).toEqual(['One', 'Two']);
    expect(target.querySelector('button[aria-label="Previous chapter"]').disabled).toBe(true);
    target.querySelector('button[aria-label="Next chapter"]').click();
    await until(() => framePage(target.querySelector('iframe')).body.textContent.includes('Second'), 'chapter two');
    target.querySelector('button[aria-label="Larger text"]').click();
    const themeButton = [...target.querySelectorAll('button')].find((b) => b.title === 'Page theme');
    themeButton.click();
    flushSync();
    expect(themeButton.textContent).toBe('Sepia');
    expect(readSettings()).toEqual({ mode: 'paged', theme: 'sepia', fontPx: 18 });
    expect(target.querySelector('iframe').getAttribute('srcdoc')).toContain('font-size:18px');
    unmount(component);

    show({ bytes, filename: 'b.epub' });
    await until(() => target.querySelector('iframe') && framePage(target.querySelector('iframe')).body.textContent.includes('Second'), 'the kept chapter');
    unmount(component);

    show({ bytes: makeEpub({ navLinks: '', chapterTwo: '<p>Changed</p>' }), filename: 'b.epub' });
    await until(() => target.querySelector('iframe') && framePage(target.querySelector('iframe')).body.textContent.includes('First'), 'the first chapter');
    expect([...target.querySelectorAll('select option')].map((o) => o.textContent)).toEqual(['Chapter 1 of 2', 'Chapter 2 of 2']);
  });

  it.each([
    ['{"mode":"scroll","theme":"dark","fontPx":24}', { mode: 'scroll', theme: 'dark', fontPx: 24 }],
    ['{"mode":"sideways","theme":"neon","fontPx":30}', { mode: 'paged', theme: 'light', fontPx: 16 }],
    ['not json', { mode: 'paged', theme: 'light', fontPx: 16 }],
  ])('settings %s read as %o', (stored, settings) => {
    localStorage.setItem(READER_SETTINGS_KEY, stored);
    expect(readSettings()).toEqual(settings);
  });
});
