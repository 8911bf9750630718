// @vitest-environment jsdom
// DOMPurify runs on a standards DOM here (the one the product runs on is the web view's).
// Composed HTML through the sanitiser, its plain-text form and the colour reading.
import { describe, it, expect } from 'vitest';
import { sanitizeComposedHtml, htmlToPlainText, normaliseColour } from '../../app/richtext.js';

describe('composed HTML', () => {
  // Each case: the editor's (or a paste's) HTML and what the sanitiser leaves.
  const cases = [
    ['font size 1 with a colour outside the palette', '<font size="1" color="rgb(229,72,77)">tiny</font>', '<span style="font-size: 0.85em">tiny</span>'],
    ['font with palette colour, large and courier', '<font size="6" face="Courier New" color="#E11D48">x</font>', '<span style="color: #e11d48; font-family: monospace; font-size: 1.25em">x</span>'],
    ['margin 130 px keeps three levels', '<p style="margin-left: 130px">a</p>', '<p style="margin-left: 120px">a</p>'],
    ['margin 200 px is capped at four', '<p style="margin-left: 200px">a</p>', '<p style="margin-left: 160px">a</p>'],
    ['margin 30 px keeps nothing', '<p style="margin-left: 30px">a</p>', '<p>a</p>'],
    ['margin on a span is dropped', '<span style="margin-left: 80px">a</span>', '<span>a</span>'],
    ['javascript link loses its href', '<a href=" javascript:alert(1)">t</a>', '<a>t</a>'],
    ['mailto and https links stay', '<a href="mailto:a@b.test">m</a><a href="HTTPS://x.test/">h</a>', '<a href="mailto:a@b.test">m</a><a href="HTTPS://x.test/">h</a>'],
    ['align becomes text-align on blocks', '<div align="Center">c</div>', '<div style="text-align: center">c</div>'],
    ['align does not override a text-align', '<p align="right" style="text-align: left">c</p>', '<p style="text-align: left">c</p>'],
    ['decoration keeps only its two words', '<span style="text-decoration: underline wavy line-through red">d</span>', '<span style="text-decoration: underline line-through">d</span>'],
    ['highlight from the palette, other backgrounds and sizes go', '<span style="background-color: rgb(254, 240, 138); font-size: 3em">h</span><span style="background-color:#000">k</span>', '<span style="background-color: #fef08a">h</span><span>k</span>'],
    // What the web view's editing commands write (styleWithCSS on), as the application's web view gives it.
    ['bold as an inline style', '<span style="font-weight: bold;">x</span>', '<span><b>x</b></span>'],
    ['italic as an inline style', '<span style="font-style: italic;">x</span>', '<span><i>x</i></span>'],
    ['the small size keyword', '<span style="font-size: small;">x</span>', '<span style="font-size: 0.85em">x</span>'],
    ['the large size keyword', '<span style="font-size: x-large;">x</span>', '<span style="font-size: 1.25em">x</span>'],
    ['the normal size keyword', '<span style="font-size: medium;">x</span>', '<span>x</span>'],
    ['an indent as a margin shorthand', '<blockquote style="margin: 0 0 0 40px; border: none; padding: 0px;">x</blockquote>', '<blockquote style="margin-left: 40px">x</blockquote>'],
    ['a centred block', '<div style="text-align: center;"><span style="font-family: var(--font-sans);">x</span></div>', '<div style="text-align: center"><span>x</span></div>'],
    ['tags outside the set keep their text', '<h1>T</h1><table><tr><td>c</td></tr></table><img src="x"><script>bad()</script><style>p{}</style>', 'Tc'],
  ];
  it.each(cases)('%s', (_name, html, expected) => {
    expect(sanitizeComposedHtml(html)).toBe(expected);
  });
});

describe('plain text of HTML', () => {
  const cases = [
    ['paragraphs', '<p>a</p><p>b</p>', 'a\n\nb'],
    ['link whose text is its address', '<a href="https://x.test/">https://x.test/</a>', 'https://x.test/'],
    ['link with other text', 'see <a href="https://x.test/">this</a>', 'see this (https://x.test/)'],
    ['list items and line breaks', '<ul><li>one</li><li>two<br>2b</li></ul>', '- one\n- two\n2b'],
    ['runs of blank lines collapse', '<div>a</div><p></p><p></p><div>b</div>', 'a\n\nb'],
  ];
  it.each(cases)('%s', (_name, html, expected) => {
    expect(htmlToPlainText(html)).toBe(expected);
  });
});

it('reads colours in the three written forms', () => {
  expect(['#ABCDEF', ' #abc ', 'rgb(22, 163, 74)', 'rgb(256,0,0)', 'red', 'rgb(1,2)'].map(normaliseColour)).toEqual([
    '#abcdef', '#aabbcc', '#16a34a', null, null, null,
  ]);
});

it('the picker counts every byte already attached against the cap', async () => {
  const { pickState, pickerSizeText } = await import('../../app/richtext.js');
  const MiB = 1024 * 1024;
  const cap = 12 * MiB;
  const file = (id, size) => ({ id, sizeBytes: size });
  expect(pickState(file('a', 2 * MiB), new Set(), 11 * MiB, cap)).toBe('too-big');
  expect(pickState(file('b', 0.5 * MiB), new Set(), 11 * MiB, cap)).toBe('pick');
  // After the 0.5 MiB pick the caller's total grows with it.
  expect(pickState(file('c', 0.6 * MiB), new Set(['b']), 11.5 * MiB, cap)).toBe('too-big');
  expect(pickState(file('b', 0.5 * MiB), new Set(['b']), 11.5 * MiB, cap)).toBe('picked');
  expect([pickerSizeText(1000), pickerSizeText(1536), pickerSizeText(5 * MiB)]).toEqual(['1000 B', '1.5 KB', '5.0 MB']);
});
