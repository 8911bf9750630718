// Other users' public keys as this device trusts them. The service hands out a user's key; the
// first one seen for a user name is pinned in the store (its fingerprint), and from then on a
// different key for that name is refused instead of being wrapped for. Shares and chat boards
// both take member keys through here, so a key the service swaps never receives a share key.

import * as cmd from '../app/commands.js';
import { lookupPublicKey } from '../app/api.js';

const pinKey = (username) => `member_key_pin:${username}`;

/** A served key that differs from the one pinned for its user; `code` is the share texts' code. */
export class MemberKeyChangedError extends Error {
  constructor(username) {
    super(`the key served for ${username} is not the one this device knows`);
    this.name = 'MemberKeyChangedError';
    this.code = 'fingerprint_mismatch';
    this.username = username;
  }
}

/**
 * `armored`, a key the service gave for `username`, checked against the pinned fingerprint (and
 * pinned when there is none yet). A different key raises MemberKeyChangedError.
 * @param {string} username
 * @param {string} armored
 * @returns {Promise<string>}
 */
export async function checkedMemberKey(username, armored, commands = cmd) {
  const info = /** @type {any} */ (await commands.crypto_parse_public_key({ armored }));
  const fingerprint = String(info?.fingerprint ?? '').toLowerCase();
  const pinned = String((await commands.store_kv_get({ key: pinKey(username) })) ?? '').toLowerCase();
  if (pinned === '') {
    await commands.store_kv_set({ key: pinKey(username), value: fingerprint });
    return armored;
  }
  if (pinned !== fingerprint) throw new MemberKeyChangedError(username);
  return armored;
}

/** The public key of `username` from the service's lookup, checked against the pin. */
export async function memberPublicKey(username, lookup = lookupPublicKey, commands = cmd) {
  return checkedMemberKey(username, await lookup(username), commands);
}
