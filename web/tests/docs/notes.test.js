// The notes tree and importing text files as notes.
import { describe, it, expect } from 'vitest';
import { notesTree, notesTreeIds, foldersDepthFirst } from '../../docs/notes-tree.js';
import { planNoteImport, importSummary, noteBaseFromFile, uniqueNoteName } from '../../docs/notes-import.js';

const folders = [
  { id: 'r', parentId: null, name: 'Notes', kind: 'notesRoot' },
  { id: 'b', parentId: 'r', name: 'Beta' },
  { id: 'a', parentId: 'r', name: 'Alpha' },
  { id: 'a1', parentId: 'a', name: 'Inner' },
  { id: 'x', parentId: null, name: 'Photos' },
  { id: 'x1', parentId: 'x', name: 'Trip' },
  { id: 'r2', parentId: null, name: 'Notes', kind: 'notesRoot' },
  { id: 'r2a', parentId: 'r2', name: 'Old' },
];

describe('notes tree', () => {
  it('takes the first root, its folders (root left out) and the files inside', () => {
    const files = [{ id: 'f1', parentId: 'a1' }, { id: 'f2', parentId: 'x1' }, { id: 'f3', parentId: null }, { id: 'f4', parentId: 'r' }];
    const tree = notesTree(folders, files);
    expect(tree.rootId).toBe('r');
    expect(tree.folders.map((f) => f.id).sort()).toEqual(['a', 'a1', 'b']);
    expect(tree.files.map((f) => f.id)).toEqual(['f1', 'f4']);
    expect(notesTree(folders.filter((f) => !f.kind), files)).toEqual({ rootId: null, folders: [], files: [] });
  });
  it('hides every root and what lies below them from the files window', () => {
    expect([...notesTreeIds(folders)].sort()).toEqual(['a', 'a1', 'b', 'r', 'r2', 'r2a']);
  });
  it('lists folders depth first by name, leaving out a folder being moved and its children', () => {
    const tree = notesTree(folders, []).folders;
    expect(foldersDepthFirst(tree, 'r').map(({ folder, depth }) => `${depth}:${folder.name}`)).toEqual(['1:Alpha', '2:Inner', '1:Beta']);
    expect(foldersDepthFirst(tree, 'r', 'a').map(({ folder }) => folder.name)).toEqual(['Beta']);
  });
});

describe('importing notes', () => {
  const enc = (t) => new TextEncoder().encode(t);
  it('takes text files, refuses the rest, and names each uniquely in the folder', () => {
    const { accepted, refused } = planNoteImport(
      [
        { name: 'a.md', bytes: enc('# a') },
        { name: 'x.pdf', bytes: enc('%PDF') },
        { name: 'big.txt', bytes: new Uint8Array(1048577).fill(65) },
        { name: 'bin.txt', bytes: new Uint8Array([0x61, 0, 0x62]) },
        { name: 'latin.txt', bytes: new Uint8Array([0xe9]) },
        { name: 'A.markdown', bytes: enc('again') },
        { name: 'we:ird*name?.TXT', bytes: enc('ok') },
        { name: '.md', bytes: enc('') },
      ],
      ['A.md'],
    );
    expect(accepted.map((f) => [f.name, f.type])).toEqual([
      ['a (2).md', 'text/markdown'],
      ['A (3).md', 'text/markdown'],
      ['we-ird-name-.txt', 'text/plain'],
      ['Note.md', 'text/markdown'],
    ]);
    expect(refused).toEqual([
      { name: 'x.pdf', reason: 'type' },
      { name: 'big.txt', reason: 'too_big' },
      { name: 'bin.txt', reason: 'not_text' },
      { name: 'latin.txt', reason: 'not_text' },
    ]);
    expect(importSummary(accepted.length, refused.slice(0, 2))).toBe(
      '4 notes imported. x.pdf: only .md and .txt files can be imported. big.txt: over the 1 MB limit.',
    );
    expect(importSummary(1, [])).toBe('1 note imported.');
  });
  it('names', () => {
    expect(noteBaseFromFile('a/b\\c|d.txt')).toBe('a-b-c-d');
    expect(uniqueNoteName('Plan', 'md', ['plan.md', 'PLAN (2).md'])).toBe('Plan (3).md');
  });
});
