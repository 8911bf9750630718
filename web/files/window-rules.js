// The files window's rules, apart from its screen: the settings it keeps in local storage, what
// the sidebar and the listing show (the notes tree left out, the special folders, breadcrumbs,
// sorting, icons and size texts), which folders are view only, the upload queue as it is shown,
// which picked files an upload takes, the folders an upload creates, the move picker's targets,
// and when a folder or file may be moved, shared, edited, sent or shown in the gallery.

import { SHARED_WITH_ME, SHARED_FILES, UPLOAD_KIND, isSpecialFolderId, isLocalId } from '../app/files-model.js';
import { previewKind } from './preview/kinds.js';
import { notesTreeIds } from '../docs/notes-tree.js';
import { sendCheck } from '../app/handoff.js';
import { FILES_WINDOW_KEY } from '../app/local-traces.js';

export const PREVIEW_LIMIT = 104857600;
export const UPLOAD_CONFIRM_ABOVE = 20;
export const GALLERY_MIN = 2;
export const STUCK_ATTEMPTS = 3;
export const VIEW_ONLY_TEXT = 'This folder is view only.';

// ---- window settings ----

const CHOICES = { view: ['list', 'icon'], sortKey: ['name', 'size', 'date', 'type'], sortDir: ['asc', 'desc'] };
/** @typedef {{ view: string, sortKey: string, sortDir: string, folderId: string | null }} FilesWindowSettings */
/** @type {Readonly<FilesWindowSettings>} */
export const DEFAULT_SETTINGS = Object.freeze({ view: 'list', sortKey: 'name', sortDir: 'asc', folderId: null });

/**
 * The stored settings; each value that is missing, unreadable or not allowed is its default.
 * @returns {FilesWindowSettings}
 */
export function parseSettings(text) {
  let v = null;
  try {
    v = typeof text === 'string' ? JSON.parse(text) : null;
  } catch {
    v = null;
  }
  const o = v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  const out = { ...DEFAULT_SETTINGS };
  for (const [key, allowed] of Object.entries(CHOICES)) if (allowed.includes(o[key])) out[key] = o[key];
  if (typeof o.folderId === 'string' && o.folderId !== '') out.folderId = o.folderId;
  return out;
}

export function readSettings(storage = globalThis.localStorage) {
  try {
    return parseSettings(storage?.getItem(FILES_WINDOW_KEY) ?? null);
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

export function writeSettings(settings, storage = globalThis.localStorage) {
  try {
    storage?.setItem(FILES_WINDOW_KEY, JSON.stringify(settings));
  } catch {
    // A full or missing storage only costs the next start its settings.
  }
}

// ---- texts ----

const one = (n) => (Math.round(n * 10) / 10).toFixed(1);

/** The size of a file row: B, KB and MB with one decimal. */
export function rowSizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${one(n / 1024)} KB`;
  return `${one(n / 1048576)} MB`;
}

/** The coarser size of the quota and the uploads: B, whole KB, MB with one decimal, GB with two. */
export function sizeText(bytes) {
  const n = Math.max(0, Number(bytes) || 0);
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  if (n < 1073741824) return `${one(n / 1048576)} MB`;
  return `${(Math.round((n / 1073741824) * 100) / 100).toFixed(2)} GB`;
}

export const dateText = (iso) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleDateString();
};

export const quotaText = (quota) =>
  quota?.isReadOnly
    ? 'Over storage: read-only until you free space or add storage.'
    : `${sizeText(quota?.usedBytes)} of ${sizeText(quota?.limitBytes)} used`;

const ICONS = {
  image: 'image',
  pdf: 'file-pdf',
  video: 'file-video',
  audio: 'file-audio',
  sheet: 'file-sheet',
  docx: 'file-doc',
  odt: 'file-doc',
  text: 'file-text',
  markdown: 'file-text',
};

export const kindOf = (file) => previewKind(file?.contentType ?? '', file?.filename ?? '');
export const kindIcon = (kind) => ICONS[kind] ?? 'file';
export const isVaultName = (name) => String(name ?? '').toLowerCase().endsWith('.kdbx');

// ---- what is shown ----

/** The folders and files the window shows: everything but the notes tree. */
export function withoutNotesTree(folders, files) {
  const hidden = notesTreeIds(folders);
  return {
    folders: folders.filter((f) => !hidden.has(f.id)),
    files: files.filter((f) => f.parentId == null || !hidden.has(f.parentId)),
  };
}

const entryOf = (shares, id) => (id == null ? null : (shares?.folders?.[id] ?? null));
const byName = (a, b) => String(a.name).localeCompare(String(b.name));

/** A folder shared with the user at the top of their tree (the entry of its share's top). */
function isSharedTop(folder, shares, byId) {
  const e = entryOf(shares, folder.id);
  if (!e?.sharedWithMe) return false;
  return folder.parentId == null || !byId.has(folder.parentId) || e.sharedRoot === true;
}

/** Whether anything is shared with the user singly (a file, not through a folder). */
export function hasSharedFiles(files, shares) {
  return (
    files.some((f) => f.parentId === SHARED_FILES) ||
    Object.values(shares?.files ?? {}).some((e) => e?.sharedWithMe === true)
  );
}

/** The path of real folders from the top down to `id` (empty for Home and the special ids). */
export function folderPath(folders, id) {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const out = [];
  const seen = new Set();
  for (let at = byId.get(id); at && !seen.has(at.id); at = byId.get(at.parentId)) {
    seen.add(at.id);
    out.unshift(at);
  }
  return out;
}

/** Whether `id` is, or lies under, a folder shared with the user. */
export function isUnderSharedWithMe(folders, shares, id) {
  return folderPath(folders, id).some((f) => entryOf(shares, f.id)?.sharedWithMe === true);
}

/** The breadcrumbs: [{id, label}], each opening its folder (id null is Home). */
export function breadcrumbs(current, folders, shares) {
  const crumbs = [{ id: null, label: 'Home' }];
  if (current === SHARED_WITH_ME || current === SHARED_FILES || isUnderSharedWithMe(folders, shares, current)) {
    crumbs.push({ id: SHARED_WITH_ME, label: 'Shared with me' });
  }
  if (current === SHARED_FILES) crumbs.push({ id: SHARED_FILES, label: 'Files shared with me' });
  for (const f of folderPath(folders, current)) crumbs.push({ id: f.id, label: f.name });
  return crumbs;
}

/**
 * The sidebar's folder rows at `current`: [{id, name, icon, owner, viewOnly}], and the special
 * row to offer below them ("shared-with-me", "shared-files" or null).
 */
export function sidebarRows(current, folders, files, shares) {
  const byId = new Map(folders.map((f) => [f.id, f]));
  let list;
  if (current === SHARED_WITH_ME) list = folders.filter((f) => isSharedTop(f, shares, byId));
  else if (current === SHARED_FILES) list = [];
  else if (current == null) list = folders.filter((f) => (f.parentId == null || !byId.has(f.parentId)) && !isSharedTop(f, shares, byId));
  else list = folders.filter((f) => f.parentId === current);
  const rows = [...list].sort(byName).map((f) => {
    const e = entryOf(shares, f.id);
    return {
      id: f.id,
      name: f.name,
      icon: e ? 'contacts' : 'folder',
      owner: e?.sharedWithMe ? (e.owner ?? '') : null,
      viewOnly: e?.sharedWithMe === true && e.writable === false,
    };
  });
  let special = null;
  const sharedFiles = hasSharedFiles(files, shares);
  if (current == null && (sharedFiles || folders.some((f) => isSharedTop(f, shares, byId)))) special = SHARED_WITH_ME;
  if (current === SHARED_WITH_ME && sharedFiles) special = SHARED_FILES;
  return { rows, special };
}

/** The special folders and every folder whose share entry is not writable. */
export function isViewOnly(current, shares) {
  if (isSpecialFolderId(current)) return true;
  return entryOf(shares, current)?.writable === false;
}

/** The files lying directly in `current`. */
export const filesIn = (files, current) => files.filter((f) => (f.parentId ?? null) === (current ?? null));

const createdMs = (f) => {
  const t = Date.parse(f.createdAt ?? '');
  return Number.isNaN(t) ? 0 : t;
};

/** Files sorted by name, size, date (creation) or type (preview kind), the name breaking ties. */
export function sortFiles(files, key = 'name', dir = 'asc') {
  const name = (a, b) => String(a.filename).localeCompare(String(b.filename));
  const primary = {
    name: () => 0,
    size: (a, b) => (Number(a.sizeBytes) || 0) - (Number(b.sizeBytes) || 0),
    date: (a, b) => createdMs(a) - createdMs(b),
    type: (a, b) => kindOf(a).localeCompare(kindOf(b)),
  }[key] ?? (() => 0);
  const sign = dir === 'desc' ? -1 : 1;
  return [...files].sort((a, b) => sign * (primary(a, b) || name(a, b)));
}

// ---- what may be done ----

const TEXT_TYPES = ['text/markdown', 'text/plain', 'application/rtf'];

/** A file the note editor opens: .md, .txt or .rtf, or a Markdown, plain-text or RTF type. */
export function isTextFile(file) {
  const name = String(file?.filename ?? '').toLowerCase();
  if (['.md', '.txt', '.rtf'].some((ext) => name.endsWith(ext))) return true;
  const type = String(file?.contentType ?? '').toLowerCase().split(';')[0].trim();
  return TEXT_TYPES.includes(type);
}

/** A file shared with the user that they may write. */
export const isWritableSharedFile = (file, shares) => {
  const e = shares?.files?.[file?.id];
  return e?.sharedWithMe === true && e.writable !== false;
};

/** The refusal of "Send in mail" and "Send in chat" for a file, or null. */
export const attachmentRefusal = (file) => sendCheck(file?.filename, file?.sizeBytes);

/** A folder may move when its share entry is writable and it is not the top of another's share. */
export function isMovableFolder(id, shares) {
  const e = entryOf(shares, id);
  if (!e) return true;
  if (e.writable === false) return false;
  return !(e.sharedWithMe === true && e.sharedRoot === true);
}

/**
 * Whether the selection can be shared, and the button's tooltip. `pending` is true while the
 * last share change of the selected item is being pulled.
 */
export function shareState(selection, { folders, files, shares, allowed, pending = false }) {
  if (!allowed) return { enabled: false, tooltip: 'Sharing needs a verified account' };
  if (selection && pending) return { enabled: false, tooltip: 'Finishing the share. A moment…' };
  if (selection?.kind === 'folder' && folders.some((f) => f.id === selection.id)) {
    const e = entryOf(shares, selection.id);
    if (!e || (e.sharedRoot === true && e.sharedWithMe !== true)) return { enabled: true, tooltip: 'Share this folder' };
  }
  if (selection?.kind === 'file') {
    const f = files.find((x) => x.id === selection.id);
    const fileEntry = shares?.files?.[selection.id];
    const inSharedFolder = f?.parentId != null && (isSpecialFolderId(f.parentId) || !!entryOf(shares, f.parentId));
    if (f && !isLocalId(f.id) && fileEntry?.sharedWithMe !== true && !inSharedFolder) {
      return { enabled: true, tooltip: 'Share this file' };
    }
  }
  return { enabled: false, tooltip: 'Select one of your folders or files to share it' };
}

/** The share of a folder or file as the share dialog takes it ({id, version, fingerprint}), or null. */
export function shareOf(selection, shares) {
  const shareId =
    selection?.kind === 'folder' ? shares?.folders?.[selection.id]?.shareId : shares?.files?.[selection?.id]?.shareId;
  if (shareId == null) return null;
  const d = shares?.keys?.[shareId] ?? {};
  return { id: shareId, version: d.version ?? null, fingerprint: d.fingerprint ?? null };
}

/** The images of a listing for the gallery (vault files never), in the listing's order. */
export function galleryItems(files) {
  return files
    .filter((f) => kindOf(f) === 'image' && !isVaultName(f.filename))
    .map((f) => ({ id: f.id, filename: f.filename, contentType: f.contentType, sizeBytes: f.sizeBytes }));
}

// ---- the move picker ----

/**
 * The move picker's rows: Home, then every writable folder as a tree (by name at each level),
 * [{id, name, depth, icon}]. `leaveOut` (a folder being moved) drops that folder's subtree.
 */
export function moveTargets(folders, shares, leaveOut = null) {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const writable = (f) => entryOf(shares, f.id)?.writable !== false;
  const children = new Map();
  for (const f of folders) {
    const parent = f.parentId != null && byId.has(f.parentId) ? f.parentId : null;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(f);
  }
  const isShareRoot = (f) => {
    const e = entryOf(shares, f.id);
    if (!e?.shareId) return false;
    return e.sharedRoot === true || entryOf(shares, f.parentId)?.shareId !== e.shareId;
  };
  const rows = [{ id: null, name: 'Home', depth: 0, icon: 'files' }];
  const walk = (parent, depth) => {
    for (const f of [...(children.get(parent) ?? [])].sort(byName)) {
      if (f.id === leaveOut || !writable(f)) continue;
      rows.push({ id: f.id, name: f.name, depth, icon: isShareRoot(f) ? 'contacts' : 'folder' });
      walk(f.id, depth + 1);
    }
  };
  walk(null, 1);
  return rows;
}

export const indentPx = (depth) => 8 + 14 * depth;

// ---- uploads ----

/** The queue as the window shows it, from the outbox rows and the local files. */
export function uploadQueue(rows, files, uploading = false) {
  const byId = new Map(files.map((f) => [f.id, f]));
  const out = [];
  for (const row of rows ?? []) {
    if (row?.kind !== UPLOAD_KIND) continue;
    let p = null;
    try {
      p = JSON.parse(row.payloadJson);
    } catch {
      p = null;
    }
    if (!p || typeof p !== 'object') continue;
    const local = byId.get(p.id);
    const attempts = Number(row.attempts) || 0;
    let state = attempts >= STUCK_ATTEMPTS ? 'stuck' : attempts > 0 ? 'retrying' : 'queued';
    if (uploading && out.length === 0) state = 'uploading';
    out.push({
      opId: row.opId ?? null,
      fileId: p.id,
      name: local?.filename || 'File',
      sizeBytes: local ? Number(local.sizeBytes) || 0 : Number(p.sizeBytes) || 0,
      attempts,
      state,
    });
  }
  return out;
}

export const QUEUE_STATE_TEXTS = Object.freeze({
  uploading: 'uploading',
  retrying: 'failed, will retry',
  stuck: 'failed, needs Retry now',
  queued: 'queued',
});

/**
 * The files an upload takes: one over the per-file limit or over the free space left is skipped
 * with its reason, the rest count towards the total. Without a quota there is no limit.
 */
export function filterUploads(items, quota) {
  const maxFile = Number(quota?.maxFileBytes) > 0 ? Number(quota.maxFileBytes) : null;
  const free = quota && Number.isFinite(Number(quota.limitBytes))
    ? Math.max(0, Number(quota.limitBytes) - (Number(quota.usedBytes) || 0))
    : null;
  const accepted = [];
  const skipped = [];
  let total = 0;
  for (const item of items) {
    const size = Number(item.sizeBytes) || 0;
    if (maxFile !== null && size > maxFile) skipped.push({ ...item, reason: `over the ${sizeText(maxFile)} per-file limit` });
    else if (free !== null && total + size > free) skipped.push({ ...item, reason: `not enough storage left (${sizeText(free)} free)` });
    else {
      accepted.push(item);
      total += size;
    }
  }
  return { accepted, skipped, total };
}

export const skippedTitle = (n) => (n === 1 ? '1 file was not uploaded:' : `${n} files were not uploaded:`);

/** The folders of the accepted files' relative paths ("a", "a/b"), shallowest first, then by name. */
export function uploadDirectories(items) {
  const dirs = new Set();
  for (const item of items) {
    const parts = String(item.relPath ?? '').split('/').filter(Boolean);
    for (let i = 1; i < parts.length; i++) dirs.add(parts.slice(0, i).join('/'));
  }
  const depth = (d) => d.split('/').length;
  return [...dirs].sort((a, b) => depth(a) - depth(b) || a.localeCompare(b));
}

/** The folder part of a relative path ("" for a file at the top of what was dropped). */
export const directoryOf = (relPath) => String(relPath ?? '').split('/').filter(Boolean).slice(0, -1).join('/');
export const baseNameOf = (relPath, path) =>
  String(relPath || path || '').split('/').filter(Boolean).pop() || 'File';
