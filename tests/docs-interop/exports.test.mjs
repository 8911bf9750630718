// The document exports read by real programs: a Word export opened by LibreOffice (headless) and
// turned into a PDF and a PNG, whose pages, text and image are checked with poppler; an e-book
// export checked by unzip and by epubcheck. The exporters run over a standards DOM (jsdom) here,
// the same modules the interface runs in its web view.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtemp, rm, writeFile, readFile, stat } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { deflateSync } from 'node:zlib';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', '..', 'web');
const webRequire = createRequire(join(web, 'package.json'));

async function have(tool) {
  try {
    await run('sh', ['-c', `command -v ${tool}`]);
    return true;
  } catch {
    return false;
  }
}

let dir, exportDocx, exportEpub, parseDocument, serializeDocument, newDocument, normalizeBody;

before(async () => {
  // The exporters and DOMPurify take the DOM from the global window, as in the web view.
  const { JSDOM } = webRequire('jsdom');
  const { window } = new JSDOM('<!doctype html><html><body></body></html>');
  globalThis.window = window;
  globalThis.document = window.document;
  globalThis.DOMParser = window.DOMParser;
  const mod = (p) => import(pathToFileURL(join(web, p)).href);
  ({ exportDocx } = await mod('docs/export-docx.js'));
  ({ exportEpub } = await mod('docs/export-epub.js'));
  ({ parseDocument, serializeDocument, newDocument, normalizeBody } = await mod('docs/format.js'));
  dir = await mkdtemp(join(tmpdir(), 'qm-docs-interop-'));
});

after(async () => {
  if (dir) await rm(dir, { recursive: true, force: true });
});

// A real PNG: 64 × 32 pixels of one colour.
function png(w, h, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The document goes through the file format first, in the form every body is saved in.
function fixture() {
  const d = newDocument('Quarterly Plan', '2026-02-01T09:00:00Z');
  d.meta.author = 'Ann Example';
  d.meta.language = 'en';
  d.meta.page = { size: 'a4', marginMm: 20, numbering: true };
  d.media = [{ id: 'i1', type: 'image/png', data: png(64, 32, [37, 99, 235]).toString('base64') }];
  d.bodyHtml =
    '<toc></toc><h1>Goals for the quarter</h1><p>Plain text with <b>bold</b>, <i>italic</i> and <span style="color: #e11d48">red words</span>.</p>' +
    '<ul><li>Bullet alpha</li><li>Bullet beta<ol><li>Nested step</li></ol></li></ul>' +
    '<ol style="list-style-type: upper-roman"><li>Roman one</li><li>Roman two</li></ol>' +
    '<ul data-tasks="1"><li data-checked="true">Task finished</li><li data-checked="false">Task open</li></ul>' +
    '<blockquote><p>A quoted remark</p></blockquote><pre>code line one\ncode line two</pre>' +
    '<figure data-width="50"><img data-ref="i1" alt="Blue bar"><figcaption>Figure caption text</figcaption></figure>' +
    '<p>See <a href="https://example.test/plan">the plan</a> and <a href="#h-second-page-heading">below</a>.</p>' +
    '<pagebreak></pagebreak><h2>Second page heading</h2><p>Text after the page break.</p>';
  d.bodyHtml = normalizeBody(d.bodyHtml);
  const text = serializeDocument(d);
  return parseDocument(text).doc;
}

test('a Word export opens in LibreOffice and renders to a PDF and a PNG', async (t) => {
  if (!(await have('soffice')) || !(await have('pdfinfo'))) {
    t.skip('LibreOffice (libreoffice-writer-nogui) or poppler-utils is not installed');
    return;
  }
  const docx = join(dir, 'plan.docx');
  await writeFile(docx, exportDocx(fixture()).bytes);
  await run('unzip', ['-tq', docx]);
  await run(
    'soffice',
    [`-env:UserInstallation=${pathToFileURL(join(dir, 'lo-profile')).href}`, '--headless', '--norestore', '--convert-to', 'pdf', '--outdir', dir, docx],
    { timeout: 180000, env: { ...process.env, HOME: dir } },
  );
  const pdf = join(dir, 'plan.pdf');
  assert.ok((await stat(pdf)).size > 1000, 'LibreOffice wrote the PDF');

  const info = (await run('pdfinfo', [pdf])).stdout;
  assert.match(info, /^Pages:\s+2$/m, 'the page break gives a second page');
  assert.match(info, /^Title:\s+Quarterly Plan$/m);
  assert.match(info, /^Author:\s+Ann Example$/m);

  const text = (await run('pdftotext', ['-layout', pdf, '-'])).stdout;
  for (const words of [
    'Goals for the quarter', 'Plain text with bold, italic and red words', 'Bullet alpha', 'Nested step', 'Roman one',
    'Task finished', 'A quoted remark', 'code line two', 'Figure caption text', 'Second page heading', 'Text after the page break',
  ]) {
    assert.ok(text.includes(words), `the PDF shows "${words}"`);
  }
  // Roman numbering, the table of contents and the page numbers of the footer.
  assert.match(text, /II\.\s+Roman two/);
  const [first, second] = text.split('\f');
  // The table of contents comes first and lists both headings.
  assert.ok(first.includes('Second page heading'), 'the contents list the heading of page 2');
  assert.ok(first.indexOf('Second page heading') < first.indexOf('Plain text'), 'the contents come first');
  assert.match(first.trim(), /\b1$/, 'page 1 carries its number');
  assert.match(second.trim(), /\b2$/, 'page 2 carries its number');

  const images = (await run('pdfimages', ['-list', pdf])).stdout.trim().split('\n').slice(2);
  assert.equal(images.length, 1, 'the figure is in the PDF');
  assert.match(images[0], /\s64\s+32\s/);

  await run('pdftoppm', ['-png', '-r', '40', '-f', '1', '-l', '1', pdf, join(dir, 'page')]);
  const shot = await readFile(join(dir, 'page-1.png'));
  assert.equal(shot.subarray(1, 4).toString(), 'PNG');
  assert.ok(shot.length > 2000, 'the page image has content');
  // Kept for a person to look at when the build asks for it.
  if (process.env.QM_DOCS_INTEROP_OUT) await writeFile(join(process.env.QM_DOCS_INTEROP_OUT, 'docx-page-1.png'), shot);
});

test('an e-book export is a valid EPUB with its container', async (t) => {
  const epub = join(dir, 'plan.epub');
  await writeFile(epub, exportEpub(fixture()).bytes);
  await run('unzip', ['-tq', epub]);
  const listing = (await run('unzip', ['-Z1', epub])).stdout.trim().split('\n');
  assert.deepEqual(listing.slice(0, 2), ['mimetype', 'META-INF/container.xml']);
  const container = (await run('unzip', ['-p', epub, 'META-INF/container.xml'])).stdout;
  assert.match(container, /full-path="OEBPS\/content\.opf"/);
  if (!(await have('epubcheck'))) {
    t.skip('epubcheck is not installed');
    return;
  }
  // Debian ships the checker as a jar behind the command name.
  const jar = '/usr/share/java/epubcheck.jar';
  const [cmd, args] = (await stat(jar).catch(() => null)) ? ['java', ['-jar', jar, epub]] : ['epubcheck', [epub]];
  const r = await run(cmd, args, { timeout: 120000 }).catch((e) => e);
  assert.equal(r.code ?? 0, 0, `epubcheck: ${r.stdout}\n${r.stderr}`);
  assert.match(r.stdout, /No errors or warnings detected/);
});
