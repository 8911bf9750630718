// The window's contacts store: the decrypted address book over the local rows, the changes the
// user makes (written locally first, queued for the service, delivered by the contact drain),
// the pull from the service, the contact keys handed to the back end and the set of addresses
// mail can be encrypted to.
//
//   import { contacts } from '../contacts/contacts.svelte.js';
//   await contacts.load();
//   contacts.state.contacts  // sorted by name

import * as cmd from '../app/commands.js';
import { apiFetch, ContactsApiError, currentCsrfBundle, csrfHeader } from '../app/api.js';
import { currentProfile } from '../app/profile.svelte.js';
import { windowServices } from '../app/startup.js';
import { lookupRecipientKeys } from '../app/recipients.js';
import { NO_CONTACTS_TOKEN_TEXT } from './contacts-delivery.js';
import { installSyncHooks } from '../sync/hooks.js';
import { onSignedOut } from '../app/session-events.js';
import { isLocalId, normalisedEmails, ownershipError, readRecord, LOCAL_PREFIX, PROFILE_LOADING_TEXT } from './record.js';

const errorText = (e) => (e instanceof Error ? e.message : String(e));
const ignore = (p) => Promise.resolve(p).catch(() => {});
const byName = (a, b) => a.name.localeCompare(b.name);

/** The cached anti-forgery bundle's contacts token. */
function cachedContactsToken() {
  const header = csrfHeader('contactsMutate', currentCsrfBundle());
  if (!header) throw new Error(NO_CONTACTS_TOKEN_TEXT);
  return header['X-CSRF-Token'];
}

/**
 * @param {{ commands?: any, fetch?: typeof apiFetch, crypto?: () => any, ownPublicKey?: () => string,
 *   drainContacts?: (token: any) => Promise<unknown>, token?: () => string,
 *   lookup?: typeof lookupRecipientKeys, now?: () => string, uuid?: () => string }} [deps]
 */
export function createContactsStore(deps = {}) {
  const c = deps.commands ?? cmd;
  const fetcher = deps.fetch ?? apiFetch;
  const crypto = deps.crypto ?? (() => windowServices.crypto);
  const ownKey = deps.ownPublicKey ?? (() => currentProfile()?.publicKeyArmored ?? '');
  const token = deps.token ?? cachedContactsToken;
  const lookup = deps.lookup ?? ((emails) => lookupRecipientKeys(emails, fetcher));
  const now = deps.now ?? (() => new Date().toISOString());
  const uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  // The window's contact drain, looked up late so the sync driver's one guard is shared.
  const drain =
    deps.drainContacts ?? (async (t) => (await import('../sync/driver.svelte.js')).drains.drainContacts(t));

  const state = $state({
    /** @type {import('./record.js').Contact[]} */
    contacts: [],
    loaded: false,
    error: '',
    /** @type {Set<string>} */
    encryptableEmails: new Set(),
  });

  async function decryptRow(row) {
    try {
      const text = await crypto().decryptText(row.blob);
      return { ...readRecord(JSON.parse(text)), id: row.id };
    } catch {
      return null;
    }
  }

  async function readLocal() {
    const rows = await c.store_list_contacts();
    const list = await Promise.all((Array.isArray(rows) ? rows : []).map(decryptRow));
    state.contacts = list.filter((x) => x !== null).sort(byName);
  }

  async function syncKeysToVault() {
    const keys = [];
    for (const contact of state.contacts) {
      if (!contact.publicKeyArmored) continue;
      for (const email of contact.emails) keys.push({ email, publicKey: contact.publicKeyArmored });
    }
    await ignore(c.store_sync_contact_keys({ keys }));
  }

  async function recomputeEncryptable() {
    const set = new Set();
    for (const contact of state.contacts) {
      if (!contact.publicKeyArmored) continue;
      let info;
      try {
        info = await crypto().parsePublicKey(contact.publicKeyArmored);
      } catch {
        continue;
      }
      if (info?.canEncrypt !== true) continue;
      for (const e of normalisedEmails(contact)) set.add(e);
    }
    state.encryptableEmails = set;
  }

  async function refreshFromStore() {
    await readLocal();
    await syncKeysToVault();
    await recomputeEncryptable();
  }

  async function encrypt(record) {
    const key = ownKey();
    if (!key) throw new Error(PROFILE_LOADING_TEXT);
    return crypto().encryptToKeys(JSON.stringify(record), [key]);
  }

  const runDrain = () => ignore(drain(token));

  /** The service's rows (GET /api/contacts). */
  async function fetchServiceRows() {
    let r;
    try {
      r = await fetcher('/api/contacts');
    } catch (e) {
      throw new ContactsApiError(0, errorText(e));
    }
    if (!r.ok) throw new ContactsApiError(r.status);
    const body = await r.json();
    return (Array.isArray(body?.contacts) ? body.contacts : []).map((x) => ({
      id: String(x.id),
      blob: String(x.blob ?? ''),
      updatedAt: String(x.updatedAt ?? ''),
    }));
  }

  /** The service's rows brought into the store; answers them (the chat pull takes them on). */
  async function pullContacts() {
    const rows = await fetchServiceRows();
    await c.store_reconcile_contacts({ rows });
    return rows;
  }

  return {
    state,
    refreshFromStore,
    pullContacts,

    /** Signed out: nothing of that user's contacts stays. */
    clear() {
      Object.assign(state, { contacts: [], loaded: false, error: '', encryptableEmails: new Set() });
    },

    async load() {
      state.error = '';
      try {
        await readLocal();
        state.loaded = true;
        await syncKeysToVault();
        await recomputeEncryptable();
      } catch (e) {
        state.error = errorText(e);
      }
      // Offline or refused: the local rows stand and their changes stay queued.
      await runDrain();
      try {
        await pullContacts();
        await refreshFromStore();
      } catch {
        // The rows read above stay shown.
      }
    },

    async add(record) {
      const taken = ownershipError(state.contacts, record);
      if (taken) throw new Error(taken);
      const blob = await encrypt(record);
      const id = LOCAL_PREFIX + uuid();
      await c.store_upsert_contact({ id, blob, updatedAt: now(), pending: true });
      await c.outbox_enqueue({ kind: 'contact_create', payloadJson: JSON.stringify({ id, blob }) });
      await runDrain();
      await refreshFromStore();
      return { ...record, id };
    },

    async update(id, record) {
      const taken = ownershipError(state.contacts, record, id);
      if (taken) throw new Error(taken);
      const blob = await encrypt(record);
      await c.store_upsert_contact({ id, blob, updatedAt: now(), pending: true });
      // A local contact's queued creation sends the current blob.
      if (!isLocalId(id)) await c.outbox_enqueue({ kind: 'contact_update', payloadJson: JSON.stringify({ id, blob }) });
      await runDrain();
      await refreshFromStore();
    },

    async remove(id) {
      await c.store_delete_contact({ id });
      if (isLocalId(id)) {
        const rows = await c.store_list_outbox();
        for (const row of Array.isArray(rows) ? rows : []) {
          if (row.kind !== 'contact_create') continue;
          let payload;
          try {
            payload = JSON.parse(row.payloadJson);
          } catch {
            continue;
          }
          if (payload?.id === id) await c.outbox_remove({ id: row.id });
        }
      } else {
        await c.outbox_enqueue({ kind: 'contact_delete', payloadJson: JSON.stringify({ id }) });
        await runDrain();
      }
      await refreshFromStore();
    },

    /** The key of the first contact (in name order) with that address, when it is encryptable. */
    keyForEmail(address) {
      const lower = String(address ?? '').trim().toLowerCase();
      if (!state.encryptableEmails.has(lower)) return null;
      const hit = state.contacts.find(
        (x) => x.publicKeyArmored && x.emails.some((e) => e.trim().toLowerCase() === lower),
      );
      return hit ? hit.publicKeyArmored : null;
    },

    /** The contacts who have an account on the service (for chat), sorted by name. */
    async serviceContacts(ownUsername, rows = null) {
      const serviceRows = rows ?? (await fetchServiceRows());
      const nameOf = new Map();
      for (const row of serviceRows) {
        const contact = await decryptRow(row);
        if (!contact) continue;
        for (const e of normalisedEmails(contact)) if (!nameOf.has(e)) nameOf.set(e, contact.name);
      }
      if (nameOf.size === 0) return [];
      const found = await lookup([...nameOf.keys()]);
      const out = [];
      for (const r of found.internal) {
        if (!r?.username || r.username === ownUsername || out.some((x) => x.username === r.username)) continue;
        const name = nameOf.get(String(r.email ?? '').toLowerCase()) || r.username;
        out.push({ username: r.username, name, publicKeyArmored: r.publicKeyArmored ?? '' });
      }
      return out.sort(byName);
    },
  };
}

/** This window's contacts store; the sync pass pulls through it. */
export const contacts = createContactsStore();
installSyncHooks({ pullContacts: () => contacts.pullContacts() });
onSignedOut(() => contacts.clear());
