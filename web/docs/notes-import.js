// Importing text files as notes: which files are taken, the note's file name (made unique in
// the target folder, letter case ignored) and its type, and the summary shown afterwards.

import { t } from '../app/i18n.js';

export const NOTE_IMPORT_LIMIT = 1048576;
export const NOTE_IMPORT_ACCEPT = '.md,.markdown,.txt,text/markdown,text/plain';
const MIME = { md: 'text/markdown', txt: 'text/plain' };

/** The note kind of a file name: "md", "txt", or null (refused). */
export function noteImportKind(filename) {
  const name = String(filename ?? '').toLowerCase();
  if (name.endsWith('.md') || name.endsWith('.markdown')) return 'md';
  if (name.endsWith('.txt')) return 'txt';
  return null;
}

/** The name before its last dot with the characters file systems refuse as "-"; "Note" when empty. */
export function noteBaseFromFile(filename) {
  const name = String(filename ?? '');
  const dot = name.lastIndexOf('.');
  const base = (dot > 0 ? name.slice(0, dot) : dot === 0 ? '' : name).replace(/[/\\:*?"<>|]/g, '-');
  return base === '' ? 'Note' : base;
}

/** "{base}.{kind}", else "{base} (2).{kind}", "{base} (3).{kind}", … not among `taken` (any case). */
export function uniqueNoteName(base, kind, taken) {
  const used = new Set([...taken].map((n) => n.toLowerCase()));
  let name = `${base}.${kind}`;
  for (let n = 2; used.has(name.toLowerCase()); n++) name = `${base} (${n}).${kind}`;
  return name;
}

function isText(bytes) {
  if (bytes.includes(0)) return false;
  try {
    new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    return true;
  } catch {
    return false;
  }
}

/**
 * Sorts picked files ({name, bytes}) into the notes to save ({name, type, bytes}) and the
 * refusals ({name, reason}), in the order picked.
 */
export function planNoteImport(files, takenNames) {
  const taken = [...takenNames];
  const accepted = [];
  const refused = [];
  for (const file of files) {
    const kind = noteImportKind(file.name);
    if (!kind) refused.push({ name: file.name, reason: 'type' });
    else if (file.bytes.length > NOTE_IMPORT_LIMIT) refused.push({ name: file.name, reason: 'too_big' });
    else if (!isText(file.bytes)) refused.push({ name: file.name, reason: 'not_text' });
    else {
      const name = uniqueNoteName(noteBaseFromFile(file.name), kind, taken);
      taken.push(name);
      accepted.push({ name, type: MIME[kind], bytes: file.bytes });
    }
  }
  return { accepted, refused };
}

const REASON_KEYS = { type: 'notes.importRefusedType', too_big: 'notes.importRefusedTooBig', not_text: 'notes.importRefusedNotText' };

/** "1 note imported." or "{count} notes imported.", then "{name}: {reason}." per refusal. */
export function importSummary(count, refused) {
  const head = count === 1 ? t('notes.importedOne') : t('notes.importedMany', { count });
  return [head, ...refused.map((r) => `${r.name}: ${t(REASON_KEYS[r.reason])}.`)].join(' ');
}
