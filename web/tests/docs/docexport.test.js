// @vitest-environment jsdom
// The document exports: the stored ZIP checked by unzip, the Word package's parts, the e-book's
// package and identifier, the print page, and saving through the dialog and write_file.
import { describe, it, expect, beforeEach } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import PrintView from '../../docs/export-print-view.svelte';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { zipStored, crc32 } from '../../docs/export-zip.js';
import { exportDocx, exportDocxFromFile, imageSize } from '../../docs/export-docx.js';
import { exportEpub, epubIdentifier } from '../../docs/export-epub.js';
import { printDocument, printDocumentFromFile, PRINT_POLICY } from '../../docs/export-print.js';
import { saveExport, exportFileName, DOCX_FILTER } from '../../docs/export-save.js';
import { newDocument, DocumentFormatError } from '../../docs/format.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { base64ToBytes, bytesToBase64 } from '../../app/base64.js';
import { createBus, createHostWindow } from '../support/fake-host.js';

// A 1200 × 600 PNG header is all the size reading needs.
function pngOf(w, h) {
  const b = new Uint8Array(33);
  b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(b.buffer).setUint32(16, w);
  new DataView(b.buffer).setUint32(20, h);
  return bytesToBase64(b);
}

/** The entries of a stored ZIP, read from its central directory: name → {data, offset}. */
function unzip(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const end = bytes.length - 22;
  expect(v.getUint32(end, true)).toBe(0x06054b50);
  const count = v.getUint16(end + 10, true);
  let p = v.getUint32(end + 16, true);
  const out = new Map();
  const dec = new TextDecoder();
  for (let i = 0; i < count; i++) {
    const method = v.getUint16(p + 10, true);
    const size = v.getUint32(p + 20, true);
    const nameLen = v.getUint16(p + 28, true);
    const offset = v.getUint32(p + 42, true);
    const name = dec.decode(bytes.subarray(p + 46, p + 46 + nameLen));
    const start = offset + 30 + v.getUint16(offset + 26, true);
    out.set(name, { method, data: bytes.subarray(start, start + size), text: () => dec.decode(bytes.subarray(start, start + size)) });
    p += 46 + nameLen;
  }
  return out;
}

function doc(bodyHtml, media = [], page = {}) {
  const d = newDocument('Report', '2026-02-01T09:00:00Z');
  d.bodyHtml = bodyHtml;
  d.media = media;
  d.meta.page = { ...d.meta.page, ...page };
  return d;
}

const part = (bytes, name) => unzip(bytes).get(name)?.text() ?? null;
const documentXml = (d) => part(exportDocx(d).bytes, 'word/document.xml');

describe('stored ZIP', () => {
  it('is a valid archive for unzip, with UTF-8 names and the standard CRC-32', () => {
    expect(crc32(new TextEncoder().encode('123456789'))).toBe(0xcbf43926);
    const bytes = zipStored([
      { name: 'mimetype', data: 'application/epub+zip' },
      { name: 'dir/Größe.txt', data: 'ä'.repeat(1000) },
      { name: 'empty', data: new Uint8Array(0) },
    ]);
    const dir = mkdtempSync(join(tmpdir(), 'qm-zip-'));
    try {
      writeFileSync(join(dir, 'a.zip'), bytes);
      const tested = execFileSync('unzip', ['-t', join(dir, 'a.zip')]).toString();
      expect(tested).toContain('No errors detected');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    // The first entry's name starts right after the 30-byte local header.
    expect(new TextDecoder().decode(bytes.subarray(30, 38))).toBe('mimetype');
    expect([...unzip(bytes).values()].every((e) => e.method === 0)).toBe(true);
    expect(unzip(bytes).get('dir/Größe.txt').text()).toBe('ä'.repeat(1000));
  });
});

describe('Word export', () => {
  it('writes the parts in order with the relationships as they are met', () => {
    const d = doc('<p><a href="mailto:a">m</a> <a href="#h-a">x</a> <a href="https://b.test/?q=1&amp;r=2">b</a></p><h1 id="h-a">A</h1>', [], {
      numbering: true,
    });
    const z = unzip(exportDocx(d).bytes);
    expect([...z.keys()]).toEqual([
      '[Content_Types].xml', '_rels/.rels', 'docProps/core.xml', 'word/document.xml', 'word/_rels/document.xml.rels',
      'word/styles.xml', 'word/numbering.xml', 'word/footer1.xml',
    ]);
    const rels = z.get('word/_rels/document.xml.rels').text();
    expect([...rels.matchAll(/Id="([^"]+)"/g)].map((m) => m[1])).toEqual(['rIdStyles', 'rIdNumbering', 'rId100', 'rId101', 'rIdFooter']);
    expect(rels).toContain('Id="rId100" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="mailto:a" TargetMode="External"');
    expect(rels).toContain('Target="https://b.test/?q=1&amp;r=2"');
    const xml = z.get('word/document.xml').text();
    expect(xml).toContain('<w:hyperlink w:anchor="h-a">');
    expect(xml).toContain('<w:bookmarkStart w:id="1" w:name="h-a"/><w:bookmarkEnd w:id="1"/>');
    expect(xml).toContain('<w:footerReference w:type="default" r:id="rIdFooter"/>');
    expect(z.get('[Content_Types].xml').text()).toContain('/word/footer1.xml');
    expect(z.get('word/footer1.xml').text()).toContain('<w:fldSimple w:instr=" PAGE ">');
  });

  it('leaves the footer out without page numbers', () => {
    const z = unzip(exportDocx(doc('<p>x</p>')).bytes);
    expect(z.has('word/footer1.xml')).toBe(false);
    expect(z.get('word/_rels/document.xml.rels').text()).not.toContain('rIdFooter');
    expect(z.get('[Content_Types].xml').text()).not.toContain('footer');
    expect(z.get('word/document.xml').text()).toContain('<w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134" w:header="708" w:footer="708" w:gutter="0"/>');
  });

  it('sizes an image from its header to the text width', () => {
    const d = doc('<figure data-width="50"><img data-ref="i1" alt="chart"><figcaption> Sales </figcaption></figure>', [
      { id: 'i1', type: 'image/png', data: pngOf(1200, 600) },
    ]);
    const z = unzip(exportDocx(d).bytes);
    const xml = z.get('word/document.xml').text();
    expect(xml).toContain('<wp:extent cx="3060065" cy="1530033"/>');
    expect(xml).toContain('<wp:docPr id="1" name="Image 1" descr="chart"/>');
    expect(xml).toContain('<w:p><w:pPr><w:jc w:val="center"/></w:pPr><w:r><w:rPr><w:i/><w:color w:val="555555"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t xml:space="preserve">Sales</w:t></w:r></w:p>');
    expect(z.get('word/_rels/document.xml.rels').text()).toContain('Id="rId100" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"');
    expect(z.get('word/media/image1.png').data.length).toBe(33);
  });

  it('floats a left or right image and writes nothing for a missing one', () => {
    const media = [{ id: 'i1', type: 'image/gif', data: 'R0lGODlhAQABAAAAACw=' }];
    const xml = documentXml(doc('<figure data-align="right"><img data-ref="i1"><figcaption>c</figcaption></figure>', media));
    expect(xml).toContain('<wp:positionH relativeFrom="column"><wp:align>right</wp:align></wp:positionH>');
    expect(xml).toContain('<w:jc w:val="right"/>');
    const missing = documentXml(doc('<figure><img data-ref="i9"><figcaption>lost</figcaption></figure><toc></toc>'));
    expect(missing).not.toMatch(/<w:drawing|lost|<w:hyperlink/);
  });

  it.each([
    ['a final line break', '<p>a<br></p>', '<w:p><w:r><w:t xml:space="preserve">a</w:t></w:r></w:p>'],
    ['runs in schema order', '<p><b><i><span style="color: #e11d48; font-size: 14pt" data-font="serif"><u>x</u></span></i></b></p>',
      '<w:rPr><w:rFonts w:ascii="Cambria" w:hAnsi="Cambria"/><w:b/><w:i/><w:color w:val="E11D48"/><w:sz w:val="28"/><w:szCs w:val="28"/><w:u w:val="single"/></w:rPr>'],
    ['paragraph properties', '<p style="text-align: justify; margin-left: 80px; text-indent: 1.5em; line-height: 1.5; margin-top: 6pt">x</p>',
      '<w:pPr><w:spacing w:before="120" w:line="360" w:lineRule="auto"/><w:ind w:left="1440" w:firstLine="360"/><w:jc w:val="both"/></w:pPr>'],
    ['a quote', '<blockquote><p>q</p><blockquote><p>r</p></blockquote></blockquote>', '<w:p><w:pPr><w:ind w:left="720"/></w:pPr><w:r><w:t xml:space="preserve">r</w:t></w:r></w:p>'],
    ['code lines', '<pre>a\n\nb</pre>', '<w:rFonts w:ascii="Consolas" w:hAnsi="Consolas"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t xml:space="preserve"> </w:t>'],
    ['a task list', '<ul data-tasks="1"><li data-checked="true">done<ul><li>sub</li></ul></li></ul>',
      '<w:p><w:pPr><w:ind w:left="720"/></w:pPr><w:r><w:t xml:space="preserve">☑ </w:t></w:r><w:r><w:t xml:space="preserve">done</w:t></w:r></w:p><w:p><w:pPr><w:ind w:left="1440"/></w:pPr><w:r><w:t xml:space="preserve">☐ </w:t></w:r>'],
    ['a page break and a divider', '<pagebreak></pagebreak><hr>', '<w:p><w:r><w:br w:type="page"/></w:r></w:p><w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="AAAAAA"/></w:pBdr></w:pPr></w:p>'],
    ['a contents list', '<toc></toc><h1 id="h-a">A</h1><h3 id="h-b">B</h3>', '<w:p><w:pPr><w:ind w:left="720"/></w:pPr><w:hyperlink w:anchor="h-b">'],
    ['a block inside a line', '<p>a<span>b</span></p><li>x<p>y</p></li>', '<w:t xml:space="preserve">x</w:t></w:r><w:r><w:br/></w:r><w:r><w:t xml:space="preserve">y</w:t>'],
  ])('%s', (_n, body, want) => {
    expect(documentXml(doc(body))).toContain(want);
  });

  it('numbers lists by style and level; two numbered lists share one instance', () => {
    const xml = documentXml(doc('<ol><li>a<ol style="list-style-type: lower-roman"><li>b</li></ol></li></ol><p>x</p><ol><li>c</li></ol><ul><li>d</li></ul>'));
    const nums = [...xml.matchAll(/<w:ilvl w:val="(\d)"\/><w:numId w:val="(\d)"\/>/g)].map((m) => `${m[2]}/${m[1]}`);
    expect(nums).toEqual(['2/0', '5/1', '2/0', '1/0']);
  });

  it('writes no contents paragraphs without headings and propagates a refused source', () => {
    expect(documentXml(doc('<toc></toc><p>x</p>'))).not.toContain('hyperlink');
    expect(() => exportDocxFromFile('<qdoc version="1">')).toThrow(DocumentFormatError);
  });

  it.each([
    ['png', 'image/png', pngOf(1200, 600), [1200, 600]],
    ['gif', 'image/gif', 'R0lGODlhCgAFAIAAAAAAAP///ywAAAAACgAFAAACBISPqVcAOw==', [10, 5]],
    ['short png', 'image/png', 'iVBORw0KGgo=', [600, 400]],
    ['bmp', 'image/bmp', 'Qk0eAAAAAAAAABoAAAAMAAAAAQABAAEAGAAAAP8A', [600, 400]],
  ])('reads the size of a %s', (_n, type, data, size) => {
    expect(imageSize(base64ToBytes(data), type)).toEqual(size);
  });

  it('reads JPEG and WebP frame headers', () => {
    // SOI, an APP0 segment to skip, then SOF0 with height 300 and width 400.
    const jpeg = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, 0xff, 0xc0, 0, 11, 8, 0x01, 0x2c, 0x01, 0x90, 1, 0, 0, 0, 0]);
    expect(imageSize(jpeg, 'image/jpeg')).toEqual([400, 300]);
    const webp = new Uint8Array(40);
    webp.set(new TextEncoder().encode('RIFF\0\0\0\0WEBPVP8X'));
    webp.set([99, 0, 0, 49, 0, 0], 24);
    expect(imageSize(webp, 'image/webp')).toEqual([100, 50]);
  });
});

describe('e-book export', () => {
  it('packs mimetype first and points images at their files once', () => {
    const media = [{ id: 'i1', type: 'image/png', data: pngOf(2, 2) }];
    const d = doc('<h1 id="h-a">A</h1><h2 id="h-b">B</h2><toc></toc><figure data-width="40" data-align="left"><img data-ref="i1"></figure><p><img data-ref="i1" alt="again"><img data-ref="i2"></p><ul data-tasks="1"><li data-checked="true">t</li></ul><pagebreak></pagebreak>', media);
    d.meta.modified = '2026-02-02T10:00:00.123Z';
    const z = unzip(exportEpub(d).bytes);
    expect([...z.keys()]).toEqual([
      'mimetype', 'META-INF/container.xml', 'OEBPS/content.opf', 'OEBPS/nav.xhtml', 'OEBPS/content.xhtml', 'OEBPS/style.css', 'OEBPS/images/i1.png',
    ]);
    expect(z.get('mimetype').text()).toBe('application/epub+zip');
    const opf = z.get('OEBPS/content.opf').text();
    expect(opf.match(/id="img\d"/g)).toEqual(['id="img0"']);
    expect(opf).toContain('<meta property="dcterms:modified">2026-02-02T10:00:00Z</meta>');
    expect(opf).toContain('<dc:identifier id="pub-id">urn:quillmere:qdoc:report:2026-02-01T09:00:00Z</dc:identifier>');
    const content = z.get('OEBPS/content.xhtml').text();
    expect(content).toContain('<figure data-align="left" data-width="40" style="width: 40%"><img alt="" src="images/i1.png"/></figure>');
    expect(content).not.toContain('i2');
    expect(content).toContain('<ul class="tasks"><li>☑ t</li></ul>');
    expect(content).toContain('<div class="inline-toc"><ul><li><a href="#h-a">A</a></li><li style="margin-left: 1.25em"><a href="#h-b">B</a></li></ul></div>');
    expect(content).toContain('<hr class="pagebreak"/>');
    // The content document is well-formed XML.
    const parsed = new DOMParser().parseFromString(content, 'application/xml');
    expect(parsed.getElementsByTagName('parsererror').length).toBe(0);
    expect(z.get('OEBPS/nav.xhtml').text()).toContain('<li style="margin-left: 1.25em"><a href="content.xhtml#h-b">B</a></li>');
  });

  it('links the title in the navigation of a book without headings', () => {
    const d = doc('<p>x</p>');
    d.meta.title = '';
    const nav = part(exportEpub(d).bytes, 'OEBPS/nav.xhtml');
    expect(nav).toContain('<ol><li><a href="content.xhtml">Untitled</a></li></ol>');
    expect(nav).toContain('xml:lang="en"');
  });

  it.each([
    ['Q3 / Plan!', '2026-02-01T09:00:00Z', 'urn:quillmere:qdoc:q3-plan:2026-02-01T09:00:00Z'],
    ['', '', 'urn:quillmere:qdoc:document:undated'],
  ])('identifier of %j', (title, created, id) => expect(epubIdentifier(title, created)).toBe(id));
});

describe('print page', () => {
  it('has its own policy, the fonts, the page set-up and a header with the title', () => {
    const d = doc('<p>x</p>', [], { size: 'letter', marginMm: 15, numbering: true });
    d.meta.language = 'de';
    const { title, doc: page } = printDocument(d);
    expect(title).toBe('Report');
    expect(page.startsWith('<!doctype html><html lang="de"><head><meta charset="utf-8">')).toBe(true);
    expect(page).toContain(`<meta http-equiv="Content-Security-Policy" content="${PRINT_POLICY}">`);
    expect(page).not.toContain('font-src *');
    expect(page.match(/@font-face/g).length).toBe(12);
    expect(page).toContain('@page{size:letter;margin:15mm 0}');
    expect(page).toContain('@bottom-center{content:counter(page)');
    expect(page).toContain('<header class="doc-head"><h1>Report</h1></header>');
  });

  it('leaves the header out for an empty title or a leading h1, and the counter without numbering', () => {
    const untitled = doc('<p>x</p>');
    untitled.meta.title = '';
    expect(printDocument(untitled).doc).not.toContain('doc-head"');
    const h1 = printDocument(doc('<h1>Big</h1>')).doc;
    expect(h1).not.toContain('<header');
    expect(h1).not.toContain('counter(page)');
    expect(() => printDocumentFromFile('nonsense')).toThrow(DocumentFormatError);
    expect(() => printDocument({ ...doc('x'), version: 2 })).toThrow('qdoc: can only write version 1');
  });
});

describe('saving an export', () => {
  let win;
  beforeEach(() => {
    let answer = null;
    win = createHostWindow('docs', createBus(), {
      'plugin:dialog|save': () => answer,
      write_file: () => null,
    });
    win.answer = (a) => (answer = a);
    setTransport(hostTransport(win.host));
  });

  it('writes nothing when the dialog is cancelled', async () => {
    expect(await saveExport({ bytes: new Uint8Array([1]), name: 'a.docx', filter: DOCX_FILTER })).toBe(null);
    expect(win.callsOf('write_file')).toEqual([]);
  });

  it('writes the bytes to the chosen path', async () => {
    win.answer('/home/u/a.docx');
    const bytes = exportDocx(doc('<p>x</p>')).bytes;
    expect(await saveExport({ bytes, name: exportFileName('Q3: plan', 'docx'), filter: DOCX_FILTER })).toBe('/home/u/a.docx');
    expect(win.callsOf('plugin:dialog|save')).toEqual([{ defaultPath: 'Q3- plan.docx', filters: [DOCX_FILTER] }]);
    const [w] = win.callsOf('write_file');
    expect(w.path).toBe('/home/u/a.docx');
    expect(base64ToBytes(w.contentsB64)).toEqual(bytes);
  });
});

describe('print view', () => {
  it('shows the page in a frame without scripts and prints with only the overlay showing', async () => {
    let printingDuringCall = null;
    const win = createHostWindow('docs', createBus(), {
      webview_print: () => {
        printingDuringCall = document.body.classList.contains('printing');
        return null;
      },
    });
    setTransport(hostTransport(win.host));
    const target = document.createElement('div');
    document.body.replaceChildren(target);
    let closed = 0;
    const view = mount(PrintView, { target, props: { doc: printDocument(doc('<p>x</p>')).doc, onClose: () => closed++ } });
    flushSync();
    const overlay = document.querySelector('.print-overlay');
    expect(overlay.parentElement).toBe(document.body);
    expect(overlay.getAttribute('aria-label')).toBe('Print view');
    const frame = overlay.querySelector('iframe');
    expect(frame.getAttribute('title')).toBe('Printable document');
    expect(frame.getAttribute('sandbox')).toBe('allow-same-origin allow-modals');
    const button = (label) => [...overlay.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
    button('Print / Save as PDF').click();
    await new Promise((r) => setTimeout(r, 0));
    expect(win.callsOf('webview_print').length).toBe(1);
    expect(printingDuringCall).toBe(true);
    expect(document.body.classList.contains('printing')).toBe(false);
    button('Close').click();
    expect(closed).toBe(1);
    unmount(view);
    expect(document.querySelector('.print-overlay')).toBe(null);
  });
});
