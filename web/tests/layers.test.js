// @vitest-environment node
// The interface's folders stand in rows, and a folder imports only from the rows below it: the
// shell puts the windows together from the areas, the areas build on the shared services, and
// everything builds on the kit. Two areas do not import each other; the shared services may.
// The few imports that climb a row or cross between areas are listed below with their reasons,
// and an entry that no import needs any more fails as well, so the list can only shrink.
import { describe, it, expect } from 'vitest';
import { readdirSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { WEB, sourceFiles, relativeImports } from './support/sources.js';

/** Top row first. */
const ROWS = [
  ['shell'],
  ['mail', 'docs', 'files', 'chat', 'vault', 'settings', 'account'],
  ['sync', 'outbox', 'contacts', 'shares'],
  ['app'],
];
const AREAS = 1;
const NOT_SOURCES = ['node_modules', 'dist', 'tests', 'bench'];

// Each entry lets the imports from a file or folder (`from`, path prefixes) to a file or folder
// (`to`) climb or cross; every prefix must be needed by at least one such import.
const ALLOWED = [
  {
    from: ['mail/compose-state.svelte.js', 'sync/driver.svelte.js'],
    to: ['account/state.svelte.js'],
    why: 'the composer opens and the sync driver runs only while the session is signed in and unlocked',
  },
  {
    from: ['account/state.svelte.js', 'settings/SettingsOverlay.svelte', 'sync/driver.svelte.js'],
    to: ['mail/state.svelte.js'],
    why: 'the mail lists are filled by the ready step after sign-in and by each sync pass, and the settings list the mail accounts',
  },
  {
    from: ['settings/'],
    to: ['account/'],
    why: "the settings show the account's key, passphrase and locking blocks, the signed-in name and this device, and sign out or remove the account through the session",
  },
  {
    from: ['mail/', 'chat/'],
    to: ['files/preview/'],
    why: 'attachments open in the files viewers',
  },
  {
    from: ['mail/compose-state.svelte.js', 'chat/', 'files/'],
    to: ['docs/send.js'],
    why: 'stored files, notes and documents become mail and chat attachments, a document in the Word form the documents area makes',
  },
  {
    from: ['files/viewers/EmlViewer.svelte'],
    to: ['mail/reader.js'],
    why: 'a mail file is read and printed as the reader does it',
  },
  {
    from: ['files/'],
    to: ['docs/NoteEditor.svelte', 'docs/notes-tree.js'],
    why: 'the files window edits a note in the note editor and leaves out the folders the notes tree holds',
  },
  {
    from: ['files/FilesWindow.svelte'],
    to: ['vault/'],
    why: 'the files window opens a vault file in the vault screen',
  },
];

const rowOf = (folder) => ROWS.findIndex((row) => row.includes(folder));
const top = (path) => path.split('/')[0];
const asTreePath = (p) => relative(WEB, p).split(sep).join('/');

/** 'within' a folder, 'down' to a lower row or a service beside, 'climbs' a row, 'crosses' areas. */
function direction({ from, to }) {
  const a = top(from);
  const b = top(to);
  if (a === b) return 'within';
  if (rowOf(b) < rowOf(a)) return 'climbs';
  if (rowOf(b) === rowOf(a) && rowOf(a) === AREAS) return 'crosses';
  return 'down';
}

const matches = (entry, edge) => entry.from.some((f) => edge.from.startsWith(f)) && entry.to.some((t) => edge.to.startsWith(t));

const folders = readdirSync(WEB).filter((d) => !NOT_SOURCES.includes(d) && !d.startsWith('.') && statSync(join(WEB, d)).isDirectory());
const edges = folders.flatMap((d) =>
  sourceFiles(join(WEB, d)).flatMap((file) => relativeImports(file).map((target) => ({ from: asTreePath(file), to: asTreePath(target) }))),
);
const breaking = edges.filter((e) => ['climbs', 'crosses'].includes(direction(e)));

describe('the rows of the interface', () => {
  it('reads the whole import graph, static and late imports', () => {
    expect(edges.length).toBeGreaterThan(500);
    expect(edges).toContainEqual({ from: 'shell/start.js', to: 'shell/App.svelte' });
    expect(edges).toContainEqual({ from: 'account/state.svelte.js', to: 'mail/state.svelte.js' });
    expect(edges).toContainEqual({ from: 'vault/gzip.js', to: 'vault/gzip-worker.js' });
  });

  it.each([
    ['shell/App.svelte', 'mail/state.svelte.js', 'down'],
    ['mail/Compose.svelte', 'contacts/record.js', 'down'],
    ['contacts/contacts.svelte.js', 'sync/hooks.js', 'down'],
    ['sync/pass.js', 'app/api.js', 'down'],
    ['mail/reader.js', 'mail/model.js', 'within'],
    ['app/api.js', 'mail/state.svelte.js', 'climbs'],
    ['sync/pass.js', 'docs/send.js', 'climbs'],
    ['mail/MessageList.svelte', 'shell/App.svelte', 'climbs'],
    ['docs/send.js', 'mail/reader.js', 'crosses'],
  ])('%s importing %s: %s', (from, to, expected) => {
    expect(direction({ from, to })).toBe(expected);
  });

  it('places every folder in a row, and imports only from those folders', () => {
    expect(folders.filter((d) => rowOf(d) < 0)).toEqual([]);
    expect(ROWS.flat().filter((d) => !folders.includes(d))).toEqual([]);
    expect(edges.filter((e) => rowOf(top(e.to)) < 0).map((e) => `${e.from} -> ${e.to}`)).toEqual([]);
  });

  it('has no import that climbs a row or crosses between areas without a listed reason', () => {
    const unexplained = breaking.filter((e) => !ALLOWED.some((entry) => matches(entry, e)));
    expect(unexplained.map((e) => `${e.from} ${direction(e)} to ${e.to}`)).toEqual([]);
  });

  it('lists no reason that no import needs', () => {
    const stale = ALLOWED.flatMap((entry) => {
      const used = breaking.filter((e) => matches(entry, e));
      return [
        ...entry.from.filter((f) => !used.some((e) => e.from.startsWith(f))).map((f) => `from ${f}: ${entry.why}`),
        ...entry.to.filter((t) => !used.some((e) => e.to.startsWith(t))).map((t) => `to ${t}: ${entry.why}`),
      ];
    });
    expect(stale).toEqual([]);
  });
});
