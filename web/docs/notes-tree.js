// The notes tree: the folder of the user's Files whose header kind is "notesRoot", and every
// folder below it. Notes and documents are ordinary files whose folder lies in the tree.

import { NOTES_ROOT, newFolderHeader, decryptHeader } from '../app/files-model.js';
import { listFolders, createFolderRemote, renameFolderRemote } from '../app/files-api.js';
import { errorText } from '../app/api.js';
import { t } from '../app/i18n.js';
import { SESSION_NOT_READY } from '../app/texts.js';

export const NOTES_ROOT_NAME = 'Notes';

/** The local notes root: the first folder of kind "notesRoot". */
export const findNotesRoot = (folders) => folders.find((f) => f.kind === NOTES_ROOT) ?? null;

/** The ids of the root and of every folder below it. */
export function treeIds(folders, rootId) {
  const ids = new Set([rootId]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const f of folders) {
      if (!ids.has(f.id) && f.parentId != null && ids.has(f.parentId)) {
        ids.add(f.id);
        grew = true;
      }
    }
  }
  return ids;
}

/** The text of a folder change the service refused. */
export function folderErrorText(e) {
  if (e?.code === 'depth_exceeded') return t('notes.moveFolderTooDeep');
  if (e?.code === 'cycle_detected') return t('notes.moveFolderIntoItself');
  return errorText(e);
}

/** Folders (root left out) and files of the notes tree; empty lists without a root. */
export function notesTree(folders, files) {
  const root = findNotesRoot(folders);
  if (!root) return { rootId: null, folders: [], files: [] };
  const ids = treeIds(folders, root.id);
  return {
    rootId: root.id,
    folders: folders.filter((f) => ids.has(f.id) && f.id !== root.id),
    files: files.filter((f) => f.parentId != null && ids.has(f.parentId)),
  };
}

/** Every notes root and every folder below them: what the files window leaves out. */
export function notesTreeIds(folders) {
  const all = new Set();
  for (const root of folders.filter((f) => f.kind === NOTES_ROOT)) for (const id of treeIds(folders, root.id)) all.add(id);
  return all;
}

/** Folders of the tree depth first, sorted by name at each level, with their depth. */
export function foldersDepthFirst(folders, rootId, leaveOut = null) {
  const out = [];
  const walk = (parentId, depth) => {
    const children = folders.filter((f) => f.parentId === parentId).sort((a, b) => a.name.localeCompare(b.name));
    for (const f of children) {
      if (f.id === leaveOut) continue;
      out.push({ folder: f, depth });
      walk(f.id, depth + 1);
    }
  };
  walk(rootId, 1);
  return out;
}

/**
 * The service's notes root: the earliest created folder of kind "notesRoot" (ties by id), made
 * when there is none.
 */
export async function ensureNotesRoot(invoke, publicKey, csrf) {
  const { rows } = await listFolders();
  const roots = [];
  for (const row of rows) {
    try {
      const header = await decryptHeader(invoke, row.headersBlob);
      if (header?.kind === NOTES_ROOT) roots.push({ id: String(row.id), createdAt: String(header.createdAt ?? '') });
    } catch {
      // A header we cannot read is no notes root of ours.
    }
  }
  roots.sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  if (roots.length) return roots[0].id;
  const headersBlob = await newFolderHeader(invoke, NOTES_ROOT_NAME, publicKey, NOTES_ROOT);
  const made = await createFolderRemote(null, headersBlob, csrf);
  return String(made?.id ?? made?.folder?.id ?? '');
}

/** A new notes folder in `parentId` (null: in the notes root, made when there is none). */
export async function createNotesFolder(invoke, parentId, name, publicKey, csrf) {
  const parent = parentId ?? (await ensureNotesRoot(invoke, publicKey, csrf));
  await createFolderRemote(parent, await newFolderHeader(invoke, name, publicKey), csrf);
}

/** A notes folder renamed (its header made anew). */
export async function renameNotesFolder(invoke, folderId, name, publicKey, csrf) {
  await renameFolderRemote(folderId, await newFolderHeader(invoke, name, publicKey), csrf);
}

/** What a folder name dialog makes: `folder` renamed, or without one a new folder in `parentId`. */
export const folderNameChange = (invoke, { folder, parentId, name }) => (key, csrf) =>
  folder ? renameNotesFolder(invoke, folder.id, name, key, csrf) : createNotesFolder(invoke, parentId, name, key, csrf);

/**
 * A folder change on the service, `change(key, csrf)`, made with the own key and a files token
 * (`token()`): the text of its failure, or null once it is made.
 */
export async function changeNotesFolders(change, key, token) {
  const csrf = key ? await token().catch(() => '') : '';
  if (!key || !csrf) return SESSION_NOT_READY;
  try {
    await change(key, csrf);
    return null;
  } catch (e) {
    return folderErrorText(e);
  }
}
