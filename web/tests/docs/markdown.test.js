// @vitest-environment jsdom
// DOMPurify runs on a standards DOM here (the one the product runs on is the web view's).
// Notes' Markdown as HTML: ordinary Markdown keeps its meaning, hostile Markdown ends harmless;
// the toolbar's edits on text and selection.
import { describe, it, expect } from 'vitest';
import { renderMarkdown, renderMarkdownFile } from '../../app/markdown.js';
import { wrapSelection, prefixLines, insertLink } from '../../docs/markdown-edits.js';

describe('renderMarkdown', () => {
  // Each case: the Markdown, what must show in the HTML, what must not.
  const cases = [
    ['blank', '  \n\t', null, /./],
    ['heading and emphasis', '## Plan\n\n**bold** and *it*', /<h2[^>]*>Plan<\/h2>[\s\S]*<strong>bold<\/strong> and <em>it<\/em>/, null],
    // The task box is an input, which never survives: the item's text does.
    ['task list and table (GFM)', '- [x] done\n\n| a | b |\n|---|---|\n| 1 | 2 |', /<li> done<\/li>[\s\S]*<table>/, /<input/],
    ['strikethrough and autolink (GFM)', '~~old~~ https://example.test/x', /<del>old<\/del>[\s\S]*<a href="https:\/\/example\.test\/x">/, null],
    ['fenced code keeps its text', '```\n<b>x</b>\n```', /<pre><code>&lt;b&gt;x&lt;\/b&gt;/, /<b>x/],
    ['raw script', 'hi\n\n<script>alert(1)</script>', /hi/, /<script|alert/i],
    ['raw event handler', '<img src="x.png" onerror="alert(1)"> <b onclick="y()">b</b>', /<b>b<\/b>/, /onerror|onclick/i],
    ['javascript: link', '[click](javascript:alert(1)) [two](  JaVaScRiPt:alert(2))', /click/, /javascript:/i],
    ['javascript: in raw anchor', '<a href="javascript:alert(1)">a</a>', /a/, /javascript:/i],
    ['data: link', '[d](data:text/html;base64,PHNjcmlwdD4=)', /d/, /href="data:/i],
    ['raw iframe, object, embed, form', '<iframe src="https://evil.test"></iframe><object data="a"></object><embed src="b"><form><input><button>go</button></form>', null, /<(iframe|object|embed|form|input|button)/i],
    ['style, link and base', '<style>p{}</style><link rel="stylesheet" href="x.css"><base href="https://evil.test/">t', /t/, /<(style|link|base)/i],
    ['svg script', '<svg onload="alert(1)"><script>alert(2)</script></svg>', null, /onload|<script/i],
    ['target kept, opener cut', '<a href="https://example.test" target="_blank">x</a>', /target="_blank"[^>]*rel="noopener noreferrer"|rel="noopener noreferrer"[^>]*target="_blank"/, null],
  ];
  it.each(cases)('%s', (_name, md, shown, banned) => {
    const html = renderMarkdown(md);
    if (shown) expect(html).toMatch(shown);
    if (banned) expect(html).not.toMatch(banned);
  });

  it('the file viewer replaces invalid UTF-8, keeps single line breaks and forbids what the note view does', () => {
    const bytes = new Uint8Array([...new TextEncoder().encode('a\nb '), 0xff, ...new TextEncoder().encode('<form><input></form><style>x</style>')]);
    const html = renderMarkdownFile(bytes);
    expect(html).toContain('\uFFFD');
    expect(html).not.toContain('<br>');
    expect(html).not.toMatch(/<(form|input|style)/);
  });
});

describe('toolbar edits', () => {
  it('wraps the selection and keeps it on the same text', () => {
    expect(wrapSelection({ text: 'a x b', start: 2, end: 3 }, '**')).toEqual({ text: 'a **x** b', start: 4, end: 5 });
  });
  it('prefixes only the selected lines that lack the prefix', () => {
    const text = '## one\ntwo\nthree';
    // Selection from inside the first line to inside the second.
    expect(prefixLines({ text, start: 3, end: 9 }, '## ')).toEqual({ text: '## one\n## two\nthree', start: 3, end: 12 });
    // A selection that ends at the start of a line leaves that line alone.
    expect(prefixLines({ text: 'a\nb\nc', start: 0, end: 4 }, '- ')).toEqual({ text: '- a\n- b\nc', start: 2, end: 8 });
    expect(prefixLines({ text: 'q', start: 1, end: 1 }, '> ')).toEqual({ text: '> q', start: 3, end: 3 });
  });
  it('turns the selection into a link and selects its url', () => {
    expect(insertLink({ text: 'see here', start: 4, end: 8 })).toEqual({ text: 'see [here](url)', start: 11, end: 14 });
    const empty = insertLink({ text: '', start: 0, end: 0 });
    expect(empty.text.slice(empty.start, empty.end)).toBe('url');
    expect(empty.text).toBe('[text](url)');
  });
});
