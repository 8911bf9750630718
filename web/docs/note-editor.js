// The note editor's rules: a note's kind and name from its file name, when a draft holds unsaved
// changes, the file a draft is saved as, the name of a copy kept in a conflict, and the new mail
// a note is converted into. The component (NoteEditor.svelte) holds the draft as reactive state.

import { SESSION_NOT_READY } from '../app/texts.js';
import { mimeForName, newDocument, normalizeBody, referencedMedia, serializeDocument } from './format.js';
import { writeRichNote, readOwnRichNote, readForeignRtf } from './rtf.js';
import { renderMarkdown } from '../app/markdown.js';
import { sanitizeComposedHtml, htmlToPlainText } from '../app/richtext.js';
import { documentToMail } from './send.js';

export const NOTE_EXTS = ['md', 'txt', 'rtf', 'qdoc'];
/** The "Type" choices of a new note. */
export const NOTE_TYPES = [
  { ext: 'md', label: 'Markdown' },
  { ext: 'txt', label: 'Plain text' },
  { ext: 'rtf', label: 'Rich text' },
  { ext: 'qdoc', label: 'Document' },
];
const EDITOR_OF = { md: 'markdown', txt: 'plain', rtf: 'rich', qdoc: 'qdoc' };

export const NAME_MISSING = 'Give the note a name first.';
export { SESSION_NOT_READY };
export const CONFLICT_TEXT = 'This note was changed on another device after you opened it.';
export const CONFLICT_SAVE_REFUSED = `${CONFLICT_TEXT} Choose above.`;
export const READ_ONLY_TEXT = 'This document was made with a newer version of Quillmere and opens read-only here.';
export const FOREIGN_RTF_TITLE = 'Import rich text';
export const FOREIGN_RTF_TEXT =
  'This rich text file was created outside Quillmere. You can edit it here, but formatting Quillmere does not support (tables, images, fonts, styles…) will be LOST when you save. The text itself is kept. Continue?';

/** The note's kind and name from its file name: an unknown extension reads as Markdown. */
export function noteFileParts(filename) {
  const name = String(filename ?? '');
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  if (NOTE_EXTS.includes(ext)) return { ext, name: name.slice(0, dot) };
  return { ext: 'md', name };
}

/**
 * A rich-text note's HTML for the editor: {foreign: false, html} for a file of ours, {foreign:
 * true, html} converted from anyone else's. Both pass the composer's sanitiser: a file can carry
 * our marker and a matching digest without having been written by us (a shared folder).
 */
export async function readRichNote(rtf) {
  const own = await readOwnRichNote(rtf);
  if (own.kind === 'ours') return { foreign: false, html: sanitizeComposedHtml(own.html) };
  return { foreign: true, html: sanitizeComposedHtml(readForeignRtf(rtf)) };
}

/** Which body editor a kind takes: "markdown", "plain", "rich" or "qdoc". */
export const editorFor = (ext) => EDITOR_OF[ext] ?? 'markdown';

/** An empty draft of a kind. */
export function emptyDraft(ext = 'md') {
  return { ext, name: '', text: '', richHtml: '', qdocHtml: '', baselineName: '', baselineBody: '', startDirty: false };
}

/** The body the kind edits. */
export function draftBody(draft) {
  if (draft.ext === 'rtf') return draft.richHtml;
  if (draft.ext === 'qdoc') return draft.qdocHtml;
  return draft.text;
}

/** Unsaved: a foreign file opened, the name changed, or the body changed (a document's by `sameBody`). */
export function hasUnsaved(draft, sameBody) {
  if (draft.startDirty) return true;
  if (draft.name !== draft.baselineName) return true;
  const body = draftBody(draft);
  if (draft.ext === 'qdoc') return !sameBody(body, draft.baselineBody);
  return body !== draft.baselineBody;
}

/** "{name or Untitled} (copy from {device}).{ext}". */
export const conflictCopyName = (name, ext, device) => `${String(name ?? '').trim() || 'Untitled'} (copy from ${device}).${ext}`;

/**
 * The file a draft is saved as ({name, type, bytes}) and, for a document, the document written.
 * `source` is the document the note was loaded from (none for a new one); `media` its images.
 */
export async function draftFile(draft, { fileName, title, source = null, media = [], now = new Date() }) {
  const type = mimeForName(fileName) ?? 'text/plain';
  let text;
  let doc = null;
  if (draft.ext === 'qdoc') {
    const base = source ?? newDocument(title, now);
    const bodyHtml = normalizeBody(draft.qdocHtml);
    const modified = now.toISOString().replace(/\.\d{3}Z$/, 'Z');
    doc = { ...base, meta: { ...base.meta, title, modified }, bodyHtml, media: referencedMedia(media, bodyHtml) };
    text = serializeDocument(doc);
  } else if (draft.ext === 'rtf') {
    text = await writeRichNote(sanitizeComposedHtml(draft.richHtml));
  } else {
    text = draft.text;
  }
  return { file: { name: fileName, type, bytes: new TextEncoder().encode(text) }, doc };
}

/**
 * The new mail of "Convert to mail" ({subject?, body, bodyHtml?}): a document through its mail
 * form, rich text as sanitised HTML, Markdown rendered, plain text as it is. `doc` is the
 * document built from the draft (qdoc only).
 */
export function noteToMail(draft, doc = null) {
  const subject = draft.name.trim();
  let prefill;
  if (draft.ext === 'qdoc') return documentToMail(doc);
  if (draft.ext === 'rtf') {
    const bodyHtml = sanitizeComposedHtml(draft.richHtml);
    prefill = { body: htmlToPlainText(bodyHtml), bodyHtml };
  } else if (draft.ext === 'md') {
    const bodyHtml = renderMarkdown(draft.text);
    prefill = bodyHtml ? { body: draft.text, bodyHtml } : { body: draft.text };
  } else {
    prefill = { body: draft.text };
  }
  return subject ? { subject, ...prefill } : prefill;
}

const IMAGE_BY_EXT = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp' };
const imageExt = (name) => String(name ?? '').toLowerCase().split('.').pop();

/** Files the image picker offers: the image types a document may hold, by name. */
export const isImageName = (name) => imageExt(name) in IMAGE_BY_EXT && String(name).includes('.');

/** A file picked from Files as the document editor's image ({name, type, bytes}); a stored type that says nothing is taken from the name. */
export function imageFromPicked(p) {
  const stated = String(p.contentType ?? '');
  const type = stated.startsWith('image/') ? stated : (IMAGE_BY_EXT[imageExt(p.filename)] ?? stated);
  return { name: p.filename, type, bytes: p.bytes };
}
