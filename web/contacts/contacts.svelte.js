// The window's contacts store: the decrypted address book over the local rows, the changes the
// user makes (written locally first, queued for the service, delivered by the contact drain),
// the pull from the service, the contact keys handed to the back end and the set of addresses
// mail can be encrypted to.
//
//   import { contacts } from '../contacts/contacts.svelte.js';
//   await contacts.load();
//   contacts.list            // sorted by name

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
 * One store per window (`contacts` below); tests make their own with `deps` in place of the
 * commands, the service, the crypto provider, the drain, the clock and the ids.
 */
export class ContactsStore {
  /** @type {import('./record.js').Contact[]} */
  list = $state([]);
  loaded = $state(false);
  error = $state('');
  /** @type {Set<string>} */
  encryptableEmails = $state(new Set());

  #c;
  #fetch;
  #crypto;
  #ownKey;
  #token;
  #lookup;
  #now;
  #uuid;
  #drain;

  /**
   * @param {{ commands?: any, fetch?: typeof apiFetch, crypto?: () => any, ownPublicKey?: () => string,
   *   drainContacts?: (token: any) => Promise<unknown>, token?: () => string,
   *   lookup?: typeof lookupRecipientKeys, now?: () => string, uuid?: () => string }} [deps]
   */
  constructor(deps = {}) {
    this.#c = deps.commands ?? cmd;
    this.#fetch = deps.fetch ?? apiFetch;
    this.#crypto = deps.crypto ?? (() => windowServices.crypto);
    this.#ownKey = deps.ownPublicKey ?? (() => currentProfile()?.publicKeyArmored ?? '');
    this.#token = deps.token ?? cachedContactsToken;
    this.#lookup = deps.lookup ?? ((emails) => lookupRecipientKeys(emails, this.#fetch));
    this.#now = deps.now ?? (() => new Date().toISOString());
    this.#uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
    // The window's contact drain, looked up late so the sync driver's one guard is shared.
    this.#drain =
      deps.drainContacts ?? (async (t) => (await import('../sync/driver.svelte.js')).drains.drainContacts(t));
  }

  async #decryptRow(row) {
    try {
      const text = await this.#crypto().decryptText(row.blob);
      return { ...readRecord(JSON.parse(text)), id: row.id };
    } catch {
      return null;
    }
  }

  async #readLocal() {
    const rows = await this.#c.store_list_contacts();
    const list = await Promise.all((Array.isArray(rows) ? rows : []).map((row) => this.#decryptRow(row)));
    this.list = list.filter((x) => x !== null).sort(byName);
  }

  async #syncKeysToVault() {
    const keys = [];
    for (const contact of this.list) {
      if (!contact.publicKeyArmored) continue;
      for (const email of contact.emails) keys.push({ email, publicKey: contact.publicKeyArmored });
    }
    await ignore(this.#c.store_sync_contact_keys({ keys }));
  }

  async #recomputeEncryptable() {
    const set = new Set();
    for (const contact of this.list) {
      if (!contact.publicKeyArmored) continue;
      let info;
      try {
        info = await this.#crypto().parsePublicKey(contact.publicKeyArmored);
      } catch {
        continue;
      }
      if (info?.canEncrypt !== true) continue;
      for (const e of normalisedEmails(contact)) set.add(e);
    }
    this.encryptableEmails = set;
  }

  async refreshFromStore() {
    await this.#readLocal();
    await this.#syncKeysToVault();
    await this.#recomputeEncryptable();
  }

  async #encrypt(record) {
    const key = this.#ownKey();
    if (!key) throw new Error(PROFILE_LOADING_TEXT);
    return this.#crypto().encryptToKeys(JSON.stringify(record), [key]);
  }

  #runDrain() {
    return ignore(this.#drain(this.#token));
  }

  /** The service's rows (GET /api/contacts). */
  async #fetchServiceRows() {
    let r;
    try {
      r = await this.#fetch('/api/contacts');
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
  async pullContacts() {
    const rows = await this.#fetchServiceRows();
    await this.#c.store_reconcile_contacts({ rows });
    return rows;
  }

  /** Signed out: nothing of that user's contacts stays. */
  clear() {
    this.list = [];
    this.loaded = false;
    this.error = '';
    this.encryptableEmails = new Set();
  }

  async load() {
    this.error = '';
    try {
      await this.#readLocal();
      this.loaded = true;
      await this.#syncKeysToVault();
      await this.#recomputeEncryptable();
    } catch (e) {
      this.error = errorText(e);
    }
    // Offline or refused: the local rows stand and their changes stay queued.
    await this.#runDrain();
    try {
      await this.pullContacts();
      await this.refreshFromStore();
    } catch {
      // The rows read above stay shown.
    }
  }

  async add(record) {
    const taken = ownershipError(this.list, record);
    if (taken) throw new Error(taken);
    const blob = await this.#encrypt(record);
    const id = LOCAL_PREFIX + this.#uuid();
    await this.#c.store_upsert_contact({ id, blob, updatedAt: this.#now(), pending: true });
    await this.#c.outbox_enqueue({ kind: 'contact_create', payloadJson: JSON.stringify({ id, blob }) });
    await this.#runDrain();
    await this.refreshFromStore();
    return { ...record, id };
  }

  async update(id, record) {
    const taken = ownershipError(this.list, record, id);
    if (taken) throw new Error(taken);
    const blob = await this.#encrypt(record);
    await this.#c.store_upsert_contact({ id, blob, updatedAt: this.#now(), pending: true });
    // A local contact's queued creation sends the current blob.
    if (!isLocalId(id)) await this.#c.outbox_enqueue({ kind: 'contact_update', payloadJson: JSON.stringify({ id, blob }) });
    await this.#runDrain();
    await this.refreshFromStore();
  }

  async remove(id) {
    const c = this.#c;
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
      await this.#runDrain();
    }
    await this.refreshFromStore();
  }

  /** The key of the first contact (in name order) with that address, when it is encryptable. */
  keyForEmail(address) {
    const lower = String(address ?? '').trim().toLowerCase();
    if (!this.encryptableEmails.has(lower)) return null;
    const hit = this.list.find(
      (x) => x.publicKeyArmored && x.emails.some((e) => e.trim().toLowerCase() === lower),
    );
    return hit ? hit.publicKeyArmored : null;
  }

  /** The contacts who have an account on the service (for chat), sorted by name. */
  async serviceContacts(ownUsername, rows = null) {
    const serviceRows = rows ?? (await this.#fetchServiceRows());
    const nameOf = new Map();
    for (const row of serviceRows) {
      const contact = await this.#decryptRow(row);
      if (!contact) continue;
      for (const e of normalisedEmails(contact)) if (!nameOf.has(e)) nameOf.set(e, contact.name);
    }
    if (nameOf.size === 0) return [];
    const found = await this.#lookup([...nameOf.keys()]);
    const out = [];
    for (const r of found.internal) {
      if (!r?.username || r.username === ownUsername || out.some((x) => x.username === r.username)) continue;
      const name = nameOf.get(String(r.email ?? '').toLowerCase()) || r.username;
      out.push({ username: r.username, name, publicKeyArmored: r.publicKeyArmored ?? '' });
    }
    return out.sort(byName);
  }
}

/** This window's contacts store; the sync pass pulls through it. */
export const contacts = new ContactsStore();
installSyncHooks({ pullContacts: () => contacts.pullContacts() });
onSignedOut(() => contacts.clear());
