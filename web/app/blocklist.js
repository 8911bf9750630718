// The encrypted blocklist: the entries live at the service as a blob encrypted to the user's own
// key, with the plain values beside it that the service filters with.

import { apiFetch, BlocklistApiError, JSON_HEADERS } from './api.js';
import { windowServices } from './startup.js';

/** @typedef {{ value: string, type: 'address' | 'domain', addedAt: string }} BlocklistEntry */

/** Trimmed and lower-cased; a domain loses one leading "@". */
export function normaliseBlockValue(value, type) {
  const v = String(value ?? '').trim().toLowerCase();
  return type === 'domain' && v.startsWith('@') ? v.slice(1) : v;
}

/**
 * The entries of a decrypted blob's JSON value.
 * @returns {BlocklistEntry[]}
 */
export function readEntries(value) {
  if (!Array.isArray(value)) return [];
  /** @type {BlocklistEntry[]} */
  const out = [];
  for (const e of value) {
    if (!e || typeof e !== 'object' || typeof e.value !== 'string' || e.value === '') continue;
    out.push({
      value: e.value,
      type: e.type === 'domain' ? 'domain' : 'address',
      addedAt: typeof e.addedAt === 'string' ? e.addedAt : '',
    });
  }
  return out;
}

async function request(fetcher, path, init) {
  let r;
  try {
    r = await fetcher(path, init);
  } catch {
    throw new BlocklistApiError(0);
  }
  if (!r.ok) throw new BlocklistApiError(r.status);
  return r;
}

/**
 * @param {{ fetch?: typeof apiFetch, crypto?: () => any }} [deps]
 */
export function createBlocklist({ fetch = apiFetch, crypto = () => windowServices.crypto } = {}) {
  /** @returns {Promise<BlocklistEntry[]>} */
  async function readBlocklist() {
    const r = await request(fetch, '/api/blocklist');
    const blob = (await r.json())?.blob;
    if (blob == null || blob === '') return [];
    return readEntries(JSON.parse(await crypto().decryptText(blob)));
  }

  /**
   * @param {BlocklistEntry[]} entries
   * @param {string} ownKey the user's public key
   * @param {string} token the `blocklistMutate` token
   */
  async function writeBlocklist(entries, ownKey, token) {
    const blob = await crypto().encryptToKeys(JSON.stringify(entries), [ownKey]);
    await request(fetch, '/api/blocklist', {
      method: 'PUT',
      headers: { ...JSON_HEADERS, 'X-CSRF-Token': token },
      body: JSON.stringify({ blob, entries: entries.map(({ value, type }) => ({ value, type })) }),
    });
    return entries;
  }

  /** Appends the entries not yet listed (by type and normalised value) and writes the list. */
  async function addToBlocklist(newEntries, ownKey, token, now = () => new Date().toISOString()) {
    const list = await readBlocklist();
    const present = new Set(list.map((e) => `${e.type}:${e.value}`));
    for (const e of newEntries) {
      const value = normaliseBlockValue(e.value, e.type);
      const key = `${e.type}:${value}`;
      if (value === '' || present.has(key)) continue;
      present.add(key);
      list.push({ value, type: e.type, addedAt: now() });
    }
    return writeBlocklist(list, ownKey, token);
  }

  return { readBlocklist, writeBlocklist, addToBlocklist };
}

export const blocklist = createBlocklist();
