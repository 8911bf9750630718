// What the chat window shows of a board: when a message can go, the block offer's window, the
// closed board, the read receipt and attachment sizes.
import { describe, it, expect } from 'vitest';
import { blockCandidate, canSend, isOpenBoard, receiptOf, sizeText, MAX_ATTACHMENT_BYTES, BLOCK_OFFER_MS } from '../../chat/view.js';

const row = (members, { state = 'active', createdByMe = false, createdAt = '2026-12-01T09:00:00Z' } = {}) => ({
  id: 'b1',
  state,
  createdAt,
  label: null,
  membersJson: JSON.stringify({ members: [{ username: 'ann', state: 'active' }, ...members], __extras: { createdByMe } }),
});
const bob = (extra = {}) => ({ username: 'bob', state: 'active', blockWindowOpen: true, blockedByMe: false, inContacts: false, ...extra });

describe('chat window', () => {
  it.each([
    ['text', { text: 'hi' }, true],
    ['only blanks', { text: '  \n ' }, false],
    ['an attachment without text', { text: '', attachments: [{ size: 10 }] }, true],
    ['attachments over 12 MiB', { text: 'x', attachments: [{ size: MAX_ATTACHMENT_BYTES }, { size: 1 }] }, false],
    ['while sending', { text: 'hi', sending: true }, false],
    ['everyone else left', { text: 'hi', row: row([bob({ state: 'left' })]) }, false],
  ])('sending with %s: %s', (_, given, expected) => {
    expect(canSend({ row: row([bob()]), self: 'ann', sending: false, attachments: [], ...given })).toBe(expected);
  });

  it('offers to block a stranger only within a day of the board and never in a group', () => {
    const created = Date.parse('2026-12-01T09:00:00Z');
    expect(blockCandidate(row([bob()]), 'ann', created + BLOCK_OFFER_MS - 1)).toBe('bob');
    expect(blockCandidate(row([bob()]), 'ann', created + BLOCK_OFFER_MS)).toBeNull();
    expect(blockCandidate(row([bob({ inContacts: true })]), 'ann', created)).toBeNull();
    expect(blockCandidate(row([bob()], { createdByMe: true }), 'ann', created)).toBeNull();
    expect(blockCandidate(row([bob(), bob({ username: 'cy' })]), 'ann', created)).toBeNull();
  });

  it('a board the user left, or with nobody else active, is closed', () => {
    expect(isOpenBoard(row([bob()]), 'ann')).toBe(true);
    expect(isOpenBoard(row([bob()], { state: 'left' }), 'ann')).toBe(false);
    expect(isOpenBoard(row([bob({ state: 'left' })]), 'ann')).toBe(false);
  });

  it('receipts and sizes', () => {
    const mine = (readBy) => ({ mine: true, readByJson: JSON.stringify(readBy) });
    expect(receiptOf(mine({ read: 2, others: 2 }))).toEqual({ read: true, title: 'Read' });
    expect(receiptOf(mine({ read: ['bob'], others: 2 }))).toEqual({ read: false, title: 'Not read yet' });
    expect(receiptOf(mine({ read: 0, others: 0 }))).toBeNull();
    expect([1023, 1024, 1536 * 1024, 1048576 * 2.25].map(sizeText)).toEqual(['1023 B', '1 KB', '1.5 MB', '2.3 MB']);
  });
});
