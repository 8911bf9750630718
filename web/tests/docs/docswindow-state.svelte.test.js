// @vitest-environment jsdom
// The documents window's state on a stand-in host: another device's version replaces an open
// document without edits and is held behind the conflict bar for one with edits (which then
// refuses to save), the window holds its close only while a tab shows changes, and documents
// opened in quick succession stop at the tab limit without a second tab for one document, and a
// new document whose upload ends between the list showing it and its opening still opens.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { DocsWindowModel, CLOSE_REQUESTED, TEXTS } from '../../docs/window-state.svelte.js';
import { NOTES_ROOT } from '../../app/files-model.js';
import { MAX_TABS, TAB_LIMIT_TEXT } from '../../docs/tabs.js';
import { serializeDocument, newDocument } from '../../docs/format.js';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { setProfile } from '../../app/profile.svelte.js';
import { createBus, createHostWindow, until } from '../support/fake-host.js';

const qdoc = (bodyHtml) => serializeDocument({ ...newDocument('Plan', new Date('2026-03-01T08:20:30Z')), bodyHtml });

let bus, win, file, extra, content, m, stopRoot;

beforeEach(() => {
  resetEvents();
  setProfile({ username: 'demo', accountType: 'personal', publicKeyArmored: 'OWN-KEY', permissions: {} });
  file = { id: 'f1', parentId: 'root', name: 'Plan.qdoc', contentType: 'application/x-qdoc', version: 1, hasContent: true, headersBlob: 'H' };
  extra = [];
  content = qdoc('<p>first</p>');
  bus = createBus();
  win = createHostWindow('docs', bus, {
    store_list_file_folders: () => [{ id: 'root', parentId: null, name: 'Notes', kind: NOTES_ROOT }],
    store_list_files: ({ trashed }) => (trashed ? [] : [{ ...file }, ...extra]),
    crypto_decrypt_text: ({ armored }) => JSON.stringify({ filename: armored === 'H' ? 'Plan.qdoc' : `${armored}.qdoc`, contentType: 'application/x-qdoc' }),
    store_file_decrypt_bin: () => new TextEncoder().encode(content),
    'plugin:window|destroy': () => null,
  });
  setTransport(hostTransport(win.host));
  const storage = new Map();
  stopRoot = $effect.root(() => {
    m = new DocsWindowModel({ storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) } });
  });
});

afterEach(() => stopRoot());

/** The window started with Plan open as its active tab. */
async function openPlan() {
  await m.start();
  expect(m.phase).toBe('ready');
  await m.openDocument(m.docs[0]);
  const tab = m.active;
  expect([tab?.name, tab?.html]).toEqual(['Plan', '<p>first</p>']);
  return tab;
}

/** Another device saved `body` as version `version`; the window checks its tabs. */
async function otherDeviceSaves(body, version) {
  file = { ...file, version };
  content = qdoc(body);
  await m.loadDocuments();
  await m.updateCheck();
}

describe('documents window state', () => {
  it('takes another device’s version into a tab without edits, and holds it for a tab with edits', async () => {
    const tab = await openPlan();
    await otherDeviceSaves('<p>second</p>', 2);
    expect([tab.html, tab.version, tab.stale]).toEqual(['<p>second</p>', 2, null]);
    expect(m.status).toBe('“Plan” was updated from another device.');

    tab.html = '<p>mine</p>';
    await otherDeviceSaves('<p>third</p>', 3);
    expect([tab.html, tab.version, tab.stale]).toEqual(['<p>mine</p>', 2, 3]);
    expect(await m.saveTab(tab)).toBe(false);
    expect(tab.error).toBe(`${TEXTS.conflict} Choose below.`);
    expect(win.callsOf('store_log_doc_edit')).toEqual([]);

    await m.loadServerVersion(tab);
    expect([tab.html, tab.version, tab.stale, tab.error]).toEqual(['<p>third</p>', 3, null, '']);
  });

  it('holds the window’s close only while a tab shows changes, and asks before closing', async () => {
    const tab = await openPlan();
    const holding = () => (win.listening.get(CLOSE_REQUESTED) ?? 0) > 0;
    expect(holding()).toBe(false);

    tab.html = '<p>first, then more</p>';
    await until(holding, 'the close held');
    bus.deliver(CLOSE_REQUESTED, null, 'shell');
    await until(() => m.ask?.kind === 'window', 'the unsaved-documents question');
    expect(win.callsOf('plugin:window|destroy')).toEqual([]);

    m.ask = null;
    tab.html = tab.baselineHtml;
    await until(() => !holding(), 'the close let go');
  });

  it('stops documents opened in quick succession at the tab limit, with one tab for each document', async () => {
    extra = Array.from({ length: MAX_TABS + 1 }, (_, i) => ({ ...file, id: `d${i}`, name: null, headersBlob: `Doc ${i}` }));
    await m.start();
    const opening = m.docs.filter((d) => d.id.startsWith('d'));
    await Promise.all([...opening, opening[0]].map((d) => m.openDocument(d)));
    expect(m.T.tabs.map((t) => t.fileId)).toEqual(opening.slice(0, MAX_TABS).map((d) => d.id));
    expect(m.status).toBe(TAB_LIMIT_TEXT);
  });

  it('opens a new document whatever the state of its upload when the list showed it', async () => {
    const copy = { ...file, id: 'local:c1', name: 'Copy.qdoc', version: 0 };
    const sent = { ...copy, id: 'f2', version: 1 };
    const unfilled = { ...sent, hasContent: false };
    // Only the part-way row can still read the local file; in the others its content is gone
    // with the upload's end, or (not sent) unreadable for another reason.
    for (const { what, shown, click, now, tab, status, localReads = false } of [
      { what: 'sent since', shown: [copy], click: copy.id, now: [sent], tab: 'f2', status: '' },
      { what: 'sent, its content not here yet', shown: [copy], click: copy.id, now: [unfilled], tab: null, status: TEXTS.notSynced },
      // The service's file listed before the content moved over to it.
      { what: 'part way, as it stands', shown: [unfilled, copy], click: 'f2', now: [unfilled, copy], tab: copy.id, status: '', localReads: true },
      { what: 'part way, then sent', shown: [unfilled, copy], click: 'f2', now: [sent], tab: 'f2', status: '' },
      // Still listed: its read failed for another reason, which is what shows.
      { what: 'not sent', shown: [copy], click: copy.id, now: [copy], tab: null, status: 'file content not synced' },
    ]) {
      extra = shown;
      await m.start();
      m.started = false;
      const listed = m.docs.find((d) => d.id === click);
      expect(listed, what).toBeTruthy();
      extra = now;
      win.commands.store_file_decrypt_bin = ({ id }) => {
        if (id === copy.id && !localReads) throw 'file content not synced';
        return new TextEncoder().encode(content);
      };
      m.status = '';
      await m.openDocument(listed);
      expect([m.active?.fileId ?? null, m.status], what).toEqual([tab, status]);
      if (tab) expect(m.active.html, what).toBe('<p>first</p>');
      for (const t of [...m.T.tabs]) m.finishClose(t.key);
    }
  });
});
