// Chat boards over a scripted service and an in-memory store: how far a pull reads a board's
// pages, what a message whose headers name someone else is stored as, and the sends the
// service refuses (a key that changed twice, a member's key swapped, a board whose other members
// all left).
import { describe, it, expect, beforeEach } from 'vitest';
import { setTransport, hostTransport } from '../../app/transport.js';
import { resetApiState } from '../../app/api.js';
import { resetEvents } from '../../app/bridge.js';
import { startUp } from '../../app/startup.js';
import { setProfile } from '../../app/profile.svelte.js';
import { pullBoards, sendBoardMessage, decodeMessage, MEMBER_KEY_CHANGED_TEXT } from '../../chat/boards.js';
import { CHAT_CLOSED_TEXT } from '../../sync/drains.js';
import { createBus, createHostWindow } from '../support/fake-host.js';

const ME = { username: 'ann', publicKeyArmored: 'KEY-ann', accountType: 'personal', permissions: { boards: true } };
// "Ciphertexts" here are the plaintexts themselves; a signature is good unless the text says otherwise.
const sealed = (value) => (typeof value === 'string' ? value : JSON.stringify(value));

let service, store, win;

function json(status, body) {
  return { status, headers: [['Content-Type', 'application/json']], body: body === undefined ? '' : JSON.stringify(body) };
}

function world({ boards, pages = {}, pageSize = 2, onPost = null }) {
  service = { boards, pages, pageSize, requests: [], posts: 0 };
  store = { boards: [], messages: [], outbox: [], nextRow: 1, kv: new Map() };
  const http = ({ req }) => {
    const path = req.url.replace(/^https:\/\/[^/]+/, '');
    service.requests.push(`${req.method} ${path}`);
    if (path === '/api/auth/csrf-token') return json(200, { boardMutate: 't-board', sharesMutate: 't-shares' });
    if (path === '/api/boards' && req.method === 'GET') return json(200, { boards: service.boards });
    if (path.startsWith('/api/keys/')) return json(200, { publicKeyArmored: `KEY-${path.split('/')[3]}` });
    const m = path.match(/^\/api\/boards\/([^/]+)\/messages(?:\?page=(\d+))?$/);
    if (m && req.method === 'GET') {
      const list = service.pages[m[1]] ?? [];
      const page = Number(m[2] ?? 1);
      const total = list.length * service.pageSize;
      return json(200, { messages: list[page - 1] ?? [], total, pageSize: service.pageSize });
    }
    if (m && req.method === 'POST') {
      service.posts += 1;
      return onPost ? onPost(service.posts) : json(200, { id: `new${service.posts}`, createdAt: '2026-12-01T10:00:00Z' });
    }
    return json(404, { error: 'not_found' });
  };
  const bus = createBus();
  win = createHostWindow('chat', bus, {
    net_set_base: () => null,
    http_request: http,
    crypto_is_unlocked: () => true,
    crypto_decrypt_text: ({ armored }) => armored,
    crypto_decrypt_text_verified: ({ armored }) => ({ text: armored, sig: armored.includes('forged') ? 'failed' : 'good' }),
    crypto_encrypt: ({ plaintext }) => plaintext,
    crypto_encrypt_binary_b64: ({ plaintextB64 }) => plaintextB64,
    crypto_parse_public_key: ({ armored }) => ({ fingerprint: armored === 'SHARE-1' ? 'f1' : `fp-${armored}` }),
    share_fingerprints: () => [{ shareId: 's1', version: 1, fingerprint: 'f1' }],
    share_refresh: () => [],
    store_list_boards: () => store.boards.map((b) => ({ ...b })),
    store_upsert_board: ({ board }) => {
      store.boards = [...store.boards.filter((b) => b.id !== board.id), board];
    },
    store_prune_boards: ({ keepIds }) => {
      store.boards = store.boards.filter((b) => keepIds.includes(b.id));
    },
    store_board_message_ids: ({ boardId }) => store.messages.filter((x) => x.boardId === boardId).map((x) => x.id),
    store_upsert_board_message: ({ message }) => {
      store.messages.push(message);
    },
    store_set_board_message_status: () => null,
    store_list_outbox: () => store.outbox.map((r) => ({ ...r })),
    outbox_enqueue: ({ kind, payloadJson }) => {
      const opId = `op${store.nextRow}`;
      store.outbox.push({ id: store.nextRow++, opId, kind, payloadJson, attempts: 0 });
      return opId;
    },
    outbox_remove: ({ id }) => {
      store.outbox = store.outbox.filter((r) => r.id !== id);
    },
    outbox_bump: ({ id }) => {
      const r = store.outbox.find((x) => x.id === id);
      if (r) r.attempts += 1;
    },
    store_list_contacts: () => [],
    store_kv_get: ({ key }) => store.kv.get(key) ?? null,
    store_kv_set: ({ key, value }) => {
      store.kv.set(key, value);
    },
  });
  setTransport(hostTransport(win.host));
  startUp({ origin: 'https://app.example.test' });
  setProfile(ME);
}

const board = (id, extra = {}) => ({
  id,
  labelBlob: null,
  state: 'active',
  createdAt: '2026-12-01T09:00:00Z',
  lastMessageAt: null,
  unread: 0,
  members: [
    { username: 'ann', state: 'active' },
    { username: 'bob', state: 'active' },
  ],
  createdByMe: true,
  share: { id: 's1', version: 1, rotationPending: false, publicKeyArmored: 'SHARE-1' },
  historyVisible: true,
  ...extra,
});
const message = (id, extra = {}) => ({
  id,
  senderUsername: 'bob',
  headersBlob: sealed({ sender: 'bob', date: '2026-12-01T09:30:00Z' }),
  bodyBlob: `text of ${id}`,
  attachments: [],
  createdAt: '2026-12-01T09:30:00Z',
  isRead: false,
  readBy: null,
  keyVersion: 1,
  ...extra,
});
const pagesOf = (count, prefix = 'm') =>
  Array.from({ length: count }, (_, p) => [message(`${prefix}${p}a`), message(`${prefix}${p}b`)]);
const messageReads = () => service.requests.filter((r) => /^GET \/api\/boards\/b1\/messages/.test(r)).length;

beforeEach(() => {
  resetEvents();
  resetApiState();
});

describe('board pull', () => {
  it.each([
    ['three new pages before a known one read four pages', 5, 3, 4],
    ['a board of 25 new pages stores its first 20', 25, null, 20],
    ['a board read to its last page', 2, null, 2],
  ])('%s', async (_, pageCount, knownPage, reads) => {
    const pages = pagesOf(pageCount);
    world({ boards: [board('b1')], pages: { b1: pages } });
    if (knownPage !== null) store.messages.push({ id: pages[knownPage][0].id, boardId: 'b1' });
    await pullBoards();
    expect(messageReads()).toBe(reads);
    const stored = store.messages.filter((m) => m.body).length;
    expect(stored).toBe(knownPage !== null ? 2 * knownPage + 1 : 2 * Math.min(pageCount, 20));
  });

  it('keeps the members and the share with the board, and marks a message naming another sender', async () => {
    const forged = message('x1', { headersBlob: sealed({ sender: 'carol', date: '2026-12-01T09:40:00Z' }) });
    world({ boards: [board('b1')], pages: { b1: [[message('ok1'), forged]] } });
    await pullBoards();
    const [row] = store.boards;
    const kept = JSON.parse(row.membersJson);
    expect(kept.members.map((m) => [m.username, m.publicKeyArmored])).toEqual([['ann', 'KEY-ann'], ['bob', 'KEY-bob']]);
    expect(kept.__extras).toEqual({ createdByMe: true, share: board('b1').share, historyVisible: true });
    expect(store.messages.map((m) => [m.id, m.sender, m.sigStatus])).toEqual([['ok1', 'bob', 'good'], ['x1', 'bob', 'failed']]);
  });

  it('leaves a message it cannot open yet for the next pull, unless it has no key version', async () => {
    const ME2 = { ...ME };
    world({ boards: [board('b1')], pages: {} });
    const broken = { ...message('y1'), headersBlob: 'not json' };
    expect(await decodeMessage(broken, 'b1', ME2, new Map())).toBeNull();
    const old = await decodeMessage({ ...broken, keyVersion: null, senderUsername: null }, 'b1', ME2, new Map());
    expect([old.sender, old.body, old.sigStatus]).toEqual(['?', '', 'none']);
  });
});

describe('sending', () => {
  it('a key that changed is retried once after a refresh; changed again, the message stays queued', async () => {
    world({ boards: [board('b1')], onPost: () => json(409, { error: 'version_mismatch' }) });
    await pullBoards();
    await sendBoardMessage('b1', 'hello', []);
    expect(service.posts).toBe(2);
    expect(store.outbox.map((r) => r.kind)).toEqual(['board_send']);
    expect(win.callsOf('share_refresh').length).toBeGreaterThan(0);
  });

  it("a member's key the service swapped after this device first saw it refuses the message and drops it", async () => {
    world({ boards: [board('b1', { share: null })] });
    store.kv.set('member_key_pin:bob', 'fp-KEY-bob-first');
    await pullBoards();
    expect(JSON.parse(store.boards[0].membersJson).members.find((m) => m.username === 'bob').publicKeyArmored).toBeNull();
    await expect(sendBoardMessage('b1', 'hello', [])).rejects.toThrow(MEMBER_KEY_CHANGED_TEXT);
    expect(store.outbox).toEqual([]);
    expect(win.callsOf('share_wrap')).toEqual([]);
    expect(service.requests.filter((r) => r.startsWith('POST'))).toEqual([]);
  });

  it('a board whose other members all left refuses the message and drops it', async () => {
    const left = board('b1', { share: null, members: [{ username: 'ann', state: 'active' }, { username: 'bob', state: 'left' }] });
    world({ boards: [left] });
    await pullBoards();
    await expect(sendBoardMessage('b1', 'anyone?', [])).rejects.toThrow(CHAT_CLOSED_TEXT);
    expect(store.outbox).toEqual([]);
    expect(service.posts).toBe(0);
  });
});
