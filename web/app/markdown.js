// Markdown to HTML for notes, documents and Markdown import, and for the Markdown file viewer.
// marked turns GitHub-flavoured Markdown into HTML; everything it gives passes DOMPurify before
// it is shown or stored, so raw HTML in a note and links to script URLs end harmless.

import { Marked } from 'marked';
import createDOMPurify from 'dompurify';

// Our own sanitiser instance: its hooks never meet those of the mail reader's.
let purifier = null;
function sanitizer() {
  if (purifier) return purifier;
  purifier = createDOMPurify(window);
  // A link that opens elsewhere never hands its opener to the page it opens.
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A' && node.getAttribute('target') === '_blank') {
      node.setAttribute('rel', 'noopener noreferrer');
    }
  });
  return purifier;
}

const noteParser = new Marked({ gfm: true, async: false });
const viewerParser = new Marked({ gfm: true, breaks: false, async: false });

const NOTE_FORBIDDEN = ['script', 'style', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'link', 'base'];
const VIEWER_FORBIDDEN = ['form', 'input', 'button', 'iframe', 'object', 'embed', 'link', 'base', 'style'];

export const MARKDOWN_FRAME_TITLE = 'Markdown preview';

/** A note's Markdown as sanitised HTML; a blank text gives "". */
export function renderMarkdown(text) {
  const source = String(text ?? '');
  if (source.trim() === '') return '';
  const html = /** @type {string} */ (noteParser.parse(source));
  return String(
    sanitizer().sanitize(html, { USE_PROFILES: { html: true }, ADD_ATTR: ['target'], FORBID_TAGS: NOTE_FORBIDDEN }),
  );
}

/** The Markdown file viewer's HTML from the file's bytes (invalid UTF-8 replaced). */
export function renderMarkdownFile(bytes) {
  const text = new TextDecoder('utf-8', { fatal: false }).decode(bytes);
  const html = /** @type {string} */ (viewerParser.parse(text));
  return String(sanitizer().sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: VIEWER_FORBIDDEN }));
}
