// The mail view: the sidebar tree, the list's selection, actions queued through the outbox in
// order, search, and the list's windowing; against a small stand-in of the store's mail commands.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { mount, unmount, flushSync } from 'svelte';
import MailboxTree from '../../mail/MailboxTree.svelte';
import MessageList from '../../mail/MessageList.svelte';
import MailListPane from '../../mail/MailListPane.svelte';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetEvents } from '../../app/bridge.js';
import { resetFrame } from '../../app/state.svelte.js';
import {
  toAccount,
  toRow,
  toListRow,
  shownAccounts,
  accountFolders,
  collapsedUnread,
  displayName,
  nextSelection,
  rangeBetween,
  listTexts,
  lockedTexts,
  accountTitle,
  textRuns,
  highestUid,
} from '../../mail/model.js';
import * as m from '../../mail/state.svelte.js';
import { createBus, createHostWindow, settle } from '../support/fake-host.js';
import { asListing } from '../support/listing.js';

const words = 'Minutes of the planning meeting with the notes on every item that came up and the next steps';
const sys = (acc, suffix, name, glyph, unread = 0) => ({ id: `${acc}:${suffix}`, name, glyph, kind: 'system', unread });
const SERVICE_FOLDERS = (acc) => [
  sys(acc, 'inbox', 'Inbox', 'inbox', 2),
  sys(acc, 'unread', 'Unread', 'unread', 2),
  sys(acc, 'flagged', 'Flagged', 'flag', 1),
  sys(acc, 'sent', 'Sent', 'sent'),
  sys(acc, 'drafts', 'Drafts', 'draft'),
  sys(acc, 'junk', 'Junk', 'junk', 3),
  sys(acc, 'blocked', 'Blocked', 'blocked', 4),
  sys(acc, 'trash', 'Trash', 'trash', 5),
];

describe('mailbox model', () => {
  it('reads a folder listing row as the same row a search answers', () => {
    const records = [
      { id: 'a', accountId: 'mb', folderId: 'mb:inbox', receivedAt: 't', sigStatus: 'none', fromName: null, fromEmail: '', subject: 's', preview: '', flag: null, serverPurgedAt: null },
      { id: 'b', accountId: 'mb', folderId: 'mb:trash', receivedAt: 'u', isRead: true, hasAttachments: true, encrypted: true, signedOk: true, answered: true, forwarded: true, sigStatus: 'good', fromName: 'Ann', fromEmail: 'a@q.com', subject: 'x', preview: 'p', flag: 'red', serverPurgedAt: 'p' },
      { id: 'c', accountId: 'mb', folderId: 'f', receivedAt: 'v', encrypted: true, answered: true, sigStatus: 'failed', fromEmail: 'e', subject: '', preview: '', flag: 'purple', serverPurgedAt: '' },
    ];
    const listed = asListing(records);
    records.forEach((r, i) => expect(toListRow(listed[i], 'mb')).toEqual(toRow(r)));
    expect(toListRow(null, 'mb')).toMatchObject({ id: '', accountId: 'mb', isRead: false, sigStatus: 'none', flag: null });
  });

  it('hides the placeholder once a service mailbox exists, and unlisted mailboxes', () => {
    const placeholder = toAccount({ id: 'quillmere', label: 'Quillmere', kind: 'quillmere', folders: [] });
    expect(shownAccounts([placeholder]).map((a) => a.id)).toEqual(['quillmere']);
    const own = toAccount({ id: 'mb-1', label: 'me@q.com', kind: 'quillmere', folders: [] });
    const hidden = toAccount({ id: 'mb-2', label: 'x', kind: 'quillmere', listed: false });
    const ext = toAccount({ id: 'e1', label: 'ext', kind: 'imap' });
    expect(ext.kind).toBe('external');
    expect(shownAccounts([placeholder, own, hidden, ext]).map((a) => a.id)).toEqual(['mb-1', 'e1']);
  });

  it('builds the folder tree: bracket names go, prefixes are cut, custom folders sorted to any depth', () => {
    const account = toAccount({
      id: 'e1',
      kind: 'external',
      folders: [
        { id: 'e1:INBOX', name: 'INBOX', glyph: 'inbox', kind: 'system' },
        { id: 'e1:[Gmail]', name: ' [Gmail] ', glyph: 'folder', kind: 'system' },
        { id: 'e1:[Gmail]/Sent Mail', name: '[Gmail]/Sent Mail', glyph: 'sent', kind: 'system' },
        { id: 'c', name: 'zeta', glyph: 'folder', kind: 'custom' },
        { id: 'b', name: 'Beta', glyph: 'folder', kind: 'custom', parentId: 'c' },
        { id: 'a', name: 'alpha', glyph: 'folder', kind: 'custom', parentId: 'b' },
        { id: 'd', name: 'Delta', glyph: 'folder', kind: 'custom' },
      ],
    });
    const tree = accountFolders(account);
    expect(tree.system.map((f) => displayName(f.name))).toEqual(['INBOX', 'Sent Mail']);
    expect(tree.custom.map((r) => [r.folder.name, r.depth])).toEqual([
      ['Delta', 0],
      ['zeta', 0],
      ['Beta', 1],
      ['alpha', 2],
    ]);
  });

  it('leaves Blocked out without the permission; the collapsed badge still counts it but not Trash, Unread or Flagged', () => {
    const account = toAccount({ id: 'mb', kind: 'quillmere', folders: SERVICE_FOLDERS('mb') });
    expect(accountFolders(account).system.map((f) => f.name)).not.toContain('Blocked');
    expect(accountFolders(account, { blockedSenders: true }).system.map((f) => f.name)).toContain('Blocked');
    // inbox 2 + junk 3 + blocked 4
    expect(collapsedUnread(account)).toBe(9);
  });

  it.each([
    [{ sharedWith: ['me', 'ann', 'bob'] }, 'a@q.com · Shared with ann, bob'],
    [{ grantedBy: 'ann' }, 'a@q.com · Provided by ann'],
    [{}, 'a@q.com'],
    [{ locked: true, grantedBy: 'ann' }, 'a@q.com: provided by ann, currently unavailable'],
  ])('account tooltip %o', (extra, title) => {
    const a = toAccount({ id: 'x', label: 'A', address: 'a@q.com', kind: 'quillmere', ...extra });
    expect(accountTitle(a, 'me')).toBe(title);
  });

  it('words the withheld mailbox pane', () => {
    const a = toAccount({ id: 'x', address: 'team@q.com', kind: 'quillmere', locked: true, grantedBy: 'ann', lockedUnread: 3, suspended: true });
    expect(lockedTexts(a, 'me')).toEqual({
      heading: 'team@q.com is suspended',
      text: 'ann has suspended this mailbox. Mail keeps arriving here (3 unread), and you can read it again once ann restores it.',
    });
    expect(lockedTexts({ ...a, suspended: false, lockedUnread: 0 }, 'me').text).toBe(
      'This mailbox comes from ann and is unavailable right now. Mail keeps arriving here.',
    );
    expect(lockedTexts(a, 'ann')).toBeNull();
  });
});

describe('list model', () => {
  const list = ['1', '2', '3', '4', '5'].map((id) => ({ id }));
  it.each([
    [['3'], '4'],
    [['5'], '4'],
    [['2', '4'], '5'],
    [['4', '5'], '3'],
    [['1', '2', '3', '4', '5'], null],
  ])('after removing %o the next row is %s', (removed, next) => {
    expect(nextSelection(list, removed)).toBe(next);
  });

  it('ranges in either direction, or just the clicked row when the anchor is not listed', () => {
    expect(rangeBetween(list, '2', '5')).toEqual(['2', '3', '4', '5']);
    expect(rangeBetween(list, '4', '1')).toEqual(['1', '2', '3', '4']);
    expect(rangeBetween(list, 'gone', '3')).toEqual(['3']);
  });

  it.each([
    [{ query: 'ann', searching: true }, 'Search: ann', 'Searching · this device only · external mail matches on subject and sender only · trash excluded', 'Searching…'],
    [{ query: ' ann ', results: [{}] }, 'Search: ann', '1 result · this device only · external mail matches on subject and sender only · trash excluded', 'No messages match. Only mail stored on this device is searched.'],
    [{ account: { address: 'me@q.com' }, folder: { name: '[x]/Trash', glyph: 'trash', unread: 2 } }, 'Trash', 'me@q.com · 2 unread', 'Trash is empty.'],
    [{ account: { address: 'me@q.com' }, folder: { name: 'Inbox', glyph: 'inbox', unread: 0 } }, 'Inbox', 'me@q.com', 'No messages. New mail lands here.'],
    [{}, 'Mail', '', 'No messages. New mail lands here.'],
  ])('list texts %o', (input, title, context, emptyText) => {
    expect(listTexts(input)).toEqual({ title, context, emptyText });
  });

  it.each([
    ['a short line', 'Lunch at noon?', ['Lunch at noon?']],
    ['one long word', 'x'.repeat(100), ['x'.repeat(100)]],
    [
      'a long line, after spaces that a letter or digit follows',
      'Minutes of the planning meeting with (notes) and "quotes" 2026 on every item that came up and the next steps',
      ['Minutes of the planning meeting with (notes) ', 'and "quotes" 2026 on every item that ', 'came up and the next steps'],
    ],
    ['a tab', `${words}\tend`, [`${words}\tend`]],
    ['a line break', `${words}\nend`, [`${words}\nend`]],
    ['two spaces', `${words}  end`, [`${words}  end`]],
    ['a mark after a space', `${words} \u0301end`, [`${words} \u0301end`]],
  ])('the text runs of %s', (_, text, runs) => {
    expect(textRuns(text)).toEqual(runs);
  });

  it('cuts a very long line into at most eight runs that join into the line', () => {
    const text = Array.from({ length: 120 }, (_, i) => `word${i}`).join(' ');
    const runs = textRuns(text);
    expect(runs).toHaveLength(8);
    expect(runs.join('')).toBe(text);
    for (const run of runs.slice(0, -1)) {
      expect(run.length).toBeGreaterThanOrEqual(32);
      expect(run).toMatch(/[^ ] $/);
    }
  });
});

// ---- state against a stand-in store ----

function makeStore() {
  const rows = [];
  for (let i = 1; i <= 6; i++) {
    rows.push({
      id: `m${i}`,
      accountId: 'mb',
      folderId: 'mb:inbox',
      fromName: `Sender ${i}`,
      fromEmail: `s${i}@q.com`,
      subject: `Letter ${i}`,
      receivedAt: new Date(Date.UTC(2026, 0, 20 - i)).toISOString(),
      isRead: i > 2,
      deletedAt: null,
      folder: 'inbox',
    });
  }
  const queued = [];
  const store = {
    rows,
    queued,
    commands: {
      store_list_accounts: () => [
        {
          id: 'mb',
          label: 'me@q.com',
          address: 'me@q.com',
          kind: 'quillmere',
          folders: [
            ...SERVICE_FOLDERS('mb').map((f) => ({ ...f, unread: f.glyph === 'inbox' ? rows.filter((r) => !r.isRead && !r.deletedAt).length : 0 })),
            { id: 'f-work', name: 'Work', glyph: 'folder', kind: 'custom', parentId: null, unread: 0 },
          ],
        },
      ],
      store_list_folder: ({ folderId }) =>
        asListing(rows.filter((r) => (folderId === 'mb:trash' ? r.deletedAt : !r.deletedAt && `mb:${r.folder}` === folderId || r.folder === folderId))),
      store_set_read: ({ id, read }) => void (rows.find((r) => r.id === id).isRead = read),
      store_set_deleted: ({ id, deletedAt }) => void (rows.find((r) => r.id === id).deletedAt = deletedAt),
      store_set_folder: ({ id, parentId }) => void (rows.find((r) => r.id === id).folder = parentId ?? 'inbox'),
      store_search_messages: ({ query }) => rows.filter((r) => !r.deletedAt && r.subject.includes(query)),
      outbox_enqueue: ({ kind, payloadJson }) => {
        queued.push([kind, JSON.parse(payloadJson)]);
        return 'op';
      },
      sync_push: () => ({ pushed: 0, dropped: 0, failed: 0, lastError: null }),
      native_confirm: () => true,
    },
  };
  return store;
}

let win, store;
beforeEach(async () => {
  resetEvents();
  resetFrame();
  m.resetMailState();
  store = makeStore();
  win = createHostWindow('main', createBus(), store.commands);
  setTransport(hostTransport(win.host));
  await m.listAccounts();
  await m.selectFolder('mb', 'mb:inbox');
});
afterEach(() => vi.useRealTimers());

const ids = () => m.mail.shownList.map((r) => r.id);

describe('selection and actions', () => {
  it('shift-click after opening the second row selects two to five and opens the fifth; opening marks read once', async () => {
    m.select('m2');
    await settle();
    m.select('m5', { range: true });
    await settle();
    expect(m.mail.selectedIds).toEqual(['m2', 'm3', 'm4', 'm5']);
    expect(m.mail.openMessageId).toBe('m5');
    // m2 was unread: marked in the store and queued once; m5 was already read.
    expect(store.queued).toEqual([['mark_read', { id: 'm2' }]]);
    expect(store.rows.find((r) => r.id === 'm2').isRead).toBe(true);
  });

  it('toggles with Ctrl, and the arrow keys move and extend', async () => {
    m.select('m1');
    m.select('m3', { toggle: true });
    expect(m.mail.selectedIds).toEqual(['m1', 'm3']);
    m.select('m3', { toggle: true });
    m.select('m1', { toggle: true });
    expect(m.mail.selectedIds).toEqual([]);
    expect(m.mail.openMessageId).toBeNull();
    m.moveBy(-1);
    expect(m.mail.openMessageId).toBe('m6');
    m.moveBy(1);
    expect(m.mail.openMessageId).toBe('m6');
    m.moveBy(-1, { extend: true });
    expect(m.mail.selectedIds).toEqual(['m5', 'm6']);
    m.collapseSelection();
    expect(m.mail.selectedIds).toEqual(['m5']);
    await settle();
  });

  it('deleting the last row opens the one before it; deleting every row closes the reader', async () => {
    m.select('m6');
    await settle();
    await m.moveToTrash();
    await settle();
    expect(m.mail.openMessageId).toBe('m5');
    expect(store.queued.at(-1)).toEqual(['trash', { id: 'm6' }]);
    m.selectAll();
    await m.moveToTrash();
    await settle();
    expect(ids()).toEqual([]);
    expect(m.mail.openMessageId).toBeNull();
    expect(store.queued.filter(([k]) => k === 'trash').map(([, p]) => p.id)).toEqual(['m6', 'm1', 'm2', 'm3', 'm4', 'm5']);
  });

  it('moving out of the trash into a folder queues restore then move for each message, in order', async () => {
    store.rows[0].deletedAt = '2026-01-01T00:00:00Z';
    store.rows[1].deletedAt = '2026-01-01T00:00:00Z';
    await m.selectFolder('mb', 'mb:trash');
    expect(m.isOwnTrash()).toBe(true);
    m.select('m1');
    m.select('m2', { toggle: true });
    await settle();
    store.queued.length = 0;
    await m.moveTo('f-work');
    await settle();
    expect(store.queued).toEqual([
      ['restore', { id: 'm1' }],
      ['move', { id: 'm1', parentId: 'f-work' }],
      ['restore', { id: 'm2' }],
      ['move', { id: 'm2', parentId: 'f-work' }],
    ]);
    expect(ids()).toEqual([]);
  });

  it('marks two selected unread at once in the list and clears the selection; unread counts follow', async () => {
    m.select('m3');
    m.select('m4', { toggle: true });
    await settle();
    await m.markSelectedUnread();
    expect(m.mail.selectedIds).toEqual([]);
    expect(m.mail.messages.filter((r) => !r.isRead).map((r) => r.id)).toEqual(['m1', 'm2', 'm3', 'm4']);
    expect(m.mail.folder.unread).toBe(4);
    expect(m.mail.openMessageId).toBe('m4');
  });
});

describe('opening a large folder', () => {
  // A folder of `n` rows whose listings answer when the test lets them, newest first.
  function bigFolder(n) {
    const rows = Array.from({ length: n }, (_, i) => ({ id: `b${i}`, folderId: 'mb:big', receivedAt: String(1e6 - i) }));
    const pending = [];
    const commands = {
      store_list_accounts: () => [{ id: 'mb', label: 'me', address: 'me@q.com', kind: 'quillmere', folders: [] }],
      store_list_folder: ({ folderId, limit, previews }) =>
        new Promise((resolve) => {
          const listed = folderId === 'mb:big' ? rows : [];
          // as the store is when asked
          const answer = asListing(limit == null ? listed : listed.slice(0, limit), { previews: previews ?? Infinity });
          pending.push(() => resolve(answer));
        }),
    };
    return { rows, pending, commands };
  }
  const answerNext = async (big) => {
    for (let i = 0; i < 50 && big.pending.length === 0; i++) await settle(1);
    big.pending.shift()();
    await settle();
  };

  it('shows the first screen of rows, then the whole folder in the same order', async () => {
    const big = bigFolder(m.FIRST_SCREEN_ROWS * 3 + 7);
    win = createHostWindow('main', createBus(), big.commands);
    setTransport(hostTransport(win.host));
    const opened = m.selectFolder('mb', 'mb:big');
    await answerNext(big);
    expect(m.mail.messages.map((r) => r.id)).toEqual(big.rows.slice(0, m.FIRST_SCREEN_ROWS).map((r) => r.id));
    await answerNext(big);
    await opened;
    expect(m.mail.messages.map((r) => r.id)).toEqual(big.rows.map((r) => r.id));
    expect(win.callsOf('store_list_folder')).toEqual([
      { accountId: 'mb', folderId: 'mb:big', compact: true, limit: m.FIRST_SCREEN_ROWS },
      { accountId: 'mb', folderId: 'mb:big', compact: true, previews: m.FIRST_SCREEN_ROWS },
    ]);
    // A folder that fits in its first screen is read once; a reload reads the whole folder.
    big.rows.length = 3;
    const small = m.selectFolder('mb', 'mb:big');
    await answerNext(big);
    await small;
    expect(m.mail.messages).toHaveLength(3);
    const reload = m.listSelectedFolder();
    await answerNext(big);
    await reload;
    expect(win.callsOf('store_list_folder').slice(2)).toEqual([
      { accountId: 'mb', folderId: 'mb:big', compact: true, limit: m.FIRST_SCREEN_ROWS },
      { accountId: 'mb', folderId: 'mb:big', compact: true, previews: m.FIRST_SCREEN_ROWS },
    ]);
  });

  it('never lets an older listing replace a newer one', async () => {
    const big = bigFolder(m.FIRST_SCREEN_ROWS + 1);
    win = createHostWindow('main', createBus(), big.commands);
    setTransport(hostTransport(win.host));
    const opened = m.selectFolder('mb', 'mb:big');
    await answerNext(big); // the first screen
    for (let i = 0; i < 50 && big.pending.length === 0; i++) await settle(1);
    big.rows.splice(0, 1); // the newest message goes, then a reload is asked
    const reload = m.listSelectedFolder();
    for (let i = 0; i < 50 && big.pending.length < 2; i++) await settle(1);
    big.pending.pop()(); // the reload answers first
    await reload;
    big.pending.shift()(); // then the opening's whole folder, read before the message went
    await opened;
    expect(m.mail.messages.map((r) => r.id)).toEqual(big.rows.map((r) => r.id));
    expect(m.mail.messages).toHaveLength(m.FIRST_SCREEN_ROWS);
  });

  it('lists the previews of the first screen, and fills in those of the rows scrolled to', async () => {
    const big = bigFolder(m.FIRST_SCREEN_ROWS * 3);
    big.rows.forEach((r, i) => (r.preview = `Preview ${i}`));
    big.rows[250].preview = '';
    const held = new Set(big.rows.map((r) => r.id));
    big.commands.store_list_previews = ({ ids }) => ids.map((id) => (held.has(id) ? big.rows[Number(id.slice(1))].preview : null));
    win = createHostWindow('main', createBus(), big.commands);
    setTransport(hostTransport(win.host));
    const target = document.createElement('div');
    document.body.append(target);
    const pane = mount(MailListPane, { target });
    try {
      const opened = m.selectFolder('mb', 'mb:big');
      await answerNext(big);
      await answerNext(big);
      await opened;
      flushSync();
      await settle();
      const previewOf = (i) => m.mail.messages[i].preview;
      expect(previewOf(0)).toBe('Preview 0');
      expect(previewOf(m.FIRST_SCREEN_ROWS - 1)).toBe(`Preview ${m.FIRST_SCREEN_ROWS - 1}`);
      expect(previewOf(m.FIRST_SCREEN_ROWS)).toBeNull();
      // The first screen is shown with what the listing gave: nothing is asked for.
      expect(win.callsOf('store_list_previews')).toEqual([]);
      const shownPreviews = () =>
        [...target.querySelectorAll('.row')]
          .map((el) => [el.dataset.id, el.querySelector('.preview').textContent])
          .sort((a, b) => Number(a[0].slice(1)) - Number(b[0].slice(1)));

      // Rows far down the folder: theirs are asked for once, in one call, and shown. A message
      // the store no longer holds (b251 here) shows none.
      held.delete('b251');
      const list = target.querySelector('.message-list');
      list.scrollTop = 68 * 245;
      list.dispatchEvent(new Event('scroll'));
      flushSync();
      for (let i = 0; i < 50 && shownPreviews().some(([id, p]) => p === '' && id !== 'b250' && id !== 'b251'); i++) {
        await settle(1);
        flushSync();
      }
      const shown = shownPreviews();
      expect(shown.some(([id]) => id === 'b245')).toBe(true);
      for (const [id, p] of shown) expect(p).toBe(id === 'b251' ? '' : big.rows[Number(id.slice(1))].preview);
      const asked = win.callsOf('store_list_previews');
      expect(asked).toHaveLength(1);
      expect([...asked[0].ids].sort()).toEqual(shown.map(([id]) => id).sort());

      // A reload keeps the previews filled in, and asks for none again.
      const reload = m.listSelectedFolder();
      await answerNext(big);
      await reload;
      flushSync();
      await settle();
      expect(previewOf(245)).toBe('Preview 245');
      expect(shownPreviews()).toEqual(shown);
      expect(win.callsOf('store_list_previews')).toHaveLength(1);

      // A row handed over with a place it no longer holds (the folder changed while its preview
      // was asked for) is found by its id, and the row at that place is left as it was.
      expect(previewOf(290)).toBeNull();
      const row290 = m.mail.messages[290];
      const row3 = m.mail.messages[3];
      await m.loadPreviews([row290], [3]);
      expect(previewOf(290)).toBe('Preview 290');
      expect(m.mail.messages[3]).toBe(row3);
    } finally {
      unmount(pane);
      target.remove();
    }
  });
});

describe('emptying an outside folder', () => {
  it('goes up to the highest UID among the stored rows', () => {
    for (const [ids, want] of [
      [[], 0],
      [['ext:a:Trash:7', 'ext:a:Trash:12', 'ext:a:Trash:3'], 12],
      [['ext:a:Work:Old:5', 'ext:a:Work:Old:40'], 40],
      [['ext:a:Trash:x', 'ext:a:Trash:-4', 'ext:a:Trash:1e3', 'ext:a:Trash:4294967296'], 0],
    ])
      expect(highestUid(ids)).toBe(want);
  });
});

describe('delete forever', () => {
  it('a refusal by the service is reported and the folder shows the store again', async () => {
    const { syncStatus } = await import('../../sync/state.svelte.js');
    syncStatus.syncError = '';
    store.rows[0].deletedAt = '2026-01-01T00:00:00Z';
    await m.selectFolder('mb', 'mb:trash');
    win.commands.http_request = () => ({ status: 500, headers: [], body: '{"error":"boom"}' });
    m.select('m1');
    await settle();
    await m.deleteForever();
    await settle();
    expect(win.callsOf('native_confirm')[0]).toMatchObject({ title: 'Delete forever', message: 'Permanently delete this message? This cannot be undone.', kind: 'warning' });
    expect(syncStatus.syncError).not.toBe('');
    // The store still holds it, so the reload brings the row back.
    expect(ids()).toEqual(['m1']);
  });
});

describe('search', () => {
  it('typing three characters within 120 ms searches once; results replace the list until cleared', async () => {
    vi.useFakeTimers();
    m.setQuery('L');
    m.setQuery('Le');
    m.setQuery('Let');
    expect(m.mail.searching).toBe(true);
    await vi.advanceTimersByTimeAsync(130);
    expect(win.callsOf('store_search_messages')).toEqual([{ query: 'Let', limit: 200 }]);
    expect(ids()).toHaveLength(6);
    expect(listTexts(m.mail).context.startsWith('6 results')).toBe(true);
    m.setQuery('Let ');
    await vi.advanceTimersByTimeAsync(130);
    expect(win.callsOf('store_search_messages')).toHaveLength(1);
    m.setQuery('');
    expect(m.mail.searchActive).toBe(false);
    expect(ids()).toHaveLength(6);
  });

  it('a flag filter shows only that colour; choosing it again shows all', async () => {
    store.rows[0].flag = 'red';
    store.rows[1].flag = 'blue';
    store.rows.forEach((r) => (r.folder = 'flagged'));
    await m.selectFolder('mb', 'mb:flagged');
    m.setFlagFilter('red');
    expect(ids()).toEqual(['m1']);
    m.setFlagFilter('red');
    expect(ids()).toHaveLength(6);
  });
});

describe('components', () => {
  let target, component;
  beforeEach(() => {
    target = document.createElement('div');
    document.body.replaceChildren(target);
  });
  afterEach(() => {
    if (component) unmount(component);
    component = null;
  });

  it('the tree shows the placeholder as syncing, rename/delete on custom folders, the collapsed badge', () => {
    const placeholder = toAccount({ id: 'quillmere', label: 'Quillmere', kind: 'quillmere' });
    const toggled = [];
    const show = (accounts, collapsed = []) => {
      if (component) unmount(component);
      component = mount(MailboxTree, { target, props: { accounts, collapsed, onToggle: (k) => toggled.push(k) } });
      flushSync();
    };
    show([placeholder]);
    expect(target.querySelector('.syncing').textContent).toBe('Syncing folders…');
    const own = toAccount({
      id: 'mb',
      label: 'me@q.com',
      kind: 'quillmere',
      folders: [...SERVICE_FOLDERS('mb'), { id: 'f1', name: 'Work', glyph: 'folder', kind: 'custom' }],
    });
    show([placeholder, own]);
    expect(target.querySelector('.syncing')).toBeNull();
    const names = [...target.querySelectorAll('.folder .name')].map((n) => n.textContent);
    expect(names).toEqual(['Inbox', 'Unread', 'Flagged', 'Sent', 'Drafts', 'Junk', 'Trash', 'Work']);
    expect(target.querySelectorAll('button[title="Rename folder"]')).toHaveLength(1);
    target.querySelector('.mbox-head').click();
    expect(toggled).toEqual(['mbox:mb']);
    expect(target.querySelector('.mbox-head .badge')).toBeNull();
    show([placeholder, own], ['mbox:mb']);
    expect(target.querySelector('.mbox-head .badge').textContent).toBe('9');
    expect(target.querySelector('.folder')).toBeNull();
  });

  it('the list keeps only the visible rows of 20,000 in the document', () => {
    const items = Array.from({ length: 20000 }, (_, i) => toRow({ id: `r${i}`, subject: `S${i}`, receivedAt: '2026-01-01T10:00:00Z' }));
    component = mount(MessageList, { target, props: { items, title: 'Inbox' } });
    flushSync();
    const rendered = target.querySelectorAll('.row').length;
    expect(rendered).toBeGreaterThan(0);
    expect(rendered).toBeLessThan(60);
    expect(target.querySelector('.spacer').style.height).toBe(`${20000 * 68}px`);
  });

  it('a scrolled list shows in every row the message placed there, and keeps the rows that stay', () => {
    const items = Array.from({ length: 300 }, (_, i) =>
      toRow({
        id: `r${i}`,
        fromName: i % 4 === 0 ? '' : `Name ${i}`,
        fromEmail: `s${i}@example.test`,
        subject: `Subject ${i}`,
        preview: i % 3 === 0 ? `Preview ${i} ${words} ${words}` : `Preview ${i}`,
        receivedAt: '2026-01-01T10:00:00Z',
        isRead: i % 5 !== 0,
        answered: i % 2 === 0,
        flag: i % 3 === 0 ? 'red' : null,
        serverPurgedAt: i % 7 === 0 ? '2026-01-02T00:00:00Z' : null,
      }),
    );
    component = mount(MessageList, { target, props: { items, selectedId: 'r40', selectedIds: ['r40', 'r41'], title: 'Inbox' } });
    flushSync();
    const list = target.querySelector('.message-list');
    const shown = () =>
      [...target.querySelectorAll('.row')]
        .map((el) => ({ el, i: parseFloat(el.style.top) / 68 }))
        .sort((a, b) => a.i - b.i);
    const scrollTo = (top) => {
      list.scrollTop = top;
      list.dispatchEvent(new Event('scroll'));
      flushSync();
    };
    let before = null;
    for (const top of [0, 68 * 30, 68 * 34, 68 * 33, 68 * 120, 68 * 299, 68 * 2]) {
      scrollTo(top);
      const rows = shown();
      const first = Math.floor(list.scrollTop / 68);
      // One element per index, without gaps, covering the row at the top.
      rows.forEach((r, k) => expect(r.i).toBe(rows[0].i + k));
      expect(rows[0].i).toBeLessThanOrEqual(first);
      expect(rows.at(-1).i).toBeGreaterThanOrEqual(Math.min(first, 299));
      for (const { el, i } of rows) {
        const m = items[i];
        expect(el.dataset.id).toBe(m.id);
        expect(el.getAttribute('aria-posinset')).toBe(String(i + 1));
        expect(el.querySelector('.from').textContent).toBe(m.from.name || m.from.email);
        expect(el.querySelector('.subject').textContent).toBe(m.subject);
        expect(el.querySelector('.preview').textContent).toBe(m.preview);
        expect(el.classList.contains('unread')).toBe(!m.isRead);
        expect(el.classList.contains('active')).toBe(m.id === 'r40');
        expect(el.classList.contains('checked')).toBe(m.id === 'r40' || m.id === 'r41');
        expect(el.querySelector('[title="You replied to this message"]').hidden).toBe(!m.answered);
        const flag = el.querySelector('[title="Flagged"]');
        expect(flag.hidden).toBe(!m.flag);
        expect(flag.classList.contains('flag-red')).toBe(m.flag === 'red');
        expect(el.querySelector('.purged') !== null).toBe(m.serverPurgedAt !== null);
      }
      // A step of a few rows keeps the elements of the rows still in view.
      if (top === 68 * 34) {
        const kept = rows.filter((r) => before.some((b) => b.i === r.i));
        expect(kept.length).toBeGreaterThan(0);
        for (const r of kept) expect(before.find((b) => b.i === r.i).el).toBe(r.el);
      }
      before = rows;
    }
  });
});
