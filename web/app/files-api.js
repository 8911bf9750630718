// The requests about files and folders that the interface sends to the service itself, through
// the request function of app/api.js (the back end carries them out). Queued uploads and queued
// content replacements never go through here: the back end's upload commands send those from
// the store (see sync/transfers.js). The chunked and single uploads below only make the re-encrypted
// copy of a file moved across a share's edge; the content replacement only re-encrypts a file in
// place when it starts or stops being shared.
//
//   const token = await filesToken();
//   const { rows, total } = await listFiles({ folder: 'f1', all: true });
//   const made = await uploadChunked({ headersBlob, ciphertext, sizeBytes, parentId }, token);

import { apiFetch, ensureCsrfBundle, errorText, FilesApiError, FileVersionConflictError, JSON_HEADERS, commandFailureMessage } from './api.js';

/** Ciphertexts above this many bytes go through the resumable upload in chunks. */
export const SINGLE_UPLOAD_LIMIT = 8388608;
/** 409 answers in a row that leave the offset where it was before the chunked upload gives up. */
export const STALLED_CHUNK_LIMIT = 5;
export const STALLED_UPLOAD_TEXT = 'The upload did not move forward. Please try again.';

/** The files scope's anti-forgery token, or '' when the bundle has none. */
export async function filesToken() {
  const bundle = await ensureCsrfBundle();
  const token = bundle?.filesMutate;
  return typeof token === 'string' ? token : '';
}

const tokenHeader = (csrf) => ({ 'X-CSRF-Token': String(csrf ?? '') });

/** The request, with a failure of the command itself as a FilesApiError of status 0. */
async function send(path, init) {
  try {
    return await apiFetch(path, init);
  } catch (e) {
    throw new FilesApiError(0, commandFailureMessage(e));
  }
}

async function bodyText(r) {
  try {
    return await r.text();
  } catch {
    return '';
  }
}

/** An error of the answer's status whose message is the body text made readable. */
async function failed(r) {
  const text = (await bodyText(r)).trim();
  return new FilesApiError(r.status, text === '' ? '' : errorText(text));
}

/** As `failed`, with the service's error code kept as `code`. */
async function failedWithCode(r) {
  const text = (await bodyText(r)).trim();
  let code = null;
  try {
    const v = JSON.parse(text);
    if (v && typeof v === 'object' && typeof v.error === 'string') code = v.error;
  } catch {
    // No code.
  }
  return new FilesApiError(r.status, text === '' ? '' : errorText(text), { code });
}

async function getJson(path) {
  const r = await send(path);
  if (!r.ok) throw new FilesApiError(r.status, '');
  return r.json();
}

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) q.set(k, String(v));
  const text = q.toString();
  return text === '' ? '' : `?${text}`;
}

const enc = encodeURIComponent;

// ---- reads ----

/**
 * GET /api/files: one page, or every row with `all`. The folder "root" (or none) is the top
 * level and never sent.
 */
export function listFiles({ page = 1, folder = null, all = false } = {}) {
  return getJson(
    '/api/files' +
      query({
        page: !all && page > 1 ? page : null,
        folder: folder != null && folder !== 'root' ? folder : null,
        all: all ? '1' : null,
      }),
  );
}

export const listTrashedFiles = (page = 1) => getJson('/api/files/trash' + query({ page: page > 1 ? page : null }));
export const getFile = (id) => getJson(`/api/files/${enc(id)}`);
export const filesRevision = () => getJson('/api/files/revision');

/** GET /api/folders with `shares` and `sharedFiles` read as empty when missing. */
export async function listFolders() {
  const v = (await getJson('/api/folders')) ?? {};
  return {
    rows: Array.isArray(v.rows) ? v.rows : [],
    shares: v.shares && typeof v.shares === 'object' && !Array.isArray(v.shares) ? v.shares : {},
    sharedFiles: Array.isArray(v.sharedFiles) ? v.sharedFiles : [],
  };
}

export const listTrashedFolders = (page = 1) => getJson('/api/folders/trash' + query({ page: page > 1 ? page : null }));

/**
 * Every active file of a folder: all rows at once, else page by page until the first answer's
 * total is reached or a page comes back empty.
 */
export async function listAllFilesOfFolder(folder) {
  const first = await listFiles({ folder, all: true });
  const rows = Array.isArray(first?.rows) ? [...first.rows] : [];
  const total = Number(first?.total) || 0;
  if (rows.length >= total) return rows;
  const out = [];
  for (let page = 1; out.length < total; page++) {
    const next = await listFiles({ folder, page });
    const got = Array.isArray(next?.rows) ? next.rows : [];
    if (got.length === 0) break;
    out.push(...got);
  }
  return out;
}

// ---- changes without a body ----

async function change(method, path, csrf) {
  const r = await send(path, { method, headers: tokenHeader(csrf) });
  if (!r.ok) throw await failed(r);
}

export const trashFileRemote = (id, csrf) => change('DELETE', `/api/files/${enc(id)}`, csrf);
export const deleteFilePermanent = (id, csrf) => change('DELETE', `/api/files/${enc(id)}/permanent`, csrf);
export const emptyFileTrashRemote = (csrf) => change('DELETE', '/api/files/trash', csrf);
export const trashFolderRemote = (id, csrf) => change('DELETE', `/api/folders/${enc(id)}`, csrf);
export const deleteFolderPermanent = (id, csrf) => change('DELETE', `/api/folders/${enc(id)}/permanent`, csrf);

// ---- JSON changes ----

async function jsonChange(method, path, body, csrf) {
  const r = await send(path, {
    method,
    headers: { ...JSON_HEADERS, ...tokenHeader(csrf) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!r.ok) throw await failedWithCode(r);
  const text = await bodyText(r);
  try {
    return text === '' ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

export const createFolderRemote = (parentId, headersBlob, csrf) =>
  jsonChange('POST', '/api/folders', { parentId: parentId ?? null, headersBlob }, csrf);
export const renameFolderRemote = (id, headersBlob, csrf) => jsonChange('PATCH', `/api/folders/${enc(id)}`, { headersBlob }, csrf);
export const moveFolderRemote = (id, parentId, csrf) => jsonChange('PATCH', `/api/folders/${enc(id)}`, { parentId: parentId ?? null }, csrf);
export const moveFileRemote = (id, parentId, csrf) => jsonChange('PATCH', `/api/files/${enc(id)}`, { parentId: parentId ?? null }, csrf);
export const shareFolderRemote = async (id, body, csrf) => (await jsonChange('POST', `/api/files/folders/${enc(id)}/share`, body, csrf))?.share;
export const shareFileRemote = async (id, body, csrf) => (await jsonChange('POST', `/api/files/${enc(id)}/share`, body, csrf))?.share;
export const unshareFolderRemote = (id, csrf) => jsonChange('DELETE', `/api/files/folders/${enc(id)}/share`, undefined, csrf);
export const unshareFileRemote = (id, csrf) => jsonChange('DELETE', `/api/files/${enc(id)}/share`, undefined, csrf);

/** A move refused because it crosses a share's edge (the callers copy instead). */
export const isKeyBoundary = (e) => e instanceof FilesApiError && e.status === 409 && e.code === 'key_boundary';

// ---- uploads ----

async function jsonOf(r) {
  try {
    return JSON.parse(await bodyText(r));
  } catch {
    return null;
  }
}

function receivedOf(v) {
  const n = Number(v?.receivedBytes);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

/**
 * The resumable upload in chunks: open a session, send the ciphertext from where the service
 * stands (a 409 tells where that is), complete. Answers the new file ({id, ...}).
 */
export async function uploadChunked({ headersBlob, ciphertext, sizeBytes, parentId = null }, csrf) {
  const bytes = ciphertext instanceof Uint8Array ? ciphertext : new Uint8Array(ciphertext);
  const open = { headersBlob, sizeBytes };
  if (parentId != null) open.parentId = parentId;
  let r = await send('/api/files/uploads', {
    method: 'POST',
    headers: { ...JSON_HEADERS, ...tokenHeader(csrf) },
    body: JSON.stringify(open),
  });
  if (!r.ok) throw await failed(r);
  const session = (await jsonOf(r)) ?? {};
  const chunk = Math.max(1, Number(session.chunkSize) || 4194304);
  let at = receivedOf(session) ?? 0;
  let stalled = 0;
  while (at < bytes.length) {
    const end = Math.min(bytes.length, at + chunk);
    r = await send(`/api/files/uploads/${enc(session.id)}/chunk?offset=${at}`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/octet-stream', ...tokenHeader(csrf) },
      body: bytes.subarray(at, end),
    });
    if (r.status === 409) {
      const there = receivedOf(await jsonOf(r));
      if (there === null || there === at) {
        if (++stalled >= STALLED_CHUNK_LIMIT) throw new FilesApiError(409, STALLED_UPLOAD_TEXT);
      } else {
        stalled = 0;
      }
      if (there !== null) at = there;
      continue;
    }
    if (!r.ok) throw await failed(r);
    stalled = 0;
    const there = receivedOf(await jsonOf(r));
    at = there ?? end;
  }
  r = await send(`/api/files/uploads/${enc(session.id)}/complete`, { method: 'POST', headers: tokenHeader(csrf) });
  if (!r.ok) throw await failed(r);
  return jsonOf(r);
}

const ciphertextPart = (bytes) => new File([bytes], 'ciphertext.pgp', { type: 'application/octet-stream' });

/** The single multipart upload of a new file. Answers the new file ({id, ...}). */
export async function uploadSingle({ headersBlob, ciphertext, sizeBytes, parentId = null }, csrf) {
  const form = new FormData();
  form.append('headersBlob', headersBlob);
  form.append('sizeBytes', String(sizeBytes));
  if (parentId != null) form.append('parentId', parentId);
  form.append('ciphertext', ciphertextPart(ciphertext));
  const r = await send('/api/files', { method: 'POST', headers: tokenHeader(csrf), body: form });
  if (!r.ok) throw await failed(r);
  return jsonOf(r);
}

/** The upload a re-encrypted copy takes: in chunks above 8 MiB, else in one request. */
export function uploadCopy(input, csrf) {
  const length = input.ciphertext?.byteLength ?? input.ciphertext?.length ?? 0;
  return length > SINGLE_UPLOAD_LIMIT ? uploadChunked(input, csrf) : uploadSingle(input, csrf);
}

/**
 * New content for a file in place. Answers the file's new version (null when the answer does
 * not say); a 409 raises FileVersionConflictError.
 */
export async function replaceBlobRemote(id, { ciphertext, sizeBytes, expectedVersion = null, headersBlob = null }, csrf) {
  const form = new FormData();
  form.append('sizeBytes', String(sizeBytes));
  if (expectedVersion != null) form.append('expectedVersion', String(expectedVersion));
  if (headersBlob != null) form.append('headersBlob', headersBlob);
  form.append('ciphertext', ciphertextPart(ciphertext));
  const r = await send(`/api/files/${enc(id)}/blob`, { method: 'PATCH', headers: tokenHeader(csrf), body: form });
  if (r.status === 409) {
    const v = await jsonOf(r);
    const current = typeof v?.currentVersion === 'number' ? v.currentVersion : null;
    throw new FileVersionConflictError(current);
  }
  if (!r.ok) throw await failed(r);
  return versionHeader(r.headers.get('X-File-Version'));
}

/** A version header as a base-10 integer, else null. */
export function versionHeader(text) {
  if (typeof text !== 'string' || !/^\s*-?\d+\s*$/.test(text)) return null;
  return Number.parseInt(text, 10);
}
