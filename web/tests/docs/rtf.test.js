// @vitest-environment jsdom
// Rich-text notes: the RTF we write comes back as the very HTML, a changed file goes through the
// reader of foreign RTF, and a real word processor (LibreOffice, headless) reads our files with
// the text intact.
import { describe, it, expect } from 'vitest';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { writeRichNote, readOwnRichNote, readForeignRtf, escapeRtfText } from '../../docs/rtf.js';

const NOTE = [
  '<h2>Plan “Q3”</h2>',
  '<p style="text-align: center">Centred <b>bold</b>, <i>it</i>, <u>u</u>, <del>gone</del>, x<sup>2</sup> and H<sub>2</sub>O</p>',
  '<p>Colour <span style="color: #e11d48">red</span>, mark <span style="background-color: #fef08a">yellow</span>, ',
  '<span style="font-family: monospace">code</span>, <span style="font-size: 1.25em">big</span> and a ',
  '<a href="https://example.test/a?b=1">link</a>.<br>Next line: 10 € — naïve 😀 {braces} back\\slash</p>',
  '<ul><li>one<ul><li>nested</li></ul></li><li>two</li></ul><ol><li>first</li><li>second</li></ol>',
  '<blockquote>quoted</blockquote><hr>loose text',
].join('');

describe('our own RTF', () => {
  it('comes back as exactly the HTML written', async () => {
    const rtf = await writeRichNote(NOTE);
    expect(rtf.startsWith('{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Helvetica;}{\\f1\\fmodern Courier New;}}{\\colortbl;')).toBe(true);
    expect(rtf).toMatch(/\{\\\*\\quillmere 1;[0-9a-f]{64};[0-9a-f]+\}\\f0\\fs24\n/);
    expect(await readOwnRichNote(rtf)).toEqual({ kind: 'ours', html: NOTE });
  });

  it('is foreign once changed elsewhere, or with another format number', async () => {
    const rtf = await writeRichNote('<p>Hello world</p>');
    const changed = rtf.replace('Hello world', 'Hellp world');
    expect(await readOwnRichNote(changed)).toEqual({ kind: 'foreign' });
    expect(readForeignRtf(changed)).toBe('<p>Hellp world</p>');
    expect(await readOwnRichNote(rtf.replace('\\quillmere 1;', '\\quillmere 2;'))).toEqual({ kind: 'foreign' });
    expect(await readOwnRichNote(rtf.slice(0, -1))).toEqual({ kind: 'foreign' });
    expect(await readOwnRichNote('{\\rtf1 plain}')).toEqual({ kind: 'foreign' });
  });

  it('escapes braces and backslashes, and writes other characters as UTF-16 units', () => {
    expect(escapeRtfText('a{b}c\\d')).toBe('a\\{b\\}c\\\\d');
    expect(escapeRtfText('€😀')).toBe('\\u8364?\\u-10179?\\u-8704?');
  });

  it('reads back its own visible text through the foreign reader too', async () => {
    const html = readForeignRtf(await writeRichNote(NOTE));
    for (const part of ['<strong>bold</strong>', '<em>it</em>', '<u>u</u>', '<del>gone</del>', '<sup>2</sup>', '<sub>2</sub>',
      '<span style="color: #e11d48">red</span>', '<span style="background-color: #fef08a">yellow</span>',
      '<a href="https://example.test/a?b=1"><span style="color: #2563eb"><u>link</u></span></a>',
      '<p style="text-align: center">', '10 € — naïve 😀 {braces} back\\slash', '•\tnested', '2.\tsecond', 'loose text']) {
      expect(html).toContain(part);
    }
    expect(html).toContain('<br>');
    expect(html).not.toMatch(/Helvetica|Courier|quillmere/);
  });
});

describe('foreign RTF', () => {
  const cases = [
    ['\\u with its fallback', '{\\rtf1 \\u8364?}', '<p>€</p>'],
    ['code page byte', "{\\rtf1 \\'80 \\'93q\\'94}", '<p>€ “q”</p>'],
    ['no fallback characters', '{\\rtf1 \\uc0\\u8364 x}', '<p>€x</p>'],
    ['two fallback characters', '{\\rtf1 \\uc2\\u8364 ab c}', '<p>€ c</p>'],
    ['formatting switched off', '{\\rtf1 \\b on\\b0  off \\i\\ul both\\plain  none}', '<p><strong>on</strong> off <em><u>both</u></em> none</p>'],
    ['paragraphs, alignment and blanks', '{\\rtf1 \\pard\\qr right\\par\\par   \\par\\pard left\\par}', '<p style="text-align: right">right</p><p>left</p>'],
    ['skipped destinations', '{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\stylesheet{\\s1 Heading;}}{\\info{\\title T}}{\\*\\unknown x}{\\pict 0123}body}', '<p>body</p>'],
    ['palette colours only', '{\\rtf1{\\colortbl;\\red225\\green29\\blue72;\\red1\\green2\\blue3;\\red254\\green240\\blue138;}\\cf1 r\\cf2 g\\highlight3 h}', '<p><span style="color: #e11d48">r</span>g<span style="background-color: #fef08a">h</span></p>'],
    ['sizes', '{\\rtf1 \\fs18 s\\fs24 n\\fs40 l}', '<p><span style="font-size: 0.85em">s</span>n<span style="font-size: 1.25em">l</span></p>'],
    ['links keep only web and mail targets', '{\\rtf1{\\field{\\*\\fldinst{HYPERLINK "https://x.test/"}}{\\fldrslt a}}{\\field{\\*\\fldinst{HYPERLINK "javascript:alert(1)"}}{\\fldrslt b}}}', '<p><a href="https://x.test/">a</a>b</p>'],
    ['markup in text is escaped', '{\\rtf1 <script>"x"&</script>}', '<p>&lt;script&gt;&quot;x&quot;&amp;&lt;/script&gt;</p>'],
    ['symbols and line breaks', '{\\rtf1 a\\tab b\\line c\\~d\\emdash e\\ldblquote f\\rdblquote}', '<p>a\tb<br>c\u00a0d—e“f”</p>'],
  ];
  it.each(cases)('%s', (_name, rtf, html) => {
    expect(readForeignRtf(rtf)).toBe(html);
  });
});

// The word processor runs asynchronously: a call that blocked the test worker for minutes on a
// busy machine would also stop its messages to the runner, which then gives up on the worker.
const run = promisify(execFile);

// LibreOffice is a package of the test machines; a developer machine without it skips this.
const soffice = await run('soffice', ['--version'], { timeout: 120000 }).then(() => 'soffice', () => null);

describe('another word processor', () => {
  it.skipIf(!soffice && !process.env.CI)('reads our RTF with its text intact', { timeout: 300000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'qm-rtf-'));
    try {
      writeFileSync(join(dir, 'note.rtf'), await writeRichNote(NOTE), 'latin1');
      await run(
        soffice ?? 'soffice',
        [`-env:UserInstallation=file://${join(dir, 'profile')}`, '--headless', '--convert-to', 'txt:Text (encoded):UTF8', '--outdir', dir, join(dir, 'note.rtf')],
        // A first start of the word processor on a busy machine takes minutes.
        { timeout: 290000 },
      );
      const text = readFileSync(join(dir, 'note.txt'), 'utf8').replace(/^\uFEFF/, '');
      for (const part of ['Plan “Q3”', 'Centred bold, it, u, gone, x2 and H2O', 'Colour red, mark yellow, code, big and a link.',
        'Next line: 10 € — naïve 😀 {braces} back\\slash', 'one', 'nested', 'two', 'first', 'second', 'quoted', 'loose text']) {
        expect(text).toContain(part);
      }
      expect(text).not.toMatch(/quillmere|[0-9a-f]{64}|Helvetica/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
