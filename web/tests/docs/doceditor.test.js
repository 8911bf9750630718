// @vitest-environment jsdom
// The document editor's own operations on a region: history limits, list lifting, task lists,
// markers, case, sizes, image checks, paste cleaning, find and the shortcut table. The platform's
// editing commands and typing are covered in the real web view (tests/web/e2e/doceditor.test.mjs).
import { describe, it, expect } from 'vitest';
import {
  History,
  regionHtml,
  decorate,
  counts,
  selectionBlocks,
  setParagraphStyle,
  clearFormatting,
  toggleTaskList,
  listAround,
  changeCase,
  applyTextSize,
  insertBlock,
  imageRefusal,
  cleanPastedHtml,
  findMatches,
  findCountText,
  matchShortcut,
  shortcutKeys,
  SHORTCUTS,
  formatLine,
  tidyAfterPlatform,
} from '../../docs/editor.js';

function region(html) {
  const el = document.createElement('div');
  el.innerHTML = html;
  document.body.replaceChildren(el);
  return el;
}

function caretIn(node, offset = 0) {
  const r = document.createRange();
  r.setStart(node, offset);
  r.collapse(true);
  return r;
}

const textNode = (root, text) => {
  const w = document.createTreeWalker(root, 4);
  for (let t = w.nextNode(); t; t = w.nextNode()) if (t.data.includes(text)) return t;
  throw new Error(`no text ${text}`);
};

describe('history', () => {
  it('keeps 100 snapshots, skips repeats and redoes what was undone', () => {
    const h = new History();
    for (let i = 0; i <= 100; i++) h.snapshot(`s${i}`);
    expect(h.undo.length).toBe(100);
    expect(h.undo[0]).toBe('s1');
    h.snapshot('s100');
    expect(h.undo.length).toBe(100);
    expect(h.back('now')).toBe('s100');
    expect(h.forward('s100')).toBe('now');
    expect(new History().back('x')).toBe(null);
  });

  it('keeps image bytes out of snapshots and puts them back on restore', () => {
    const media = [{ id: 'i1', type: 'image/png', data: 'AAAA' }];
    const r = region('<figure data-width="50" data-align="right"><img data-ref="i1"></figure><toc></toc>');
    decorate(r, media);
    expect(r.querySelector('img').getAttribute('src')).toBe('data:image/png;base64,AAAA');
    expect(r.querySelector('figure').getAttribute('style')).toBe('width: 50%; float: right; margin: 0.25em 0 0.6em 1.2em;');
    expect(r.querySelector('toc').getAttribute('contenteditable')).toBe('false');
    expect(regionHtml(r)).not.toContain('base64');
  });

  it('counts words and characters', () => {
    expect(counts(region(''))).toEqual({ words: 0, chars: 0 });
    expect(counts(region('<p>two  words</p><p>x</p>'))).toEqual({ words: 3, chars: 9 });
  });
});

describe('block commands', () => {
  it('turns a list item with bold text into a heading after the list, splitting the list', () => {
    const r = region('<ul data-tasks="1"><li data-checked="false">one</li><li data-checked="true"><b>two</b> more</li><li data-checked="false">three</li></ul>');
    const made = setParagraphStyle(r, caretIn(textNode(r, 'two'), 1), 'h2');
    expect(made.map((m) => m.outerHTML)).toEqual(['<h2>two more</h2>']);
    expect(r.innerHTML).toBe('<ul data-tasks="1"><li data-checked="false">one</li></ul><h2>two more</h2><ul data-tasks="1"><li data-checked="false">three</li></ul>');
  });

  it('lifts a nested item without losing its neighbours', () => {
    const r = region('<ol><li>a<ul><li>b</li><li>c</li></ul></li><li>d</li></ol>');
    setParagraphStyle(r, caretIn(textNode(r, 'b')), 'p');
    for (const t of ['a', 'b', 'c', 'd']) expect(r.textContent).toContain(t);
    expect(r.querySelector('p').textContent).toBe('b');
  });

  it('wraps loose text into a paragraph, makes quotes and code blocks', () => {
    const r = region('loose <b>text</b><p>para</p>');
    const range = document.createRange();
    range.setStart(textNode(r, 'loose'), 0);
    range.setEnd(textNode(r, 'para'), 2);
    expect(selectionBlocks(range, r).map((b) => b.outerHTML)).toEqual(['<p>loose <b>text</b></p>', '<p>para</p>']);
    setParagraphStyle(r, range, 'blockquote');
    expect(r.innerHTML).toBe('<blockquote><p>loose text</p></blockquote><blockquote><p>para</p></blockquote>');
    const c = region('<p>a<br>b</p>');
    setParagraphStyle(c, caretIn(textNode(c, 'a')), 'pre');
    expect(c.innerHTML).toBe('<pre>a\nb</pre>');
  });

  it('clears formatting of a selection and of whole blocks', () => {
    const r = region('<h3 style="color: red">x<b>bold <i>both</i></b></h3>');
    const range = document.createRange();
    range.selectNodeContents(r);
    clearFormatting(r, range);
    expect(r.innerHTML).toBe('<p>xbold both</p>');
    const q = region('<blockquote><p style="text-align: center"><span style="color: #e11d48">q</span></p></blockquote>');
    clearFormatting(q, caretIn(textNode(q, 'q')));
    expect(q.innerHTML).toBe('<p>q</p>');
  });

  it('toggles a bulleted list as a task list and leaves a numbered one', () => {
    const r = region('<ul><li>a</li><li data-checked="true">b</li></ul><ol><li>c</li></ol>');
    const ul = r.querySelector('ul');
    expect(toggleTaskList(listAround(textNode(r, 'a'), r))).toBe(true);
    expect(ul.outerHTML).toBe('<ul data-tasks="1"><li data-checked="false">a</li><li data-checked="true">b</li></ul>');
    toggleTaskList(ul);
    expect(ul.outerHTML).toBe('<ul><li>a</li><li>b</li></ul>');
    expect(toggleTaskList(listAround(textNode(r, 'c'), r))).toBe(false);
    expect(r.querySelector('ol').outerHTML).toBe('<ol><li>c</li></ol>');
  });

  it('inserts a marker after the caret block, splitting a div of blocks', () => {
    const r = region('<div><p>a</p><p>b</p></div><p>c</p>');
    const el = document.createElement('pagebreak');
    insertBlock(r, caretIn(textNode(r, 'a')), el);
    expect(r.innerHTML).toBe('<div><p>a</p></div><pagebreak></pagebreak><p><br></p><div><p>b</p></div><p>c</p>');
    insertBlock(r, null, document.createElement('toc'));
    expect(r.innerHTML.endsWith('<p>c</p><toc></toc><p><br></p>')).toBe(true);
  });

  it('changes case across nodes; title case only raises word starts', () => {
    const r = region('<p>hello wORLD <b>again</b> x</p>');
    const range = document.createRange();
    range.setStart(textNode(r, 'hello'), 0);
    range.setEnd(textNode(r, ' x'), 2);
    changeCase(range, 'title', 'en');
    expect(r.textContent).toBe('Hello WORLD Again X');
    const t = region('<p>istanbul</p>');
    const all = document.createRange();
    all.selectNodeContents(t.firstChild);
    changeCase(all, 'upper', 'tr');
    expect(t.textContent).toBe('İSTANBUL');
  });

  it('turns what the size command made into point sizes or nothing', () => {
    const r = region('<p><font size="7">a</font><span style="font-size: xxx-large; color: red">b</span><span style="font-size: -webkit-xxx-large">c</span></p>');
    applyTextSize(r, 14);
    expect(r.innerHTML).toBe('<p><span style="font-size: 14pt">a</span><span style="color: red; font-size: 14pt">b</span><span style="font-size: 14pt">c</span></p>');
    const n = region('<p><font size="7">a</font><span style="font-size: xxx-large; color: red">b</span></p>');
    applyTextSize(n, null);
    expect(n.innerHTML).toBe('<p>a<span style="color: red">b</span></p>');
  });

  it('takes a list out of the paragraph the engine put it in, and drops copied sizes that change nothing', () => {
    const r = region('<p><ul><li><span style="font-size: 16px">one</span></li></ul></p>');
    // An HTML parser closes the p before a list, as the engine's commands do not: build it by hand.
    const p = document.createElement('p');
    const ul = document.createElement('ul');
    ul.innerHTML = '<li style="font-size: 16px"><span style="font-size: 16px">one</span><b style="font-size: 16px; color: red">two</b><span style="font-size: 20px">big</span></li>';
    p.append('before', ul, 'after');
    r.replaceChildren(p);
    tidyAfterPlatform(r);
    expect(r.innerHTML).toBe('<p>before</p><ul><li style="font-size: 16px">one<b style="color: red">two</b><span style="font-size: 20px">big</span></li></ul><p>after</p>');
  });

  it('names the block, font and colour at the caret', () => {
    const r = region('<ol style="list-style-type: lower-roman"><li data-font="serif"><span style="color: #e11d48">x</span></li></ol><blockquote><p>q</p></blockquote>');
    expect(formatLine(textNode(r, 'x'), r, null)).toBe('Numbered list i. ii. iii. · Serif · Red');
    expect(formatLine(textNode(r, 'q'), r, null)).toBe('Quote · Sans');
  });
});

describe('images, paste and find', () => {
  it.each([
    [{ type: 'image/bmp', size: 10 }, 'Only PNG, JPEG, GIF and WebP images can be embedded.'],
    [{ type: '', size: 10 }, 'Only PNG, JPEG, GIF and WebP images can be embedded.'],
    [{ type: 'image/png', size: 5242881 }, 'That image is 5.0 MB. The per-image limit is 5 MB.'],
    [{ type: 'image/webp', size: 5242880 }, null],
  ])('image %j', (file, text) => expect(imageRefusal(file, [], 100)).toBe(text));

  it('refuses an image that would push the document over 25 MB', () => {
    const media = [1, 2, 3].map((n) => ({ id: `i${n}`, data: 'A'.repeat(6900000) }));
    expect(imageRefusal({ type: 'image/png', size: 3500000 }, media, 1000)).toBe('Adding this image would push the document over its 25 MB limit.');
    expect(imageRefusal({ type: 'image/png', size: 300000 }, media, 1000)).toBe(null);
  });

  it.each([
    ['only a script', '<script>alert(1)</script>', ''],
    ['legacy fonts and ids', '<font size="6" color="#2563eb" id="x">big</font><h2 id="taken">H</h2>', '<span style="color: #2563eb; font-size: 1.25em">big</span><h2>H</h2>'],
    ['a heading inside a list item', '<ul><li>a</li><li><h3>T</h3></li><li>b</li></ul>', '<ul><li>a</li></ul><h3>T</h3><ul><li>b</li></ul>'],
    ['a table keeps its text only', '<table><tr><td>c1</td><td>c2</td></tr></table>', 'c1c2'],
  ])('cleans pasted %s', (_n, html, out) => expect(cleanPastedHtml(html)).toBe(out));

  it('finds matches case-insensitively inside single text nodes', () => {
    const r = region('<p>Cat cat</p><p>ca<b>t</b> CAT</p>');
    const m = findMatches(r, 'cat');
    expect(m.length).toBe(3);
    expect(findCountText('cat', 1, 3)).toBe('2/3');
    expect(findCountText('cat', 0, 0)).toBe('none');
    expect(findCountText('', 0, 0)).toBe('');
  });
});

describe('shortcuts', () => {
  const key = (k, extra = {}) => ({ key: k, code: '', ctrlKey: true, shiftKey: false, altKey: false, metaKey: false, ...extra });
  it.each([
    [key('B'), 'bold'],
    [key('x', { shiftKey: true }), 'strike'],
    [key('1', { altKey: true, code: 'Digit1' }), 'h1'],
    [key('¡', { altKey: true, code: 'Digit1' }), 'h1'],
    [key('*', { shiftKey: true, code: 'Digit8' }), 'bullets'],
    [key('z', { shiftKey: true }), 'redo'],
    [key('y'), 'redo'],
    [key('b', { metaKey: true, ctrlKey: false }), 'bold'],
    [key('b', { ctrlKey: false }), null],
    [key('b', { altKey: true }), null],
    [key('s'), null],
  ])('%j', (e, action) => expect(matchShortcut(e)?.action ?? null).toBe(action));

  it('matches save only with a save handler, and labels keys per platform', () => {
    expect(matchShortcut(key('s'), { canSave: true }).action).toBe('save');
    const h1 = SHORTCUTS.find((s) => s.action === 'h1');
    expect(shortcutKeys(h1, false)).toBe('Ctrl+Alt+1');
    expect(shortcutKeys(SHORTCUTS.find((s) => s.action === 'strike'), true)).toBe('⇧⌘X');
    expect(shortcutKeys(h1, true)).toBe('⌥⌘1');
  });
});
