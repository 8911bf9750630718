// The files model over the stand-in back end: the key a new file is encrypted to, the share map,
// the names of conflict copies, the local operations and what they queue, the move rules, and
// moves across shares.
import { describe, it, expect, beforeEach } from 'vitest';
import { createBackEnd, installService, OWN_KEY, enc, dec } from '../support/files-double.js';
import { setProfile } from '../../app/profile.svelte.js';
import {
  keyForFolder,
  keyForFile,
  parseSharesMap,
  buildSharesMap,
  saveNewFile,
  saveNewFileFromPath,
  replaceFileContent,
  encryptReplaceFileContent,
  SAVE_NOT_QUEUED_TEXT,
  restoreFile,
  moveFile,
  renameFile,
  listFileEntries,
  ensureServedSharesLoaded,
  moveFolderAcrossShares,
  moveFileAcrossShares,
  CrossShareMoveError,
  CrossDomainError,
  FOLDER_KEY_MISSING_TEXT,
  FILE_KEY_MISSING_TEXT,
  KEY_MISMATCH_TEXT,
  NO_OWN_KEY_TEXT,
  SHARED_FILE_MOVE_TEXT,
  ENCRYPTED_FILE_NAME,
  SHARES_KEY,
  resetModelState,
  conflictName,
} from '../../app/files-model.js';

const SHARE_KEY = 'SHARE-KEY';
let b;

/** A back end whose share map holds folder "team" in share "s1", served with SHARE_KEY. */
function withShare({ descriptor = true, held = 'fp1', served = 'fp1' } = {}) {
  b.kv.set(
    SHARES_KEY,
    JSON.stringify({
      folders: { team: { shareId: 's1', sharedWithMe: false, sharedRoot: true, owner: null, writable: true } },
      keys: descriptor ? { s1: { version: 1, publicKeyArmored: SHARE_KEY, fingerprint: 'FP1' } } : {},
      files: { solo: { shareId: 's2', sharedWithMe: false, owner: null, writable: true } },
    }),
  );
  if (held) b.fingerprints = [{ shareId: 's1', version: 1, fingerprint: held.toUpperCase() }];
  if (served) b.parsedFingerprints[SHARE_KEY] = served;
}

beforeEach(() => {
  b = createBackEnd();
  resetModelState();
  setProfile({ username: 'ann', publicKeyArmored: OWN_KEY, permissions: {} });
});

describe('the key of a new file', () => {
  const cases = [
    { name: 'the top level takes the own key, share keys loaded or not', folder: null, setup: () => withShare(), key: OWN_KEY },
    { name: 'a folder outside the share map takes the own key', folder: 'private', setup: () => withShare(), key: OWN_KEY },
    { name: 'a shared folder with its checked key takes the share key', folder: 'team', setup: () => withShare(), key: SHARE_KEY },
    { name: 'a share whose key was dropped by the check', folder: 'team', setup: () => withShare({ descriptor: false }), error: FOLDER_KEY_MISSING_TEXT },
    { name: 'a share key not opened on this device', folder: 'team', setup: () => withShare({ held: null }), error: FOLDER_KEY_MISSING_TEXT },
    { name: 'a served key whose fingerprint differs', folder: 'team', setup: () => withShare({ served: 'other' }), error: KEY_MISMATCH_TEXT },
    { name: 'a served key that does not parse', folder: 'team', setup: () => withShare({ served: null }), error: KEY_MISMATCH_TEXT },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      c.setup();
      const got = keyForFolder(b.invoke, c.folder, OWN_KEY);
      if (c.error) await expect(got).rejects.toThrow(c.error);
      else await expect(got).resolves.toBe(c.key);
    });
  }

  it('saving into a folder whose share key is missing changes and queues nothing', async () => {
    withShare({ descriptor: false });
    await expect(saveNewFile(b.invoke, { name: 'a.txt', type: '', bytes: new Uint8Array([1]) }, 'team')).rejects.toThrow(FOLDER_KEY_MISSING_TEXT);
    expect(b.files.size).toBe(0);
    expect(b.outbox).toEqual([]);
  });

  it('without the own key nothing is encrypted', async () => {
    setProfile({ username: 'ann', publicKeyArmored: '', permissions: {} });
    await expect(saveNewFile(b.invoke, { name: 'a', type: '', bytes: new Uint8Array([1]) }, null)).rejects.toThrow(NO_OWN_KEY_TEXT);
    expect(b.calls.filter((c) => c.name.startsWith('crypto_'))).toEqual([]);
  });

  it('an existing file shared on its own, or in a shared folder, takes its share key', async () => {
    withShare();
    b.addFile({ id: 'f1', parentId: 'team' });
    await expect(keyForFile(b.invoke, 'f1', undefined, OWN_KEY)).resolves.toBe(SHARE_KEY);
    // "solo" is in share s2, whose key is not served.
    await expect(keyForFile(b.invoke, 'solo', null, OWN_KEY)).rejects.toThrow(FILE_KEY_MISSING_TEXT);
  });
});

describe('the share map', () => {
  it.each([
    ['nothing stored', null],
    ['an empty text', ''],
    ['text that is not JSON', '{oops'],
    ['a JSON array', '[1,2]'],
    ['members of the wrong type', '{"folders":[],"keys":"x","files":7}'],
  ])('reads %s as empty objects', (_, value) => {
    expect(parseSharesMap(value)).toEqual({ folders: {}, keys: {}, files: {} });
  });

  it('is built with the flags the service said and the shared files winning over own ones', () => {
    const map = buildSharesMap(
      [
        { id: 'a', shareId: 's1', sharedWithMe: true, sharedRoot: true, owner: 'bob', writable: false },
        { id: 'b', shareId: 's1' },
        { id: 'c', shareId: null },
      ],
      { s1: { version: 2 } },
      [{ id: 'x', shareId: 's9', owner: 'cy' }],
      { x: { shareId: 'mine', sharedWithMe: false, owner: null, writable: true }, y: { shareId: 's3', sharedWithMe: false, owner: null, writable: true } },
    );
    expect(map.folders).toEqual({
      a: { shareId: 's1', sharedWithMe: true, sharedRoot: true, owner: 'bob', writable: false },
      b: { shareId: 's1', sharedWithMe: false, sharedRoot: false, owner: null, writable: true },
    });
    expect(map.keys).toEqual({ s1: { version: 2 } });
    expect(map.files.x).toEqual({ shareId: 's9', sharedWithMe: true, owner: 'cy', writable: true });
    expect(map.files.y.shareId).toBe('s3');
  });

  it('asks for a share refresh once per distinct set of missing keys in a window', async () => {
    b.fingerprints = [{ shareId: 's1', version: 1, fingerprint: 'a' }];
    const refreshes = () => b.named('share_refresh').length;
    await ensureServedSharesLoaded(b.invoke, [{ id: 's1', version: 1 }]);
    expect(refreshes()).toBe(0);
    await ensureServedSharesLoaded(b.invoke, [{ id: 's2', version: 1 }, { id: 's1', version: 2 }]);
    await ensureServedSharesLoaded(b.invoke, [{ id: 's1', version: 2 }, { id: 's2', version: 1 }]);
    expect(refreshes()).toBe(1);
    await ensureServedSharesLoaded(b.invoke, [{ id: 's3', version: 1 }]);
    expect(refreshes()).toBe(2);
  });
});

describe('conflict copies', () => {
  it.each([
    ['report.docx', 'report_conflicted_1405_03032026.docx'],
    ['archive.tar.gz', 'archive.tar_conflicted_1405_03032026.gz'],
    ['.bashrc', '.bashrc_conflicted_1405_03032026'],
    ['README', 'README_conflicted_1405_03032026'],
  ])('conflict name of %s', (name, want) => {
    expect(conflictName(name, new Date(2026, 2, 3, 14, 5))).toBe(want);
  });
});

describe('local operations', () => {
  it('a new file is stored under a local id, encrypted to one key, and queued for upload', async () => {
    const id = await saveNewFile(b.invoke, { name: 'a.txt', type: '', bytes: new TextEncoder().encode('hello') }, null);
    expect(id).toMatch(/^local:[0-9a-f-]{36}$/);
    const row = b.files.get(id);
    const header = JSON.parse(dec(row.headersBlob).text);
    expect(header).toMatchObject({ filename: 'a.txt', contentType: 'application/octet-stream', sizeBytes: 5 });
    expect(dec(row.headersBlob).key).toBe(OWN_KEY);
    expect(dec(atob(row.content))).toEqual({ key: OWN_KEY, text: 'hello' });
    expect(b.payloads('file_upload')).toEqual([{ id, parentId: null, headersBlob: row.headersBlob, sizeBytes: 5 }]);
  });

  it('a file from disk is encrypted by the back end and its header says octet-stream', async () => {
    withShare();
    const id = await saveNewFileFromPath(b.invoke, '/home/ann/big.iso', 'big.iso', 5, 'team');
    const call = b.named('store_encrypt_insert_upload')[0];
    expect(call).toMatchObject({ id, parentId: 'team', path: '/home/ann/big.iso', recipients: [SHARE_KEY] });
    expect(JSON.parse(dec(call.headersBlob).text)).toMatchObject({ filename: 'big.iso', contentType: 'application/octet-stream', sizeBytes: 5, uploadedAt: call.createdAt });
    expect(b.calls.some((c) => c.name === 'crypto_encrypt_binary_b64')).toBe(false);
  });

  // A save hands over its ciphertext, or its plaintext for the back end to encrypt to the key.
  const saveForms = [
    ['ciphertext', (id, text, version) => replaceFileContent(b.invoke, id, btoa(text), text.length, version), (text) => btoa(text)],
    ['plaintext', (id, text, version) => encryptReplaceFileContent(b.invoke, id, btoa(text), text.length, OWN_KEY, version), (text) => btoa(enc(OWN_KEY, text))],
  ];

  it.each(saveForms)('two saves (%s) of an unsent file leave one replacement expecting the first version', async (_, save, stored) => {
    b.addFile({ id: 'f1', content: 'x', version: 4 });
    b.queue('file_blob_replace', '{broken');
    await save('f1', 'ab', 4);
    await save('f1', 'abc', 5);
    const replacements = b.outbox.filter((r) => r.kind === 'file_blob_replace').map((r) => r.payloadJson);
    expect(replacements).toEqual(['{broken', JSON.stringify({ id: 'f1', sizeBytes: 3, expectedVersion: 4, savedBy: 'app' })]);
    expect(b.files.get('f1')).toMatchObject({ content: stored('abc'), sizeBytes: 3 });
  });

  // The drive's unsent save of the file (or one that names no writer) is another writer's: its
  // bytes become a conflicted copy beside the file instead of being folded away.
  it.each(saveForms.flatMap(([form, save, stored]) => [['drive', form, save, stored], [undefined, form, save, stored]]))(
    'an unsent save by %s, then a save (%s) here: the earlier one is kept as a conflicted copy',
    async (savedBy, _, save, stored) => {
      b.addFile({ id: 'f1', name: 'notes.md', content: 'the drive’s bytes', sizeBytes: 17, version: 4 });
      b.queue('file_blob_replace', { id: 'f1', sizeBytes: 17, expectedVersion: 3, savedBy });
      await save('f1', 'ab', 4);
      expect(b.payloads('file_blob_replace')).toEqual([{ id: 'f1', sizeBytes: 2, expectedVersion: 4, savedBy: 'app' }]);
      expect(b.files.get('f1')).toMatchObject({ content: stored('ab'), sizeBytes: 2 });
      const [copy] = b.payloads('file_upload');
      expect(JSON.parse(dec(copy.headersBlob).text).filename).toMatch(/^notes_conflicted_\d{4}_\d{8}\.md$/);
      expect(b.files.get(copy.id)).toMatchObject({ content: 'the drive’s bytes', sizeBytes: 17, parentId: null });
    },
  );

  it.each(saveForms)('a save (%s) of a file this store does not hold is refused, and nothing is queued', async (_, save) => {
    await expect(save('someone-elses', 'ab', 4)).rejects.toThrow(SAVE_NOT_QUEUED_TEXT);
    expect(b.outbox).toEqual([]);
  });

  it('restoring a purged file queues a new upload under a new local id; an ordinary one a restore', async () => {
    b.addFile({ id: 'gone', deletedAt: '2026-01-02T00:00:00Z', serverPurgedAt: '2026-01-03T00:00:00Z', content: 'c' });
    b.addFile({ id: 'kept', deletedAt: '2026-01-02T00:00:00Z' });
    await restoreFile(b.invoke, 'gone', true);
    await restoreFile(b.invoke, 'kept', false);
    const [upload] = b.payloads('file_upload');
    expect(upload.id).toMatch(/^local:/);
    expect(b.files.get(upload.id).content).toBe('c');
    expect(b.payloads('file_restore')).toEqual([{ id: 'kept' }]);
    expect(b.files.get('kept').deletedAt).toBe(null);
  });

  it('moves: a file shared on its own cannot enter a shared folder, nor a file cross a share edge', async () => {
    withShare();
    b.addFile({ id: 'solo' });
    b.addFile({ id: 'plain' });
    await expect(moveFile(b.invoke, 'solo', 'team', null)).rejects.toThrow(SHARED_FILE_MOVE_TEXT);
    await expect(moveFile(b.invoke, 'plain', 'team', null)).rejects.toBeInstanceOf(CrossShareMoveError);
    expect(b.outbox).toEqual([]);
    expect(b.files.get('plain').parentId).toBe(null);
    await moveFile(b.invoke, 'plain', 'private', null);
    expect(b.payloads('file_move')).toEqual([{ id: 'plain', parentId: 'private' }]);
    expect(b.files.get('plain').parentId).toBe('private');
  });

  it('a rename re-encrypts the header to the file’s key and queues it', async () => {
    withShare();
    const f = b.addFile({ id: 'f1', parentId: 'team', headersBlob: enc(SHARE_KEY, JSON.stringify({ filename: 'old.txt', contentType: 'text/plain', sizeBytes: 1 })) });
    await renameFile(b.invoke, 'f1', 'new.txt', f.headersBlob);
    const [q] = b.payloads('file_rename');
    expect(dec(q.headersBlob)).toEqual({ key: SHARE_KEY, text: JSON.stringify({ filename: 'new.txt', contentType: 'text/plain', sizeBytes: 1 }) });
    expect(b.files.get('f1').headersBlob).toBe(q.headersBlob);
  });

  it('lists a row whose header cannot be read, and caches a decrypted name', async () => {
    b.addFile({ id: 'bad', headersBlob: 'garbage' });
    b.addFile({ id: 'ok', name: 'report.pdf' });
    const entries = await listFileEntries(b.invoke, false);
    expect(entries.find((e) => e.id === 'bad')).toMatchObject({ filename: ENCRYPTED_FILE_NAME, contentType: 'application/octet-stream' });
    expect(entries.find((e) => e.id === 'ok').filename).toBe('report.pdf');
    await Promise.resolve();
    expect(b.named('store_set_file_name')).toEqual([{ id: 'ok', name: 'report.pdf', contentType: 'text/plain' }]);
  });
});

describe('moves across shares', () => {
  const folderRow = (id, parentId, extra = {}) => ({ id, parentId, headersBlob: enc(OWN_KEY, JSON.stringify({ name: id, ...(extra.header ?? {}) })), shareId: extra.shareId ?? null, sharedWithMe: extra.sharedWithMe ?? false, sharedRoot: extra.sharedRoot ?? false });
  const context = (rows) => ({ rows, shares: { s1: { version: 1, publicKeyArmored: SHARE_KEY } }, ownKey: OWN_KEY });

  function service(files = {}) {
    return installService((method, path) => {
      if (method === 'PATCH') return { status: 409, body: { error: 'key_boundary' } };
      const m = /^\/api\/files\?folder=([^&]+)&all=1$/.exec(path);
      if (method === 'GET' && m) return { body: { rows: files[m[1]] ?? [], total: (files[m[1]] ?? []).length, pageSize: 50 } };
      return { status: 500, body: 'unexpected' };
    });
  }

  it.each([
    ['the top folder of someone else’s share', [folderRow('top', null, { shareId: 's9', sharedWithMe: true, sharedRoot: true })], {}, 'top', 'share_root'],
    ['a tree holding the notes folder', [folderRow('a', null), folderRow('notes', 'a', { header: { kind: 'notesRoot' } })], {}, 'a', 'notes_not_shared'],
    ['a tree holding a shared subfolder', [folderRow('a', null), folderRow('sub', 'a', { shareId: 's7' })], {}, 'a', 'contains_share'],
    ['a tree holding a file shared on its own', [folderRow('a', null), folderRow('b', 'a')], { b: [{ id: 'x', shareId: 's8' }] }, 'a', 'contains_share'],
  ])('refuses %s before anything is copied', async (_, rows, files, folder, code) => {
    const log = service(files);
    const rowsWithTarget = [...rows, folderRow('team', null, { shareId: 's1' })];
    const err = await moveFolderAcrossShares(b.invoke, context(rowsWithTarget), folder, 'team', 'tok').catch((e) => e);
    expect(err).toBeInstanceOf(CrossDomainError);
    expect(err.code).toBe(code);
    expect(log.filter((r) => r.method === 'POST' || r.method === 'DELETE')).toEqual([]);
  });

  it('copies a file re-encrypted into the target share, then deletes the source', async () => {
    const plain = 'x'.repeat(10);
    const log = installService((method, path) => {
      if (path === '/api/folders') return { body: { rows: [folderRow('team', null, { shareId: 's1' })], shares: { s1: { version: 1, publicKeyArmored: SHARE_KEY } } } };
      if (path === '/api/files/f1' && method === 'GET') return { body: { headersBlob: enc(OWN_KEY, JSON.stringify({ filename: 'a', sizeBytes: 10 })), ciphertextBlob: btoa(enc(OWN_KEY, plain)) } };
      if (path === '/api/files' && method === 'POST') return { body: { id: 'f2' } };
      if (method === 'DELETE') return { status: 204 };
      return { status: 500 };
    });
    b.fingerprints = [{ shareId: 's1', version: 1, fingerprint: 'fp' }];
    b.parsedFingerprints[SHARE_KEY] = 'fp';
    b.addFile({ id: 'f1' });
    await expect(moveFileAcrossShares(b.invoke, 'f1', null, 'team', 'tok')).resolves.toBe('copied');
    const upload = log.find((r) => r.method === 'POST');
    const part = upload.body.files[0];
    expect(dec(atob(part.dataB64))).toEqual({ key: SHARE_KEY, text: plain });
    expect(upload.body.fields).toEqual([['headersBlob', enc(SHARE_KEY, JSON.stringify({ filename: 'a', sizeBytes: 10 }))], ['sizeBytes', '10'], ['parentId', 'team']]);
    expect(log.filter((r) => r.method === 'DELETE').map((r) => r.path)).toEqual(['/api/files/f1', '/api/files/f1/permanent']);
    expect(b.files.has('f1')).toBe(false);
  });
});
