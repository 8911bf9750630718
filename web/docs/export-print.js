// A document as a self-contained printable page: its own policy (no scripts, images only as data
// URLs, fonts only the interface's own), the embedded fonts, the page set-up and the print rules.
// The print view shows it and prints it through the system dialog, where "Save as PDF" lives.

import { renderDocumentHtml, serializeDocument, escapeText, escapeAttribute } from './format.js';
import { webview_print } from '../app/commands.js';
import interRegular from '@fontsource/inter/files/inter-latin-400-normal.woff2?url';
import interItalic from '@fontsource/inter/files/inter-latin-400-italic.woff2?url';
import interBold from '@fontsource/inter/files/inter-latin-700-normal.woff2?url';
import interBoldItalic from '@fontsource/inter/files/inter-latin-700-italic.woff2?url';
import serifRegular from '@fontsource/source-serif-4/files/source-serif-4-latin-400-normal.woff2?url';
import serifItalic from '@fontsource/source-serif-4/files/source-serif-4-latin-400-italic.woff2?url';
import serifBold from '@fontsource/source-serif-4/files/source-serif-4-latin-700-normal.woff2?url';
import serifBoldItalic from '@fontsource/source-serif-4/files/source-serif-4-latin-700-italic.woff2?url';
import monoRegular from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2?url';
import monoItalic from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-italic.woff2?url';
import monoBold from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2?url';
import monoBoldItalic from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-italic.woff2?url';

// Fonts come from the interface itself, never from elsewhere: the page allows its own origin and
// data URLs only.
export const PRINT_POLICY = "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src 'self' data:";

const FACES = [
  ['Inter', 400, 'normal', interRegular],
  ['Inter', 400, 'italic', interItalic],
  ['Inter', 700, 'normal', interBold],
  ['Inter', 700, 'italic', interBoldItalic],
  ['Source Serif 4', 400, 'normal', serifRegular],
  ['Source Serif 4', 400, 'italic', serifItalic],
  ['Source Serif 4', 700, 'normal', serifBold],
  ['Source Serif 4', 700, 'italic', serifBoldItalic],
  ['JetBrains Mono', 400, 'normal', monoRegular],
  ['JetBrains Mono', 400, 'italic', monoItalic],
  ['JetBrains Mono', 700, 'normal', monoBold],
  ['JetBrains Mono', 700, 'italic', monoBoldItalic],
];

// The page is shown from a text, so the font files are named by their full address.
function absolute(url) {
  try {
    return new URL(url, globalThis.document?.baseURI ?? undefined).href;
  } catch {
    return url;
  }
}

function fontFaces() {
  return FACES.map(
    ([family, weight, style, url]) =>
      `@font-face{font-family:'${family}';font-style:${style};font-weight:${weight};font-display:block;src:url("${absolute(url)}") format("woff2")}`,
  ).join('\n');
}

function printStyle(page) {
  const m = page.marginMm;
  const letter = page.size === 'letter';
  const rules = [
    fontFaces(),
    `@page{size:${letter ? 'letter' : 'A4'};margin:${m}mm 0}`,
    page.numbering ? '@page{@bottom-center{content:counter(page);font-size:9pt;color:#666}}' : '',
    'html,body{margin:0;padding:0;background:#fff;color:#1a1a1a}',
    "body{-webkit-print-color-adjust:exact;print-color-adjust:exact;font:11pt/1.6 'Inter',system-ui,sans-serif;overflow-wrap:break-word;word-wrap:break-word;-webkit-hyphens:auto;hyphens:auto}",
    `@media print{body{padding:0 ${m}mm}}`,
    '@media screen{html{background:#8e939b;padding:20px 0}' +
      `body{box-sizing:border-box;width:${letter ? '8.5in' : '210mm'};max-width:calc(100vw - 16px);min-height:${letter ? '11in' : '297mm'};margin:0 auto;padding:${m}mm;box-shadow:0 2px 16px rgba(0,0,0,0.3)}}`,
    '.doc-head{margin:0 0 1.6em}',
    '.doc-head h1{font-size:1.9em;margin:0 0 0.25em;letter-spacing:-0.01em}',
    ".doc-head::after{content:'';display:block;width:4em;border-bottom:2px solid #d5d8de;margin-top:0.5em}",
    'h1{font-size:1.6em;margin:1.2em 0 0.4em;line-height:1.25;letter-spacing:-0.01em}',
    'h2{font-size:1.3em;margin:1.1em 0 0.35em;line-height:1.3}',
    'h3{font-size:1.12em;margin:1em 0 0.3em}',
    'h4{font-size:1em;margin:1em 0 0.3em;color:#3a3f47}',
    'h1,h2,h3,h4{break-after:avoid;page-break-after:avoid}',
    'p{margin:0 0 0.55em}',
    'ul,ol{margin:0 0 0.6em;padding-left:1.6em}',
    'li{margin-bottom:0.15em}',
    'blockquote{border-left:3px solid #c9cdd4;margin:0.7em 0;padding:0.1em 0 0.1em 0.9em;color:#3f4652}',
    "pre{font-family:'JetBrains Mono',monospace;font-size:0.82em;line-height:1.5;background:#f6f7f9;border:1px solid #e4e6eb;border-radius:4px;padding:0.7em 0.9em;white-space:pre-wrap;break-inside:avoid;page-break-inside:avoid}",
    'hr{border:0;border-top:1px solid #d5d8de;margin:1.2em 0}',
    'figure{margin:1em 0;max-width:100%;break-inside:avoid;page-break-inside:avoid}',
    'figure img{max-width:100%;display:block;border-radius:2px}',
    'figcaption{font-size:0.85em;color:#5c6270;padding-top:0.35em;font-style:italic}',
    'a{color:#1a4fbf;text-decoration:none}',
    'nav{margin:0.4em 0 1.4em;padding:0.7em 1em;background:#f6f7f9;border-radius:6px;break-inside:avoid;page-break-inside:avoid}',
    'nav ul{list-style:none;padding-left:0;margin:0}',
    'nav li{margin:0.15em 0}',
    'nav a{color:#2f3742}',
  ];
  return rules.filter(Boolean).join('\n');
}

/** The print page of a rendered document ({title, language, page, html}). */
export function printPage(rendered) {
  const { title, language, page, html } = rendered;
  const startsWithH1 = /^<div[^>]*>\s*<h1[\s>]/.test(html);
  const head = title && !startsWithH1 ? `<header class="doc-head"><h1>${escapeText(title)}</h1></header>` : '';
  return (
    '<!doctype html>' +
    `<html${language ? ` lang="${escapeAttribute(language)}"` : ''}><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${PRINT_POLICY}">` +
    `<title>${escapeText(title)}</title><style>${printStyle(page)}</style></head>` +
    `<body>${head}${html}</body></html>`
  );
}

/** A qdoc file's text as a print page: {title, doc}. */
export function printDocumentFromFile(text) {
  const rendered = renderDocumentHtml(text, true);
  return { title: rendered.title, doc: printPage(rendered) };
}

/** An in-memory document as a print page; the writer's checks apply first. */
export function printDocument(doc) {
  return printDocumentFromFile(serializeDocument(doc));
}

/** Prints the calling window through the system dialog. */
export const printWindow = () => webview_print();
