// What a window shows of the file transfers under way: files and bytes done of the run, the file
// being sent with its bytes, and the time left, estimated from the bytes sent so far in the run.
// Fed by two events: the runners' "quillmere://files-progress" (counts, at each file's end) and the
// back end's "quillmere://files-progress-bytes" ({id, name, sentBytes, totalBytes} of the file
// being sent).
//
//   const view = createTransferProgress();
//   const stop = followTransferProgress(view, (v) => render(v));

import { EVENTS, listen } from '../app/events.js';

/** Seconds left at the run's rate so far; null until there is a rate to go by. */
export function secondsLeft(sentBytes, totalBytes, elapsedMs) {
  if (!(sentBytes > 0) || !(elapsedMs > 0) || !(totalBytes > sentBytes)) return totalBytes > 0 && sentBytes >= totalBytes ? 0 : null;
  const rate = sentBytes / elapsedMs;
  return Math.ceil((totalBytes - sentBytes) / rate / 1000);
}

export function createTransferProgress(now = () => Date.now()) {
  let run = null;
  let current = null;
  let startedAt = 0;

  const view = () => {
    if (run === null) return null;
    const currentSent = current ? Math.min(current.sentBytes, current.totalBytes || current.sentBytes) : 0;
    const bytesDone = Math.min(run.totalBytes || Infinity, run.doneBytes + currentSent);
    return {
      done: run.done,
      total: run.total,
      bytesDone,
      bytesTotal: run.totalBytes,
      current,
      secondsLeft: secondsLeft(bytesDone, run.totalBytes, now() - startedAt),
      problems: run.problems ?? null,
      finished: Array.isArray(run.problems),
    };
  };

  return {
    view,
    /** A record of "quillmere://files-progress". */
    onProgress(record) {
      if (!record || typeof record !== 'object') return view();
      const starts = run === null || run.finished || (record.done === 0 && !Array.isArray(record.problems));
      if (starts) startedAt = now();
      run = {
        done: Number(record.done) || 0,
        total: Number(record.total) || 0,
        doneBytes: Number(record.doneBytes) || 0,
        totalBytes: Number(record.totalBytes) || 0,
        problems: Array.isArray(record.problems) ? record.problems : undefined,
        finished: Array.isArray(record.problems),
      };
      // A file finished: its bytes are in doneBytes now.
      current = null;
      return view();
    },
    /** A payload of "quillmere://files-progress-bytes". */
    onBytes(bytes) {
      if (!bytes || typeof bytes !== 'object') return view();
      if (run === null || run.finished) {
        run = { done: 0, total: 1, doneBytes: 0, totalBytes: Number(bytes.totalBytes) || 0, finished: false };
        startedAt = now();
      }
      current = {
        id: bytes.id ?? null,
        name: bytes.name ?? null,
        sentBytes: Number(bytes.sentBytes) || 0,
        totalBytes: Number(bytes.totalBytes) || 0,
      };
      return view();
    },
  };
}

/**
 * Follows both events into `progress`; `onChange` hears every new view. Returns the stop function.
 * @param {ReturnType<typeof createTransferProgress>} progress
 * @param {(view: any) => void} [onChange]
 */
export function followTransferProgress(progress, onChange = () => {}) {
  const stops = [
    listen(EVENTS.filesProgress, ({ payload }) => onChange(progress.onProgress(payload))),
    listen(EVENTS.filesProgressBytes, ({ payload }) => onChange(progress.onBytes(payload))),
  ];
  return () => stops.forEach((s) => s());
}

const UNITS = ['B', 'KB', 'MB', 'GB'];

/** A byte count as people read it: 1 decimal above a kilobyte (powers of 1000). */
export function sizeText(bytes) {
  let n = Number(bytes) || 0;
  let u = 0;
  while (n >= 1000 && u < UNITS.length - 1) {
    n /= 1000;
    u += 1;
  }
  return u === 0 ? `${n} B` : `${n.toFixed(1)} ${UNITS[u]}`;
}

/** The time left as a short text: seconds under a minute, else whole minutes. */
export function timeLeftText(seconds) {
  if (seconds == null) return '';
  if (seconds < 60) return `about ${Math.max(1, Math.round(seconds))} s left`;
  return `about ${Math.round(seconds / 60)} min left`;
}

/** The line a window shows for a run under way, or null when none is. */
export function progressLine(view) {
  if (!view || view.finished) return null;
  const parts = [`${view.done} of ${view.total} files`];
  if (view.bytesTotal > 0) parts.push(`${sizeText(view.bytesDone)} of ${sizeText(view.bytesTotal)}`);
  const left = timeLeftText(view.secondsLeft);
  if (left) parts.push(left);
  return parts.join(' · ');
}
