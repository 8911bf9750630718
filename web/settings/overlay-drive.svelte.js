// The drive as the settings and the main window's dialogs show it: the texts computed from the
// drive's answers (unsent report, activity, folder choices, upload line) and the dialogs' state
// (attach, open files, the quit and sign-out question).
//
//   openDriveQuestion('sign out', { onKeep, onRemove });   // sign-out with the drive present
//   detachChecked();                                       // drive button and Drive section

import { onSignedOut } from '../app/session-events.js';
import * as cmd from '../app/commands.js';
import { errorText } from '../app/api.js';
import { logLine } from '../app/services.js';
import { drive, readDriveState } from '../app/drive-state.svelte.js';

export const DESKTOP_DRIVE = 'Desktop drive';
export const SHARED_FILES_ID = 'shared-files';

export const SCAN_LEAD = 'The drive allows your operating system to scan your files.';
export const ACCESS_NOTE =
  'Only the folders you select in Settings › Drive are accessible; the root folder of your storage can’t be shared.';
export const BEST_PRACTICE =
  'Best practice is to share only the Desktop drive folder, and to copy or move files into it to work on them from this computer. Share more folders only if you know what you are doing.';
export const SEVERAL_FOLDERS =
  'With several folders, the drive’s top level only holds those folders. Put files inside one of them.';

/** The points under the scan warning. */
export function scanPoints(copiesOnDisk) {
  const points = [
    'While it is attached, any program running on this computer can read the folders you put on it, not only the one you opened a file with: backup tools, search indexers, antivirus, malware.',
  ];
  if (copiesOnDisk) points.push('Files you open are kept decrypted on this computer until you detach or clear the drive.');
  points.push(
    'Detaching removes access, but it cannot erase copies other programs made meanwhile: Office’s AutoRecover, recent-file lists, thumbnails.',
  );
  return points;
}

export const IDLE_CHOICES = [0, 1, 2, 4, 8];
export const idleLabel = (h) => (h === 0 ? 'Never' : h === 1 ? '1 hour' : `${h} hours`);
export const QUIT_CHOICES = [
  { value: 'ask', label: 'Ask me' },
  { value: 'remove', label: 'Remove the drive if everything is in Quillmere' },
  { value: 'keep', label: 'Keep the drive on this computer' },
];

/** Files count of an unsent report: files and queued changes together. */
export function unsentCount(report) {
  const n = (report?.files?.length ?? 0) + (Number(report?.pending) || 0);
  return n === 1 ? '1 file' : `${n} files`;
}

export const allSent = (report) => report != null && (report.files?.length ?? 0) === 0 && !(Number(report.pending) > 0);

/** The Drive section's line about a drive left on this computer. */
export function leftOnDiskLine(report, known) {
  if (!known || report == null) return 'Quillmere couldn’t tell whether everything on the drive has been sent.';
  if (allSent(report)) return 'Everything on it is in Quillmere.';
  const n = (report.files?.length ?? 0) + (Number(report.pending) || 0);
  const names = (report.files ?? []).length ? `: ${report.files.join(', ')}` : '';
  return `${unsentCount(report)} on it ${n > 1 ? 'aren’t' : 'isn’t'} in Quillmere yet${names}. Attach the drive so they’re sent, then remove it.`;
}

export function removedLine(path) {
  return typeof path === 'string' && path !== ''
    ? `The drive was removed. Files it hadn’t sent were kept in ${path}.`
    : 'The drive was removed from this computer.';
}

export function openFileText(f) {
  return f?.program ? `${f.path} (${f.program})` : String(f?.path ?? '');
}

export function activityState(entry) {
  switch (entry?.state) {
    case 'queued':
      return 'Waiting to upload';
    case 'sent':
      return 'In Quillmere';
    case 'waiting':
      return 'Waiting for storage';
    case 'attention':
      return entry.why ? entry.why : 'Needs attention';
    default:
      return String(entry?.state ?? '');
  }
}

/**
 * The folders the drive can hold, as a tree in list order: children by name (case-insensitive,
 * locale order), each with its depth. The notes folder and the top folder "Vault" are left out
 * with everything below them; an unknown parent makes a top folder.
 */
export function folderChoices(folders, { sharedFiles = false } = {}) {
  const rows = (Array.isArray(folders) ? folders : []).filter((f) => f && f.id != null);
  const ids = new Set(rows.map((f) => f.id));
  const children = new Map();
  for (const f of rows) {
    const parent = f.parentId != null && ids.has(f.parentId) ? f.parentId : null;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(f);
  }
  const byName = (a, b) => String(a.name ?? '').localeCompare(String(b.name ?? ''), undefined, { sensitivity: 'base' });
  const out = [];
  const walk = (parent, depth) => {
    for (const f of (children.get(parent) ?? []).sort(byName)) {
      if (f.kind === 'notesRoot') continue;
      if (depth === 0 && f.name === 'Vault') continue;
      out.push({ id: f.id, name: f.name ?? '', depth, owner: f.owner ?? null, writable: f.writable !== false });
      walk(f.id, depth + 1);
    }
  };
  walk(null, 0);
  if (sharedFiles) out.push({ id: SHARED_FILES_ID, name: 'Files shared with me', depth: 0, owner: null, writable: true });
  return out;
}

/** Whether the best-practice text is a warning: a chosen folder other than the top "Desktop drive". */
export function bestPracticeWarns(choices, chosen) {
  return chosen.some((id) => {
    const c = choices.find((x) => x.id === id);
    return !c || c.depth !== 0 || c.name !== DESKTOP_DRIVE;
  });
}

function mb(bytes) {
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

/**
 * The upload line from the last progress record {done, total, doneBytes, totalBytes, current?,
 * problems?} and the current file's bytes {name, sentBytes} (the record's own `current` when
 * none is given); null when no upload runs.
 */
export function uploadLine(progress, current = progress?.current) {
  if (!progress || !(progress.total > 0) || progress.done >= progress.total) return null;
  // The run's last record carries its problems (an empty list too): the run has ended.
  if (Array.isArray(progress.problems) || progress.problems) return null;
  const total = progress.total;
  const done = progress.done ?? 0;
  const totalBytes = Number(progress.totalBytes) || 0;
  const doneBytes = Number(progress.doneBytes) || 0;
  if (current?.name) {
    let line = `Uploading ${current.name}`;
    if (total !== 1) line += ` (${done + 1} of ${total})`;
    if (totalBytes > 0) line += `: ${mb(doneBytes + (Number(current.sentBytes) || 0))} of ${mb(totalBytes)}`;
    return line + '…';
  }
  let line = 'Uploading ' + (total === 1 ? '1 file' : `${done + 1} of ${total} files`);
  if (totalBytes > 0) line += ` (${mb(doneBytes)} of ${mb(totalBytes)})`;
  return line + '…';
}

// ---- the quit and sign-out question ----

export const WAIT_POLL_MS = 2000;
export const OPEN_FILES_POLL_MS = 1000;

/** The question's texts for a mode ("quit" or "sign out") and the unsent report. */
export function questionTexts(mode, q) {
  const quit = mode === 'quit';
  const verb = quit ? 'quit' : 'sign out';
  if (!q.answered) return { title: 'Files are still on their way to Quillmere', body: 'Checking the drive…' };
  if (q.unknown) {
    return {
      title: 'Files are still on their way to Quillmere',
      body: 'Quillmere couldn’t tell whether everything on the drive has been sent, so the drive stays on this computer.',
    };
  }
  if (allSent(q.report)) {
    return {
      title: 'Remove the drive from this computer?',
      body: `Everything on the drive is in Quillmere. Remove the drive as you ${verb}, or keep it on this computer for next time. Its files then open only after you attach it again.`,
      keep: quit ? 'Quit, keep the drive' : 'Sign out, keep the drive',
      remove: quit ? 'Quit and remove the drive' : 'Sign out and remove the drive',
    };
  }
  const pending = Number(q.report.pending) || 0;
  const files = q.report.files ?? [];
  const count = files.length + pending;
  return {
    title: 'Files are still on their way to Quillmere',
    body: `${count === 1 ? '1 file' : `${count} files`} not in Quillmere yet:`,
    names: files,
    queued: pending > 0 ? (pending === 1 ? '1 change queued in the app' : `${pending} changes queued in the app`) : '',
    after: q.waiting
      ? 'Waiting. This list updates by itself, and you can remove the drive once everything is sent. A file still open in a program counts until you close it.'
      : `If you ${verb} now, they stay on this computer and are sent when you ${quit ? 'open Quillmere and attach the drive again' : 'sign in and attach the drive again'}.`,
    keep: quit ? 'Quit, keep the drive' : 'Sign out, keep the drive',
  };
}

/** The dialogs of the main window. */
class DriveDialogs {
  /** { mode, onKeep, onRemove } or null. */
  question = $state(null);
  attach = $state(false);
  attachError = $state('');
  openFiles = $state(null);
}
export const driveDialogs = new DriveDialogs();

export function openDriveQuestion(mode, handlers = {}) {
  driveDialogs.question = { mode, ...handlers };
}

export function closeDriveQuestion() {
  driveDialogs.question = null;
}

/** The answer of the quit question: the back end ends the application. */
export async function answerQuit(removeDrive) {
  logLine(`drive quit removeDrive=${removeDrive}`);
  try {
    await cmd.drive_quit({ removeDrive });
  } catch {
    // The back end exits regardless.
  }
}

async function openFiles() {
  try {
    const list = await cmd.drive_open_files();
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

/** Detaches at once (logged); reloads the status. A failure is thrown to the caller. */
export async function detachNow() {
  logLine('drive detach (user)');
  try {
    await cmd.drive_detach();
  } finally {
    driveDialogs.openFiles = null;
    await readDriveState();
  }
}

/** Detaching: with files open the open-files dialog, else at once. */
export async function detachChecked() {
  const list = await openFiles();
  if (list.length > 0) {
    driveDialogs.openFiles = list;
    return;
  }
  await detachNow();
}

/** Polls the open files while the dialog is open; detaches when none is left. */
export function watchOpenFiles() {
  let stopped = false;
  const timer = setInterval(async () => {
    const list = await openFiles();
    if (stopped) return;
    if (list.length === 0) {
      stopped = true;
      clearInterval(timer);
      detachNow().catch(() => {});
    } else {
      driveDialogs.openFiles = list;
    }
  }, OPEN_FILES_POLL_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

/** Attaching after the warning was accepted; a failure is thrown. */
export async function attachDrive(username) {
  try {
    await cmd.drive_set_warned();
    await cmd.drive_attach({ label: username });
  } finally {
    await readDriveState();
  }
}

/** The tool bar's drive button. */
export async function driveButton(username) {
  const status = (await readDriveState()) ?? drive.status;
  if (status?.attached) return detachChecked();
  if (status?.warned) {
    try {
      await attachDrive(username);
    } catch (e) {
      driveDialogs.attachError = errorText(e);
      driveDialogs.attach = true;
    }
    return;
  }
  driveDialogs.attachError = '';
  driveDialogs.attach = true;
}

/** Whether signing out has to ask about the drive first. */
export const driveQuestionNeeded = (status) => status?.copiesOnDisk === true && (status.attached === true || status.leftOnDisk === true);

// ---- the drive notices of the main window ----

/** What the notices band shows; each dismissable notice is cleared by its close button. */
class DriveNotices {
  topLevel = $state(null);
  viewOnly = $state(null);
  progress = $state(null);
  queued = $state(0);
  problems = $state(null);
}
export const driveNotices = new DriveNotices();

/** Nothing of the previous user's transfers stays in the band after a sign-out. */
onSignedOut(() => resetDriveNotices());
export function resetDriveNotices() {
  Object.assign(driveNotices, { topLevel: null, viewOnly: null, progress: null, queued: 0, problems: null });
}

const plural = (n, one, many) => (n === 1 ? one : many);

/**
 * The notices in their order, from the band's state, the open files of the last detach (the
 * back end's notice records), the files waiting for space after the last pass and the names of
 * the local files by id.
 */
export function noticeLines(n, { openRecords = [], waitingForSpace = 0 } = {}) {
  const out = [];
  if (n.topLevel != null) {
    out.push({ key: 'topLevel', dismiss: true, text: `“${n.topLevel}” can’t be stored at the top of the drive. ${SEVERAL_FOLDERS}` });
  }
  if (n.viewOnly) {
    const { name, copy } = n.viewOnly;
    out.push({
      key: 'viewOnly',
      dismiss: true,
      text: copy
        ? `“${name}” is view only, so your changes were kept as “${copy}” in your Files.`
        : `“${name}” stays on this computer. That folder is view only, so it won’t reach Quillmere.`,
    });
  }
  const upload = uploadLine(n.progress);
  if (upload) out.push({ key: 'upload', dismiss: false, text: upload });
  else if (n.queued > 0) out.push({ key: 'queued', dismiss: false, text: n.queued === 1 ? 'Preparing 1 file…' : `Preparing ${n.queued} files…` });
  if (n.problems?.length) {
    const list = n.problems.map((p) => `${p.name || 'A file'}: ${p.reason}`).join('; ');
    out.push({
      key: 'problems',
      dismiss: true,
      text: n.problems.length === 1 ? `A file needs your attention: ${list}.` : `${n.problems.length} files need your attention: ${list}.`,
    });
  }
  if (waitingForSpace > 0) {
    const one = waitingForSpace === 1;
    out.push({
      key: 'space',
      dismiss: false,
      text: `Quillmere storage is full: ${one ? '1 file' : `${waitingForSpace} files`} not uploaded. ${one ? 'It goes' : 'They go'} by ${one ? 'itself' : 'themselves'} once you free space or add storage.`,
    });
  }
  const open = openRecords.flatMap((r) => (Array.isArray(r?.files) ? r.files : []));
  if (open.length > 0) {
    const one = open.length === 1;
    out.push({
      key: 'openAtDetach',
      dismiss: true,
      text: `The drive was detached while ${one ? 'this file was' : 'these files were'} open: ${open.map(openFileText).join(', ')}. Changes not saved in ${one ? 'its program' : 'their programs'} are lost.`,
    });
  }
  return out;
}
