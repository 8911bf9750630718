// The file transfers over the stand-in back end: the rules (eligibility, status texts), the
// upload runner's order and outcomes, the replacement runner's conflicts, progress and activity,
// one run at a time, and the files walk.
import { describe, it, expect, beforeEach } from 'vitest';
import { createBackEnd, installService, OWN_KEY, enc, dec } from '../support/files-double.js';
import { setProfile } from '../../app/profile.svelte.js';
import { resetModelState, SHARES_KEY } from '../../app/files-model.js';
import {
  isEligible,
  statusText,
  runUploads,
  runReplacements,
  transferFiles,
  filesStep,
  pullFiles,
  exclusive,
  lockedTransfers,
  resetTransfersState,
  texts,
  WALK_KEY,
  NOT_THE_RUNNER_TEXT,
  passFilesStep,
} from '../../sync/transfers.js';
import { createTransferProgress, secondsLeft, progressLine } from '../../files/progress.js';
import { setTransport } from '../../app/transport.js';
import { requestTransfers } from '../../sync/transfers.js';

const MB = 1_000_000;
let b;
let events;

function options(extra = {}) {
  return {
    invoke: b.invoke,
    csrf: async () => 'tok',
    readOutbox: async () => b.invoke('store_list_outbox'),
    homeFolder: async () => null,
    serverBase: () => 'https://svc.test',
    emit: (event, payload) => events.push([event, payload]),
    now: () => Date.UTC(2026, 2, 3, 14, 5),
    ...extra,
  };
}

const ok = (id) => ({ status: 200, headers: [], body: JSON.stringify({ id }) });

/** A queued upload of a local file with content. */
function queuedUpload(id, sizeBytes, extra = {}) {
  b.addFile({ id, sizeBytes, content: btoa(enc(OWN_KEY, id)), name: `${id}.txt` });
  return b.queue('file_upload', { id, parentId: null, headersBlob: b.files.get(id).headersBlob, sizeBytes }, extra);
}

const mainWindow = () => setTransport({ label: 'main', call: async () => null, subscribe: () => () => {} });

beforeEach(() => {
  mainWindow();
  b = createBackEnd();
  events = [];
  resetModelState();
  resetTransfersState();
  setProfile({ username: 'ann', publicKeyArmored: OWN_KEY, permissions: {} });
});

describe('rules', () => {
  const now = 1_800_000_000_000;
  const ago = (s) => String((now - s * 1000) / 1000);
  it.each([
    ['two failures wait for nothing', { attempts: 2, lastAttemptAt: ago(1) }, false, true],
    ['three failures, last 30 s ago', { attempts: 3, lastAttemptAt: ago(30) }, false, false],
    ['three failures, last 61 s ago', { attempts: 3, lastAttemptAt: ago(61) }, false, true],
    ['four failures wait 5 minutes', { attempts: 4, lastAttemptAt: ago(299) }, false, false],
    ['four failures after 5 minutes', { attempts: 4, lastAttemptAt: ago(300) }, false, true],
    ['five failures wait 15 minutes', { attempts: 5, lastAttemptAt: ago(14 * 60) }, false, false],
    ['six failures wait an hour', { attempts: 6, lastAttemptAt: ago(59 * 60) }, false, false],
    ['no time of the last attempt', { attempts: 9 }, false, true],
    ['an unreadable time', { attempts: 9, lastAttemptAt: 'soon' }, false, true],
    ['Retry now sends at once', { attempts: 4, lastAttemptAt: ago(1) }, true, true],
  ])('%s', (_, row, force, want) => {
    expect(isEligible(row, force, now)).toBe(want);
  });

  it.each([
    [500, 'internal', 'Upload failed (500): internal'],
    [502, '  <html>bad gateway</html>', 'Upload failed (502)'],
    [400, 'x'.repeat(300), `Upload failed (400): ${'x'.repeat(200)}`],
  ])('status text of %i', (status, body, want) => {
    expect(statusText('Upload failed', status, body)).toBe(want);
  });
});

describe('sending new files', () => {
  it('small files first, the first alone, then up to three at a time, large ones one by one', async () => {
    queuedUpload('ten', 10 * MB);
    queuedUpload('one', 1 * MB);
    queuedUpload('sixty', 60 * MB);
    queuedUpload('seventy', 70 * MB);
    for (let i = 0; i < 4; i++) queuedUpload(`s${i}`, 2 * MB + i);
    let active = 0;
    const log = [];
    b.upload = async ({ fileId }) => {
      active += 1;
      log.push([fileId, active]);
      await new Promise((r) => setTimeout(r, 5));
      active -= 1;
      return ok(`srv-${fileId}`);
    };
    const result = await runUploads(false, options());
    expect(result.uploaded).toBe(8);
    expect(log.map(([id]) => id)).toEqual(['one', 's0', 's1', 's2', 's3', 'ten', 'sixty', 'seventy']);
    expect(log[0][1]).toBe(1);
    expect(Math.max(...log.slice(1, 6).map(([, n]) => n))).toBe(3);
    expect(log.slice(6).map(([, n]) => n)).toEqual([1, 1]);
    expect(b.outbox).toEqual([]);
  });

  it('a sent file takes the service id, keeps its content, and goes with its operation id', async () => {
    const row = queuedUpload('local:a', 5);
    b.upload = async (args) => {
      expect(args.req).toEqual({ url: 'https://svc.test/api/files', csrf: 'tok', headersBlob: b.files.get('local:a').headersBlob, sizeBytes: 5, parentId: null, opId: row.opId });
      return ok('srv1');
    };
    const done = [];
    await runUploads(false, options({ onFileDone: (id, size) => done.push([id, size]) }));
    expect(b.files.has('local:a')).toBe(false);
    expect(b.files.get('srv1')).toMatchObject({ content: btoa(enc(OWN_KEY, 'local:a')), sizeBytes: 5 });
    expect(done).toEqual([['local:a', 5]]);
    expect(b.named('store_delete_file')).toEqual([{ id: 'local:a', reason: 'replace' }]);
  });

  it('a rename made while the file was sending is queued for the new file', async () => {
    const row = queuedUpload('local:a', 5);
    b.upload = async () => {
      const payload = JSON.parse(row.payloadJson);
      b.outbox.find((r) => r.id === row.id).payloadJson = JSON.stringify({ ...payload, headersBlob: 'RENAMED' });
      return ok('srv1');
    };
    await runUploads(false, options());
    expect(b.payloads('file_rename')).toEqual([{ id: 'srv1', headersBlob: 'RENAMED' }]);
    expect(b.files.get('srv1').headersBlob).toBe('RENAMED');
  });

  it.each([
    ['storage full (507): held back without a bump', { status: 507, body: '' }, { space: ['local:a'], attempts: 1 - 1, left: true }],
    ['over quota (403): held back', { status: 403, body: '{"error":"over_quota"}' }, { space: ['local:a'], attempts: 0, left: true }],
    ['a server error: bumped, with the status text', { status: 500, body: 'boom' }, { failure: 'Upload failed (500): boom', attempts: 1, left: true }],
  ])('%s', async (_, answer, want) => {
    queuedUpload('local:a', 5);
    b.upload = async () => ({ headers: [], ...answer });
    const result = await runUploads(false, options());
    expect(result.spaceIds).toEqual(want.space ?? []);
    expect(b.outbox[0]?.attempts).toBe(want.attempts);
    if (want.failure) expect(result.failuresById['local:a']).toBe(want.failure);
    expect(b.files.has('local:a')).toBe(want.left);
  });

  it('no connection stops the run and leaves the rows as they were', async () => {
    queuedUpload('a', 1);
    queuedUpload('b', 2);
    queuedUpload('c', 3);
    const tried = [];
    b.upload = async ({ fileId }) => {
      tried.push(fileId);
      throw 'Could not reach Quillmere. Check your connection and try again.';
    };
    await runUploads(false, options());
    expect(tried).toEqual(['a']);
    expect(b.outbox.map((r) => r.attempts)).toEqual([0, 0, 0]);
  });

  it('a folder that became view only: the file goes to the user’s own files under its name', async () => {
    b.addFolder({ id: 'team' });
    b.addFile({ id: 'local:a', parentId: 'team', sizeBytes: 3, content: btoa(enc('SHARE', 'abc')), headersBlob: enc('SHARE', JSON.stringify({ filename: 'plan.txt', contentType: 'text/plain' })) });
    b.queue('file_upload', { id: 'local:a', parentId: 'team', headersBlob: 'h', sizeBytes: 3 });
    b.upload = async () => ({ status: 403, headers: [], body: '{"error":"read_only"}' });
    const careful = await runUploads(false, options({ deferConflicts: true }));
    expect(careful.failures).toEqual([]);
    expect(b.outbox.length).toBe(1);
    const result = await runUploads(false, options());
    expect(result.failuresById['local:a']).toBe(texts.viewOnlyMoved('plan.txt'));
    expect(b.files.has('local:a')).toBe(false);
    const [copy] = b.payloads('file_upload');
    expect(copy.parentId).toBe(null);
    expect(dec(atob(b.files.get(copy.id).content))).toEqual({ key: OWN_KEY, text: 'abc' });
  });

  it('a file the service took but this device could not record stays, and the row goes again', async () => {
    queuedUpload('local:a', 5);
    b.upload = async () => ok('srv1');
    b.fail.store_copy_file_content = 'disk full';
    const result = await runUploads(false, options());
    expect(result.failuresById['local:a']).toBe(texts.notRecorded);
    expect(b.files.get('local:a').content).not.toBe(null);
    expect(b.outbox[0].attempts).toBe(1);
  });

  it('a row whose content is gone is reported, not dropped silently', async () => {
    b.queue('file_upload', { id: 'local:gone', parentId: null, headersBlob: 'h', sizeBytes: 1 });
    b.queue('file_upload', '{not json');
    const result = await runUploads(false, options());
    expect(result.failuresById['local:gone']).toBe(texts.contentGone);
    expect(b.outbox).toEqual([]);
  });
});

describe('sending content replacements', () => {
  it('a replacement of a file that never reached the service re-queues its first upload', async () => {
    const first = queuedUpload('local:n', 4, { attempts: 5 });
    b.queue('file_blob_replace', { id: 'local:n', sizeBytes: 4, expectedVersion: 0 });
    b.queue('file_blob_replace', { id: 'local:orphan', sizeBytes: 4, expectedVersion: 0 });
    const result = await runReplacements(false, options());
    expect(b.outbox.map((r) => [r.kind, r.attempts])).toEqual([['file_upload', 0]]);
    expect(b.outbox[0].id).not.toBe(first.id);
    expect(b.outbox[0].payloadJson).toBe(first.payloadJson);
    expect(result.failuresById).toEqual({ 'local:n': texts.firstUploadRetry, 'local:orphan': texts.firstUploadGone });
  });

  it('a save refused as changed elsewhere is kept as a conflicted copy beside it, and the file refetched', async () => {
    b.addFolder({ id: 'docs' });
    b.addFile({ id: 'f1', parentId: 'docs', content: btoa(enc(OWN_KEY, 'mine')), headersBlob: enc(OWN_KEY, JSON.stringify({ filename: 'notes.md', contentType: 'text/markdown' })) });
    b.queue('file_blob_replace', { id: 'f1', sizeBytes: 4, expectedVersion: 2 });
    b.replace = async (args) => {
      expect(args.req).toEqual({ url: 'https://svc.test/api/files/f1/blob', csrf: 'tok', sizeBytes: 4, headersBlob: null, expectedVersion: 2 });
      return { status: 409, headers: [], body: '{"error":"version_conflict","currentVersion":3}' };
    };
    b.upload = async () => ok('srv-copy');
    const result = await runReplacements(false, options());
    const copy = b.files.get('srv-copy');
    const header = JSON.parse(dec(copy.headersBlob).text);
    expect(header.filename).toMatch(/^notes_conflicted_\d{4}_\d{8}\.md$/);
    expect(header.contentType).toBe('text/markdown');
    expect(copy.parentId).toBe('docs');
    expect(copy.content).toBe(btoa(enc(OWN_KEY, 'mine')));
    expect(b.files.get('f1').content).toBe(null);
    expect(result.failuresById.f1).toBe(texts.changedKept(header.filename));
    expect(b.outbox).toEqual([]);
  });

  it('a conflict copy that cannot take the content leaves no empty file behind', async () => {
    b.addFile({ id: 'f1', content: 'x', headersBlob: enc(OWN_KEY, JSON.stringify({ filename: 'a.txt' })) });
    b.queue('file_blob_replace', { id: 'f1', sizeBytes: 1, expectedVersion: 2 });
    b.replace = async () => ({ status: 409, headers: [], body: '' });
    b.fail.store_copy_file_content = 'disk full';
    const result = await runReplacements(false, options());
    expect(result.failuresById.f1).toBe(texts.changedLost);
    expect([...b.files.keys()]).toEqual(['f1']);
    expect(b.files.get('f1').content).toBe('x');
    expect(b.outbox).toEqual([]);
  });

  // The service's check of the version a save expects: anything but its own is refused (409).
  // Answers the versions the saves expected, in order; `onAccepted` runs as a save is taken.
  function serviceVersions(start, onAccepted = () => {}) {
    let server = start;
    const sent = [];
    b.replace = async ({ req }) => {
      sent.push(req.expectedVersion);
      if (req.expectedVersion !== server) return { status: 409, headers: [], body: '' };
      server += 1;
      onAccepted();
      return { status: 200, headers: [['X-File-Version', String(server)]], body: '' };
    };
    return sent;
  }

  it.each(['app', 'drive'])('a save queued (%s) while the previous one of the same writer was on its way expects the version that one made', async (savedBy) => {
    b.addFile({ id: 'f1', content: 'x', version: 4 });
    b.queue('file_blob_replace', { id: 'f1', sizeBytes: 1, expectedVersion: 4, savedBy });
    b.replace = async () => {
      // The same writer saves again meanwhile, folding into the row on its way.
      b.queue('file_blob_replace', { id: 'f1', sizeBytes: 2, expectedVersion: 4, savedBy });
      b.outbox.splice(0, 1);
      return { status: 200, headers: [['X-File-Version', '5']], body: '' };
    };
    await runReplacements(false, options());
    expect(b.payloads('file_blob_replace')).toEqual([{ id: 'f1', sizeBytes: 2, expectedVersion: 5, savedBy }]);
  });

  it.each(['app', 'drive'])('a save (%s) folded while its predecessor was being rebased goes on top of that writer\'s own version, not into a conflict copy', async (savedBy) => {
    b.addFile({ id: 'f1', content: 'x', version: 4 });
    b.queue('file_blob_replace', { id: 'f1', sizeBytes: 1, expectedVersion: 4, savedBy });
    const sent = serviceVersions(4);
    let folded = false;
    // The writer read the row on its way before the rebase replaced it, so its save lands
    // afterwards still expecting 4.
    const onFileDone = () => {
      if (!folded) b.queue('file_blob_replace', { id: 'f1', sizeBytes: 2, expectedVersion: 4, savedBy });
      folded = true;
    };
    await runReplacements(false, options({ onFileDone }));
    const second = await runReplacements(false, options());
    await runReplacements(false, options());
    expect(sent).toEqual([4, 4, 5]);
    expect(second.failures).toEqual([]);
    expect(b.named('http_upload_file_from_store')).toEqual([]);
    expect(b.files.get('f1')).toMatchObject({ content: 'x', version: 6 });
    expect(b.outbox).toEqual([]);
  });

  // Another writer's save (or one queued before rows named their writer) was made on other
  // bytes: neither the rebase nor the retry after a refusal puts it on top of the version this
  // save made, so the service refuses it and its bytes are kept as a conflict copy.
  it.each([
    ['app', 'drive', 'while it was on its way'],
    ['drive', 'app', 'while it was on its way'],
    ['app', undefined, 'while it was on its way'],
    ['app', 'drive', 'after it went'],
    ['drive', 'app', 'after it went'],
  ])('a save by %s, then one by %s queued %s: the later one is kept as a conflict copy', async (first, then, when) => {
    b.addFile({ id: 'f1', name: 'notes.md', content: 'x', version: 4 });
    b.queue('file_blob_replace', { id: 'f1', sizeBytes: 1, expectedVersion: 4, savedBy: first });
    const sent = serviceVersions(4, () => {
      if (when === 'while it was on its way') b.queue('file_blob_replace', { id: 'f1', sizeBytes: 2, expectedVersion: 4, savedBy: then });
    });
    await runReplacements(false, options());
    if (when === 'after it went') b.queue('file_blob_replace', { id: 'f1', sizeBytes: 2, expectedVersion: 4, savedBy: then });
    const second = await runReplacements(false, options());
    expect(sent).toEqual([4, 4]);
    expect(second.failures).toHaveLength(1);
    expect(second.failures[0]).toMatch(/^This file was changed somewhere else, so your save was refused\. Your version was kept as “notes_conflicted_\d{4}_\d{8}\.md”\.$/);
    expect(b.payloads('file_blob_replace')).toEqual([]);
    expect(b.payloads('file_upload')).toHaveLength(1);
  });

  it('only the drive’s own saves tell the drive which version it holds', async () => {
    for (const [id, savedBy] of [['a', 'app'], ['b', 'drive'], ['c', undefined]]) {
      b.addFile({ id, content: 'x', version: 1 });
      b.queue('file_blob_replace', { id, sizeBytes: 1, expectedVersion: 1, savedBy });
    }
    b.replace = async () => ({ status: 200, headers: [['X-File-Version', '2']], body: '' });
    await runReplacements(false, options());
    expect(b.named('store_set_file_version')).toEqual([
      { id: 'a', version: 2, driveUpload: false },
      { id: 'b', version: 2, driveUpload: true },
      { id: 'c', version: 2 },
    ]);
  });

  // The service took the save but the store could not take its version (disk full): the row
  // stays (or its version, when the row was folded into a later save) and only the version is
  // set later, before the file's next save goes; the save itself is never sent twice.
  it.each(['kept in the queue', 'folded into the next save'])('a sent save whose version the store cannot take is recorded later, not sent again (%s)', async (how) => {
    b.addFile({ id: 'f1', content: 'x', version: 4 });
    const first = b.queue('file_blob_replace', { id: 'f1', sizeBytes: 1, expectedVersion: 4, savedBy: 'drive' });
    let once = true;
    const sent = serviceVersions(4, () => {
      if (!once) return;
      once = false;
      b.queue('file_blob_replace', { id: 'f1', sizeBytes: 2, expectedVersion: 4, savedBy: 'drive' });
      if (how === 'folded into the next save') b.outbox.splice(0, 1);
    });
    b.fail.store_set_file_version = 'database or disk is full';
    for (let run = 0; run < 2; run++) {
      const r = await runReplacements(false, options());
      expect(r.failuresById).toEqual({ f1: texts.notRecorded });
      expect(r.replaced).toBe(0);
    }
    expect(sent).toEqual([4]);
    expect(b.outbox.some((r) => r.id === first.id)).toBe(how === 'kept in the queue');
    expect(b.payloads('file_blob_replace').at(-1).expectedVersion).toBe(5);

    delete b.fail.store_set_file_version;
    const r = await runReplacements(false, options());
    expect(r.failures).toEqual([]);
    expect(sent).toEqual([4, 5]);
    expect(b.named('store_set_file_version')).toEqual([
      ...Array(3).fill({ id: 'f1', version: 5, driveUpload: true }),
      { id: 'f1', version: 6, driveUpload: true },
    ]);
    expect(b.files.get('f1').version).toBe(6);
    expect(b.outbox).toEqual([]);
  });

  it('a sent save whose row the store cannot remove is removed later, not sent again', async () => {
    b.addFile({ id: 'f1', content: 'x', version: 4 });
    b.queue('file_blob_replace', { id: 'f1', sizeBytes: 1, expectedVersion: 4, savedBy: 'drive' });
    const sent = serviceVersions(4);
    b.fail.outbox_remove = 'database or disk is full';
    expect((await runReplacements(false, options())).replaced).toBe(1);
    expect(b.outbox).toHaveLength(1);
    delete b.fail.outbox_remove;
    expect((await runReplacements(false, options())).replaced).toBe(0);
    expect(sent).toEqual([4]);
    expect(b.named('store_set_file_version')).toEqual([{ id: 'f1', version: 5, driveUpload: true }]);
    expect(b.outbox).toEqual([]);
  });

  it('the careful mode leaves conflicts, view-only and deleted answers queued', async () => {
    for (const [id, status, body] of [['a', 409, ''], ['b', 403, 'read_only'], ['c', 404, ''], ['d', 400, '{"error":"in_trash"}']]) {
      b.addFile({ id, content: 'x' });
      b.queue('file_blob_replace', { id, sizeBytes: 1, expectedVersion: 1 });
      b.files.get(id).answer = { status, headers: [], body };
    }
    b.replace = async ({ fileId }) => b.files.get(fileId).answer;
    await lockedTransfers(options());
    expect(b.outbox.map((r) => [JSON.parse(r.payloadJson).id, r.attempts])).toEqual([['a', 0], ['b', 0], ['c', 0], ['d', 0]]);
    expect(b.named('outbox_enqueue')).toEqual([]);
  });

  it('a saved replacement stores the new version; no connection stops the run', async () => {
    b.addFile({ id: 'a', content: 'x', version: 1 });
    b.addFile({ id: 'b', content: 'y', version: 1 });
    b.queue('file_blob_replace', { id: 'a', sizeBytes: 1, expectedVersion: 1 });
    b.queue('file_blob_replace', { id: 'b', sizeBytes: 1, expectedVersion: 1 });
    let calls = 0;
    b.replace = async () => {
      if (++calls === 2) throw 'offline';
      return { status: 200, headers: [['x-file-version', '2']], body: '' };
    };
    const result = await runReplacements(false, options());
    expect(result.replaced).toBe(1);
    expect(b.files.get('a').version).toBe(2);
    expect(b.outbox.map((r) => JSON.parse(r.payloadJson).id)).toEqual(['b']);
  });
});

describe('transfers with progress', () => {
  it('counts files and bytes, reports problems last, and updates the drive’s activity', async () => {
    queuedUpload('local:a', 100);
    queuedUpload('local:b', 300);
    queuedUpload('local:c', 50);
    b.upload = async ({ fileId }) => (fileId === 'local:c' ? { status: 500, headers: [], body: 'no' } : fileId === 'local:b' ? { status: 507, headers: [], body: '' } : ok('srv-a'));
    const out = await transferFiles(false, options());
    expect(out.storageFull).toBe(true);
    const progress = events.filter(([e]) => e === 'quillmere://files-progress').map(([, p]) => p);
    expect(progress[0]).toEqual({ done: 0, total: 3, doneBytes: 0, totalBytes: 450 });
    expect(progress.at(-1)).toEqual({ done: 1, total: 3, doneBytes: 100, totalBytes: 450, problems: [{ id: 'local:c', reason: 'Upload failed (500): no' }] });
    expect(b.named('drive_activity_update')).toEqual([
      {
        updates: [
          { id: 'local:a', state: 'sent', why: '' },
          { id: 'local:b', state: 'waiting', why: 'Quillmere storage is full' },
          { id: 'local:c', state: 'attention', why: 'Upload failed (500): no' },
        ],
      },
    ]);
  });

  it('a save alone: the queue is read once before it goes and once after, and its version is told once it is recorded', async () => {
    b.addFile({ id: 'f1', content: 'x', version: 4 });
    b.queue('file_blob_replace', { id: 'f1', sizeBytes: 1, expectedVersion: 4 });
    const reads = [];
    const progressCount = () => events.filter(([e]) => e === 'quillmere://files-progress').length;
    b.replace = async () => {
      // The run's start is told once the upload is on its way, not before it.
      reads.push([b.named('store_list_outbox').length, progressCount()]);
      return { status: 200, headers: [['X-File-Version', '5']], body: '' };
    };
    const told = [];
    const onReplaced = (id, version) => told.push([id, version, b.files.get(id).version, b.outbox.length, b.named('drive_activity_update').length]);
    await transferFiles(false, options({ onReplaced }));
    // Told with the new version stored and the row gone, before the drive's list is updated.
    expect(told).toEqual([['f1', 5, 5, 0, 0]]);
    expect(reads).toEqual([[1, 0]]);
    expect(b.named('store_list_outbox')).toHaveLength(2);
    expect(b.files.get('f1').version).toBe(5);
    expect(b.outbox).toEqual([]);
    const progress = events.filter(([e]) => e === 'quillmere://files-progress').map(([, p]) => p);
    expect(progress).toEqual([
      { done: 0, total: 1, doneBytes: 0, totalBytes: 1 },
      { done: 1, total: 1, doneBytes: 1, totalBytes: 1 },
      { done: 1, total: 1, doneBytes: 1, totalBytes: 1, problems: [] },
    ]);
  });

  it('a save whose content is gone is reported, and the run ends its progress', async () => {
    b.queue('file_blob_replace', { id: 'srv-gone', sizeBytes: 1, expectedVersion: 1 });
    const out = await transferFiles(false, options());
    expect(out.failuresById).toEqual({ 'srv-gone': texts.saveContentGone });
    expect(b.outbox).toEqual([]);
    const progress = events.filter(([e]) => e === 'quillmere://files-progress').map(([, p]) => p);
    expect(progress.at(-1)).toEqual({ done: 0, total: 1, doneBytes: 0, totalBytes: 1, problems: [{ id: 'srv-gone', reason: texts.saveContentGone }] });
  });

  it('a run that breaks off still ends its progress', async () => {
    queuedUpload('local:a', 10);
    const broken = options({ csrf: async () => Promise.reject(new Error('no token')) });
    await expect(transferFiles(false, broken)).rejects.toThrow('no token');
    const progress = events.filter(([e]) => e === 'quillmere://files-progress').map(([, p]) => p);
    expect(progress).toEqual([
      { done: 0, total: 1, doneBytes: 0, totalBytes: 10 },
      { done: 0, total: 1, doneBytes: 0, totalBytes: 10, problems: [] },
    ]);
  });

  it('the time left follows the bytes sent so far', () => {
    let t = 0;
    const p = createTransferProgress(() => t);
    p.onProgress({ done: 0, total: 2, doneBytes: 0, totalBytes: 1000 });
    t = 1000;
    const v = p.onBytes({ id: 'a', name: 'a.bin', sentBytes: 250, totalBytes: 800 });
    expect(v).toMatchObject({ done: 0, total: 2, bytesDone: 250, bytesTotal: 1000, secondsLeft: 3 });
    t = 2000;
    expect(p.onProgress({ done: 1, total: 2, doneBytes: 800, totalBytes: 1000 })).toMatchObject({ bytesDone: 800, current: null, secondsLeft: 1 });
    expect(secondsLeft(0, 10, 5)).toBe(null);
    expect(progressLine(p.onBytes({ id: 'b', name: 'b.bin', sentBytes: 100, totalBytes: 200 }))).toBe('1 of 2 files · 900 B of 1.0 KB · about 1 s left');
    expect(progressLine(p.onProgress({ done: 2, total: 2, doneBytes: 1000, totalBytes: 1000, problems: [] }))).toBe(null);
  });
});

describe('one run at a time', () => {
  it('two requests at once send each queued file once', async () => {
    for (let i = 0; i < 5; i++) queuedUpload(`local:${i}`, 10 + i);
    const sent = [];
    b.upload = async ({ fileId }) => {
      sent.push(fileId);
      await new Promise((r) => setTimeout(r, 2));
      return ok(`srv-${fileId}`);
    };
    await Promise.all([exclusive(() => transferFiles(true, options())), exclusive(() => transferFiles(true, options())), lockedTransfers(options())]);
    expect(sent.sort()).toEqual(['local:0', 'local:1', 'local:2', 'local:3', 'local:4']);
  });
});

describe('which window runs', () => {
  const windowed = (label) => setTransport({ label, call: async () => null, subscribe: () => () => {} });

  it.each([
    ['files', false],
    ['docs', false],
    ['main', true],
  ])('a run asked for in the %s window runs there: %s', async (label, runsHere) => {
    windowed(label);
    queuedUpload('local:a', 1);
    const sent = [];
    b.upload = async ({ fileId }) => (sent.push(fileId), ok('srv'));
    await requestTransfers(false, options());
    expect(sent).toEqual(runsHere ? ['local:a'] : []);
    expect(events.filter(([e]) => e === 'quillmere://sync-request')).toEqual(runsHere ? [] : [['quillmere://sync-request', 'files']]);
    if (!runsHere) await expect(runUploads(true, options())).rejects.toThrow(NOT_THE_RUNNER_TEXT);
  });

  it('Retry now in another window forces the main window’s next files pass', async () => {
    queuedUpload('local:a', 1, { attempts: 4, lastAttemptAt: String(Date.now() / 1000) });
    b.upload = async () => ok('srv');
    installService(() => ({ status: 503 }));
    windowed('files');
    await requestTransfers(true, options());
    mainWindow();
    await passFilesStep({ force: false }, options({ now: () => Date.now() }));
    expect(b.named('http_upload_file_from_store').length).toBe(1);
    // The mark is taken once: the next pass waits for the back-off again.
    queuedUpload('local:b', 1, { attempts: 4, lastAttemptAt: String(Date.now() / 1000) });
    await passFilesStep({ force: false }, options({ now: () => Date.now() }));
    expect(b.named('http_upload_file_from_store').length).toBe(1);
  });
});

describe('the files walk', () => {
  function filesService({ revision = 7, folders = [], files = {}, sharedFiles = [], trash = [], truncate = false } = {}) {
    return installService((method, path) => {
      if (path === '/api/files/revision') return { body: { revision } };
      if (path === '/api/folders') return { body: { rows: folders, shares: {}, sharedFiles } };
      if (path.startsWith('/api/folders/trash')) return { body: { rows: [], total: 0, pageSize: 50 } };
      if (path.startsWith('/api/files/trash')) return { body: { rows: trash, total: trash.length, pageSize: 50 } };
      if (path.startsWith('/api/files')) {
        const folder = /folder=([^&]+)/.exec(path)?.[1] ?? 'top';
        const rows = files[folder] ?? [];
        if (truncate && folder === 'top') return { body: { rows: [], total: rows.length + 1, pageSize: 50 } };
        return { body: { rows, total: rows.length, pageSize: 50 } };
      }
      return { status: 404 };
    });
  }
  const served = (id, extra = {}) => ({ id, parentId: null, headersBlob: 'h', sizeBytes: 1, createdAt: '2026-01-01T00:00:00Z', version: 1, ...extra });

  it('a full pull brings rows in, drops content of changed files, marks unlisted ones purged', async () => {
    b.addFile({ id: 'changed', version: 1, content: 'old' });
    b.addFile({ id: 'queued', version: 1, content: 'mine' });
    b.queue('file_blob_replace', { id: 'queued', sizeBytes: 1, expectedVersion: 1 });
    b.addFile({ id: 'vanished', content: 'c' });
    b.addFile({ id: 'local:new', content: 'c' });
    b.addFolder({ id: 'gone-folder' });
    filesService({ folders: [{ id: 'd1', parentId: null, headersBlob: 'fh', createdAt: 't' }], files: { top: [served('changed', { version: 2 }), served('queued', { version: 2 })], d1: [served('inside', { parentId: 'd1' })] } });
    await pullFiles(options());
    expect(b.files.get('changed').content).toBe(btoa(enc(OWN_KEY, 'fetched changed')));
    expect(b.named('store_clear_file_content')).toEqual([{ id: 'changed' }]);
    expect(b.files.get('queued').content).toBe('mine');
    expect(b.files.get('inside').parentId).toBe('d1');
    expect(b.files.get('vanished').serverPurgedAt).not.toBe(null);
    expect(b.files.get('local:new').serverPurgedAt).toBe(null);
    expect(b.folders.has('gone-folder')).toBe(false);
    expect(JSON.parse(b.kv.get(WALK_KEY))).toEqual({ rev: 7, at: options().now() });
  });

  it('a listing that comes back short marks nothing purged and leaves the marker unwritten', async () => {
    b.addFile({ id: 'kept', content: 'c' });
    filesService({ files: { top: [served('kept')] }, truncate: true });
    await pullFiles(options());
    expect(b.files.get('kept').serverPurgedAt).toBe(null);
    expect(b.kv.has(WALK_KEY)).toBe(false);
  });

  it('an unchanged revision within the hour skips the full pull but still fetches content', async () => {
    b.kv.set(WALK_KEY, JSON.stringify({ rev: 7, at: options().now() - 60_000 }));
    b.addFile({ id: 'needs' });
    const log = filesService();
    await pullFiles(options());
    expect(log.map((r) => r.path)).toEqual(['/api/files/revision']);
    expect(b.files.get('needs').content).not.toBe(null);
  });

  it('a file shared with the user that is no longer shared is deleted as share_left', async () => {
    b.kv.set(SHARES_KEY, JSON.stringify({ folders: {}, keys: {}, files: { s1: { shareId: 'x', sharedWithMe: true, owner: 'bob', writable: true } } }));
    b.addFile({ id: 's1', parentId: 'shared-files', content: 'c' });
    filesService();
    await pullFiles(options());
    expect(b.named('store_delete_file')).toContainEqual({ id: 's1', reason: 'share_left' });
  });

  it('walks one at a time with one follow-up for the requests made meanwhile', async () => {
    const log = filesService();
    await Promise.all([pullFiles(options()), pullFiles(options()), pullFiles(options()), pullFiles(options())]);
    expect(log.filter((r) => r.path === '/api/files/revision').length).toBe(2);
  });

  it('the files step reports how many file rows wait while storage is full, and never throws', async () => {
    queuedUpload('local:a', 1);
    b.queue('file_blob_replace', { id: 'srv', sizeBytes: 1, expectedVersion: 1 });
    b.addFile({ id: 'srv', content: 'x' });
    b.upload = async () => ({ status: 507, headers: [], body: '' });
    b.replace = async () => ({ status: 507, headers: [], body: '' });
    installService(() => {
      throw 'offline';
    });
    await expect(filesStep(false, options())).resolves.toEqual({ waitingForSpace: 2 });
  });
});
