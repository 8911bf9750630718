// End to end: every file viewer in the real application under Xvfb, reached the way a user does:
// files uploaded into the files window through the native dialog, opened with a double click.
// The fixtures are made here: office files by LibreOffice, audio and video by ffmpeg, archives by
// zip, the rest written out. Each viewer is checked on a screenshot (its colour share) and on what
// the page shows; the hostile ones (a PDF with an opening script, an SVG and a mail file with
// scripts, Markdown with script attributes, a zip bomb) must leave the page's marker unset and
// the web process within its memory.
// Needs QM_APP_BINARY and QM_FAKE_SERVICE.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { waitFor } from './webdriver.mjs';
import { run, openApp, invoke, signIn, shot, expectShot, openFilesWindow, appProcesses, hasXdotool, typeInNative, startHome, endHome } from './harness.mjs';

const js = JSON.stringify;
const MiB = 1048576;

let home, env, service, dir;

before(async () => {
  ({ home, service, env } = await startHome('viewers'));
  dir = join(home, 'fixtures');
  await mkdir(dir);
});

after(() => endHome({ service, home }));

// ---- fixtures ----

const sh = (cmd, args, cwd = dir) => run(cmd, args, { cwd, timeout: 120000, maxBuffer: 16 << 20 });

/** Office files through LibreOffice (a profile of its own per `lane`, so lanes run side by side). */
async function office(source, target, lane = 'a') {
  const profile = `-env:UserInstallation=file://${join(home, `lo-profile-${lane}`)}`;
  await sh('soffice', [profile, '--headless', '--convert-to', target, '--outdir', dir, join(dir, source)]);
}

/** A PDF written out from its objects (numbered from 1; a `stream` object gets its length). */
function pdfFile(objects) {
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    const body = typeof o === 'string' ? o : `<< /Length ${o.stream.length} >>\nstream\n${o.stream}\nendstream`;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  return out + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

/** A green page whose document opens with a script (an alert and a form sent to loopback). */
const hostilePdf = () =>
  pdfFile([
    '<< /Type /Catalog /Pages 2 0 R /OpenAction 4 0 R /Names << /JavaScript << /Names [(x) 4 0 R] >> >> >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 5 0 R /Resources << >> >>',
    '<< /S /JavaScript /JS (app.alert\\("pdf script ran"\\); this.submitForm\\("http://127.0.0.1:9/leak"\\);) >>',
    { stream: '0 0.75 0 rg 0 0 400 300 re f' },
  ]);

/** `n` grey pages, one under the other in the viewer. */
function longPdf(n) {
  const kids = Array.from({ length: n }, (_, i) => `${3 + 2 * i} 0 R`).join(' ');
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', `<< /Type /Pages /Kids [${kids}] /Count ${n} >>`];
  for (let i = 0; i < n; i++) {
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Contents ${4 + 2 * i} 0 R /Resources << >> >>`);
    objects.push({ stream: '0.5 g 50 50 500 700 re f' });
  }
  return pdfFile(objects);
}

/** Sets the uncompressed size the central directory gives for the entry `name`. */
function claimSize(zip, name, size) {
  let end = zip.length - 22;
  while (zip.readUInt32LE(end) !== 0x06054b50) end--;
  let at = zip.readUInt32LE(end + 16);
  for (let n = zip.readUInt16LE(end + 10); n > 0; n--) {
    const nameLength = zip.readUInt16LE(at + 28);
    if (zip.toString('utf8', at + 46, at + 46 + nameLength) === name) {
      zip.writeUInt32LE(size, at + 24);
      return zip;
    }
    at += 46 + nameLength + zip.readUInt16LE(at + 30) + zip.readUInt16LE(at + 32);
  }
  throw new Error(`no entry ${name}`);
}

const HOSTILE_HTML =
  '<script>top.__qmViewerMarker = "script"</script>' +
  '<img src="x" onerror="top.__qmViewerMarker = \'onerror\'">' +
  '<a href="javascript:top.__qmViewerMarker=\'link\'">link</a>';

async function makeFixtures() {
  const xhtml = (title, body) =>
    `<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>${title}</title></head><body>${body}</body></html>`;
  await Promise.all([
    writeFile(join(dir, 'sheet.csv'), 'Quarter,Revenue\nQ1,100\nQ2,250\nQ3,175\n'),
    writeFile(
      join(dir, 'sheets.fods'),
      '<?xml version="1.0" encoding="UTF-8"?><office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet>' +
        ['Prices', 'Stock'].map((n) => `<table:table table:name="${n}"><table:table-row><table:table-cell office:value-type="string"><text:p>${n} cell</text:p></table:table-cell></table:table-row></table:table>`).join('') +
        '</office:spreadsheet></office:body></office:document>',
    ),
    writeFile(
      join(dir, 'report.html'),
      '<html><body><p>Viewer report</p><table><tr><td bgcolor="#0050d0" width="600" height="320">Blue block</td></tr></table></body></html>',
    ),
    writeFile(join(dir, 'notes.txt'), Buffer.concat([Buffer.from('Plain notes line one\nbad byte: '), Buffer.from([0xff, 0xfe]), Buffer.from('\nend\n')])),
    writeFile(join(dir, 'readme.md'), `# Read me\n\n| Name | Value |\n|------|-------|\n| one | 1 |\n\n${HOSTILE_HTML}\n`),
    writeFile(
      join(dir, 'drawing.svg'),
      '<svg xmlns="http://www.w3.org/2000/svg" width="800" height="600" onload="top.__qmViewerMarker=\'svg onload\'">' +
        '<script>top.__qmViewerMarker = "svg script"</script><rect width="800" height="600" fill="#20b040"/></svg>',
    ),
    writeFile(join(dir, 'scripted.pdf'), hostilePdf()),
    writeFile(join(dir, 'long.pdf'), longPdf(60)),
    writeFile(join(dir, 'broken.pdf'), '%PDF-1.7\nthis is not the rest of a PDF\n'),
    writeFile(join(dir, 'broken.docx'), 'not a Word document'),
    writeFile(
      join(dir, 'message.eml'),
      [
        'From: Ann Example <ann@example.org>',
        'To: Bob <bob@example.org>',
        'Subject: Quarterly figures',
        'Date: Tue, 01 Dec 2026 10:00:00 +0000',
        'MIME-Version: 1.0',
        'Content-Type: text/html; charset=utf-8',
        '',
        `<div style="background:#c02080;height:420px">Figures inside</div>${HOSTILE_HTML}<img src="https://tracker.example/p.gif">`,
        '',
      ].join('\r\n'),
    ),
  ]);
  await Promise.all([
    office('sheet.csv', 'xlsx', 'a'),
    office('sheets.fods', 'ods', 'b'),
    office('report.html', 'docx:MS Word 2007 XML', 'c').then(() => office('report.docx', 'pdf', 'c')),
    sh('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0xff8000:s=640x480', '-frames:v', '1', 'photo.png']),
    sh('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0xd02020:s=320x240:d=2', '-c:v', 'libvpx', '-b:v', '200k', 'clip.webm']),
    sh('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', 'tone.wav']),
  ]);

  // An archive of two plain files, and a bomb: one entry that claims 4000 MB, one that claims
  // 1000 bytes and unpacks to 1 GiB of zeros.
  await mkdir(join(dir, 'pack'));
  await writeFile(join(dir, 'pack', 'a.txt'), 'first file\n');
  await writeFile(join(dir, 'pack', 'b.txt'), 'second file\n');
  await sh('zip', ['-q', '-r', join(dir, 'bundle.zip'), 'a.txt', 'b.txt'], join(dir, 'pack'));
  await sh('bash', ['-c', 'head -c 1073741824 /dev/zero | zip -q -1 -fz- bomb.zip - && printf x > claims.bin && zip -q bomb.zip claims.bin']);
  let bomb = await readFile(join(dir, 'bomb.zip'));
  bomb = claimSize(claimSize(bomb, '-', 1000), 'claims.bin', 4000 * MiB);
  await writeFile(join(dir, 'bomb.zip'), bomb);

  // A spreadsheet of two cells whose dimension claims every cell there is, and a picture of
  // 20000 × 20000 pixels in some tens of kilobytes (one bit a pixel, all zeros).
  const huge = join(dir, 'huge');
  await mkdir(join(huge, '_rels'), { recursive: true });
  await mkdir(join(huge, 'xl', '_rels'), { recursive: true });
  await mkdir(join(huge, 'xl', 'worksheets'), { recursive: true });
  const main = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
  const rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
  await writeFile(
    join(huge, '[Content_Types].xml'),
    '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
  );
  await writeFile(join(huge, '_rels', '.rels'), `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="${rel}/officeDocument" Target="xl/workbook.xml"/></Relationships>`);
  await writeFile(join(huge, 'xl', 'workbook.xml'), `<?xml version="1.0"?><workbook xmlns="${main}" xmlns:r="${rel}"><sheets><sheet name="Huge" sheetId="1" r:id="r1"/></sheets></workbook>`);
  await writeFile(
    join(huge, 'xl', '_rels', 'workbook.xml.rels'),
    `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="${rel}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>`,
  );
  await writeFile(
    join(huge, 'xl', 'worksheets', 'sheet1.xml'),
    `<?xml version="1.0"?><worksheet xmlns="${main}"><dimension ref="A1:XFD1048576"/><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>Huge corner</t></is></c><c r="B1"><v>7</v></c></row></sheetData></worksheet>`,
  );
  await sh('zip', ['-q', '-X', '-r', join(dir, 'huge.xlsx'), '[Content_Types].xml', '_rels', 'xl'], huge);
  const pngChunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    data.copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(20000, 0);
  ihdr.writeUInt32BE(20000, 4);
  ihdr[8] = 1; // one bit a pixel, greyscale
  await writeFile(
    join(dir, 'huge.png'),
    Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', ihdr), pngChunk('IDAT', deflateSync(Buffer.alloc(20000 * 2501), { level: 9 })), pngChunk('IEND', Buffer.alloc(0))]),
  );

  // An e-book: the type file first and stored, then the container, package and chapters.
  const book = join(dir, 'book');
  await mkdir(join(book, 'META-INF'), { recursive: true });
  await mkdir(join(book, 'OEBPS'));
  await writeFile(join(book, 'mimetype'), 'application/epub+zip');
  await writeFile(
    join(book, 'META-INF', 'container.xml'),
    '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>',
  );
  await writeFile(
    join(book, 'OEBPS', 'content.opf'),
    '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">urn:uuid:1</dc:identifier><dc:title>Night Reading</dc:title><dc:language>en</dc:language></metadata>' +
      '<manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/><item id="c1" href="one.xhtml" media-type="application/xhtml+xml"/><item id="c2" href="two.xhtml" media-type="application/xhtml+xml"/></manifest>' +
      '<spine><itemref idref="c1"/><itemref idref="c2"/></spine></package>',
  );
  await writeFile(join(book, 'OEBPS', 'nav.xhtml'), xhtml('Contents', '<nav epub:type="toc"><ol><li><a href="one.xhtml">Dusk</a></li><li><a href="two.xhtml">Dawn</a></li></ol></nav>'));
  await writeFile(join(book, 'OEBPS', 'one.xhtml'), xhtml('Dusk', `<h1>Dusk</h1><p>${'The evening came slowly. '.repeat(40)}</p>${HOSTILE_HTML}`));
  await writeFile(join(book, 'OEBPS', 'two.xhtml'), xhtml('Dawn', '<h1>Dawn</h1><p>Morning.</p>'));
  await sh('zip', ['-q', '-X', '-0', join(dir, 'book.epub'), 'mimetype'], book);
  await sh('zip', ['-q', '-X', '-r', join(dir, 'book.epub'), 'META-INF', 'OEBPS'], book);
}

// ---- the files window ----

const FILES = [
  'notes.txt', 'readme.md', 'photo.png', 'drawing.svg', 'report.pdf', 'scripted.pdf', 'long.pdf', 'broken.pdf', 'broken.docx', 'clip.webm', 'tone.wav',
  'sheet.xlsx', 'sheets.ods', 'report.docx', 'bundle.zip', 'bomb.zip', 'message.eml', 'book.epub', 'huge.xlsx', 'huge.png',
];

/** The files window has loaded. */
const FILES_READY = 'return !!document.querySelector(".files-menubar")';

/** Uploads one file through the native dialog that "Upload" opens, and waits for its row. */
async function upload(app, path, name) {
  await waitFor(() => app.run('const b = [...document.querySelectorAll(".files-actions button")].find((x) => x.textContent.trim() === "Upload"); return !!b && !b.disabled'), {
    what: 'the upload button',
  });
  await app.run('[...document.querySelectorAll(".files-actions button")].find((x) => x.textContent.trim() === "Upload").click(); return true');
  await typeInNative('Upload files', path);
  await waitFor(() => app.run(`return [...document.querySelectorAll('.files-row .files-name')].some((n) => n.textContent === ${js(name)})`), {
    what: `the row of ${name}`,
  });
}

/** Opens a file's preview with a double click on its row and waits for its viewer to show. */
async function preview(app, name, ready) {
  await app.run(`
    const row = [...document.querySelectorAll('.files-row')].find((r) => r.querySelector('.files-name')?.textContent === ${js(name)});
    row.click();
    row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    return true;
  `);
  await waitFor(() => app.run(`return document.querySelector('.files-layer .file-preview')?.getAttribute('data-kind') ?? null`), {
    what: `the preview of ${name}`,
  });
  return waitFor(() => app.run(ready), { what: `the viewer of ${name}`, timeoutMs: 60000 });
}

async function closePreview(app) {
  await app.run('document.querySelector(".files-layer button[aria-label=Close]").click(); return true');
  await waitFor(() => app.run('return !document.querySelector(".files-layer")'), { what: 'the preview to close' });
}

/** Resident memory (kB) of the application's web page processes. */
async function pageMemory(app) {
  return (await appProcesses(app)).filter((p) => /^WebKitWebProc/.test(p.comm)).reduce((n, p) => n + p.rss, 0);
}

const markerUnset = (app, what) =>
  app.run('return window.__qmViewerMarker ?? null').then((m) => assert.equal(m, null, `${what}: a script of the file ran (${m})`));

/** The preview's frame: its sandbox must be empty; answers its page text for checks. */
async function framePage(app, title) {
  const frame = await waitFor(
    () => app.run(`const f = document.querySelector('.files-layer iframe[title=${js(title)}]'); return f ? { sandbox: f.getAttribute('sandbox'), page: f.getAttribute('srcdoc') ?? f.srcdoc } : null`),
    { what: `the frame "${title}"` },
  );
  assert.equal(frame.sandbox, '', `${title}: the frame's sandbox`);
  return frame.page;
}

test('every viewer shows its file, and hostile files run nothing and stay within memory', async (t) => {
  if (!(await hasXdotool())) return t.skip('xdotool is needed to drive the native dialog');
  // The fixtures are made while the application starts and signs in.
  const fixtures = makeFixtures();
  fixtures.catch(() => {});
  const app = await openApp(env);
  try {
    const main = await app.currentHandle();
    await signIn(app, service);
    await openFilesWindow(app, main, FILES_READY);
    await fixtures;
    const started = Date.now();
    for (const name of FILES) await upload(app, join(dir, name), name);
    t.diagnostic(`${FILES.length} uploads through the dialog: ${Math.round((Date.now() - started) / 1000)} s`);

    // Text: shown as it is, bad bytes replaced.
    await preview(app, 'notes.txt', 'return document.querySelector(".text-viewer")?.textContent ?? null');
    const text = await app.run('return document.querySelector(".text-viewer").textContent');
    assert.match(text, /Plain notes line one\nbad byte: \uFFFD\uFFFD\nend/);
    await expectShot(app, 'viewer-text', [255, 255, 255], 8, 0.3, 'the text viewer shows a light page');
    await closePreview(app);

    // Markdown: rendered and sanitised in a frame that runs nothing.
    await preview(app, 'readme.md', 'return !!document.querySelector(".markdown-viewer iframe")');
    const md = await framePage(app, 'Markdown preview');
    assert.match(md, /<table>/);
    assert.doesNotMatch(md, /<script|onerror|javascript:/i);
    await expectShot(app, 'viewer-markdown', [255, 255, 255], 8, 0.4, 'the Markdown page shows');
    await markerUnset(app, 'Markdown');
    await closePreview(app);

    // Images: a PNG as it is, an SVG sanitised (its script and onload gone).
    await preview(app, 'photo.png', 'const i = document.querySelector(".image-viewer img"); return i && i.complete && i.naturalWidth === 640');
    await expectShot(app, 'viewer-image', [255, 128, 0], 12, 0.15, 'the orange photo shows');
    await closePreview(app);
    await preview(app, 'drawing.svg', 'const i = document.querySelector(".image-viewer img"); return i && i.complete && i.naturalWidth > 0');
    await expectShot(app, 'viewer-svg', [32, 176, 64], 12, 0.15, 'the green drawing shows');
    await markerUnset(app, 'SVG');
    await closePreview(app);

    // PDF: pages drawn by pdf.js with its worker; the opening script of the other never runs.
    await preview(app, 'report.pdf', 'return document.querySelectorAll(".pdf-viewer canvas.pdfpage").length > 0 && !document.querySelector(".pdf-viewer .viewer-note")');
    await expectShot(app, 'viewer-pdf', [0, 80, 208], 24, 0.05, 'the blue block of the PDF is drawn');
    // pdf.js falls back to running its worker code in the page when the worker cannot start;
    // that code marks the page, so an unmarked page means the worker asset ran as a worker.
    assert.equal(await app.run('return typeof window.pdfjsWorker'), 'undefined', 'the PDF worker ran in a worker');
    await closePreview(app);
    await preview(app, 'scripted.pdf', 'return !!document.querySelector(".pdf-viewer canvas.pdfpage") && !document.querySelector(".pdf-viewer .viewer-note")');
    await expectShot(app, 'viewer-pdf-scripted', [0, 191, 0], 24, 0.05, 'the scripted PDF is drawn');
    await markerUnset(app, 'PDF');
    await closePreview(app);
    // A long one: every page has its place, but only those near the view hold a drawing.
    await preview(app, 'long.pdf', 'return document.querySelectorAll(".pdf-viewer canvas.pdfpage").length === 60 && !document.querySelector(".pdf-viewer .viewer-note")');
    const drawn = () => app.run('return [...document.querySelectorAll(".pdf-viewer canvas.pdfpage")].map((c, i) => (c.width > 0 ? i : -1)).filter((i) => i >= 0)');
    await waitFor(async () => (await drawn()).length > 0 && (await drawn()).length < 12, { what: 'the first pages drawn' });
    assert.equal((await drawn())[0], 0);
    await app.run('const v = document.querySelector(".pdf-viewer"); v.scrollTop = v.scrollHeight; return true');
    await waitFor(async () => (await drawn()).includes(59), { what: 'the last page drawn after scrolling' });
    const after = await drawn();
    assert.ok(after.length < 12 && !after.includes(0), `pages holding a drawing after scrolling: ${after}`);
    await expectShot(app, 'viewer-pdf-long', [128, 128, 128], 6, 0.2, 'the grey pages show');
    const served = JSON.parse((await service.get('/__test/requests')).body);
    assert.ok(!served.some((r) => String(r.target).includes('leak')), 'the PDF script sent nothing');
    await closePreview(app);

    // Files that cannot be read: the viewer says why in its own place.
    for (const [name, selector] of [['broken.pdf', '.pdf-viewer'], ['broken.docx', '.docx-viewer']]) {
      const why = await preview(app, name, `return document.querySelector('${selector} [role=alert]')?.textContent.trim() || null`);
      t.diagnostic(`${name} shows: ${why}`);
      assert.equal(await app.run(`return document.querySelectorAll('${selector} canvas, ${selector} iframe').length`), 0);
      await closePreview(app);
    }

    // Audio and video: played from the bytes, metadata read by the web view's media stack.
    const video = await preview(app, 'clip.webm', 'const v = document.querySelector(".media-viewer video"); return v && v.readyState >= 1 ? [v.videoWidth, v.videoHeight, v.preload, v.getAttribute("x-webkit-airplay")] : null');
    assert.deepEqual(video, [320, 240, 'metadata', 'deny']);
    await expectShot(app, 'viewer-video', [208, 32, 32], 16, 0.03, 'the red first frame shows');
    await closePreview(app);
    const audio = await preview(app, 'tone.wav', 'const a = document.querySelector(".media-viewer audio"); return a && a.readyState >= 1 ? [Math.round(a.duration), document.querySelector(".audio-name").textContent] : null');
    assert.deepEqual(audio, [1, 'tone.wav']);
    await shot(app, 'viewer-audio', [255, 255, 255]);
    await closePreview(app);

    // Spreadsheet: one sheet, so no tabs; the table in a frame that runs nothing.
    await preview(app, 'sheet.xlsx', 'return !!document.querySelector(".sheet-viewer iframe")');
    const sheet = await framePage(app, 'Spreadsheet preview');
    assert.match(sheet, /Revenue/);
    assert.match(sheet, /250/);
    assert.equal(await app.run('return document.querySelectorAll(".sheet-tab").length'), 0);
    await expectShot(app, 'viewer-sheet', [255, 255, 255], 8, 0.4, 'the spreadsheet page shows');
    await closePreview(app);
    // Two sheets: a tab each, the first shown first.
    await preview(app, 'sheets.ods', 'return document.querySelectorAll(".sheet-tab").length === 2 && !!document.querySelector(".sheet-viewer iframe")');
    assert.deepEqual(await app.run('return [...document.querySelectorAll(".sheet-tab")].map((b) => [b.textContent, b.classList.contains("current")])'), [['Prices', true], ['Stock', false]]);
    assert.match(await framePage(app, 'Spreadsheet preview'), /Prices cell/);
    await app.run('document.querySelectorAll(".sheet-tab")[1].click(); return true');
    await waitFor(async () => /Stock cell/.test(await framePage(app, 'Spreadsheet preview')), { what: 'the second sheet' });
    await closePreview(app);

    // A sheet claiming every cell and a picture of 400 million pixels: a bounded table with a note
    // of the whole size, and a note instead of the picture; the web process stays within memory.
    const beforeHuge = await pageMemory(app);
    await preview(app, 'huge.xlsx', 'return !!document.querySelector(".sheet-viewer iframe") && document.querySelector(".sheet-note")?.textContent');
    assert.equal(
      await app.run('return document.querySelector(".sheet-note").textContent'),
      'This sheet has 1,048,576 rows and 16,384 columns; the preview shows the first 1,000 rows and 50 columns.',
    );
    const hugeSheet = await framePage(app, 'Spreadsheet preview');
    assert.match(hugeSheet, /Huge corner/);
    assert.equal(hugeSheet.match(/<tr/g)?.length, 1000);
    await closePreview(app);
    await preview(app, 'huge.png', 'return document.querySelector(".image-viewer .viewer-note")?.textContent ?? null');
    assert.equal(await app.run('return document.querySelector(".image-viewer .viewer-note").textContent'), 'This image is too large to preview (20,000 × 20,000 pixels).');
    assert.equal(await app.run('return document.querySelectorAll(".image-viewer img").length'), 0);
    const grownHuge = (await pageMemory(app)) - beforeHuge;
    t.diagnostic(`web process growth over the huge sheet and picture: ${grownHuge} kB`);
    assert.ok(grownHuge < 300 * 1024, `the web process grew by ${grownHuge} kB over the huge sheet and picture`);
    await closePreview(app);

    // Word: laid out by docx-preview, the cell's shading kept.
    await preview(app, 'report.docx', 'return !!document.querySelector(".docx-viewer iframe")');
    const docx = await framePage(app, 'Document preview');
    assert.match(docx, /Blue block/);
    await expectShot(app, 'viewer-docx', [0, 80, 208], 24, 0.05, 'the blue cell of the document shows');
    await closePreview(app);

    // Archive: the listing; the bomb's entries are refused without unpacking them.
    await preview(app, 'bundle.zip', 'return document.querySelectorAll(".zip-viewer tbody tr").length || null');
    const rows = await app.run('return [...document.querySelectorAll(".zip-viewer tbody tr")].map((r) => r.querySelector(".name").textContent)');
    assert.deepEqual(rows, ['a.txt', 'b.txt']);
    await shot(app, 'viewer-zip', [255, 255, 255]);
    await closePreview(app);
    const before = await pageMemory(app);
    await preview(app, 'bomb.zip', 'return document.querySelectorAll(".zip-viewer tbody tr").length === 2');
    for (const [entry, refusal] of [['claims.bin', 'entry too large'], ['-', 'ZIP entry size mismatch']]) {
      await app.run(`
        const row = [...document.querySelectorAll('.zip-viewer tbody tr')].find((r) => r.querySelector('.name').textContent === ${js(entry)});
        row.querySelector('button').click();
        return true;
      `);
      const shown = await waitFor(() => app.run('return document.querySelector(".zip-error")?.textContent ?? null'), { what: `the refusal of ${entry}` });
      assert.equal(shown, refusal);
      await waitFor(() => app.run('return [...document.querySelectorAll(".zip-viewer tbody button")].every((b) => !b.disabled)'), { what: 'the buttons back' });
    }
    const grown = (await pageMemory(app)) - before;
    t.diagnostic(`web process growth over the zip bomb: ${grown} kB`);
    assert.ok(grown < 200 * 1024, `the web process grew by ${grown} kB over the bomb`);
    await shot(app, 'viewer-zip-bomb', [255, 255, 255]);
    await closePreview(app);

    // Mail file: sanitised HTML body in a frame that runs nothing; the tracker is not loaded.
    await preview(app, 'message.eml', 'return !!document.querySelector(".eml-viewer iframe")');
    const eml = await framePage(app, 'Message preview');
    assert.match(eml, /Quarterly figures/);
    assert.match(eml, /Ann Example &lt;ann@example.org&gt;/);
    assert.doesNotMatch(eml, /<script|onerror|javascript:|tracker\.example/i);
    await expectShot(app, 'viewer-eml', [192, 32, 128], 12, 0.05, 'the message body shows');
    await markerUnset(app, 'mail file');
    await closePreview(app);

    // E-book: chapters named from the navigation document, dark theme, and the place kept.
    await preview(app, 'book.epub', 'return !!document.querySelector(".epub-viewer iframe")');
    assert.deepEqual(await app.run('return [...document.querySelectorAll(".epub-viewer select option")].map((o) => o.textContent)'), ['Dusk', 'Dawn']);
    assert.equal(await app.run('return document.querySelector(".book-title").textContent'), 'Night Reading');
    for (let i = 0; i < 2; i++) await app.run('document.querySelector(".epub-viewer button[title=\'Page theme\']").click(); return true');
    assert.match(await framePage(app, 'EPUB chapter'), /background:#121212/);
    await expectShot(app, 'viewer-epub', [18, 18, 18], 6, 0.3, 'the dark page shows');
    await markerUnset(app, 'e-book');
    await app.run('document.querySelector(".epub-viewer button[aria-label=\'Next chapter\']").click(); return true');
    await waitFor(async () => /Morning\./.test(await framePage(app, 'EPUB chapter')), { what: 'the second chapter' });
    await closePreview(app);
    await preview(app, 'book.epub', 'return !!document.querySelector(".epub-viewer iframe")');
    assert.match(await framePage(app, 'EPUB chapter'), /Morning\./, 'the book opens where it was left');
    await closePreview(app);
  } finally {
    await app.quit();
  }
});
