// What the notes overlay shows of the notes tree: the names, sizes and order of the rows of one
// folder, the path down to it, and how a note's content is shown in the reading view.

import { fileKind, noteBaseName, textBaseName, renderDocumentHtml, DocumentFormatError } from './format.js';
import { renderMarkdown } from '../app/markdown.js';
import { readRichNote } from './note-editor.js';

export const NOT_SYNCED_TEXT = 'This note hasn’t finished syncing yet.';
export const EMPTY_TEXT = 'No notes yet. Create one with “New note”.';

/** The name a note row shows: without .md, .txt or .rtf (a document keeps its extension). */
export const noteListName = (filename) => textBaseName(filename);

/** "{n} B" under 1024, KB with one decimal under 1 MiB, else MB with two decimals. */
export function noteSizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(2)} MB`;
}

const byName = (a, b) => a.localeCompare(b);

/** The folders and notes of one folder, each sorted by the name shown. */
export function folderRows(folders, files, folderId) {
  return {
    folders: folders.filter((f) => f.parentId === folderId).sort((a, b) => byName(a.name, b.name)),
    notes: files.filter((f) => f.parentId === folderId).sort((a, b) => byName(noteListName(a.filename), noteListName(b.filename))),
  };
}

/** The folders from just below the root down to `folderId` (empty at the root). */
export function breadcrumb(folders, folderId, rootId) {
  const out = [];
  const seen = new Set();
  let id = folderId;
  while (id && id !== rootId && !seen.has(id)) {
    seen.add(id);
    const f = folders.find((x) => x.id === id);
    if (!f) break;
    out.unshift(f);
    id = f.parentId;
  }
  return out;
}

/** Every folder of the tree sorted by name, for moving a note (a flat list). */
export const foldersByName = (folders) => [...folders].sort((a, b) => byName(a.name, b.name));

/** Whether `folderId` lies in (or is) the folder `topId`. */
export function isInside(folders, folderId, topId) {
  const seen = new Set();
  for (let id = folderId; id != null && !seen.has(id); id = folders.find((f) => f.id === id)?.parentId ?? null) {
    if (id === topId) return true;
    seen.add(id);
  }
  return false;
}

/**
 * A note's decrypted text as the reading view shows it: {html} (sanitised) or {text} (shown as
 * it is), with {doc: text} for a document the exports can take.
 */
export async function readingView(filename, text) {
  const kind = fileKind(filename);
  if (kind === 'markdown') return { html: renderMarkdown(text) };
  if (kind === 'qdoc') {
    try {
      return { html: renderDocumentHtml(text).html, doc: text };
    } catch (e) {
      if (e instanceof DocumentFormatError) return { text };
      throw e;
    }
  }
  if (kind === 'rich') {
    const { html } = await readRichNote(text);
    const probe = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html').body;
    if ((probe.textContent ?? '').trim() === '' && !probe.querySelector('img, hr')) return { text };
    return { html };
  }
  return { text };
}

/** The name shown above a note being read: without its extension. */
export const readingTitle = (filename) => noteBaseName(filename);
