// The files window's rules: stored settings, size texts, sorting, what the sidebar and the
// breadcrumbs show (the notes tree hidden, the special folders), view-only folders, which picked
// files an upload takes and the folders it creates, the queue's states, the move picker's
// targets, sharing and the gallery's images.
import { describe, it, expect } from 'vitest';
import {
  parseSettings,
  rowSizeText,
  sizeText,
  sortFiles,
  breadcrumbs,
  sidebarRows,
  withoutNotesTree,
  isViewOnly,
  filterUploads,
  uploadDirectories,
  uploadQueue,
  moveTargets,
  isMovableFolder,
  shareState,
  galleryItems,
  attachmentRefusal,
  isTextFile,
} from '../../files/window-rules.js';
import { SHARED_WITH_ME, SHARED_FILES } from '../../app/files-model.js';

describe('stored settings', () => {
  it.each([
    [null, { view: 'list', sortKey: 'name', sortDir: 'asc', folderId: null }],
    ['not json', { view: 'list', sortKey: 'name', sortDir: 'asc', folderId: null }],
    ['[1,2]', { view: 'list', sortKey: 'name', sortDir: 'asc', folderId: null }],
    ['{"view":"icon","sortKey":"size","sortDir":"desc","folderId":"f1"}', { view: 'icon', sortKey: 'size', sortDir: 'desc', folderId: 'f1' }],
    ['{"view":"tiles","sortKey":"colour","sortDir":"up","folderId":7}', { view: 'list', sortKey: 'name', sortDir: 'asc', folderId: null }],
    ['{"sortKey":"type"}', { view: 'list', sortKey: 'type', sortDir: 'asc', folderId: null }],
  ])('%s', (text, want) => expect(parseSettings(text)).toEqual(want));
});

describe('size texts', () => {
  it.each([
    [0, '0 B', '0 B'],
    [1023, '1023 B', '1023 B'],
    [1024, '1.0 KB', '1 KB'],
    [1536, '1.5 KB', '2 KB'],
    [1048575, '1024.0 KB', '1024 KB'],
    [1048576, '1.0 MB', '1.0 MB'],
    [157286400, '150.0 MB', '150.0 MB'],
    [5368709120, '5120.0 MB', '5.00 GB'],
  ])('%i bytes: row %s, coarse %s', (n, row, coarse) => {
    expect(rowSizeText(n)).toBe(row);
    expect(sizeText(n)).toBe(coarse);
  });
});

describe('sorting', () => {
  const f = (filename, sizeBytes, createdAt, contentType = 'application/octet-stream') => ({ id: filename, filename, sizeBytes, createdAt, contentType });
  const files = [
    f('b.txt', 10, '2026-01-03T00:00:00Z'),
    f('a.png', 30, '2026-01-01T00:00:00Z'),
    f('c.pdf', 10, '2026-01-02T00:00:00Z'),
    f('A2.txt', 20, '2026-01-01T00:00:00Z'),
  ];
  it.each([
    ['name', 'asc', ['a.png', 'A2.txt', 'b.txt', 'c.pdf']],
    ['name', 'desc', ['c.pdf', 'b.txt', 'A2.txt', 'a.png']],
    ['size', 'asc', ['b.txt', 'c.pdf', 'A2.txt', 'a.png']],
    ['size', 'desc', ['a.png', 'A2.txt', 'c.pdf', 'b.txt']],
    ['date', 'asc', ['a.png', 'A2.txt', 'c.pdf', 'b.txt']],
    // By preview kind: image, pdf, text; the name breaks the tie between the two texts.
    ['type', 'asc', ['a.png', 'c.pdf', 'A2.txt', 'b.txt']],
  ])('%s %s', (key, dir, want) => {
    expect(sortFiles(files, key, dir).map((x) => x.filename)).toEqual(want);
  });
});

// Home holds A, B (with B1) and the notes root N (with N1); robin shares S (view only, with S1)
// and one single file; the user shares B with someone.
const folders = [
  { id: 'A', parentId: null, name: 'Alpha' },
  { id: 'B', parentId: null, name: 'Beta' },
  { id: 'B1', parentId: 'B', name: 'Inner' },
  { id: 'N', parentId: null, name: 'Notes', kind: 'notesRoot' },
  { id: 'N1', parentId: 'N', name: 'Journal' },
  { id: 'S', parentId: null, name: 'Team' },
  { id: 'S1', parentId: 'S', name: 'Plans' },
];
const files = [
  { id: 'x', parentId: null, filename: 'top.txt' },
  { id: 'n', parentId: 'N1', filename: 'note.md' },
  { id: 'sf', parentId: SHARED_FILES, filename: 'given.pdf' },
];
const shares = {
  folders: {
    S: { shareId: 's1', sharedWithMe: true, sharedRoot: true, owner: 'robin', writable: false },
    S1: { shareId: 's1', sharedWithMe: true, sharedRoot: false, owner: 'robin', writable: false },
    B: { shareId: 's2', sharedWithMe: false, sharedRoot: true, owner: null, writable: true },
    B1: { shareId: 's2', sharedWithMe: false, sharedRoot: false, owner: null, writable: true },
  },
  keys: {},
  files: { sf: { shareId: 's3', sharedWithMe: true, owner: 'robin', writable: true } },
};

describe('the sidebar and the breadcrumbs', () => {
  const shown = withoutNotesTree(folders, files);

  it('leaves out the notes tree and what lies in it', () => {
    expect(shown.folders.map((f) => f.id)).toEqual(['A', 'B', 'B1', 'S', 'S1']);
    expect(shown.files.map((f) => f.id)).toEqual(['x', 'sf']);
  });

  it.each([
    [null, ['Home']],
    ['B1', ['Home', 'Beta', 'Inner']],
    [SHARED_WITH_ME, ['Home', 'Shared with me']],
    [SHARED_FILES, ['Home', 'Shared with me', 'Files shared with me']],
    ['S1', ['Home', 'Shared with me', 'Team', 'Plans']],
  ])('crumbs at %s', (current, want) => {
    expect(breadcrumbs(current, shown.folders, shares).map((c) => c.label)).toEqual(want);
  });

  it.each([
    [null, ['Alpha', 'Beta'], SHARED_WITH_ME],
    [SHARED_WITH_ME, ['Team'], SHARED_FILES],
    ['B', ['Inner'], null],
    ['A', [], null],
  ])('folders at %s', (current, names, special) => {
    const side = sidebarRows(current, shown.folders, shown.files, shares);
    expect(side.rows.map((r) => r.name)).toEqual(names);
    expect(side.special).toBe(special);
  });

  it('marks shared folders and the owner of one shared with the user', () => {
    const home = sidebarRows(null, shown.folders, shown.files, shares).rows;
    expect(home.find((r) => r.id === 'B')).toMatchObject({ icon: 'contacts', owner: null });
    expect(home.find((r) => r.id === 'A')).toMatchObject({ icon: 'folder', owner: null });
    const team = sidebarRows(SHARED_WITH_ME, shown.folders, shown.files, shares).rows[0];
    expect(team).toMatchObject({ icon: 'contacts', owner: 'robin', viewOnly: true });
  });

  it('offers no "Shared with me" row when nothing is shared with the user', () => {
    const own = { folders: { B: shares.folders.B }, keys: {}, files: {} };
    expect(sidebarRows(null, shown.folders, [files[0]], own).special).toBe(null);
  });

  it.each([
    [null, false],
    ['A', false],
    ['B', false],
    ['S', true],
    ['S1', true],
    [SHARED_WITH_ME, true],
    [SHARED_FILES, true],
  ])('view only at %s: %s', (current, want) => expect(isViewOnly(current, shares)).toBe(want));
});

describe('uploads', () => {
  const item = (relPath, sizeBytes) => ({ path: `/drop/${relPath}`, relPath, sizeBytes });
  const MiB = 1048576;

  it('skips a file over the per-file limit and those past the free space, in order', () => {
    const quota = { usedBytes: 90 * MiB, limitBytes: 100 * MiB, maxFileBytes: 8 * MiB };
    const r = filterUploads([item('d/a', 4 * MiB), item('d/huge', 9 * MiB), item('d/b', 7 * MiB), item('d/c', 1 * MiB)], quota);
    expect(r.accepted.map((x) => x.relPath)).toEqual(['d/a', 'd/c']);
    expect(r.total).toBe(5 * MiB);
    expect(r.skipped.map((x) => `${x.relPath}: ${x.reason}`)).toEqual([
      'd/huge: over the 8.0 MB per-file limit',
      'd/b: not enough storage left (10.0 MB free)',
    ]);
  });

  it('takes everything without a quota, and nothing when the account is over its limit', () => {
    expect(filterUploads([item('a', 5e9)], null).accepted).toHaveLength(1);
    const over = filterUploads([item('a', 1)], { usedBytes: 200, limitBytes: 100 });
    expect(over.skipped[0].reason).toBe('not enough storage left (0 B free)');
  });

  it('creates the folders shallowest first, then by name', () => {
    const dirs = uploadDirectories([item('top/z/deep/f', 1), item('top/a/f', 1), item('top/f', 1), item('loose', 1)]);
    expect(dirs).toEqual(['top', 'top/a', 'top/z', 'top/z/deep']);
  });

  it('shows the queue with its states, names from the local copy', () => {
    const row = (id, attempts) => ({ id, opId: `op-${id}`, kind: 'file_upload', attempts, payloadJson: JSON.stringify({ id, sizeBytes: 99 }) });
    const rows = [row('f1', 0), row('f2', 1), row('f3', 3), { id: 'r', kind: 'file_blob_replace', attempts: 0, payloadJson: '{}' }];
    const local = [{ id: 'f1', filename: 'one.txt', sizeBytes: 5 }];
    expect(uploadQueue(rows, local).map((q) => [q.name, q.sizeBytes, q.state])).toEqual([
      ['one.txt', 5, 'queued'],
      ['File', 99, 'retrying'],
      ['File', 99, 'stuck'],
    ]);
    expect(uploadQueue(rows, local, true)[0].state).toBe('uploading');
  });
});

describe('moves and sharing', () => {
  const shown = withoutNotesTree(folders, files);

  it('offers Home and the writable folders as a tree, leaving out the moved folder', () => {
    const rows = moveTargets(shown.folders, shares);
    expect(rows.map((r) => [r.name, r.depth, r.icon])).toEqual([
      ['Home', 0, 'files'],
      ['Alpha', 1, 'folder'],
      ['Beta', 1, 'contacts'],
      ['Inner', 2, 'folder'],
    ]);
    expect(moveTargets(shown.folders, shares, 'B').map((r) => r.name)).toEqual(['Home', 'Alpha']);
  });

  it.each([
    ['A', true],
    ['B', true],
    ['S', false],
    ['S1', false],
  ])('folder %s movable: %s', (id, want) => expect(isMovableFolder(id, shares)).toBe(want));

  const ctx = {
    folders: shown.folders,
    files: [...shown.files, { id: 'own', parentId: null, filename: 'mine.txt' }, { id: 'inB', parentId: 'B', filename: 'in.txt' }, { id: 'local:1', parentId: null, filename: 'new.txt' }],
    shares,
    allowed: true,
  };
  it.each([
    [{ kind: 'folder', id: 'A' }, ctx, true, 'Share this folder'],
    [{ kind: 'folder', id: 'B' }, ctx, true, 'Share this folder'],
    [{ kind: 'folder', id: 'B1' }, ctx, false, 'Select one of your folders or files to share it'],
    [{ kind: 'folder', id: 'S' }, ctx, false, 'Select one of your folders or files to share it'],
    [{ kind: 'file', id: 'own' }, ctx, true, 'Share this file'],
    [{ kind: 'file', id: 'inB' }, ctx, false, 'Select one of your folders or files to share it'],
    [{ kind: 'file', id: 'sf' }, ctx, false, 'Select one of your folders or files to share it'],
    [{ kind: 'file', id: 'local:1' }, ctx, false, 'Select one of your folders or files to share it'],
    [{ kind: 'folder', id: 'A' }, { ...ctx, pending: true }, false, 'Finishing the share. A moment…'],
    [{ kind: 'folder', id: 'A' }, { ...ctx, allowed: false }, false, 'Sharing needs a verified account'],
  ])('share %o', (sel, context, enabled, tooltip) => {
    expect(shareState(sel, context)).toEqual({ enabled, tooltip });
  });
});

describe('what a file may do', () => {
  it.each([
    ['vault.kdbx', 10, 'A password vault can only leave through the Vault’s own export.'],
    ['big.bin', 12582913, 'Over the 12 MB attachment limit.'],
    ['big.qdoc', 12582913, null],
    ['fits.bin', 12582912, null],
  ])('sending %s (%i bytes)', (filename, sizeBytes, want) => expect(attachmentRefusal({ filename, sizeBytes })).toBe(want));

  it.each([
    ['a.md', '', true],
    ['a.TXT', '', true],
    ['a.rtf', '', true],
    ['readme', 'text/plain; charset=utf-8', true],
    ['a.pdf', 'application/pdf', false],
  ])('edits %s (%s): %s', (filename, contentType, want) => expect(isTextFile({ filename, contentType })).toBe(want));

  it('gives the gallery the images in listing order, never a vault', () => {
    const list = [
      { id: '1', filename: 'b.jpg', contentType: 'application/octet-stream', sizeBytes: 1 },
      { id: '2', filename: 'doc.pdf', contentType: 'application/pdf', sizeBytes: 1 },
      { id: '3', filename: 'scan', contentType: 'image/png', sizeBytes: 1 },
      { id: '4', filename: 'x.kdbx', contentType: 'image/png', sizeBytes: 1 },
    ];
    expect(galleryItems(list).map((i) => i.id)).toEqual(['1', '3']);
  });
});
