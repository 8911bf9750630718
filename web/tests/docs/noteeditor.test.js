// @vitest-environment jsdom
// The note editor's rules and what the notes overlay shows: kinds and names from file names,
// unsaved changes, the files a draft is saved as, conversion to mail, row names, sizes and
// order, and the reading view by kind.
import { describe, it, expect } from 'vitest';
import { readRichNote, noteFileParts, emptyDraft, hasUnsaved, conflictCopyName, draftFile, noteToMail, imageFromPicked, isImageName } from '../../docs/note-editor.js';
import { noteListName, noteSizeText, folderRows, breadcrumb, isInside, readingView } from '../../docs/notes-view.js';
import { parseDocument, sameBody, newDocument, serializeDocument, QDOC_MIME } from '../../docs/format.js';
import { readOwnRichNote, writeRichNote } from '../../docs/rtf.js';

const text = (file) => new TextDecoder().decode(file.bytes);
const draft = (fields) => ({ ...emptyDraft(fields.ext ?? 'md'), ...fields });

describe('a note from its file name', () => {
  it.each([
    ['Plan.MD', { ext: 'md', name: 'Plan' }],
    ['a.b.txt', { ext: 'txt', name: 'a.b' }],
    ['Letter.rtf', { ext: 'rtf', name: 'Letter' }],
    ['Report.qdoc', { ext: 'qdoc', name: 'Report' }],
    ['scan.pdf', { ext: 'md', name: 'scan.pdf' }],
    ['README', { ext: 'md', name: 'README' }],
  ])('%s', (filename, parts) => expect(noteFileParts(filename)).toEqual(parts));
});

describe('unsaved changes', () => {
  const base = { name: 'a', baselineName: 'a', baselineBody: 'x' };
  it.each([
    ['nothing changed', { ...base, text: 'x' }, false],
    ['the name changed', { ...base, name: 'b', text: 'x' }, true],
    ['the text changed', { ...base, text: 'y' }, true],
    ['a trailing blank is a change for text', { ...base, text: 'x ' }, true],
    ['a foreign rich text file', { ...base, ext: 'rtf', richHtml: 'x', startDirty: true }, true],
    ['rich text compared exactly', { ...base, ext: 'rtf', richHtml: '<p>x</p>', baselineBody: '<p>x</p>' }, false],
    ['a document body that only normalises differently', { ...base, ext: 'qdoc', qdocHtml: '<h2>x</h2><script>y()</script>', baselineBody: '<h2>x</h2>' }, false],
    ['a document body with new text', { ...base, ext: 'qdoc', qdocHtml: '<p>y</p>', baselineBody: '<p>x</p>' }, true],
  ])('%s', (_what, fields, expected) => expect(hasUnsaved(draft(fields), sameBody)).toBe(expected));
});

describe('the file a draft is saved as', () => {
  it('writes Markdown and plain text as they are, with the type of their kind', async () => {
    const md = await draftFile(draft({ ext: 'md', text: '# Hi\n' }), { fileName: 'b.md', title: 'b' });
    expect(md.file).toMatchObject({ name: 'b.md', type: 'text/markdown' });
    expect(text(md.file)).toBe('# Hi\n');
    const txt = await draftFile(draft({ ext: 'txt', text: 'plain' }), { fileName: 'c.txt', title: 'c' });
    expect(txt.file.type).toBe('text/plain');
  });

  it('writes rich text as our own RTF, which reads back as the sanitised HTML', async () => {
    const { file } = await draftFile(draft({ ext: 'rtf', richHtml: '<p>Hello <b>you</b><script>x()</script></p>' }), { fileName: 'r.rtf', title: 'r' });
    expect(file.type).toBe('application/rtf');
    const back = await readOwnRichNote(text(file));
    expect(back).toEqual({ kind: 'ours', html: '<p>Hello <b>you</b></p>' });
  });

  it('writes a document with the name as title, the body normalised and only the images it uses', async () => {
    const source = { ...newDocument('Old', '2026-01-01T00:00:00Z'), media: [] };
    const media = [
      { id: 'i1', type: 'image/png', data: 'iVBORw0KGgo=' },
      { id: 'i2', type: 'image/png', data: 'iVBORw0KGgo=' },
    ];
    const body = '<p>Text</p><figure><img data-ref="i2" alt=""></figure>';
    const now = new Date('2026-05-02T10:00:00Z');
    const { file, doc } = await draftFile(draft({ ext: 'qdoc', qdocHtml: body }), { fileName: 'New.qdoc', title: 'New', source, media, now });
    expect(file.type).toBe(QDOC_MIME);
    const parsed = parseDocument(text(file)).doc;
    expect(parsed.meta).toMatchObject({ title: 'New', created: '2026-01-01T00:00:00Z', modified: '2026-05-02T10:00:00Z' });
    expect(parsed.media.map((m) => m.id)).toEqual(['i2']);
    expect(doc.media.map((m) => m.id)).toEqual(['i2']);
  });

  it('names the copy kept in a conflict after the device', () => {
    expect(conflictCopyName('Plan', 'md', 'this PC')).toBe('Plan (copy from this PC).md');
    expect(conflictCopyName('  ', 'qdoc', 'this Linux PC')).toBe('Untitled (copy from this Linux PC).qdoc');
  });
});

describe('rich text notes opened for editing', () => {
  it('sanitise a file that carries our marker and digest as well as a foreign one', async () => {
    // Written without the sanitiser in front, as another program could: marker and digest match.
    const crafted = await writeRichNote('<p>Hi<img src="x" onerror="alert(1)"></p>');
    expect(await readRichNote(crafted)).toEqual({ foreign: false, html: '<p>Hi</p>' });
    expect((await readingView('a.rtf', crafted)).html).toBe('<p>Hi</p>');
    const foreign = await readRichNote('{\\rtf1\\ansi {\\b Bold} text\\par}');
    expect(foreign.foreign).toBe(true);
    expect(foreign.html).toContain('<strong>Bold</strong>');
  });
});

describe('a note converted to mail', () => {
  it.each([
    ['Markdown: the text as body, its rendering as HTML', { ext: 'md', name: ' Plan ', text: 'Hi **you**' }, { subject: 'Plan', body: 'Hi **you**', bodyHtml: '<p>Hi <strong>you</strong></p>\n' }],
    ['blank Markdown has no HTML body', { ext: 'md', name: '', text: '  ' }, { body: '  ' }],
    ['plain text as it is', { ext: 'txt', name: 'T', text: 'a <b>' }, { subject: 'T', body: 'a <b>' }],
    ['rich text sanitised, with its plain form', { ext: 'rtf', name: 'R', richHtml: '<p>Hey <img src=x onerror=alert(1)></p>' }, { subject: 'R', body: 'Hey', bodyHtml: '<p>Hey </p>' }],
  ])('%s', (_what, fields, mail) => expect(noteToMail(draft(fields))).toEqual(mail));

  it('a document goes through its mail form, subject from its title', () => {
    const doc = { ...newDocument('Spec', '2026-01-01T00:00:00Z'), bodyHtml: '<p>Body</p>' };
    expect(noteToMail(draft({ ext: 'qdoc', name: 'Spec' }), doc)).toEqual({ subject: 'Spec', body: 'Body', bodyHtml: '<p>Body</p>' });
  });
});

describe('images picked from Files', () => {
  it('offers image files only, and takes the type from the name when the stored one says nothing', () => {
    expect(['a.png', 'b.JPG', 'c.webp', 'd.gif', 'e.svg', 'png', 'f.txt'].filter(isImageName)).toEqual(['a.png', 'b.JPG', 'c.webp', 'd.gif']);
    const bytes = new Uint8Array([1]);
    expect(imageFromPicked({ filename: 'b.JPG', contentType: 'application/octet-stream', bytes })).toEqual({ name: 'b.JPG', type: 'image/jpeg', bytes });
    expect(imageFromPicked({ filename: 'x.png', contentType: 'image/webp', bytes }).type).toBe('image/webp');
  });
});

describe('the notes list', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.00 MB'],
    [5 * 1048576 + 1048576 / 4, '5.25 MB'],
  ])('%i bytes read as %s', (n, shown) => expect(noteSizeText(n)).toBe(shown));

  it('shows folders, then notes, each by name; a document keeps its extension', () => {
    const folders = [
      { id: 'b', parentId: 'r', name: 'beta' },
      { id: 'a', parentId: 'r', name: 'Alpha' },
      { id: 'a1', parentId: 'a', name: 'Inner' },
    ];
    const files = [
      { id: '1', parentId: 'r', filename: 'zeta.md' },
      { id: '2', parentId: 'r', filename: 'Doc.qdoc' },
      { id: '3', parentId: 'r', filename: 'alpha.txt' },
      { id: '4', parentId: 'a', filename: 'inside.rtf' },
    ];
    const rows = folderRows(folders, files, 'r');
    expect(rows.folders.map((f) => f.name)).toEqual(['Alpha', 'beta']);
    expect(rows.notes.map((f) => noteListName(f.filename))).toEqual(['alpha', 'Doc.qdoc', 'zeta']);
    expect(breadcrumb(folders, 'a1', 'r').map((f) => f.name)).toEqual(['Alpha', 'Inner']);
    expect(breadcrumb(folders, null, 'r')).toEqual([]);
    expect([isInside(folders, 'a1', 'a'), isInside(folders, 'a', 'a'), isInside(folders, 'b', 'a')]).toEqual([true, true, false]);
  });
});

describe('the reading view', () => {
  it('renders Markdown sanitised and shows plain text as it is', async () => {
    const md = await readingView('a.md', '# T\n\n<img src=x onerror=alert(1)>\n\n[x](javascript:alert(2))');
    expect(md.html).toContain('<h1>T</h1>');
    expect(md.html).toContain('<img src="x">');
    expect(md.html).not.toMatch(/onerror|href="javascript:/);
    expect(await readingView('a.txt', '<b>x</b>')).toEqual({ text: '<b>x</b>' });
  });

  it('renders a document for the exports, and shows one it cannot read as its raw text', async () => {
    const good = serializeDocument({ ...newDocument('D', '2026-01-01T00:00:00Z'), bodyHtml: '<p>Doc body</p>' });
    const shown = await readingView('D.qdoc', good);
    expect(shown.html).toContain('Doc body');
    expect(shown.doc).toBe(good);
    expect(await readingView('B.qdoc', '<qdoc version="1"><meta>')).toEqual({ text: '<qdoc version="1"><meta>' });
  });

  it('shows our own rich text, converts a foreign one, and falls back to the raw text when nothing is left', async () => {
    const ours = await writeRichNote('<p>Mine <b>bold</b></p>');
    expect((await readingView('a.rtf', ours)).html).toBe('<p>Mine <b>bold</b></p>');
    expect((await readingView('b.rtf', '{\\rtf1\\ansi {\\b Foreign}\\par}')).html).toContain('Foreign');
    const bare = '{\\rtf1\\ansi {\\pict 0102}}';
    expect(await readingView('c.rtf', bare)).toEqual({ text: bare });
  });
});
