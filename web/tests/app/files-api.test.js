// The files API requests through the request function, against a scripted service: the
// resumable upload's offsets, the upload path by size, the content replacement's answers and the
// listing queries.
import { describe, it, expect } from 'vitest';
import { installService } from '../support/files-double.js';
import {
  uploadChunked,
  uploadCopy,
  replaceBlobRemote,
  listFiles,
  listAllFilesOfFolder,
  moveFileRemote,
  isKeyBoundary,
  STALLED_CHUNK_LIMIT,
} from '../../app/files-api.js';
import { FilesApiError, FileVersionConflictError } from '../../app/api.js';

/**
 * An upload session service: holds `held` bytes at the start, answers each chunk at a wrong
 * offset with 409 and where it stands; `onChunk(offset, length)` may change the answer.
 */
function sessionService({ held = 0, chunkSize = 4, onChunk } = {}) {
  let received = held;
  const log = installService((method, path, body) => {
    if (method === 'POST' && path === '/api/files/uploads') return { status: 201, body: { id: 'up1', chunkSize, receivedBytes: received } };
    const chunk = /^\/api\/files\/uploads\/up1\/chunk\?offset=(\d+)$/.exec(path);
    if (method === 'PUT' && chunk) {
      const offset = Number(chunk[1]);
      const scripted = onChunk?.(offset, body.length, received);
      if (scripted) {
        if (scripted.receivedBytes !== undefined) received = scripted.receivedBytes;
        return { status: scripted.status, body: { receivedBytes: received } };
      }
      if (offset !== received) return { status: 409, body: { receivedBytes: received } };
      received += body.length;
      return { body: { receivedBytes: received } };
    }
    if (method === 'POST' && path === '/api/files/uploads/up1/complete') return { body: { id: 'new1' } };
    return { status: 404, body: { error: 'not_found' } };
  });
  const chunks = () => log.filter((r) => r.method === 'PUT').map((r) => [Number(/offset=(\d+)/.exec(r.path)[1]), r.body.length]);
  return { log, chunks };
}

const bytes = (n) => Uint8Array.from({ length: n }, (_, i) => i % 251);

describe('the resumable upload', () => {
  it.each([
    ['a ciphertext shorter than one chunk goes in one chunk', {}, 3, [[0, 3]]],
    ['a longer one in chunks of the service’s size', {}, 10, [[0, 4], [4, 4], [8, 2]]],
    ['a session that already holds every byte sends none', { held: 10 }, 10, []],
    ['a session that holds some bytes goes on from there', { held: 6 }, 10, [[6, 4]]],
    [
      'a 409 with a lower offset makes the next chunk start there',
      { onChunk: (offset) => (offset === 8 ? { status: 409, receivedBytes: 2 } : null) },
      10,
      [[0, 4], [4, 4], [8, 2], [2, 4], [6, 4]],
    ],
  ])('%s', async (_, setup, length, want) => {
    const svc = sessionService(setup);
    const made = await uploadChunked({ headersBlob: 'H', ciphertext: bytes(length), sizeBytes: length - 1, parentId: 'f1' }, 'tok');
    expect(made).toEqual({ id: 'new1' });
    expect(svc.chunks()).toEqual(want);
    const open = svc.log[0];
    expect(JSON.parse(open.body)).toEqual({ headersBlob: 'H', sizeBytes: length - 1, parentId: 'f1' });
    expect(svc.log.every((r) => r.headers.some(([n, v]) => n === 'X-CSRF-Token' && v === 'tok'))).toBe(true);
    expect(svc.log.at(-1).path).toBe('/api/files/uploads/up1/complete');
  });

  it('bytes arrive in order and whole after an offset correction', async () => {
    const got = [];
    installService((method, path, body) => {
      if (method === 'POST' && path === '/api/files/uploads') return { body: { id: 'up1', chunkSize: 3, receivedBytes: 0 } };
      if (method === 'PUT') {
        const offset = Number(/offset=(\d+)/.exec(path)[1]);
        if (offset === 3 && got.length === 3) return { status: 409, body: { receivedBytes: 1 } };
        got.length = offset;
        got.push(...body);
        return { body: { receivedBytes: got.length } };
      }
      return { body: { id: 'n' } };
    });
    const data = bytes(8);
    await uploadChunked({ headersBlob: 'H', ciphertext: data, sizeBytes: 8 }, 't');
    expect(Uint8Array.from(got)).toEqual(data);
  });

  it(`gives up after ${STALLED_CHUNK_LIMIT} answers that do not move the offset`, async () => {
    const svc = sessionService({ onChunk: () => ({ status: 409, receivedBytes: 0 }) });
    const err = await uploadChunked({ headersBlob: 'H', ciphertext: bytes(10), sizeBytes: 10 }, 't').catch((e) => e);
    expect(err).toBeInstanceOf(FilesApiError);
    expect(err.status).toBe(409);
    expect(svc.chunks().length).toBe(STALLED_CHUNK_LIMIT);
    expect(svc.log.some((r) => r.path.endsWith('/complete'))).toBe(false);
  });

  it('a refused chunk raises its status and body text', async () => {
    sessionService({ onChunk: () => ({ status: 507 }) });
    const err = await uploadChunked({ headersBlob: 'H', ciphertext: bytes(5), sizeBytes: 5 }, 't').catch((e) => e);
    expect(err).toMatchObject({ name: 'FilesApiError', status: 507 });
  });
});

describe('which upload a re-encrypted copy takes', () => {
  it.each([
    ['exactly 8 MiB: the single upload', 8388608, 'POST /api/files'],
    ['9 MiB: the upload in chunks', 9 * 1048576, 'POST /api/files/uploads'],
  ])('%s', async (_, length, first) => {
    const log = installService((method, path) => {
      if (path === '/api/files/uploads') return { body: { id: 'u', chunkSize: 4194304, receivedBytes: length } };
      return { body: { id: 'made' } };
    });
    await expect(uploadCopy({ headersBlob: 'H', ciphertext: new Uint8Array(length), sizeBytes: 1 }, 't')).resolves.toEqual({ id: 'made' });
    expect(`${log[0].method} ${log[0].path}`).toBe(first);
    if (first === 'POST /api/files') {
      expect(log[0].body.fields).toEqual([['headersBlob', 'H'], ['sizeBytes', '1']]);
      expect(log[0].body.files[0]).toMatchObject({ name: 'ciphertext', filename: 'ciphertext.pgp', mime: 'application/octet-stream' });
    }
  });
});

describe('the content replacement', () => {
  const answerWith = (answer) => installService(() => answer);
  it.each([
    ['409 with the current version', { status: 409, body: { error: 'version_conflict', currentVersion: 7 } }, { conflict: 7 }],
    ['409 without a JSON body', { status: 409, body: 'conflict' }, { conflict: null }],
    ['success with the new version', { status: 200, headers: [['X-File-Version', '12']] }, { version: 12 }],
    ['success without a version header', { status: 200 }, { version: null }],
    ['success with a header that is not a number', { status: 200, headers: [['X-File-Version', 'v3']] }, { version: null }],
    ['another refusal', { status: 403, body: { error: 'read_only' } }, { status: 403, message: 'That folder is view only.' }],
  ])('%s', async (_, answer, want) => {
    const log = answerWith(answer);
    const got = replaceBlobRemote('f1', { ciphertext: new Uint8Array([1, 2]), sizeBytes: 2, expectedVersion: 3 }, 't').then(
      (v) => ({ version: v }),
      (e) => (e instanceof FileVersionConflictError ? { conflict: e.currentVersion } : { status: e.status, message: e.message }),
    );
    expect(await got).toEqual(want);
    expect(log[0].body.fields).toEqual([['sizeBytes', '2'], ['expectedVersion', '3']]);
  });
});

describe('listings and moves', () => {
  it.each([
    [{ all: true, page: 3, folder: 'f1' }, '/api/files?folder=f1&all=1'],
    [{ page: 2, folder: 'root' }, '/api/files?page=2'],
    [{ page: 1 }, '/api/files'],
  ])('%j asks %s', async (params, path) => {
    const log = installService(() => ({ body: { rows: [], total: 0, pageSize: 50 } }));
    await listFiles(params);
    expect(log[0].path).toBe(path);
  });

  it('every file of a folder: all at once, else page by page until the total', async () => {
    const rows = Array.from({ length: 5 }, (_, i) => ({ id: `f${i}` }));
    const log = installService((_, path) => {
      if (path.includes('all=1')) return { body: { rows: rows.slice(0, 2), total: 5, pageSize: 2 } };
      const page = Number(/page=(\d+)/.exec(path)?.[1] ?? 1);
      return { body: { rows: rows.slice((page - 1) * 2, page * 2), total: 5, pageSize: 2 } };
    });
    expect((await listAllFilesOfFolder('d')).map((r) => r.id)).toEqual(['f0', 'f1', 'f2', 'f3', 'f4']);
    expect(log.map((r) => r.path)).toEqual(['/api/files?folder=d&all=1', '/api/files?folder=d', '/api/files?page=2&folder=d', '/api/files?page=3&folder=d']);
  });

  it('a move across a share edge carries the code; a failed command is status 0', async () => {
    installService(() => ({ status: 409, body: { error: 'key_boundary' } }));
    const boundary = await moveFileRemote('f1', 'team', 't').catch((e) => e);
    expect(isKeyBoundary(boundary)).toBe(true);
    installService(() => {
      throw 'Could not reach Quillmere.';
    });
    const offline = await moveFileRemote('f1', 'team', 't').catch((e) => e);
    expect(offline).toMatchObject({ name: 'FilesApiError', status: 0, message: 'network error' });
  });
});
