// Shares between two users, each with a real back end (command-probe) against the fake service:
// a folder shared and read by the other user, the last member removed (everything back on the
// own key), a removed member getting no new wraps, wraps for every version when someone joins,
// a key the service swaps refused on the member's device with the panel's text, and a member's
// key swapped after it was first seen refused on the sharer's device. Runs when
// QM_COMMAND_PROBE and QM_FAKE_SERVICE name the programs (ctest web_shares).
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetApiState, ensureCsrfBundle, FilesApiError } from '../../app/api.js';
import { invoke, resetEvents } from '../../app/bridge.js';
import { startUp, windowServices } from '../../app/startup.js';
import { currentProfile, profileFromMe, setProfile } from '../../app/profile.svelte.js';
import * as files from '../../app/files-api.js';
import { decryptHeader } from '../../app/files-model.js';
import * as shares from '../../shares/shares.js';
import { memberPublicKey } from '../../shares/member-keys.js';
import ShareMembersPanel from '../../shares/ShareMembersPanel.svelte';
import ShareDialog from '../../shares/ShareDialog.svelte';
import { startWorld, PROBE, FAKE } from '../support/shares-probe.js';
import { settle, until } from '../support/fake-host.js';

const TEAM = '3f0c8f9e-5a41-4d1e-9a57-0d3c2b7f7a10';

describe.skipIf(!(PROBE && FAKE))('shares between two users on their own back ends', () => {
  let world;
  const users = {};

  /** Makes `name` this window's user: its back end, its profile, fresh per-window state. */
  function as(name) {
    resetEvents();
    resetApiState();
    setTransport(hostTransport(users[name].host));
    startUp();
    setProfile(profileFromMe(users[name].me));
    return currentProfile();
  }

  beforeAll(async () => {
    world = await startWorld();
    for (const name of ['demo', 'robin']) {
      const host = world.probe(name);
      users[name] = { host, me: await world.signIn(host, name) };
    }
  }, 120000);
  afterAll(() => world?.stop());

  it('a folder shared with robin opens there; removing robin, the last member, puts it back on the own key', async () => {
    const self = as('demo');
    await windowServices.shareKeys.refresh();
    const rows = (await files.listFolders()).rows;
    const names = await Promise.all(rows.map(async (r) => (await decryptHeader(invoke, r.headersBlob)).name));
    const docs = rows[names.indexOf('Documents')];
    const [note] = await files.listAllFilesOfFolder(docs.id);
    let csrf = await ensureCsrfBundle();
    const seen = [];
    const share = await shares.shareFolder(docs.id, [{ username: 'robin', role: 'editor' }], self, csrf, (p) => seen.push(p));
    expect(seen).toEqual([{ done: 0, total: 1 }, { done: 1, total: 1 }]);
    expect(await shares.stillOnOwnKey({ kind: 'folder', id: docs.id }, self.publicKeyArmored)).toBe(false);

    as('robin');
    await windowServices.shareKeys.refresh();
    const [theirs] = await files.listAllFilesOfFolder(docs.id);
    expect((await decryptHeader(invoke, theirs.headersBlob)).filename).toBe('note.txt');
    const served = await files.getFile(note.id);
    const plain = await invoke('crypto_decrypt_binary_b64', { ciphertextB64: served.ciphertextBlob });
    expect(atob(plain)).toBe('Shopping: bread, apples, coffee.\n');

    const me = as('demo');
    csrf = await ensureCsrfBundle();
    let stopped = false;
    await shares.removeMember(share.id, 'robin', me, csrf, async () => {
      await shares.stopSharingFolder(docs.id, me, csrf);
      stopped = true;
    });
    expect(stopped).toBe(true);
    expect((await files.listFolders()).rows.find((r) => r.id === docs.id).shareId ?? null).toBeNull();
    expect(await shares.stillOnOwnKey({ kind: 'folder', id: docs.id }, me.publicKeyArmored)).toBe(true);
    expect((await decryptHeader(invoke, (await files.getFile(note.id)).headersBlob)).filename).toBe('note.txt');

    as('robin');
    await expect(files.getFile(note.id)).rejects.toBeInstanceOf(FilesApiError);
  }, 120000);

  it('a removed member gets no new wraps; joining again brings a wrap of every version', async () => {
    const heldTeam = async () =>
      ((await invoke('share_fingerprints')) ?? []).filter((f) => f.shareId === TEAM).map((f) => f.version).sort();
    as('robin');
    await windowServices.shareKeys.refresh();
    expect(await heldTeam()).toEqual([1]);

    let self = as('demo');
    await windowServices.shareKeys.refresh();
    let csrf = await ensureCsrfBundle();
    await shares.replaceKey(TEAM, self, csrf);
    await shares.removeMemberAndReplaceKey(TEAM, 'robin', self, csrf);
    expect((await shares.getShare(TEAM)).version).toBe(3);

    as('robin');
    await windowServices.shareKeys.refresh();
    expect(await heldTeam()).toEqual([]);

    self = as('demo');
    csrf = await ensureCsrfBundle();
    await shares.addMember(await shares.getShare(TEAM), 'robin', 'reader', self, csrf);
    as('robin');
    await windowServices.shareKeys.refresh();
    expect(await heldTeam()).toEqual([1, 2, 3]);
  }, 120000);

  it('the share dialog: one invitee for two spellings, sharing, and a share left by everyone stopped on opening', async () => {
    const self = as('demo');
    await windowServices.shareKeys.refresh();
    const rows = (await files.listFolders()).rows;
    const names = await Promise.all(rows.map(async (r) => (await decryptHeader(invoke, r.headersBlob)).name));
    const docs = rows[names.indexOf('Documents')];
    const item = { kind: 'folder', id: docs.id, name: 'Documents', parentId: null };
    const target = document.createElement('div');
    document.body.replaceChildren(target);
    const status = () => document.querySelector('.share-status')?.textContent;
    const statusReads = (text) => until(() => status() === text, () => `the status "${text}" (it reads "${status()}")`);
    const type = (value) => {
      const input = target.querySelector('input[placeholder="username"]');
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      flushSync();
    };
    const button = (label) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);

    let dialog = mount(ShareDialog, { target, props: { item } });
    flushSync();
    button('Share').click();
    flushSync();
    expect(document.querySelector('.share-error')?.textContent).toBe('Add at least one person.');
    type('Robin ');
    type('robin');
    expect([...document.querySelectorAll('.share-invitees .share-name')].map((e) => e.textContent)).toEqual(['robin']);
    button('Share').click();
    await statusReads('Shared. Everything in the folder is now encrypted to its key.');
    unmount(dialog);
    const shareId = (await files.listFolders()).rows.find((r) => r.id === docs.id).shareId;
    expect(shareId).toBeTruthy();

    // Robin takes the share off their own list: only the owner is left.
    as('robin');
    const csrf = await ensureCsrfBundle();
    const left = await invoke('http_request', {
      req: { method: 'DELETE', url: `https://app.quillmere.com/api/shares/${shareId}/members/me`, headers: [['X-CSRF-Token', csrf.sharesMutate]] },
    });
    expect(left.status).toBeLessThan(300);

    as('demo');
    dialog = mount(ShareDialog, { target, props: { item, share: { id: shareId, version: 1, fingerprint: '' } } });
    await statusReads('Sharing stopped. Everything in the folder is back on your own key.');
    unmount(dialog);
    expect((await files.listFolders()).rows.find((r) => r.id === docs.id).shareId ?? null).toBeNull();
    expect(await shares.stillOnOwnKey({ kind: 'folder', id: docs.id }, self.publicKeyArmored)).toBe(true);
  }, 120000);

  it("a key the service swaps in the owner's name is refused on the member's device", async () => {
    // The service publishes a next version whose wraps it made itself (here with robin's key)
    // and names demo as their signer.
    as('robin');
    const current = (await shares.getShare(TEAM)).version;
    const version = current + 1;
    const made = await invoke('share_generate_key', { shareId: TEAM, version });
    const wraps = [];
    for (const m of (await shares.getShare(TEAM)).members) {
      wraps.push(await shares.wrapFor(TEAM, version, 'folder', m.username, m.publicKeyArmored, 'demo'));
    }
    as('demo');
    const csrf = await ensureCsrfBundle();
    const r = await invoke('http_request', {
      req: {
        method: 'POST',
        url: 'https://app.quillmere.com/api/shares/' + TEAM + '/rotate',
        headers: [['Content-Type', 'application/json'], ['X-CSRF-Token', csrf.sharesMutate]],
        body: JSON.stringify({ version, publicKey: made.publicKeyArmored, wraps }),
      },
    });
    expect(r.status).toBe(200);

    as('robin');
    const results = await windowServices.shareKeys.refresh();
    expect(results.find((x) => x.shareId === TEAM && x.version === version)?.ok).toBe(false);
    expect(results.find((x) => x.shareId === TEAM && x.version === current)?.ok).toBe(true);
    const target = document.createElement('div');
    document.body.replaceChildren(target);
    const panel = mount(ShareMembersPanel, { target, props: { share: { id: TEAM, version, fingerprint: 'ab12cd34' } } });
    await settle();
    flushSync();
    expect(target.querySelector('.share-warning')?.textContent).toBe(
      'This device could not confirm the shared key. Ask demo to share the mailbox again.',
    );
    expect(target.querySelector('.share-key')?.textContent).toBe(`Shared key AB12 CD34 · version ${version}`);
    unmount(panel);
  }, 120000);

  it("a member's key the service swaps after this device first saw it is refused and never wrapped for", async () => {
    const self = as('demo');
    await windowServices.shareKeys.refresh();
    const robinKey = await memberPublicKey('robin');
    const rows = (await files.listFolders()).rows;
    const names = await Promise.all(rows.map(async (r) => (await decryptHeader(invoke, r.headersBlob)).name));
    const docs = rows[names.indexOf('Documents')];
    const version = (await shares.getShare(TEAM)).version;
    // The service now hands out a key it holds the secret of (here demo's own) as robin's.
    await world.call('PUT', '/__test/public-key', { username: 'robin', publicKeyArmored: self.publicKeyArmored });
    try {
      as('demo');
      const csrf = await ensureCsrfBundle();
      const replaced = await shares.replaceKey(TEAM, self, csrf).catch((e) => e);
      expect(replaced.code).toBe('fingerprint_mismatch');
      expect(shares.memberErrorText(replaced)).toBe('Their key could not be confirmed. Please try again.');
      expect((await shares.getShare(TEAM)).version).toBe(version);

      // The share dialog refuses to share with robin and leaves the folder as it was.
      const target = document.createElement('div');
      document.body.replaceChildren(target);
      const dialog = mount(ShareDialog, { target, props: { item: { kind: 'folder', id: docs.id, name: 'Documents', parentId: null } } });
      flushSync();
      const input = target.querySelector('input[placeholder="username"]');
      input.value = 'robin';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      flushSync();
      [...target.ownerDocument.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Share').click();
      await until(() => document.querySelector('.share-error'), 'the share error');
      expect(document.querySelector('.share-error')?.textContent).toBe(
        'A key for this share didn’t match the one on the server. Sign out and back in, then try again.',
      );
      unmount(dialog);
      expect((await files.listFolders()).rows.find((r) => r.id === docs.id).shareId ?? null).toBeNull();
    } finally {
      await world.call('PUT', '/__test/public-key', { username: 'robin', publicKeyArmored: robinKey });
    }
    // With robin's own key served again, the key is replaced as before.
    as('demo');
    await shares.replaceKey(TEAM, self, await ensureCsrfBundle());
    expect((await shares.getShare(TEAM)).version).toBe(version + 1);
  }, 120000);
});
