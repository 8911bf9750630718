// Delivery of one queued contact change to the service, as the contact drain calls it. A failed
// request throws a ContactsApiError with the answer's status; a request that never reached the
// service rejects with the command's text (status 0 to the drain).

import * as cmd from '../app/commands.js';
import { apiFetch, ContactsApiError, JSON_HEADERS, idempotencyHeader } from '../app/api.js';

export const NO_CONTACTS_TOKEN_TEXT = 'Could not verify the request. Reconnect and try again.';

const contactPath = (id) => `/api/contacts/${encodeURIComponent(String(id))}`;

/**
 * @param {{ fetch?: typeof apiFetch, commands?: any }} [deps]
 * @returns {(kind: string, payload: any, opId: string, token: string) => Promise<void>}
 */
export function createContactDelivery({ fetch = apiFetch, commands = cmd } = {}) {
  async function send(method, path, token, opId, body) {
    const headers = { 'X-CSRF-Token': token, ...idempotencyHeader(opId), ...(body === undefined ? {} : JSON_HEADERS) };
    const r = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    return r;
  }

  return async function deliverContact(kind, payload, opId, token) {
    const id = payload?.id;
    if (kind === 'contact_create') {
      const rows = await commands.store_list_contacts();
      const local = (Array.isArray(rows) ? rows : []).find((r) => r?.id === id);
      // The contact was removed meanwhile: nothing to send.
      if (!local) return;
      const r = await send('POST', '/api/contacts', token, opId, { blob: local.blob });
      if (!r.ok) throw new ContactsApiError(r.status);
      const created = await r.json();
      await commands.store_promote_contact({ localId: String(id), serverId: String(created?.id ?? '') });
      return;
    }
    if (kind === 'contact_update') {
      if (typeof payload?.blob !== 'string') return;
      const r = await send('PUT', contactPath(id), token, opId, { blob: payload.blob });
      if (!r.ok) throw new ContactsApiError(r.status);
      await commands.store_clear_contact_pending({ id: String(id) });
      return;
    }
    if (kind === 'contact_delete') {
      const r = await send('DELETE', contactPath(id), token, opId);
      // Already gone on the service is what the deletion wanted.
      if (!r.ok && r.status !== 404) throw new ContactsApiError(r.status);
    }
  };
}
