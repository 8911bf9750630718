// The contact record (the decrypted blob), the address rules the store and the panel apply, the
// panel's grouping, and the check of a pasted public key.

export const MAX_EMAILS = 5;
export const UNCATEGORISED = 'Uncategorised';
export const PROFILE_LOADING_TEXT = 'Your account details are still loading. Try again in a moment.';
export const LOCAL_PREFIX = 'local:';

/** @typedef {{ name: string, emails: string[], phone: string, note: string, category: string, publicKeyArmored: string }} ContactRecord */
/** @typedef {ContactRecord & { id: string }} Contact */

/** @returns {ContactRecord} */
export function emptyRecord() {
  return { name: '', emails: [''], phone: '', note: '', category: '', publicKeyArmored: '' };
}

const text = (v) => (typeof v === 'string' ? v : '');

/** Reads a decrypted blob's JSON value with the reading rules of each field. */
export function readRecord(value) {
  const v = value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  return {
    name: text(v.name),
    emails: Array.isArray(v.emails) ? v.emails.filter((e) => typeof e === 'string') : [],
    phone: text(v.phone),
    note: text(v.note),
    category: text(v.category),
    publicKeyArmored: text(v.publicKeyArmored),
  };
}

export const isLocalId = (id) => typeof id === 'string' && id.startsWith(LOCAL_PREFIX);

/** The record's addresses trimmed and lower-cased, without empties. */
export function normalisedEmails(record) {
  return (record?.emails ?? []).map((e) => String(e).trim().toLowerCase()).filter((e) => e !== '');
}

/** The first other contact holding one of `emails` (already normalised) and its stored address. */
function owner(contacts, emails, exceptId) {
  const wanted = new Set(emails);
  for (const c of contacts) {
    if (exceptId != null && c.id === exceptId) continue;
    for (const stored of c.emails ?? []) {
      if (wanted.has(String(stored).trim().toLowerCase())) return { contact: c, stored };
    }
  }
  return null;
}

/** The store's check on add and update: the error text, or null when the addresses are free. */
export function ownershipError(contacts, record, exceptId = null) {
  const hit = owner(contacts, normalisedEmails(record), exceptId);
  if (!hit) return null;
  const name = hit.contact.name || hit.stored;
  return `${hit.stored} already belongs to “${name}”. One contact per address.`;
}

/** The panel's check before saving: the first typed address another contact has. */
export function addressTakenError(contacts, addresses, exceptId = null) {
  for (const a of addresses) {
    const lower = a.trim().toLowerCase();
    const hit = owner(contacts, [lower], exceptId);
    if (hit) {
      const name = hit.contact.name || hit.stored;
      return `${lower} is already on the contact “${name}”. An address can belong to only one contact.`;
    }
  }
  return null;
}

const fold = (s) => s.toLocaleLowerCase();
const compareFolded = (a, b) => fold(a).localeCompare(fold(b));

/** The contacts' distinct trimmed categories, sorted without regard to case. */
export function categoriesOf(contacts) {
  const seen = new Map();
  for (const c of contacts) {
    const cat = c.category.trim();
    if (cat !== '' && !seen.has(cat)) seen.set(cat, cat);
  }
  return [...seen.values()].sort(compareFolded);
}

/** What a row shows as its title. */
export function rowTitle(c) {
  return c.name || c.emails.find((e) => e.trim() !== '') || '(no name)';
}

/**
 * The panel's groups: by trimmed category ("Uncategorised" last), each sorted by name (or the
 * first address when there is no name) without regard to case. `filter` is a category or null.
 */
export function groupContacts(contacts, filter = null) {
  const groups = new Map();
  for (const c of contacts) {
    const cat = c.category.trim() || UNCATEGORISED;
    if (filter != null && cat !== filter) continue;
    if (!groups.has(cat)) groups.set(cat, []);
    groups.get(cat).push(c);
  }
  const key = (c) => c.name || c.emails[0] || '';
  return [...groups.entries()]
    .sort(([a], [b]) => {
      if (a === UNCATEGORISED) return b === UNCATEGORISED ? 0 : 1;
      if (b === UNCATEGORISED) return -1;
      return compareFolded(a, b);
    })
    .map(([category, list]) => ({ category, contacts: list.sort((x, y) => compareFolded(key(x), key(y))) }));
}

export class RecipientKeyError extends Error {
  /** @param {'empty' | 'not_a_key' | 'private_key'} reason */
  constructor(reason) {
    super(reason);
    this.name = 'RecipientKeyError';
    this.reason = reason;
  }
}

/** Upper case, in groups of four separated by blanks. */
export function formatFingerprint(fpr) {
  return String(fpr ?? '')
    .toUpperCase()
    .replace(/\s+/g, '')
    .replace(/(.{4})(?=.)/g, '$1 ');
}

/**
 * Checks a pasted public key with the back end's parser.
 * @param {(armored: string) => Promise<{ userIds: string[], fingerprint: string, isPrivate: boolean }>} parse
 */
export async function checkPublicKey(parse, pasted) {
  const armored = String(pasted ?? '').trim();
  if (armored === '') throw new RecipientKeyError('empty');
  let info;
  try {
    info = await parse(armored);
  } catch {
    throw new RecipientKeyError('not_a_key');
  }
  if (info?.isPrivate) throw new RecipientKeyError('private_key');
  return { userIds: info?.userIds ?? [], fingerprint: formatFingerprint(info?.fingerprint) };
}

/** The panel's text for a refused key. */
export function keyErrorText(error) {
  if (error?.reason === 'not_a_key') return "That doesn't look like a PGP public key.";
  if (error?.reason === 'private_key') return 'That looks like a private key. Paste their public key.';
  return 'Enter the public key, or leave it blank.';
}
