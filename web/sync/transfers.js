// File transfers: the files step of the sync pass and the queue runners behind it. Queued new
// files ("file_upload") and queued content replacements ("file_blob_replace") are sent by the
// back end's upload commands, which read the ciphertext from the store themselves and stream it
// (resuming an interrupted upload), so no file's content passes through the page here. After the
// uploads the service's folder and file lists are brought into the store and missing content
// is fetched.
//
// One runner at a time for the whole application: only the main window runs the runners, one
// run after the other (`exclusive`). Another window asks for a run with `requestTransfers()`,
// which the main window's sync driver answers with a files pass; two windows therefore never
// send the same queued row at once, and a forced run waits for the one under way.
//
//   await requestTransfers();                       // any window
//   const { waitingForSpace } = await filesStep(true); // the sync pass (main window)

import * as cmd from '../app/commands.js';
import { invoke as bridgeInvoke, windowLabel } from '../app/bridge.js';
import { baseOrigin } from '../app/api.js';
import { EVENTS, broadcast } from '../app/events.js';
import { installSyncHooks } from './hooks.js';
import * as api from '../app/files-api.js';
import {
  DRIVE_WRITER,
  writerOf,
  SHARED_FILES,
  UPLOAD_KIND,
  REPLACE_KIND,
  conflictCopy,
  isLocalId,
  dropUncheckedShares,
  readSharesMap,
  writeSharesMap,
  buildSharesMap,
  isSpecialFolderId,
} from '../app/files-model.js';

export const WALK_KEY = 'files_walk';
export const SMALL_FILE_LIMIT = 52428800;
export const PARALLEL_UPLOADS = 3;
export const CONTENT_BATCH = 10;
export const WALK_FRESH_MS = 3600000;
export const FREE_ATTEMPTS = 3;
export const STORAGE_FULL_WHY = 'Quillmere storage is full';

export const texts = Object.freeze({
  viewOnlyMoved: (name) => `You can only view that folder now, so “${name}” went to your Files instead.`,
  viewOnlyStuck: 'You can only view that folder now, and this file could not be moved to your Files. It is still on this device.',
  contentGone: 'This file’s content is no longer on this device, so it could not be uploaded.',
  saveContentGone: 'This file’s content is no longer on this device, so the save could not be sent.',
  notRecorded: 'This file reached the server, but this device could not record it yet. It will be tried again.',
  firstUploadRetry: 'Saved on this device, but this file hasn’t reached the server yet. Retrying its first upload now.',
  firstUploadGone: 'Saved on this device only. This file’s first upload failed and is no longer queued. Its content is kept locally.',
  changedKept: (name) => `This file was changed somewhere else, so your save was refused. Your version was kept as “${name}”.`,
  changedLost: 'This file was changed somewhere else, so your save was refused, and the copy could not be kept either. Reopen it before editing again.',
  viewOnlyKept: (name) => `You can only view this file now, so your save was refused. Your version was kept as “${name}” in your Files.`,
  viewOnlyLost: 'You can only view this file now, so your save was refused, and the copy could not be kept either. Your version is still on this device.',
  deletedKept: (name) => `This file was deleted somewhere else. Your save was kept as a new file, “${name}”.`,
  deletedLost: 'This file was deleted somewhere else, and your save could not be kept as a new file. Its content is still on this device.',
});

const ignore = (p) => Promise.resolve(p).catch(() => {});
const nowIso = () => new Date().toISOString();

function parsePayload(row) {
  try {
    const v = JSON.parse(row.payloadJson);
    return v && typeof v === 'object' ? v : null;
  } catch {
    return null;
  }
}

const payloadSize = (row) => Number(parsePayload(row)?.sizeBytes) || 0;

// ---- rules ----

/** The wait after a failed attempt, by the failures so far. */
export function backoffMs(attempts) {
  if (attempts <= 3) return 60_000;
  if (attempts === 4) return 5 * 60_000;
  if (attempts === 5) return 15 * 60_000;
  return 60 * 60_000;
}

/** Whether a queued row goes in this run. */
export function isEligible(row, force, nowMs = Date.now()) {
  if (force) return true;
  const attempts = Number(row?.attempts) || 0;
  if (attempts < FREE_ATTEMPTS) return true;
  const last = row?.lastAttemptAt;
  if (last == null || !/^\s*\d+(\.\d+)?\s*$/.test(String(last))) return true;
  return nowMs - Number(last) * 1000 >= backoffMs(attempts);
}

/** "{prefix} ({status})", then ": " and the start of the body unless it is an HTML page. */
export function statusText(prefix, status, body) {
  const trimmed = String(body ?? '').trim();
  const head = `${prefix} (${status})`;
  if (trimmed === '' || trimmed.startsWith('<')) return head;
  return `${head}: ${trimmed.slice(0, 200)}`;
}

const storageFull = (status, body) => status === 507 || (status === 403 && String(body ?? '').includes('over_quota'));
const readOnly = (status, body) => status === 403 && String(body ?? '').includes('read_only');

/**
 * The order the small uploads go in and how many run at once: the first alone, then up to three
 * at a time; larger ones one by one after them. Answers groups of row lists for a scheduler.
 */
export function uploadPlan(rows) {
  const sorted = [...rows].sort((a, b) => payloadSize(a) - payloadSize(b));
  return {
    small: sorted.filter((r) => payloadSize(r) <= SMALL_FILE_LIMIT),
    large: sorted.filter((r) => payloadSize(r) > SMALL_FILE_LIMIT),
  };
}

// ---- options ----

/** The runners' defaults in this window: the real commands, the files token, the outbox. */
export function defaultOptions(extra = {}) {
  return {
    invoke: bridgeInvoke,
    csrf: () => api.filesToken(),
    readOutbox: async () => (await cmd.store_list_outbox()) ?? [],
    homeFolder: async () => {
      try {
        return (await bridgeInvoke('drive_home_folder')) ?? null;
      } catch {
        return null;
      }
    },
    serverBase: () => baseOrigin(),
    emit: broadcast,
    now: () => Date.now(),
    ...extra,
  };
}

function emptyResult() {
  return { uploaded: 0, replaced: 0, failures: [], failuresById: {}, storageFull: false, spaceIds: [] };
}

// The queue as a runner reads it first: the rows its caller read just before (`outbox`), when it
// hands them on, else the queue read now.
const firstRead = async (o) => o.outbox ?? (await o.readOutbox());

function fail(result, id, text) {
  result.failures.push(text);
  result.failuresById[id] = text;
}

/** The runners refuse to run anywhere but in the main window (see the top of this file). */
// A queued transfer whose file has no content in the store any more: its row goes and the failure
// is said, so the transfer is not taken for done. Whether that was so.
async function droppedWithoutContent(invoke, row, id, result, text) {
  let has = false;
  try {
    has = (await cmd.store_file_has_content({ id }, invoke)) === true;
  } catch {
    has = false;
  }
  if (has) return false;
  await ignore(cmd.outbox_remove({ id: row.id }, invoke));
  fail(result, id, text);
  return true;
}

// A transfer the service answered with a failure: a full storage is noted (the row waits for
// room), anything else counts an attempt. Whether the answer was one.
async function refused(invoke, row, id, result, status, body, what) {
  if (status >= 200 && status <= 299) return false;
  if (storageFull(status, body)) result.spaceIds.push(id);
  else await ignore(cmd.outbox_bump({ id: row.id }, invoke));
  fail(result, id, statusText(what, status, body));
  return true;
}

export const NOT_THE_RUNNER_TEXT = 'File transfers run in the main window only.';
function mustBeRunner() {
  if (!isMainWindow()) throw new Error(NOT_THE_RUNNER_TEXT);
}

// ---- sending new files ----

/** Sends the queued new files. Part of a run: call it through `exclusive` (or the hooks). */
export async function runUploads(force, options) {
  mustBeRunner();
  // What this run starts conflict copies and uploads with reads the queue afresh.
  const o = { ...options, inRun: true, outbox: null };
  const invoke = o.invoke;
  const result = emptyResult();
  const csrf = await o.csrf();
  const rows = (await firstRead(options)).filter((r) => r.kind === UPLOAD_KIND);
  if (rows.length === 0) return result;
  const sizes = new Map();
  for (const trashed of [false, true]) {
    try {
      for (const f of (await cmd.store_list_files({ trashed }, invoke)) ?? []) sizes.set(f.id, Number(f.sizeBytes));
    } catch {
      // The payload's size goes.
    }
  }
  const nowMs = o.now?.() ?? Date.now();
  let offline = false;

  async function send(row) {
    const payload = parsePayload(row);
    if (payload === null || typeof payload.id !== 'string') {
      await ignore(cmd.outbox_remove({ id: row.id }, invoke));
      return;
    }
    const id = payload.id;
    if (await droppedWithoutContent(invoke, row, id, result, texts.contentGone)) return;
    if (!isEligible(row, force, nowMs)) return;
    const size = Number.isFinite(sizes.get(id)) ? sizes.get(id) : Number(payload.sizeBytes) || 0;
    let answer;
    try {
      const sending = cmd.http_upload_file_from_store({
        req: {
          url: o.serverBase() + '/api/files',
          csrf,
          headersBlob: payload.headersBlob,
          sizeBytes: size,
          parentId: payload.parentId ?? null,
          opId: row.opId,
        },
        fileId: id,
      }, invoke);
      o.onSending?.();
      answer = await sending;
    } catch {
      offline = true;
      return;
    }
    const status = Number(answer?.status) || 0;
    const body = answer?.body ?? '';
    if (readOnly(status, body)) {
      if (o.deferConflicts) return;
      try {
        const name = await conflictCopy(o, id, null, size, true, true);
        await cmd.outbox_remove({ id: row.id }, invoke);
        await cmd.store_delete_file({ id, reason: 'user_action' }, invoke);
        fail(result, id, texts.viewOnlyMoved(name));
      } catch {
        await ignore(cmd.outbox_bump({ id: row.id }, invoke));
        fail(result, id, texts.viewOnlyStuck);
      }
      return;
    }
    if (await refused(invoke, row, id, result, status, body, 'Upload failed')) return;
    // Sent. A rename made meanwhile is in the row read again now.
    let kept = payload.headersBlob;
    try {
      const again = (await o.readOutbox()).find((r) => r.id === row.id);
      const h = again ? parsePayload(again)?.headersBlob : null;
      if (typeof h === 'string' && h !== '' && h !== kept) kept = h;
    } catch {
      // The header sent stays.
    }
    let made = null;
    try {
      made = JSON.parse(body);
    } catch {
      made = null;
    }
    const newId = made?.id;
    try {
      if (typeof newId !== 'string' || newId === '') throw new Error('no id in the answer');
      await cmd.store_upsert_file({
        id: newId,
        parentId: payload.parentId ?? null,
        headersBlob: kept,
        sizeBytes: size,
        createdAt: nowIso(),
        deletedAt: null,
        version: null,
      }, invoke);
      await cmd.store_copy_file_content({ fromId: id, toId: newId }, invoke);
    } catch {
      // The local file stays as it is and the row goes again later; the service answers a repeated
      // operation id with the file it made the first time.
      await ignore(cmd.outbox_bump({ id: row.id }, invoke));
      fail(result, id, texts.notRecorded);
      return;
    }
    if (kept !== payload.headersBlob) {
      await ignore(cmd.outbox_enqueue({ kind: 'file_rename', payloadJson: JSON.stringify({ id: newId, headersBlob: kept }) }, invoke));
    }
    await ignore(cmd.outbox_remove({ id: row.id }, invoke));
    await ignore(cmd.store_delete_file({ id, reason: 'replace' }, invoke));
    result.uploaded += 1;
    await o.onFileDone?.(id, size);
  }

  const { small, large } = uploadPlan(rows);
  let next = 0;
  const worker = async () => {
    while (!offline && next < small.length) await send(small[next++]);
  };
  if (small.length > 0) {
    await send(small[next++]);
    const workers = Math.min(PARALLEL_UPLOADS, small.length - next);
    await Promise.all(Array.from({ length: workers }, worker));
  }
  for (const row of large) {
    if (offline) break;
    await send(row);
  }
  result.storageFull = result.spaceIds.length > 0;
  return result;
}

// ---- sending content replacements ----

/** Sends the queued content replacements, in queueing order. Part of a run, as runUploads. */
export async function runReplacements(force, options) {
  mustBeRunner();
  // What this run starts conflict copies and uploads with reads the queue afresh.
  const o = { ...options, inRun: true, outbox: null };
  const invoke = o.invoke;
  const result = emptyResult();
  const csrf = await o.csrf();
  const all = await firstRead(options);
  const rows = all.filter((r) => r.kind === REPLACE_KIND);
  const nowMs = o.now?.() ?? Date.now();
  // Files whose sent save is not recorded yet: their later saves wait behind it, so the versions
  // reach the store (and the drive) in the order they were made.
  const held = new Set();
  // A sent save's row goes only once its version is set; a row kept because the version could
  // not be set, or could not be removed, is never sent again: only what is left is done.
  // Answers whether the version is set.
  const record = async (row, id, setVersion) => {
    if (setVersion !== null) {
      try {
        await cmd.store_set_file_version(setVersion, invoke);
      } catch {
        unrecorded.set(row.id, setVersion);
        held.add(id);
        fail(result, id, texts.notRecorded);
        return false;
      }
    }
    try {
      await cmd.outbox_remove({ id: row.id }, invoke);
      unrecorded.delete(row.id);
    } catch {
      unrecorded.set(row.id, null);
    }
    return true;
  };
  // A kept row folded into a later save of the file meanwhile: its version still goes first.
  for (const [rowId, setVersion] of [...unrecorded]) {
    if (rows.some((r) => r.id === rowId)) continue;
    if (setVersion === null) unrecorded.delete(rowId);
    else await record({ id: rowId }, setVersion.id, setVersion);
  }
  for (const row of rows) {
    const payload = parsePayload(row);
    if (payload === null || typeof payload.id !== 'string') {
      await ignore(cmd.outbox_remove({ id: row.id }, invoke));
      continue;
    }
    const id = payload.id;
    const size = Number(payload.sizeBytes) || 0;
    if (unrecorded.has(row.id)) {
      const left = unrecorded.get(row.id);
      if ((await record(row, id, left)) && left !== null) {
        result.replaced += 1;
        await o.onFileDone?.(id, size, null);
      }
      continue;
    }
    if (held.has(id)) continue;
    if (isLocalId(id)) {
      await ignore(cmd.outbox_remove({ id: row.id }, invoke));
      const first = all.find((r) => r.kind === UPLOAD_KIND && parsePayload(r)?.id === id);
      if (first) {
        await ignore(cmd.outbox_remove({ id: first.id }, invoke));
        await ignore(cmd.outbox_enqueue({ kind: UPLOAD_KIND, payloadJson: first.payloadJson }, invoke));
        fail(result, id, texts.firstUploadRetry);
      } else {
        fail(result, id, texts.firstUploadGone);
      }
      continue;
    }
    if (await droppedWithoutContent(invoke, row, id, result, texts.saveContentGone)) continue;
    if (!isEligible(row, force, nowMs)) continue;
    let answer;
    try {
      const sending = cmd.http_blob_replace_from_store({
        req: {
          url: o.serverBase() + `/api/files/${encodeURIComponent(id)}/blob`,
          csrf,
          sizeBytes: size,
          headersBlob: null,
          expectedVersion: typeof payload.expectedVersion === 'number' ? payload.expectedVersion : null,
        },
        fileId: id,
      }, invoke);
      o.onSending?.();
      answer = await sending;
    } catch {
      break;
    }
    const status = Number(answer?.status) || 0;
    const body = answer?.body ?? '';
    const keep = async (keepName, toOwnFiles, kept, lost, clear) => {
      await ignore(cmd.outbox_remove({ id: row.id }, invoke));
      let name = null;
      try {
        name = await conflictCopy(o, id, null, size, keepName, toOwnFiles);
        // The copy goes up in this run, or in the one asked for.
        if (o.inRun) await runUploads(false, { ...o, onFileDone: undefined });
        else await requestTransfers();
      } catch {
        name = null;
      }
      if (name !== null && clear) await ignore(cmd.store_clear_file_content({ id }, invoke));
      fail(result, id, name !== null ? kept(name) : lost);
    };
    if (status === 409) {
      const own = ownVersions.get(writerKey(payload));
      const expected = payload.expectedVersion;
      if (own && typeof expected === 'number' && own.passed.has(expected) && own.latest !== expected) {
        // Refused against a version the same writer moved past (a save folded while its
        // predecessor was being rebased): it goes again on top of the latest one it made. Never
        // on top of another writer's: the drive's save refused after the application's went
        // (or the other way round) is kept as a conflict copy below.
        await requeueExpecting(invoke, row, payload, own.latest);
        continue;
      }
      if (!o.deferConflicts) await keep(false, false, texts.changedKept, texts.changedLost, true);
      continue;
    }
    if (readOnly(status, body)) {
      if (!o.deferConflicts) await keep(false, true, texts.viewOnlyKept, texts.viewOnlyLost, true);
      continue;
    }
    if (status === 404 || (status === 400 && String(body).includes('in_trash'))) {
      if (!o.deferConflicts) await keep(true, false, texts.deletedKept, texts.deletedLost, false);
      continue;
    }
    if (await refused(invoke, row, id, result, status, body, 'Save failed')) continue;
    const header = (answer?.headers ?? []).find((h) => String(h?.[0]).toLowerCase() === 'x-file-version');
    const version = Number(header?.[1]);
    const versioned = Number.isFinite(version) && version > 0;
    // The new version is set before the row goes; the queue read by the rebase after them is
    // the one the progress counts. Only the drive's own saves tell the drive which version its
    // copy on disk is.
    const setVersion = { id, version, ...(writerOf(payload) ? { driveUpload: writerOf(payload) === DRIVE_WRITER } : {}) };
    let recorded = true;
    if (versioned) recorded = await record(row, id, setVersion);
    else await ignore(cmd.outbox_remove({ id: row.id }, invoke));
    let left = null;
    if (versioned) {
      rememberOwnVersion(payload, version);
      left = await rebase(invoke, o, payload, version, row.id);
      // Told here: whoever waits for this file hears of it before the rest of the run.
      o.onReplaced?.(id, version);
    }
    if (!recorded) continue;
    result.replaced += 1;
    await o.onFileDone?.(id, size, left);
  }
  result.storageFull = result.spaceIds.length > 0;
  return result;
}

/**
 * A save of the same file by the same writer, queued while this one was on its way, was made on
 * top of it: it now expects the version this one made, instead of being refused as changed
 * elsewhere. Another writer's save was not made on top of it and keeps its version (the service
 * refuses it and it is kept as a conflict copy). Answers the queue it read (a row it queued again
 * stands for the one it removed), or null when it could not.
 */
async function rebase(invoke, o, sent, version, sentRow) {
  let rows = [];
  try {
    rows = await o.readOutbox();
  } catch {
    return null;
  }
  const key = writerKey(sent);
  for (const r of rows) {
    if (r.kind !== REPLACE_KIND || key === null || r.id === sentRow) continue;
    const p = parsePayload(r);
    if (p?.id !== sent.id || p.expectedVersion !== sent.expectedVersion || writerKey(p) !== key) continue;
    await requeueExpecting(invoke, r, p, version);
  }
  return rows;
}

const requeueExpecting = (invoke, row, payload, version) =>
  ignore(
    cmd.outbox_enqueue({ kind: REPLACE_KIND, payloadJson: JSON.stringify({ ...payload, expectedVersion: version }) }, invoke).then(() =>
      cmd.outbox_remove({ id: row.id }, invoke),
    ),
  );

/**
 * Per writer and file, the versions the replacements sent from this window moved past and the
 * latest one they made. Only the main window sends replacements, so this covers every save of
 * this device. Saves whose writer is not told (queued by an older version) are kept nowhere.
 * @type {Map<string, { passed: Set<number>, latest: number }>}
 */
const ownVersions = new Map();

/**
 * Sent saves whose row is still queued, by queue row: the version the store could not take yet
 * (its disk full), or null when only the row's removal failed. The next run does what is left
 * instead of sending the save again.
 * @type {Map<unknown, { id: string, version: number, driveUpload?: boolean } | null>}
 */
const unrecorded = new Map();

const writerKey = (payload) => (writerOf(payload) ? `${writerOf(payload)} ${payload.id}` : null);

function rememberOwnVersion(payload, version) {
  const key = writerKey(payload);
  if (key === null) return;
  const own = ownVersions.get(key) ?? { passed: new Set(), latest: version };
  if (typeof payload.expectedVersion === 'number') own.passed.add(payload.expectedVersion);
  own.latest = version;
  ownVersions.set(key, own);
}

// ---- one run at a time ----

/** @type {Promise<unknown>} */
let chain = Promise.resolve();
let running = 0;

/**
 * Runs `fn` after every run started before it in this window.
 * @template T
 * @param {() => T | Promise<T>} fn
 * @returns {Promise<T>}
 */
export function exclusive(fn) {
  const run = chain.then(() => {
    running += 1;
    return Promise.resolve()
      .then(fn)
      .finally(() => {
        running -= 1;
      });
  });
  chain = run.then(
    () => {},
    () => {},
  );
  return run;
}

/** Whether a run is under way or waiting in this window. */
export const transfersBusy = () => running > 0;

function isMainWindow() {
  try {
    return windowLabel() === 'main';
  } catch {
    return false;
  }
}

/**
 * Asks for a run: in the main window it runs (after any run under way); any other window asks
 * the main window's sync driver for a files pass.
 */
export async function requestTransfers(force = false, options = defaultOptions()) {
  if (isMainWindow()) return exclusive(() => transferFiles(force, options));
  // The driver's files pass is not forced: a forced request leaves its mark for the pass to take.
  if (force) await ignore(cmd.handoff_set({ key: RETRY_NOW_SLOT, json: 'true' }, options.invoke));
  options.emit(EVENTS.syncRequest, 'files');
  return null;
}

/** The hand-over slot through which another window's "Retry now" forces the next files pass. */
export const RETRY_NOW_SLOT = 'files-retry-now';

/** The sync pass's files step as the driver calls it: forced also when another window asked so. */
export async function passFilesStep(passOptions, options = defaultOptions()) {
  let asked = false;
  try {
    asked = (await cmd.handoff_take({ key: RETRY_NOW_SLOT }, options.invoke)) === 'true';
  } catch {
    asked = false;
  }
  return filesStep(passOptions?.force === true || asked, options);
}

// ---- transfers with progress ----

const isFileRow = (r) => r.kind === UPLOAD_KIND || r.kind === REPLACE_KIND;

/** Both runners with progress events and the drive's activity list. Part of a run. */
export async function transferFiles(force, options) {
  const o = options;
  const invoke = o.invoke;
  let all = null;
  try {
    all = await o.readOutbox();
  } catch {
    all = null;
  }
  const queued = (all ?? []).filter((r) => isFileRow(r) && (force || (Number(r.attempts) || 0) < FREE_ATTEMPTS));
  const progress = { done: 0, total: queued.length, doneBytes: 0, totalBytes: queued.reduce((n, r) => n + payloadSize(r), 0) };
  const startTotal = progress.total;
  // The run's start is told once the first file is on its way (or, with none sent, before its
  // end): the windows are handed an event before the host answers the calls made after it, and
  // the upload, run on the host's workers, goes on meanwhile.
  const start = { ...progress };
  let started = startTotal === 0;
  const announce = () => {
    if (started) return;
    started = true;
    o.emit(EVENTS.filesProgress, start);
  };
  const sent = [];
  // `outbox`: the queue as the runner read it after the file went, when it did.
  const onFileDone = async (id, size, outbox = null) => {
    announce();
    sent.push(id);
    progress.done += 1;
    progress.doneBytes += Number(size) || 0;
    try {
      const left = (outbox ?? (await o.readOutbox())).filter(isFileRow).length;
      progress.total = Math.max(progress.total, progress.done + left);
    } catch {
      progress.total = Math.max(progress.total, progress.done);
    }
    o.emit(EVENTS.filesProgress, { ...progress });
  };
  let up;
  let re;
  try {
    // The runners start from the queue read here; the replacements only when the uploads had
    // nothing to send (they change the queue).
    up = await runUploads(force, { ...o, onFileDone, onSending: announce, outbox: all });
    const uploadsQueued = all === null || all.some((r) => r.kind === UPLOAD_KIND);
    re = await runReplacements(force, { ...o, onFileDone, onSending: announce, outbox: uploadsQueued ? null : all });
  } catch (e) {
    // A run that broke off still ends its progress, so no window keeps showing it under way.
    announce();
    if (startTotal > 0) o.emit(EVENTS.filesProgress, { ...progress, problems: [] });
    throw e;
  }
  announce();
  const spaceIds = [...new Set([...up.spaceIds, ...re.spaceIds])];
  const failuresById = {};
  for (const [id, why] of [...Object.entries(up.failuresById), ...Object.entries(re.failuresById)]) {
    if (!spaceIds.includes(id)) failuresById[id] = why;
  }
  const updates = [
    ...sent.map((id) => ({ id, state: 'sent', why: '' })),
    ...spaceIds.map((id) => ({ id, state: 'waiting', why: STORAGE_FULL_WHY })),
    ...Object.entries(failuresById).map(([id, why]) => ({ id, state: 'attention', why })),
  ];
  if (updates.length > 0) await ignore(cmd.drive_activity_update({ updates }, invoke));
  const problems = Object.entries(failuresById).map(([id, reason]) => ({ id, reason }));
  if (startTotal > 0 || problems.length > 0) o.emit(EVENTS.filesProgress, { ...progress, problems });
  return {
    storageFull: spaceIds.length > 0,
    uploaded: up.uploaded,
    replaced: re.replaced,
    failures: Object.values(failuresById),
    failuresById,
  };
}

/** The sync pass's files step: transfers, then the files walk. Never throws. */
export async function filesStep(force, options = defaultOptions()) {
  let waitingForSpace = 0;
  try {
    const t = await exclusive(() => transferFiles(force, options));
    if (t.storageFull) waitingForSpace = (await options.readOutbox()).filter(isFileRow).length;
    await pullFiles(options);
    options.emit(EVENTS.filesSynced, null);
  } catch {
    // What was counted stays.
  }
  return { waitingForSpace };
}

/** The uploads that may go while the app is locked: conflicts wait for an unlocked pass. */
export function lockedTransfers(options = defaultOptions()) {
  return exclusive(async () => {
    const o = { ...options, deferConflicts: true };
    await runUploads(false, o);
    await runReplacements(false, o);
  });
}

// ---- the files walk ----

let walking = null;
let followUp = null;
let followUpOptions = null;

/** The files walk, one at a time in this window; a request made meanwhile runs once after it. */
export function pullFiles(options = defaultOptions()) {
  if (!walking) {
    walking = walk(options).finally(() => {
      walking = null;
    });
    return walking;
  }
  followUpOptions = options;
  if (!followUp) {
    followUp = walking
      .catch(() => {})
      .then(() => {
        followUp = null;
        return pullFiles(followUpOptions);
      });
  }
  return followUp;
}

/** Reads the walk marker; anything unreadable reads as none. */
export function parseWalkMarker(text) {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && Number.isFinite(v.rev) && Number.isFinite(v.at) ? { rev: v.rev, at: v.at } : null;
  } catch {
    return null;
  }
}

async function walk(o) {
  const invoke = o.invoke;
  let revision = null;
  try {
    const r = await api.filesRevision();
    revision = Number.isFinite(r?.revision) ? r.revision : null;
  } catch {
    revision = null;
  }
  let marker = null;
  try {
    marker = parseWalkMarker(await cmd.store_kv_get({ key: WALK_KEY }, invoke));
  } catch {
    marker = null;
  }
  const now = o.now?.() ?? Date.now();
  const fresh = marker !== null && revision !== null && marker.rev === revision && now - marker.at < WALK_FRESH_MS;
  if (!fresh) {
    const complete = await fullPull(o);
    if (complete && revision !== null) {
      await ignore(cmd.store_kv_set({ key: WALK_KEY, value: JSON.stringify({ rev: revision, at: o.now?.() ?? Date.now() }) }, invoke));
    }
  }
  const tried = new Set();
  for (;;) {
    const ids = (await cmd.store_files_needing_content({ limit: CONTENT_BATCH, keptOnly: false }, invoke)) ?? [];
    const fresh = ids.filter((id) => !tried.has(id));
    if (fresh.length === 0) break;
    for (const id of fresh) {
      tried.add(id);
      await ignore(cmd.store_fetch_file_content({ id }, invoke));
    }
  }
}

/** Pages of a listing until a page is empty or the total is reached; `complete` when it was. */
async function allPages(fetchPage) {
  const rows = [];
  let total = null;
  for (let page = 1; ; page++) {
    const answer = await fetchPage(page);
    const got = Array.isArray(answer?.rows) ? answer.rows : [];
    total = Number(answer?.total) || 0;
    const size = Number(answer?.pageSize) || got.length;
    rows.push(...got);
    if (got.length === 0 || rows.length >= total || page * size >= total) break;
  }
  return { rows, complete: rows.length >= (total ?? 0) };
}

/**
 * Brings the service's folders and files into the store. The steps that remove local folders
 * and mark files purged run only when every listing came back whole; answers whether it did.
 */
async function fullPull(o) {
  const invoke = o.invoke;
  const local = new Map();
  for (const trashed of [false, true]) {
    for (const f of (await cmd.store_list_files({ trashed }, invoke)) ?? []) local.set(f.id, f);
  }
  let queuedIds = null;
  try {
    queuedIds = new Set(
      (await o.readOutbox())
        .filter(isFileRow)
        .map((r) => parsePayload(r)?.id)
        .filter(Boolean),
    );
  } catch {
    queuedIds = null;
  }
  const listing = await api.listFolders();
  const shares = await dropUncheckedShares(invoke, listing.shares);
  const previous = await readSharesMap(invoke);
  const previousOwnSingles = Object.fromEntries(Object.entries(previous.files).filter(([, v]) => v?.sharedWithMe !== true));
  await ignore(writeSharesMap(invoke, buildSharesMap(listing.rows, shares, listing.sharedFiles, previousOwnSingles)));

  // Shares the user left.
  const sharedNow = new Set(listing.sharedFiles.map((f) => f.id));
  for (const [id, v] of Object.entries(previous.files)) {
    if (v?.sharedWithMe === true && !sharedNow.has(id)) await ignore(cmd.store_delete_file({ id, reason: 'share_left' }, invoke));
  }
  const rowIds = new Set(listing.rows.map((r) => r.id));
  for (const [folderId, v] of Object.entries(previous.folders)) {
    if (v?.sharedWithMe !== true || rowIds.has(folderId)) continue;
    for (const f of local.values()) {
      if (f.parentId === folderId) await ignore(cmd.store_delete_file({ id: f.id, reason: 'share_left' }, invoke));
    }
    await ignore(cmd.store_delete_file_folder({ id: folderId }, invoke));
  }

  for (const r of listing.rows) {
    await cmd.store_upsert_file_folder({ id: r.id, parentId: r.parentId ?? null, headersBlob: r.headersBlob, createdAt: r.createdAt, deletedAt: null }, invoke);
  }
  const trashedFolders = await allPages((page) => api.listTrashedFolders(page));
  for (const r of trashedFolders.rows) {
    await cmd.store_upsert_file_folder({ id: r.id, parentId: r.parentId ?? null, headersBlob: r.headersBlob, createdAt: r.createdAt, deletedAt: r.createdAt }, invoke);
  }
  const knownFolders = new Set([...rowIds, ...trashedFolders.rows.map((r) => r.id)]);
  let complete = trashedFolders.complete;
  if (complete) {
    for (const f of (await cmd.store_list_file_folders({}, invoke)) ?? []) {
      if (isLocalId(f.id) || isSpecialFolderId(f.id) || knownFolders.has(f.id)) continue;
      await ignore(cmd.store_delete_file_folder({ id: f.id }, invoke));
    }
  }

  const named = new Set();
  const ownSingles = {};
  const upsert = async (row, parentId, deletedAt) => {
    named.add(row.id);
    await cmd.store_upsert_file({
      id: row.id,
      parentId,
      headersBlob: row.headersBlob,
      sizeBytes: Number(row.sizeBytes) || 0,
      createdAt: row.createdAt,
      deletedAt,
      version: Number.isFinite(row.version) ? row.version : null,
    }, invoke);
    const mine = local.get(row.id);
    const served = Number(row.version) || 0;
    if (mine?.hasContent && served > 0 && served !== (Number(mine.version) || 0) && queuedIds !== null && !queuedIds.has(row.id)) {
      await ignore(cmd.store_clear_file_content({ id: row.id }, invoke));
    }
  };
  const folderShare = new Map(listing.rows.map((r) => [r.id, r.shareId ?? null]));
  for (const folder of [null, ...listing.rows.map((r) => r.id)]) {
    const files = await allPages((page) => api.listFiles({ folder: folder ?? undefined, page }));
    complete = complete && files.complete;
    const share = folder == null ? null : folderShare.get(folder);
    for (const row of files.rows) {
      await upsert(row, row.parentId ?? folder ?? null, null);
      if (row.shareId != null && row.shareId !== share) {
        ownSingles[row.id] = { shareId: row.shareId, sharedWithMe: false, owner: null, writable: true };
      }
    }
  }
  for (const row of listing.sharedFiles) await upsert(row, SHARED_FILES, null);
  await ignore(writeSharesMap(invoke, buildSharesMap(listing.rows, shares, listing.sharedFiles, ownSingles)));
  const trashedFiles = await allPages((page) => api.listTrashedFiles(page));
  complete = complete && trashedFiles.complete;
  for (const row of trashedFiles.rows) await upsert(row, row.parentId ?? null, row.createdAt);
  if (complete) {
    for (const f of local.values()) {
      if (isLocalId(f.id) || named.has(f.id) || f.serverPurgedAt) continue;
      await ignore(cmd.store_mark_file_server_purged({ id: f.id }, invoke));
    }
  }
  return complete;
}

// ---- cancelling ----

/**
 * Cancels a queued upload or replacement of a file made on this device: its rows go, and a
 * file that never reached the service goes with them. Refused (false) while a run is under
 * way, because the file may be on its way.
 */
export async function cancelQueuedTransfer(fileId, options = defaultOptions()) {
  if (transfersBusy()) return false;
  return exclusive(async () => {
    const rows = (await options.readOutbox()).filter((r) => isFileRow(r) && parsePayload(r)?.id === fileId);
    for (const r of rows) await cmd.outbox_remove({ id: r.id }, options.invoke);
    if (isLocalId(fileId)) await cmd.store_delete_file({ id: fileId, reason: 'user_action' }, options.invoke);
    return rows.length > 0;
  });
}

/** Forgets this window's run state (tests only). */
export function resetTransfersState() {
  chain = Promise.resolve();
  running = 0;
  walking = null;
  followUp = null;
  followUpOptions = null;
  ownVersions.clear();
  unrecorded.clear();
}

// The sync pass's files step and the locked-mode uploads.
installSyncHooks({
  filesStep: (opts) => passFilesStep(opts),
  lockedTransfers: () => lockedTransfers(),
});
