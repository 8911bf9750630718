// @vitest-environment jsdom
import { describe, it, expect, afterEach, beforeEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { zipSync, strToU8 as fflateStrToU8 } from 'fflate';
import { utils, write } from 'xlsx';
import FilePreview from '../files/preview/FilePreview.svelte';
import { until as untilShown } from './fake-host.js';
import { openWorkbook, sheetTable } from '../files/viewers/sheet-work.js';
import { openEpub, readSettings, resolvePath, SETTINGS_KEY } from '../files/viewers/epub.js';
import { exportDocx } from '../docs/export-docx.js';
import { newDocument } from '../docs/format.js';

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
    show({ bytes: new Uint8Array([0x89, 0x50]), contentType: type, filename: name });
    await until(() => target.querySelector('img'), 'the image');
    expect(made[0].type).toBe(blobType);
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
    const doc = new DOMParser().parseFromString(sheetTable(wb, 'Prices'), 'text/html');
    expect([...doc.querySelectorAll('td')].map((c) => c.textContent)).toEqual(['Item', 'Price', '<b onclick=x()>tea</b>', '3.5']);
    expect(doc.querySelector('b')).toBeNull();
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
    localStorage.setItem(SETTINGS_KEY, stored);
    expect(readSettings()).toEqual(settings);
  });
});
