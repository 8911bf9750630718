// The mail view's pure decisions: reading the store's accounts and rows, the sidebar tree, the
// list's texts, selection and the next message after a removal. No state, no commands.

export const PLACEHOLDER_ID = 'quillmere';
export const SYNCING_FOLDERS_TEXT = 'Syncing folders…';
export const DOT_COLOURS = ['var(--accent)', '#2f6f5b', '#5c6270', '#4e5a9e'];
/** The list's rows all have this height (px), so the visible window is plain arithmetic. */
export const LIST_ROW_HEIGHT = 68;
export const FLAG_COLOURS = ['red', 'orange', 'yellow', 'green', 'blue'];

const GLYPH_ICONS = {
  inbox: 'inbox',
  unread: 'envelope',
  flag: 'flag',
  sent: 'sent',
  draft: 'drafts',
  junk: 'junk',
  blocked: 'shield',
  trash: 'trash',
  archive: 'archive',
  folder: 'folder',
};

/** The icon of a folder glyph; unknown glyphs show the folder icon. */
export function glyphIcon(glyph) {
  return GLYPH_ICONS[glyph] ?? 'folder';
}

const text = (v) => (typeof v === 'string' ? v : v == null ? '' : String(v));
const count = (v) => (Number.isFinite(Number(v)) ? Math.max(0, Math.trunc(Number(v))) : 0);

export function toFolder(f) {
  return {
    id: text(f?.id),
    name: text(f?.name),
    glyph: text(f?.glyph) || 'folder',
    kind: f?.kind === 'custom' ? 'custom' : 'system',
    parentId: f?.parentId == null || f.parentId === '' ? null : text(f.parentId),
    unread: count(f?.unread),
  };
}

/** One account of `store_list_accounts` in the interface's form. */
export function toAccount(a) {
  return {
    id: text(a?.id),
    label: text(a?.label),
    address: text(a?.address),
    kind: a?.kind === 'quillmere' ? 'quillmere' : 'external',
    locked: a?.locked === true,
    lockedUnread: count(a?.lockedUnread),
    sharedWith: Array.isArray(a?.sharedWith) ? a.sharedWith.map(text) : [],
    grantedBy: a?.grantedBy == null || a.grantedBy === '' ? null : text(a.grantedBy),
    suspended: a?.suspended === true,
    share: a?.share ?? null,
    listed: a?.listed !== false,
    holder: a?.holder == null ? null : text(a.holder),
    folders: a?.locked === true || !Array.isArray(a?.folders) ? [] : a.folders.map(toFolder),
  };
}

/** One row of `store_search_messages` in the interface's form. */
export function toRow(r) {
  const flag = FLAG_COLOURS.includes(r?.flag) ? r.flag : null;
  return {
    id: text(r?.id),
    accountId: text(r?.accountId),
    folderId: text(r?.folderId),
    from: { name: text(r?.fromName), email: text(r?.fromEmail) },
    subject: text(r?.subject),
    receivedAt: text(r?.receivedAt),
    isRead: r?.isRead === true,
    hasAttachments: r?.hasAttachments === true,
    encrypted: r?.encrypted === true,
    signedOk: r?.signedOk === true,
    answered: r?.answered === true,
    forwarded: r?.forwarded === true,
    sigStatus: r?.sigStatus === 'good' || r?.sigStatus === 'failed' ? r.sigStatus : 'none',
    preview: text(r?.preview),
    flag,
    serverPurgedAt: r?.serverPurgedAt == null || r.serverPurgedAt === '' ? null : text(r.serverPurgedAt),
    body: '',
  };
}

// Bits of a folder listing row's marks (the back end's write_folder_listing).
const MARK_READ = 1;
const MARK_ATTACHMENTS = 2;
const MARK_ENCRYPTED = 4;
const MARK_SIGNED_OK = 8;
const MARK_ANSWERED = 16;
const MARK_FORWARDED = 32;
const MARK_SIG_GOOD = 64;
const MARK_SIG_FAILED = 128;

/**
 * One row of `store_list_folder` in the interface's form. The compact listing answers each row as an
 * array [id, receivedAt, marks, fromName, fromEmail, subject, preview, folderId, flag,
 * serverPurgedAt] (null members at its end left out), without the mailbox: `accountId` is the one
 * the listing was asked for, and a null folderId is `folderId`, the folder asked for. The marks
 * carry the booleans and the signature's status. A row answered without its preview (0 in its
 * place) has `preview` null until `store_list_previews` gives it.
 */
export function toListRow(a, accountId, folderId) {
  const r = Array.isArray(a) ? a : [];
  const marks = Number.isInteger(r[2]) ? r[2] : 0;
  return {
    id: text(r[0]),
    accountId: text(accountId),
    folderId: r[7] == null ? text(folderId) : text(r[7]),
    from: { name: text(r[3]), email: text(r[4]) },
    subject: text(r[5]),
    receivedAt: text(r[1]),
    isRead: (marks & MARK_READ) !== 0,
    hasAttachments: (marks & MARK_ATTACHMENTS) !== 0,
    encrypted: (marks & MARK_ENCRYPTED) !== 0,
    signedOk: (marks & MARK_SIGNED_OK) !== 0,
    answered: (marks & MARK_ANSWERED) !== 0,
    forwarded: (marks & MARK_FORWARDED) !== 0,
    sigStatus: (marks & MARK_SIG_GOOD) !== 0 ? 'good' : (marks & MARK_SIG_FAILED) !== 0 ? 'failed' : 'none',
    preview: r[6] === 0 ? null : text(r[6]),
    flag: FLAG_COLOURS.includes(r[8]) ? r[8] : null,
    serverPurgedAt: r[9] == null || r[9] === '' ? null : text(r[9]),
    body: '',
  };
}

/** The own mailbox: the first account of kind "quillmere" that is not the placeholder. */
export function ownMailbox(accounts) {
  return (accounts ?? []).find((a) => a.kind === 'quillmere' && a.id !== PLACEHOLDER_ID) ?? null;
}

/** The accounts the sidebar shows, in the store's order. */
export function shownAccounts(accounts) {
  const list = accounts ?? [];
  const hidePlaceholder = list.some((a) => a.kind === 'quillmere' && a.id !== PLACEHOLDER_ID);
  return list.filter((a) => a.listed && !(hidePlaceholder && a.id === PLACEHOLDER_ID));
}

/** A whole trimmed name in square brackets, such as "[Gmail]". */
export function isBracketName(name) {
  return /^\[[^\]]*\]$/.test(text(name).trim());
}

/** The display name: a leading "[text]/" goes. */
export function displayName(name) {
  return text(name).replace(/^\[[^\]]*\]\//, '');
}

/** The collapsed head's badge: unread over folders except the Unread, Trash and Flagged views. */
export function collapsedUnread(account) {
  let sum = 0;
  for (const f of account?.folders ?? []) {
    if (f.glyph !== 'unread' && f.glyph !== 'trash' && f.glyph !== 'flag') sum += f.unread;
  }
  return sum;
}

export function othersOf(sharedWith, me) {
  return (sharedWith ?? []).filter((n) => n !== '' && n !== me).join(', ');
}

/** The tooltip of an account's head row. */
export function accountTitle(account, me = '') {
  if (account.locked) {
    if (account.sharedWith.length > 0)
      return `${account.address}: shared with ${othersOf(account.sharedWith, me)}, currently unavailable`;
    if (account.grantedBy) return `${account.address}: provided by ${account.grantedBy}, currently unavailable`;
    return account.address || account.label;
  }
  const who = account.address || account.label;
  if (account.sharedWith.length > 0) return `${who} · Shared with ${othersOf(account.sharedWith, me)}`;
  if (account.grantedBy) return `${who} · Provided by ${account.grantedBy}`;
  return who;
}

const byName = (a, b) => a.name.localeCompare(b.name);

/**
 * What an open account shows: its system folders (without "[…]" names and, unless allowed, the
 * Blocked folder) and its custom folders as a flat list of rows with their depth.
 */
export function accountFolders(account, { blockedSenders = false } = {}) {
  const system = account.folders.filter(
    (f) =>
      f.kind === 'system' &&
      !isBracketName(f.name) &&
      (blockedSenders || !(f.glyph === 'blocked' || f.id.endsWith(':blocked'))),
  );
  const custom = account.folders.filter((f) => f.kind === 'custom');
  const ids = new Set(custom.map((f) => f.id));
  const children = new Map();
  for (const f of custom) {
    // A parent the list does not hold makes the folder a top-level one.
    const parent = f.parentId != null && ids.has(f.parentId) ? f.parentId : null;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(f);
  }
  const tree = [];
  const seen = new Set();
  const walk = (parent, depth) => {
    for (const f of [...(children.get(parent) ?? [])].sort(byName)) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      tree.push({ folder: f, depth });
      walk(f.id, depth + 1);
    }
  };
  walk(null, 0);
  return { system, custom: tree, topLevel: tree.filter((r) => r.depth === 0).length };
}

/** Parses the stored collapse entry; anything unreadable leaves nothing collapsed. */
export function parseCollapsed(value) {
  try {
    const list = typeof value === 'string' ? JSON.parse(value) : value;
    return Array.isArray(list) ? list.filter((k) => typeof k === 'string') : [];
  } catch {
    return [];
  }
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** The list's short date: "HH:MM" for today, else "Mon D". */
export function shortDate(iso, now = new Date()) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  }
  return `${MONTHS[d.getMonth()]} ${d.getDate()}`;
}

export function senderOf(row) {
  return row.from.name || row.from.email;
}

const EMPTY_BY_GLYPH = {
  trash: 'Trash is empty.',
  sent: 'Nothing sent yet.',
  draft: 'No drafts.',
  archive: 'Nothing archived.',
  folder: 'This folder is empty.',
};
export const DEFAULT_EMPTY_TEXT = 'No messages. New mail lands here.';
export const SEARCH_EMPTY_TEXT = 'No messages match. Only mail stored on this device is searched.';

/** Title, context and empty text of the list. */
export function listTexts({ query = '', searching = false, results = [], account = null, folder = null }) {
  const q = query.trim();
  if (q !== '') {
    const n = results.length;
    const what = searching ? 'Searching' : `${n} ${n === 1 ? 'result' : 'results'}`;
    return {
      title: `Search: ${q}`,
      context: `${what} · this device only · external mail matches on subject and sender only · trash excluded`,
      emptyText: searching ? 'Searching…' : SEARCH_EMPTY_TEXT,
    };
  }
  const parts = [];
  if (account?.address) parts.push(account.address);
  if (folder && folder.unread > 0) parts.push(`${folder.unread} unread`);
  return {
    title: folder ? displayName(folder.name) : 'Mail',
    context: parts.join(' · '),
    emptyText: EMPTY_BY_GLYPH[folder?.glyph] ?? DEFAULT_EMPTY_TEXT,
  };
}

/** Every id between the anchor and the clicked one, both included; just the clicked one otherwise. */
export function rangeBetween(list, anchorId, clickedId) {
  const a = list.findIndex((r) => r.id === anchorId);
  const b = list.findIndex((r) => r.id === clickedId);
  if (a < 0 || b < 0) return [clickedId];
  const [from, to] = a <= b ? [a, b] : [b, a];
  return list.slice(from, to + 1).map((r) => r.id);
}

/** The row to open after `removed` left the list (ids in list order), or null. */
export function nextSelection(list, removed) {
  const gone = new Set(removed);
  let last = -1;
  list.forEach((r, i) => {
    if (gone.has(r.id)) last = i;
  });
  if (last < 0) return null;
  for (let i = last + 1; i < list.length; i++) if (!gone.has(list[i].id)) return list[i].id;
  for (let i = last - 1; i >= 0; i--) if (!gone.has(list[i].id)) return list[i].id;
  return null;
}

/** The flag shown beside a folder of glyph "flag" and a chosen colour. */
export function filterRows(rows, { flagView = false, flagFilter = null } = {}) {
  if (!flagView || !flagFilter) return rows;
  return rows.filter((r) => r.flag === flagFilter);
}

const RUN_LENGTH = 32;
const MAX_RUNS = 8;
// Texts whose whitespace the web view collapses or joins with a mark: kept whole, since cut
// into nodes such a text can be drawn a little differently than in one piece.
const UNSAFE_TO_CUT = /[\t\n\r\f\v]| {2}| \p{M}/u;
const CUT = / (?=[\p{L}\p{N}])/gu;

/**
 * One line of text as the runs of a few text nodes: cut after a single space that a letter or
 * digit follows, once a run holds `length` characters, into at most `max` runs (the last one
 * keeps the rest). Joined, the runs are the text. The web view works out where an ellipsis goes
 * inside the one node that crosses the edge of its box and drops the nodes past it, so a long
 * preview cut this way costs the search of a short run instead of the whole text's; drawn, the
 * runs look as the text in one node does.
 */
export function textRuns(text, length = RUN_LENGTH, max = MAX_RUNS) {
  if (text.length <= length * 2 || UNSAFE_TO_CUT.test(text)) return [text];
  const runs = [];
  let at = 0;
  while (runs.length < max - 1) {
    CUT.lastIndex = at + length;
    const space = CUT.exec(text);
    if (!space) break;
    runs.push(text.slice(at, space.index + 1));
    at = space.index + 1;
  }
  runs.push(text.slice(at));
  return runs;
}

/**
 * The highest server UID among stored rows of an outside folder (ids "ext:{account}:{folder}:
 * {uid}"); 0 when there is none. Emptying the folder on its server removes only up to it, so
 * mail that arrived since the list was read stays.
 */
export function highestUid(ids) {
  let max = 0;
  for (const id of ids) {
    const text = String(id).slice(String(id).lastIndexOf(':') + 1);
    const n = /^[0-9]+$/.test(text) ? Number(text) : 0;
    if (n > max && n <= 0xffffffff) max = n;
  }
  return max;
}

/** Folder ids of an external account carry "{accountId}:" before the server's name. */
export function serverName(accountId, folderId) {
  const prefix = `${accountId}:`;
  return folderId.startsWith(prefix) ? folderId.slice(prefix.length) : folderId;
}

/** Heading and text of a withheld mailbox's pane; null when no provider is named (or it is me). */
export function lockedTexts(account, me = '') {
  const by = account.grantedBy;
  if (!by || by === me) return null;
  const unread = account.lockedUnread > 0 ? ` (${account.lockedUnread} unread)` : '';
  if (account.suspended) {
    return {
      heading: `${account.address} is suspended`,
      text: `${by} has suspended this mailbox. Mail keeps arriving here${unread}, and you can read it again once ${by} restores it.`,
    };
  }
  return {
    heading: `${account.address} is unavailable`,
    text: `This mailbox comes from ${by} and is unavailable right now. Mail keeps arriving here${unread}.`,
  };
}
