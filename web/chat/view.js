// What the chat window shows of a board and its messages: names, members, times, sizes, the
// block offer and whether a message can go.

import { readMembersJson, boardDisplayName } from './boards.js';

export const MAX_ATTACHMENT_BYTES = 12 * 1024 * 1024;
export const BLOCK_OFFER_MS = 86_400_000;
export const POLL_MS = 15_000;
export const CLOSED_TEXT = 'This chat is closed. You left it or everyone else has.';

export { boardDisplayName };

const two = (n) => String(n).padStart(2, '0');
const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** The board's members other than the user, and those still active. */
export function boardPeople(row, self) {
  const all = readMembersJson(row).members.filter((m) => m.username !== self);
  return { all, active: all.filter((m) => m.state === 'active') };
}

export function isOpenBoard(row, self) {
  return row?.state === 'active' && boardPeople(row, self).active.length > 0;
}

/** "alice, bob (left)". */
export function membersLine(row, self) {
  return boardPeople(row, self).all.map((m) => (m.state === 'left' ? `${m.username} (left)` : m.username)).join(', ');
}

/** The list's time: hours and minutes today, else the local date. */
export function listTime(iso, now = new Date()) {
  const d = new Date(iso);
  if (!iso || Number.isNaN(d.getTime())) return '';
  return sameDay(d, now) ? `${two(d.getHours())}:${two(d.getMinutes())}` : d.toLocaleDateString();
}

export function messageTime(iso, now = new Date()) {
  const d = new Date(iso);
  if (!iso || Number.isNaN(d.getTime())) return '';
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (sameDay(d, now)) return hm;
  return `${d.getDate()} ${d.toLocaleString('en-GB', { month: 'short' })}, ${hm}`;
}

export function dayLabel(iso, now = new Date()) {
  const d = new Date(iso);
  if (sameDay(d, now)) return 'Today';
  return d.toLocaleDateString('en-GB', { weekday: 'short', day: 'numeric', month: 'short' });
}

/** The messages with a day marker before the first message of each calendar day. */
export function withDayMarkers(messages, now = new Date()) {
  const out = [];
  let last = null;
  for (const m of messages) {
    const d = new Date(m.date || m.createdAt);
    const key = Number.isNaN(d.getTime()) ? '' : `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
    if (key !== last) {
      out.push({ marker: key ? dayLabel(d.toISOString(), now) : '', key: `day-${key}-${m.id}` });
      last = key;
    }
    out.push({ message: m, key: m.id });
  }
  return out;
}

export function sizeText(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

/** The one member the user may block, or null. */
export function blockCandidate(row, self, now = Date.now()) {
  const { extras } = readMembersJson(row);
  if (extras.createdByMe) return null;
  const { active } = boardPeople(row, self);
  if (active.length !== 1) return null;
  const m = active[0];
  if (m.blockedByMe || !m.blockWindowOpen || m.inContacts !== false) return null;
  const created = Date.parse(row.createdAt);
  if (!Number.isFinite(created) || now - created >= BLOCK_OFFER_MS) return null;
  return m.username;
}

export function attachmentsTotal(list) {
  return list.reduce((sum, a) => sum + (a.size ?? 0), 0);
}

export function canSend({ row, self, sending, text, attachments }) {
  if (!isOpenBoard(row, self) || sending) return false;
  if (String(text ?? '').trim() === '' && attachments.length === 0) return false;
  return attachmentsTotal(attachments) <= MAX_ATTACHMENT_BYTES;
}

export function parseJsonList(text) {
  try {
    const v = JSON.parse(text ?? '');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

/** The read receipt of one of the user's messages: null, or {read, title}. */
export function receiptOf(message) {
  if (!message.mine || !message.readByJson) return null;
  let r;
  try {
    r = JSON.parse(message.readByJson);
  } catch {
    return null;
  }
  const count = (v) => (Array.isArray(v) ? v.length : Number(v) || 0);
  const others = count(r?.others);
  if (others <= 0) return null;
  const read = count(r?.read) >= others;
  return { read, title: read ? 'Read' : 'Not read yet' };
}
