// Saves of one file from the application's windows and through a real drive mount, sent by the
// interface's own transfer runners through a real back end (command-probe) to the fake service:
// whatever the order, the service ends with both edits (one of them as a conflicted copy) and
// never with the application's edit lost. Runs when QM_COMMAND_PROBE and QM_FAKE_SERVICE name
// the programs and the machine has FUSE (ctest web_drive_saves).
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { access, appendFile, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetApiState } from '../../app/api.js';
import { invoke, resetEvents } from '../../app/bridge.js';
import { startUp } from '../../app/startup.js';
import { currentProfile, profileFromMe, setProfile } from '../../app/profile.svelte.js';
import * as files from '../../app/files-api.js';
import { decryptHeader, encryptReplaceFileContent } from '../../app/files-model.js';
import { defaultOptions, pullFiles, transferFiles, resetTransfersState } from '../../sync/transfers.js';
import { startWorld, PROBE, FAKE } from '../support/shares-probe.js';
import { until } from '../support/fake-host.js';

const hasFuse = await access('/dev/fuse').then(
  () => true,
  () => false,
);

const ORIGINAL = 'Shopping: bread, apples, coffee.\n';
const APP_TEXT = 'The application’s edit.\n';
const DRIVE_LINE = 'a line from the drive\n';

describe.skipIf(!(PROBE && FAKE && hasFuse))('saves from the application and through the drive', () => {
  let world;
  let root;

  beforeAll(async () => {
    world = await startWorld();
    const host = world.probe('demo');
    const me = await world.signIn(host, 'demo');
    resetEvents();
    resetApiState();
    setTransport(hostTransport(host));
    startUp();
    setProfile(profileFromMe(me));
    await pullFiles(defaultOptions());
    // The drive shows Documents, the folder of note.txt, as its top level.
    await invoke('store_kv_set', { key: 'drive_folders', value: JSON.stringify([(await documents()).id]) });
    root = await invoke('drive_attach', { label: 'Work' });
  }, 120000);
  afterAll(async () => {
    if (root) await invoke('drive_remove').catch(() => {});
    await world?.stop();
  });

  async function documents() {
    for (const r of (await files.listFolders()).rows) if ((await decryptHeader(invoke, r.headersBlob)).name === 'Documents') return r;
    throw new Error('no Documents folder on the service');
  }

  const queued = async () =>
    ((await invoke('store_list_outbox')) ?? []).filter((r) => r.kind === 'file_blob_replace').map((r) => JSON.parse(r.payloadJson));

  /** The service's files of Documents: name to plaintext. */
  async function served() {
    const out = {};
    for (const f of await files.listAllFilesOfFolder((await documents()).id)) {
      const name = (await decryptHeader(invoke, f.headersBlob)).filename;
      const blob = (await files.getFile(f.id)).ciphertextBlob;
      const plain = atob(await invoke('crypto_decrypt_binary_b64', { ciphertextB64: blob }));
      out[name] = new TextDecoder().decode(Uint8Array.from(plain, (c) => c.charCodeAt(0)));
    }
    return out;
  }

  /** Runs the files step's transfers until nothing file-related is left queued. */
  async function sendAll() {
    for (let i = 0; i < 5; i++) {
      await transferFiles(true, defaultOptions());
      const left = ((await invoke('store_list_outbox')) ?? []).filter((r) => r.kind.startsWith('file_'));
      if (left.length === 0) return;
    }
    throw new Error('file rows still queued after five runs');
  }

  /** The service's copies of note.txt besides the file itself, by content. */
  const copies = (all) => Object.entries(all).filter(([n]) => /^note_conflicted_\d{4}_\d{8}\.txt$/.test(n)).map(([, text]) => text);

  /**
   * note.txt on the drive, once the drive holds what the service has: the drive attached again
   * rebuilds from the store the last pass brought up to date.
   */
  async function noteOnDrive() {
    resetTransfersState();
    await pullFiles(defaultOptions());
    await invoke('drive_detach');
    root = await invoke('drive_attach', { label: 'Work' });
    const path = join(root, 'note.txt');
    const want = (await served())['note.txt'];
    await until(() => readFile(path, 'utf8').then((t) => t === want, () => false), 'note.txt on the drive as the service has it', 60000);
    return path;
  }

  const noteId = async () => {
    const entries = (await invoke('store_list_files', { trashed: false })) ?? [];
    const mine = [];
    for (const f of entries) if ((await decryptHeader(invoke, f.headersBlob)).filename === 'note.txt') mine.push(f);
    expect(mine).toHaveLength(1);
    return mine[0];
  };

  const appSave = async (text) => {
    const f = await noteId();
    const b64 = btoa(unescape(encodeURIComponent(text)));
    await encryptReplaceFileContent(invoke, f.id, b64, new TextEncoder().encode(text).length, currentProfile().publicKeyArmored, Number(f.version) || 0);
    return f.id;
  };

  const driveSaved = (id) => until(async () => (await queued()).some((p) => p.id === id && p.savedBy !== 'app'), 'the drive’s save queued', 60000);

  it('an application save sent before the drive took it, then a save through the drive: the drive’s is a conflicted copy', async () => {
    const path = await noteOnDrive();
    const before = await readFile(path, 'utf8');
    const id = await appSave(APP_TEXT);
    await sendAll();
    expect((await served())['note.txt']).toBe(APP_TEXT);
    // The application's upload is not the drive's: its copy on disk still holds the old bytes.
    const uploads = JSON.parse((await invoke('store_kv_get', { key: 'drive_uploads' })) || '[]');
    expect(uploads.filter(([f]) => f === id)).toEqual([]);

    await appendFile(path, DRIVE_LINE);
    await driveSaved(id);
    await sendAll();
    const all = await served();
    expect(all['note.txt']).toBe(APP_TEXT);
    expect(copies(all)).toContain(before + DRIVE_LINE);
  }, 180000);

  it('an unsent application save, then a save through the drive: the application’s becomes a conflicted copy', async () => {
    const path = await noteOnDrive();
    const start = await served();
    const id = await appSave('Offline edit in the application.\n');
    // The drive's copy on disk is the one a program saves on top of.
    const onDisk = await readFile(path, 'utf8');
    await appendFile(path, DRIVE_LINE);
    await driveSaved(id);
    // The application's row went into a copy: no save of the file is left that the drive's folded.
    expect((await queued()).filter((p) => p.id === id)).toHaveLength(1);
    await sendAll();
    const all = await served();
    expect(all['note.txt']).toBe(onDisk + DRIVE_LINE);
    expect(copies(all).filter((t) => !copies(start).includes(t))).toEqual(['Offline edit in the application.\n']);
  }, 180000);

  it('an unsent save through the drive, then an application save: the drive’s becomes a conflicted copy', async () => {
    const path = await noteOnDrive();
    const start = await served();
    const onDisk = await readFile(path, 'utf8');
    const f = await noteId();
    await appendFile(path, DRIVE_LINE);
    await driveSaved(f.id);
    await appSave('The application saves last.\n');
    const rows = (await queued()).filter((p) => p.id === f.id);
    expect(rows.map((p) => p.savedBy)).toEqual(['app']);
    await sendAll();
    const all = await served();
    expect(all['note.txt']).toBe('The application saves last.\n');
    expect(copies(all).filter((t) => !copies(start).includes(t))).toEqual([onDisk + DRIVE_LINE]);
    const uploads = JSON.parse((await invoke('store_kv_get', { key: 'drive_uploads' })) || '[]');
    expect(uploads.filter(([id]) => id === f.id)).toEqual([]);
    // The drive handed its save over, but the version the service made is the application's:
    // after its rebuild the drive's copy shows the application's edit, and the next save
    // through the drive builds on it.
    const again = await noteOnDrive();
    await appendFile(again, DRIVE_LINE);
    await driveSaved(f.id);
    await sendAll();
    expect((await served())['note.txt']).toBe('The application saves last.\n' + DRIVE_LINE);
  }, 180000);
});
