// The service's key look-up for mail addresses: which addresses belong to accounts on the
// service (with the keys their copies go to) and which are outside addresses.

import { apiFetch, JSON_HEADERS, MailboxApiError, lookupPublicKey } from './api.js';

/**
 * @typedef {{ username: string, addressId?: string, email: string, publicKeyArmored: string,
 *   memberKeys?: string[], signerKeys?: string[] }} InternalRecipient
 * @typedef {{ internal: InternalRecipient[], external: string[] }} RecipientLookup
 */

/**
 * Looks the trimmed, non-empty addresses up; no request at all for an empty list.
 * @param {string[]} addresses
 * @returns {Promise<RecipientLookup>}
 */
export async function lookupRecipientKeys(addresses, fetcher = apiFetch) {
  const emails = (addresses ?? []).map((a) => String(a ?? '').trim()).filter((a) => a !== '');
  if (emails.length === 0) return { internal: [], external: [] };
  let response;
  try {
    response = await fetcher('/api/keys/lookup', {
      method: 'POST',
      headers: JSON_HEADERS,
      body: JSON.stringify({ emails }),
    });
  } catch {
    throw new MailboxApiError(0, 'network error');
  }
  if (!response.ok) {
    let text = '';
    try {
      text = await response.text();
    } catch {
      text = '';
    }
    throw new MailboxApiError(response.status, text);
  }
  const body = await response.json();
  return {
    internal: Array.isArray(body?.internal) ? body.internal : [],
    external: Array.isArray(body?.external) ? body.external : [],
  };
}

/** The keys a copy for an internal recipient is encrypted to. */
export function recipientEncryptionKeys(r) {
  return Array.isArray(r?.memberKeys) && r.memberKeys.length > 0 ? r.memberKeys : [r?.publicKeyArmored];
}

/**
 * The keys text for a mailbox is encrypted to (folder headers, signatures): the user's own key
 * without a mailbox; a shared mailbox's share key when it has one; otherwise the user's own key
 * and the key of every user it is shared with, trimmed and without repeats. A failed look-up
 * fails the whole call.
 * @param {{ share?: { publicKeyArmored?: string } | null, sharedWith?: string[] } | null | undefined} mailbox
 */
export async function mailboxKeys(mailbox, ownKey, lookup = lookupPublicKey) {
  if (!mailbox) return [ownKey];
  if (mailbox.share?.publicKeyArmored) return [mailbox.share.publicKeyArmored];
  const keys = [ownKey];
  for (const user of mailbox.sharedWith ?? []) {
    if (user === '') continue;
    keys.push(await lookup(user));
  }
  const seen = new Set();
  return keys.map((k) => String(k ?? '').trim()).filter((k) => k !== '' && !seen.has(k) && seen.add(k));
}
