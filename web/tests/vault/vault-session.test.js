// @vitest-environment node
// (Node environment: the test DOM reads XML poorly; the web view and xmldom read it properly.)
// One vault screen's life: unlock, edits, saves that work and saves that fail, lock and the
// automatic lock, closing with unsaved changes. The storage is an in-memory file of real KDBX
// bytes; what it stores is opened again with the master password.
import { describe, it, expect, beforeAll } from 'vitest';
import * as vdb from '../../vault/database.js';
import { VaultSession, AUTO_LOCK_MS } from '../../vault/session.svelte.js';
import { editorChanges } from '../../vault/editor.js';
import { createVaultStorage } from '../../vault/storage.js';

/** Polls `fn` until it holds, at most 10 s. */
async function waitFor(fn) {
  for (const end = Date.now() + 10000; !fn(); ) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 5));
  }
}

let original;
beforeAll(async () => {
  original = new Uint8Array(await vdb.createVaultBytes('Home', 'master'));
});

/** One stored vault file; `failSave` makes the next save fail before anything is stored. */
function memoryStorage() {
  const file = { bytes: original, version: 3, saves: [], failSave: null, canSave: true };
  return {
    file,
    canSave: () => file.canSave,
    read: async () => ({ bytes: file.bytes, version: file.version }),
    save: async (id, bytes, expectedVersion) => {
      if (file.failSave) throw new Error(file.failSave);
      file.saves.push({ id, expectedVersion });
      file.bytes = bytes;
      file.version += 1;
      return { status: 'Saved.', unsaved: false, version: file.version };
    },
  };
}

async function opened(storage = memoryStorage(), confirm = async () => true) {
  const s = new VaultSession({ fileId: 'f1', filename: 'home.KDBX', headersBlob: '' }, { storage, confirm });
  await s.load();
  expect(s.state).toBe('unlock');
  return { s, storage };
}

describe('a vault screen', () => {
  it('unlocks only with the master password and names itself after the database', async () => {
    const { s } = await opened();
    expect(s.name).toBe('home');
    expect(await s.unlock('')).toBe(false);
    expect(await s.unlock('wrong')).toBe(false);
    expect(s.status).toBe('Wrong master password.');
    expect(await s.unlock('master')).toBe(true);
    expect([s.state, s.name, s.status]).toEqual(['open', 'Home', '']);
  });

  it('saves the version read at opening, then the new one; the stored bytes hold the change', async () => {
    const { s, storage } = await opened();
    await s.unlock('master');
    s.change((db) => vdb.newEntry(db, null));
    s.change((db) => vdb.applyEntryChanges(db, s.entries[0].id, { title: 'Mail', password: 'pw' }));
    expect(s.unsaved).toBe(true);
    await s.save();
    expect([s.state, s.status, s.unsaved]).toEqual(['open', 'Saved.', false]);
    s.change((db) => vdb.applyEntryChanges(db, s.entries[0].id, { title: 'Mail 2' }));
    await s.save();
    expect(storage.file.saves.map((x) => x.expectedVersion)).toEqual([3, 4]);
    const again = await vdb.loadVault(storage.file.bytes, 'master');
    expect(vdb.readEntries(again).map((e) => e.title)).toEqual(['Mail 2']);
    // Locking keeps the saved bytes: unlocking needs no new read and shows the saved state.
    s.lock();
    expect([s.state, s.entries.length]).toEqual(['unlock', 0]);
    await s.unlock('master');
    expect(s.entries.map((e) => e.title)).toEqual(['Mail 2']);
  });

  it('a save that fails stores nothing, keeps the changes marked and says so', async () => {
    const { s, storage } = await opened();
    await s.unlock('master');
    s.change((db) => vdb.newEntry(db, null));
    storage.file.failSave = 'disk full';
    await s.save();
    expect([s.state, s.status, s.saveError, s.unsaved]).toEqual(['open', 'Could not save vault.', 'disk full', true]);
    expect(storage.file.bytes).toBe(original);
    storage.file.canSave = false;
    await s.save();
    expect(s.status).toBe('Cannot save: session not ready.');
    expect(storage.file.bytes).toBe(original);
  });

  it('applies an open editor before saving', async () => {
    const { s, storage } = await opened();
    await s.unlock('master');
    let id;
    s.change((db) => (id = vdb.newEntry(db, null)));
    s.selectedEntryId = id;
    s.editing = true;
    const form = { title: 'Typed', username: '', password: 'p', url: '', otp: '', expires: false, expiryDate: '', tags: 'a, ,b', notes: '', custom: [] };
    s.setEditorChanges(() => {
      s.change((db) => vdb.applyEntryChanges(db, id, editorChanges(form, s.selectedEntry)));
      s.editing = false;
    });
    await s.save();
    const again = await vdb.loadVault(storage.file.bytes, 'master');
    expect(vdb.readEntries(again)[0]).toMatchObject({ title: 'Typed', tags: ['a', 'b'] });
  });

  it('locks itself after five minutes without input, and the unsaved changes are gone', async () => {
    const { s } = await opened();
    await s.unlock('master');
    s.change((db) => vdb.newEntry(db, null));
    const t0 = s.lastActivity;
    expect(s.checkIdle(t0 + AUTO_LOCK_MS - 1)).toBe(false);
    expect(s.state).toBe('open');
    expect(s.checkIdle(t0 + AUTO_LOCK_MS)).toBe(true);
    expect([s.state, s.unsaved, s.db]).toEqual(['unlock', false, null]);
    await s.unlock('master');
    expect(s.entries).toHaveLength(0);
  });

  it('asks before closing over unsaved or unapplied changes, and not otherwise', async () => {
    const asked = [];
    let answer = false;
    const { s } = await opened(memoryStorage(), async (title, message) => {
      asked.push([title, message]);
      return answer;
    });
    await s.unlock('master');
    expect(await s.mayClose()).toBe(true);
    s.editing = true;
    s.editorDirty = true;
    expect(await s.mayClose()).toBe(false);
    expect(asked).toEqual([['Unsaved changes', 'You have unsaved changes. Discard them and close the vault?']]);
    // Picking another entry over unapplied edits asks too.
    expect(await s.leaveEditor()).toBe(false);
    answer = true;
    expect(await s.leaveEditor()).toBe(true);
    expect(asked[1][1]).toBe('You have changes here that aren’t applied yet. Discard them and edit the other entry?');
  });
});

describe('the editor form as changes', () => {
  it('takes named custom rows (a later one wins), trimmed tags, a bare secret as a link, and the expiry at local midnight', () => {
    const entry = { title: 'T', expiryTime: '2031-05-05T10:00:00.000Z' };
    const c = editorChanges(
      {
        title: 'Shop', username: 'u', password: 'p', url: '', notes: '', otp: 'jbsw y3dp', tags: ' x , y ,, ',
        expires: true, expiryDate: '2030-02-03',
        custom: [{ name: ' A ', value: '1' }, { name: '', value: 'lost' }, { name: 'A', value: '2' }],
      },
      entry,
    );
    expect(c).toMatchObject({ custom: { A: '2' }, tags: ['x', 'y'], otp: 'otpauth://totp/Shop?secret=JBSWY3DP', expires: true });
    expect(c.expiryTime).toBe(new Date(2030, 1, 3).toISOString());
    expect(editorChanges({ ...c, custom: [], tags: '', otp: '', expires: true, expiryDate: '' }, entry).expiryTime).toBe(entry.expiryTime);
    expect(editorChanges({ ...c, custom: [], tags: '', otp: '', expires: false, expiryDate: '2030-02-03' }, entry).expiryTime).toBeNull();
  });
});

describe("a save's storing", () => {
  // The back end's commands as the storage calls them, each noted in the order it was asked.
  function backEnd() {
    const calls = [];
    const stored = [];
    const invoke = async (name, args) => {
      calls.push(name);
      if (name === 'store_list_files') return [{ id: 'f1', parentId: null, version: 3 }];
      if (name === 'store_encrypt_replace_file_content') stored.push(args);
      if (name === 'store_file_has_content') return true;
      if (name === 'store_list_outbox') return [];
      return null;
    };
    return { calls, stored, invoke };
  }
  const storageOver = (invoke) =>
    createVaultStorage({ invoke, key: () => 'OWN KEY', transfers: async () => ({ failuresById: {} }), pull: async () => {} });

  it('looks up the key beside the check, hands the bytes over only once it has passed, and nothing when it fails', async () => {
    const { s } = await opened();
    await s.unlock('master');
    s.change((db) => vdb.newEntry(db, null));
    const { bytes, opens } = await vdb.serialiseVaultForSave(s.db);
    await opens;

    const ok = backEnd();
    let pass;
    const pending = new Promise((resolve) => (pass = resolve));
    const saving = storageOver(ok.invoke).save('f1', new Uint8Array(bytes), 3, { opens: pending });
    // The file's key has been looked up (its shares map read last), the bytes are still here.
    await waitFor(() => ok.calls.includes('store_kv_get'));
    expect(ok.calls.filter((c) => !['store_list_files', 'store_kv_get'].includes(c))).toEqual([]);
    pass();
    expect((await saving).status).toBe('Saved.');
    // One call encrypts and stores the bytes, to the file's key, with their size; then it is queued.
    expect(ok.stored).toHaveLength(1);
    expect(ok.stored[0]).toMatchObject({ id: 'f1', recipients: ['OWN KEY'] });
    expect(Uint8Array.from(atob(ok.stored[0].plaintextB64), (c) => c.charCodeAt(0))).toEqual(new Uint8Array(bytes));
    expect(ok.calls).not.toContain('crypto_encrypt_binary_b64');
    expect(ok.calls.indexOf('outbox_enqueue')).toBeGreaterThan(ok.calls.indexOf('store_encrypt_replace_file_content'));

    const failed = backEnd();
    const refused = Promise.reject(new Error('the file does not give back what was written'));
    await expect(storageOver(failed.invoke).save('f1', new Uint8Array(bytes), 3, { opens: refused })).rejects.toThrow('does not give back');
    expect(failed.calls.filter((c) => c.startsWith('store_') && c !== 'store_list_files' && c !== 'store_kv_get')).toEqual([]);
  });

  it('is done once the run has recorded the version it sent, before the run ends; a run that did not send it says it is saved here only', async () => {
    const bytes = new Uint8Array([1, 2, 3]);
    const sent = backEnd();
    let rest;
    const transfers = ({ onReplaced }) => {
      onReplaced('other', 9);
      onReplaced('f1', 4);
      return new Promise((resolve) => (rest = resolve));
    };
    const storage = createVaultStorage({ invoke: sent.invoke, key: () => 'OWN KEY', transfers });
    expect(await storage.save('f1', bytes, 3)).toEqual({ status: 'Saved.', unsaved: false, version: 4 });
    expect(sent.calls.slice(sent.calls.indexOf('outbox_enqueue') + 1)).toEqual([]);
    rest({ failuresById: {} });

    const queued = backEnd();
    const left = queued.invoke;
    queued.invoke = async (name, args) =>
      name === 'store_list_outbox' && queued.calls.includes('outbox_enqueue')
        ? [{ id: 9, kind: 'file_blob_replace', payloadJson: JSON.stringify({ id: 'f1' }) }]
        : left(name, args);
    const offline = createVaultStorage({ invoke: queued.invoke, key: () => 'OWN KEY', transfers: async () => ({ failuresById: {} }) });
    expect(await offline.save('f1', bytes, 3)).toMatchObject({ status: 'Saved locally. It will sync when online.', version: 3 });
  });
});
