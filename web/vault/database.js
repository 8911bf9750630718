// The vault's KeePass database in memory: creating, loading and serialising KDBX files, the
// entries and groups the screens show, and every change the screens make. Nothing here leaves
// the page: the bytes go to the vault's storage, which encrypts them before they are stored.

import { parseOtpLink, linkFromSeed } from './otp.js';
import { speedUpEngine } from './engine.js';
import { prepareCompression } from './gzip.js';

export { VAULT_REFUSAL, isVaultFile } from '../app/vault-names.js';
export const HISTORY_MAX_ITEMS = 10;
export const HISTORY_MAX_SIZE = 6 * 1024 * 1024;
const KEY_ICON = 0;
const FOLDER_ICON = 48;
const STANDARD_FIELDS = ['Title', 'UserName', 'Password', 'URL', 'Notes'];
const OTP_FIELDS = ['otp', 'TOTP Seed', 'TOTP Settings'];

/** The load of a KDBX file failed: a wrong master password, or a file it cannot read. */
export class VaultUnlockError extends Error {
  constructor(message) {
    super(message);
    this.name = 'VaultUnlockError';
  }
}

/** A vault's name in the list: its file name without the ending. */
export function vaultDisplayName(filename) {
  return String(filename ?? '').replace(/\.kdbx$/i, '');
}

// The KDBX engine and its Argon2 are large and no first screen needs them: they load when a vault
// is first created or opened. Every database exists only after that, so the functions that work
// on one use the loaded engine directly.
let engine = null;
let engineLoading = null;

/** The KDBX engine with Argon2 registered, loaded once per window (again after a failed load). */
export function loadVaultEngine() {
  engineLoading ??= Promise.all([import('kdbxweb'), import('../app/argon2.js')]).then(
    ([kdbx, argon2]) => {
      argon2.registerArgon2();
      speedUpEngine(kdbx);
      engine = kdbx;
      return kdbx;
    },
    (e) => {
      engineLoading = null;
      throw e;
    },
  );
  return engineLoading;
}

const protectedText = (value) => engine.ProtectedValue.fromString(value);
const credentialsFor = (password) => new engine.Credentials(protectedText(password));
const isProtected = (v) => engine != null && v instanceof engine.ProtectedValue;
const text = (v) => (v == null ? '' : isProtected(v) ? v.getText() : String(v));
const iso = (d) => (d instanceof Date && !Number.isNaN(d.getTime()) ? d.toISOString() : null);
const exact = (buf) => (buf instanceof ArrayBuffer ? buf : buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength));

/**
 * A new vault's KDBX bytes: the master password as its only credential, Argon2d (1 MiB, two
 * passes, one lane), AES-256, GZip, the ChaCha20 inner stream, a default group named after the
 * vault and an enabled recycle bin; written as format 4.1.
 */
export async function createVaultBytes(name, password) {
  const { Kdbx, Consts } = await loadVaultEngine();
  const db = Kdbx.create(credentialsFor(password), name);
  db.setVersion(4);
  db.setKdf(Consts.KdfId.Argon2d);
  db.header.versionMinor = 1;
  return db.save();
}

/** Loads KDBX bytes with the master password; a failure of the load is a VaultUnlockError. */
export async function loadVault(bytes, password) {
  warmUpWanted = false;
  return loadBytes(bytes, password);
}

async function loadBytes(bytes, password) {
  const { Kdbx } = await loadVaultEngine();
  try {
    return await Kdbx.load(exact(bytes), credentialsFor(password));
  } catch (e) {
    throw new VaultUnlockError(e?.message ?? String(e));
  }
}

/** Gets ready for a save of an open vault: the workers that compress it start ahead of it. */
export const prepareSave = () => prepareCompression();

// The warm-up of the engine (see warmVaultEngine), and whether it may go on.
let warmUp = null;
let warmUpWanted = true;

/**
 * Makes and opens a new empty vault, once per window, while the master password is typed: the
 * first unlock of a window otherwise waits for the engine's code, its Argon2 and the page's
 * streams to be compiled as it runs them. An unlock that begins first stops it.
 */
export function warmVaultEngine() {
  warmUp ??= (async () => {
    const password = 'warm-up';
    const bytes = await createVaultBytes('Warm-up', password);
    if (warmUpWanted) disposeVault(await loadBytes(bytes, password));
  })().catch(() => {});
  return warmUp;
}

/**
 * Starts loading the engine and its warm-up (see warmVaultEngine), once per window: called when
 * the vault list or a vault screen opens, so that a vault picked from the list finds them done
 * or under way. Never at start-up: no first screen needs the engine.
 */
export function prepareVaultEngine() {
  loadVaultEngine().then(() => warmVaultEngine(), () => {});
}

/** Forgets what the credentials keep of the master password. */
export function disposeVault(db) {
  try {
    db?.credentials?.passwordHash?.clear?.();
    if (db?.credentials) db.credentials.passwordHash = undefined;
  } catch {
    // Nothing left to forget.
  }
}

export function recycleBin(db) {
  if (!db.meta.recycleBinEnabled || !db.meta.recycleBinUuid) return null;
  return db.getGroup(db.meta.recycleBinUuid) ?? null;
}

function* allGroups(db) {
  for (const top of db.groups) yield* top.allGroups();
}
function* allEntries(db) {
  for (const top of db.groups) yield* top.allEntries();
}
export function findEntry(db, id) {
  for (const e of allEntries(db)) if (e.uuid.id === id) return e;
  return null;
}
export function findGroup(db, id) {
  for (const g of allGroups(db)) if (g.uuid.id === id) return g;
  return null;
}

/** Whether `group` is the bin or lies inside it. */
function insideBin(db, group) {
  const bin = recycleBin(db);
  for (let g = group; g && bin; g = g.parentGroup) if (g === bin) return true;
  return false;
}

/** The entry's one-time link: "otp", else one built from the older seed fields. */
function otpOf(entry) {
  const link = text(entry.fields.get('otp')).trim();
  if (link) return link;
  const seed = text(entry.fields.get('TOTP Seed')).trim();
  if (seed) return linkFromSeed(seed, text(entry.fields.get('TOTP Settings')).trim(), text(entry.fields.get('Title')));
  return null;
}

/** An entry (or a history version of one) as the screens see it. */
export function entryView(db, entry, now = new Date()) {
  const custom = {};
  for (const [name, value] of entry.fields) {
    if (!STANDARD_FIELDS.includes(name) && !OTP_FIELDS.includes(name)) custom[name] = text(value);
  }
  const expires = !!entry.times.expires;
  const expiry = entry.times.expiryTime;
  const group = entry.parentGroup;
  return {
    id: entry.uuid.id,
    title: text(entry.fields.get('Title')),
    username: text(entry.fields.get('UserName')),
    url: text(entry.fields.get('URL')),
    password: text(entry.fields.get('Password')),
    notes: text(entry.fields.get('Notes')),
    custom,
    groupId: group ? group.uuid.id : '',
    tags: [...(entry.tags ?? [])],
    icon: entry.icon ?? 0,
    customIconId: entry.customIcon ? entry.customIcon.id : null,
    expires,
    expiryTime: iso(expiry),
    expired: expires && expiry instanceof Date && expiry.getTime() <= now.getTime(),
    created: iso(entry.times.creationTime),
    modified: iso(entry.times.lastModTime),
    otp: otpOf(entry),
    historyCount: entry.history?.length ?? 0,
    inBin: group ? insideBin(db, group) : false,
    previousGroupId: entry.previousParentGroup ? entry.previousParentGroup.id : null,
  };
}

/** Every entry of the database, in the tree's order. */
export function readEntries(db, now = new Date()) {
  return [...allEntries(db)].map((e) => entryView(db, e, now));
}

function groupView(db, group) {
  const bin = recycleBin(db);
  return {
    id: group.uuid.id,
    name: group.name ?? '',
    notes: group.notes ?? '',
    icon: group.icon ?? FOLDER_ICON,
    parentId: group.parentGroup ? group.parentGroup.uuid.id : null,
    autoTypeEnabled: group.enableAutoType !== false,
    isRecycleBin: group === bin,
    children: group.groups.map((g) => groupView(db, g)),
    entryCount: group.entries.length,
  };
}

/** The group tree from the top group(s). */
export function readGroups(db) {
  return db.groups.map((g) => groupView(db, g));
}

/** The earlier versions of an entry, newest first, each with its index in the file's list. */
export function entryHistory(db, id) {
  const entry = findEntry(db, id);
  if (!entry) return [];
  return entry.history.map((h, index) => ({ index, ...entryView(db, h) })).reverse();
}

/** The custom icon's PNG bytes, or null. */
export function customIconBytes(db, iconId) {
  return iconId ? db.meta.customIcons.get(iconId)?.data ?? null : null;
}

/**
 * Makes the database ready to write: history limits when unset (10 versions, 6 MiB), histories
 * trimmed to the newest versions, maintenance and key-change settings when unset, icons given,
 * unset group settings turned into "inherit". Answers whether it changed anything.
 */
export function prepareForSave(db) {
  const meta = db.meta;
  let changed = false;
  const unset = (v) => {
    if (v == null) changed = true;
    return v == null;
  };
  if (unset(meta.historyMaxItems)) meta.historyMaxItems = HISTORY_MAX_ITEMS;
  if (unset(meta.historyMaxSize)) meta.historyMaxSize = HISTORY_MAX_SIZE;
  if (unset(meta.mntncHistoryDays)) meta.mntncHistoryDays = 365;
  if (unset(meta.keyChangeRec)) meta.keyChangeRec = -1;
  if (unset(meta.keyChangeForce)) meta.keyChangeForce = -1;
  const limit = meta.historyMaxItems;
  for (const entry of allEntries(db)) {
    if (typeof limit === 'number' && limit >= 0 && entry.history.length > limit) {
      entry.removeHistory(0, entry.history.length - limit);
      changed = true;
    }
    if (unset(entry.icon)) entry.icon = KEY_ICON;
    for (const h of entry.history) if (unset(h.icon)) h.icon = KEY_ICON;
  }
  for (const group of allGroups(db)) {
    if (unset(group.icon)) group.icon = FOLDER_ICON;
    if (group.enableAutoType === undefined) {
      group.enableAutoType = null;
      changed = true;
    }
    if (group.enableSearching === undefined) {
      group.enableSearching = null;
      changed = true;
    }
  }
  return changed;
}

/**
 * The database's KDBX bytes, made ready first. The bytes are read back with the same credentials
 * before they are answered, so a file that would not open again is never stored.
 */
export async function serialiseVault(db) {
  const { bytes, opens } = await serialiseVaultForSave(db);
  await opens;
  return bytes;
}

/**
 * The database's KDBX bytes, made ready first, and `opens`: the check that they open again with
 * the same credentials (see serialiseVault), with the check that their compressed content gives
 * back what was written, still running, so that a caller can prepare their storing beside them.
 * Nothing may be stored before `opens` has settled without failing.
 */
export async function serialiseVaultForSave(db) {
  const { KdbxFormat } = await loadVaultEngine();
  prepareForSave(db);
  const format = new KdbxFormat(db);
  format.keepContent = true;
  const bytes = await format.save();
  const data = format.writtenData ?? null;
  const keys = format.writtenKeys ?? null;
  const compressed = format.compressionChecked ?? null;
  format.writtenData = undefined;
  format.writtenKeys = undefined;
  format.compressionChecked = undefined;
  const opens = Promise.all([checkOpens(bytes, db.credentials, data, keys), compressed]).then(() => {}).finally(() => {
    data?.fill(0);
    if (keys) for (const k of [keys.cipherKey, keys.hmacKey]) (k instanceof ArrayBuffer ? new Uint8Array(k) : k).fill(0);
  });
  // A caller that fails before it awaits the check still sees its failure when it does.
  opens.catch(() => {});
  return { bytes, opens };
}

/**
 * Fails unless written bytes open again with the credentials. A format 4 file is read through
 * its header, key derivation, header and block HMACs and decryption, and must give back exactly
 * what the save encrypted: its compressed content, which the save decompressed to check that it
 * gives back the inner header and XML it wrote (which the writer makes well-formed), or that
 * content itself. It takes the save's keys when the seed and key derivation parameters it reads
 * are the ones those keys came from. Without what was encrypted, and for other versions, the
 * file is loaded whole.
 */
async function checkOpens(bytes, credentials, data, keys) {
  const { Kdbx, KdbxFormat } = engine;
  const kdbx = new Kdbx();
  kdbx.credentials = credentials;
  const format = new KdbxFormat(kdbx);
  format.expectedData = data;
  format.knownKeys = keys;
  await format.load(bytes.slice(0));
}

// Changes. Each answers whether it changed anything; the caller marks the vault unsaved.

const sameList = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const sameMap = (a, b) => sameList(Object.entries(a).sort(), Object.entries(b).sort());

/** Whether `changes` differ from the entry (see applyEntryChanges for the fields). */
export function entryDiffers(view, changes) {
  if (['title', 'username', 'url', 'password', 'notes'].some((k) => k in changes && changes[k] !== view[k])) return true;
  if ('custom' in changes && !sameMap(changes.custom, view.custom)) return true;
  if ('tags' in changes && !sameList(changes.tags, view.tags)) return true;
  if ('icon' in changes && changes.icon !== view.icon) return true;
  if ('otp' in changes && String(changes.otp ?? '').trim() !== String(view.otp ?? '').trim()) return true;
  if ('expires' in changes && !!changes.expires !== view.expires) return true;
  if ('expiryTime' in changes && (changes.expires ?? view.expires)) {
    const a = changes.expiryTime ? new Date(changes.expiryTime).getTime() : null;
    const b = view.expiryTime ? new Date(view.expiryTime).getTime() : null;
    if (a !== b) return true;
  }
  return false;
}

/**
 * Applies the editor's changes {title, username, url, password, notes, custom, tags, icon,
 * expires, expiryTime, otp}: the current state goes into the history first. Answers false when
 * nothing differs.
 */
export function applyEntryChanges(db, id, changes) {
  const entry = findEntry(db, id);
  if (!entry) return false;
  const view = entryView(db, entry);
  if (!entryDiffers(view, changes)) return false;
  entry.pushHistory();
  const protect = (name, value) => {
    const old = entry.fields.get(name);
    entry.fields.set(name, isProtected(old) ? protectedText(value) : value);
  };
  if ('title' in changes) protect('Title', changes.title);
  if ('username' in changes) protect('UserName', changes.username);
  if ('url' in changes) protect('URL', changes.url);
  if ('notes' in changes) protect('Notes', changes.notes);
  if ('password' in changes) entry.fields.set('Password', protectedText(changes.password));
  if ('custom' in changes) {
    for (const name of [...entry.fields.keys()]) {
      if (STANDARD_FIELDS.includes(name) || OTP_FIELDS.includes(name)) continue;
      if (!Object.hasOwn(changes.custom, name)) entry.fields.delete(name);
    }
    for (const [name, value] of Object.entries(changes.custom)) {
      if (STANDARD_FIELDS.includes(name) || OTP_FIELDS.includes(name)) continue;
      if (text(entry.fields.get(name)) === value && entry.fields.has(name)) continue;
      protect(name, value);
    }
  }
  if ('tags' in changes) entry.tags = [...changes.tags];
  if ('icon' in changes) entry.icon = changes.icon;
  if ('expires' in changes) entry.times.expires = !!changes.expires;
  if ('expiryTime' in changes) {
    if (changes.expiryTime == null) {
      entry.times.expiryTime = undefined;
      if (!('expires' in changes)) entry.times.expires = false;
    } else {
      entry.times.expiryTime = new Date(changes.expiryTime);
      if (!('expires' in changes) || !changes.expires) entry.times.expires = true;
    }
  }
  if ('otp' in changes) {
    entry.fields.delete('TOTP Seed');
    entry.fields.delete('TOTP Settings');
    const link = String(changes.otp ?? '').trim();
    if (link) entry.fields.set('otp', protectedText(link));
    else entry.fields.delete('otp');
  }
  entry.times.update();
  return true;
}

/** A new entry in the default group, moved into `groupId` when that names a group outside the bin. */
export function newEntry(db, groupId) {
  const entry = db.createEntry(db.getDefaultGroup());
  const mp = db.meta.memoryProtection ?? {};
  const field = (name, value, protect) => entry.fields.set(name, protect ? protectedText(value) : value);
  field('Title', '', mp.title);
  field('UserName', db.meta.defaultUser ?? '', mp.userName);
  field('Password', '', mp.password ?? true);
  field('URL', '', mp.url);
  field('Notes', '', mp.notes);
  entry.icon = KEY_ICON;
  const target = groupId && groupId !== 'bin' ? findGroup(db, groupId) : null;
  if (target && target !== entry.parentGroup && !insideBin(db, target)) db.move(entry, target);
  return entry.uuid.id;
}

function ensureBin(db) {
  db.meta.recycleBinEnabled = true;
  db.createRecycleBin();
  return recycleBin(db);
}

/** Moves an entry into the bin. */
export function deleteEntry(db, id) {
  const entry = findEntry(db, id);
  if (!entry) return false;
  ensureBin(db);
  db.remove(entry);
  return true;
}

export function moveEntry(db, id, groupId) {
  const entry = findEntry(db, id);
  const target = findGroup(db, groupId);
  if (!entry || !target || entry.parentGroup === target) return false;
  db.move(entry, target);
  return true;
}

/** A new group under `parentId`; answers its id. */
export function newGroup(db, parentId, name) {
  const parent = findGroup(db, parentId) ?? db.getDefaultGroup();
  return db.createGroup(parent, name).uuid.id;
}

export function renameGroup(db, id, name) {
  const group = findGroup(db, id);
  const trimmed = String(name ?? '').trim();
  if (!group || !trimmed || group.name === trimmed) return false;
  group.name = trimmed;
  group.times.update();
  return true;
}

/** Moves a group into the bin; never a top group or the bin itself. */
export function deleteGroup(db, id) {
  const group = findGroup(db, id);
  if (!group || !group.parentGroup || group === recycleBin(db)) return false;
  ensureBin(db);
  db.remove(group);
  return true;
}

/** The group an entry or group restores to: its earlier group when that still stands outside the bin, else the default group. */
function restoreTarget(db, item) {
  const prev = item.previousParentGroup ? findGroup(db, item.previousParentGroup.id) : null;
  return prev && !insideBin(db, prev) ? prev : db.getDefaultGroup();
}

/** Brings an entry or group back from the bin; an entry inside a deleted group brings back that group. */
export function restoreFromBin(db, id) {
  const bin = recycleBin(db);
  if (!bin) return false;
  let item = findEntry(db, id) ?? findGroup(db, id);
  if (!item || !insideBin(db, item.parentGroup)) return false;
  if (item.parentGroup !== bin) {
    // Inside a deleted group: the whole group (the one lying directly in the bin) comes back.
    let g = item.parentGroup;
    while (g.parentGroup && g.parentGroup !== bin) g = g.parentGroup;
    item = g;
  }
  db.move(item, restoreTarget(db, item));
  return true;
}

/** Deletes an entry or group that lies in the bin, permanently. */
export function deleteForever(db, id) {
  const item = findEntry(db, id) ?? findGroup(db, id);
  if (!item || item === recycleBin(db) || !insideBin(db, item.parentGroup)) return false;
  db.move(item, null);
  return true;
}

/** Deletes everything lying directly in the bin, permanently. */
export function emptyBin(db) {
  const bin = recycleBin(db);
  if (!bin || (bin.entries.length === 0 && bin.groups.length === 0)) return false;
  for (const g of [...bin.groups]) db.move(g, null);
  for (const e of [...bin.entries]) db.move(e, null);
  return true;
}

/** Replaces an entry's state by an earlier version's (the current one goes into the history first). */
export function restoreHistory(db, id, index) {
  const entry = findEntry(db, id);
  const version = entry?.history[index];
  if (!version) return false;
  entry.pushHistory();
  const keep = { uuid: entry.uuid, history: entry.history, parentGroup: entry.parentGroup, times: entry.times };
  const copy = new engine.KdbxEntry();
  copy.copyFrom(version);
  entry.fields = copy.fields;
  entry.tags = copy.tags;
  entry.icon = copy.icon;
  entry.customIcon = copy.customIcon;
  entry.binaries = copy.binaries;
  keep.times.expires = copy.times.expires;
  keep.times.expiryTime = copy.times.expiryTime;
  entry.uuid = keep.uuid;
  entry.history = keep.history;
  entry.parentGroup = keep.parentGroup;
  entry.times = keep.times;
  entry.times.update();
  return true;
}

export function dropHistory(db, id, index) {
  const entry = findEntry(db, id);
  if (!entry || !entry.history[index]) return false;
  entry.removeHistory(index, 1);
  return true;
}

/** Whether an entry matches a search text (title, user name, URL, notes, custom names and values, tags). */
export function matchesSearch(entry, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return true;
  const has = (v) => String(v ?? '').toLowerCase().includes(q);
  return (
    has(entry.title) ||
    has(entry.username) ||
    has(entry.url) ||
    has(entry.notes) ||
    Object.entries(entry.custom).some(([k, v]) => has(k) || has(v)) ||
    entry.tags.some(has)
  );
}

/** The link of an entry, when it can be read; null otherwise. */
export function readableOtp(entry) {
  return entry.otp ? parseOtpLink(entry.otp) : null;
}
