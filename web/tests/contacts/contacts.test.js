// The contacts store over an in-memory copy of the store's contact rows and outbox, with the
// window's real drain and contact delivery, and a service that can be switched off.
import { describe, it, expect } from 'vitest';
import { ContactsStore } from '../../contacts/contacts.svelte.js';
import { createDrains } from '../../sync/drains.js';
import { createContactDelivery } from '../../contacts/contacts-delivery.js';
import {
  addressTakenError,
  checkPublicKey,
  groupContacts,
  readRecord,
  rowTitle,
  UNCATEGORISED,
} from '../../contacts/record.js';

function world() {
  const rows = new Map(); // id -> { id, blob, updatedAt, pending }
  const outbox = [];
  let nextRow = 1;
  const service = { online: true, rows: new Map(), requests: [], nextId: 1 };

  const commands = {
    store_list_contacts: async () => [...rows.values()].map((r) => ({ ...r })),
    store_upsert_contact: async (r) => void rows.set(r.id, { ...r }),
    store_delete_contact: async ({ id }) => void rows.delete(id),
    store_promote_contact: async ({ localId, serverId }) => {
      const r = rows.get(localId);
      rows.delete(localId);
      if (r) rows.set(serverId, { ...r, id: serverId, pending: false });
    },
    store_clear_contact_pending: async ({ id }) => {
      const r = rows.get(id);
      if (r) r.pending = false;
    },
    // The back end's rule: service rows win unless the local row is pending; unlisted rows that
    // are not pending go.
    store_reconcile_contacts: async ({ rows: theirs }) => {
      for (const t of theirs) if (!rows.get(t.id)?.pending) rows.set(t.id, { ...t, pending: false });
      const ids = new Set(theirs.map((t) => t.id));
      for (const [id, r] of [...rows]) if (!r.pending && !ids.has(id)) rows.delete(id);
    },
    store_sync_contact_keys: async () => null,
    store_list_outbox: async () => outbox.map((r) => ({ ...r })),
    outbox_enqueue: async ({ kind, payloadJson }) => {
      outbox.push({ id: nextRow++, opId: `op${nextRow}`, kind, payloadJson, attempts: 0, lastAttemptAt: null });
      return 'op';
    },
    outbox_remove: async ({ id }) => {
      const i = outbox.findIndex((r) => r.id === id);
      if (i >= 0) outbox.splice(i, 1);
    },
    outbox_bump: async ({ id }) => {
      const r = outbox.find((x) => x.id === id);
      if (r) r.attempts += 1;
    },
  };

  const json = (status, body) => new Response(body === undefined ? null : JSON.stringify(body), { status });
  async function fetch(path, init = {}) {
    if (!service.online) throw new Error('network down');
    const method = init.method ?? 'GET';
    service.requests.push(`${method} ${path}`);
    const body = init.body ? JSON.parse(init.body) : null;
    if (path === '/api/contacts' && method === 'GET') return json(200, { contacts: [...service.rows.values()] });
    if (path === '/api/contacts' && method === 'POST') {
      const id = `srv${service.nextId++}`;
      service.rows.set(id, { id, blob: body.blob, updatedAt: 't' });
      return json(200, { id });
    }
    const id = decodeURIComponent(path.slice('/api/contacts/'.length));
    if (method === 'PUT') service.rows.set(id, { id, blob: body.blob, updatedAt: 't2' });
    if (method === 'DELETE') service.rows.delete(id);
    return json(200, {});
  }

  const crypto = {
    encryptToKeys: async (text, keys) => `enc[${keys.join()}]:${text}`,
    decryptText: async (armored) => {
      if (!armored.startsWith('enc[')) throw new Error('cannot decrypt');
      return armored.slice(armored.indexOf(':') + 1);
    },
    parsePublicKey: async (armored) => {
      if (armored === 'garbage') throw new Error('not a key');
      return { userIds: [], fingerprint: 'ab'.repeat(20), isPrivate: armored === 'secret', canEncrypt: armored !== 'sign-only' };
    },
  };

  const drains = createDrains({ commands, deliverContact: createContactDelivery({ fetch, commands }) });
  let n = 0;
  const store = new ContactsStore({
    commands,
    fetch,
    crypto: () => crypto,
    ownPublicKey: () => 'OWN',
    token: () => 'tok',
    drainContacts: (t) => drains.drainContacts(t),
    uuid: () => `u${++n}`,
    now: () => '2026-12-15T00:00:00Z',
  });
  return { store, rows, outbox, service, commands };
}

const person = (name, emails, extra = {}) => ({ name, emails, phone: '', note: '', category: '', publicKeyArmored: '', ...extra });

describe('contacts store', () => {
  it('a contact created and deleted offline never reaches the service', async () => {
    const w = world();
    w.service.online = false;
    const c = await w.store.add(person('Ann', ['ann@example.org']));
    expect(c.id).toBe('local:u1');
    expect(w.outbox.map((r) => r.kind)).toEqual(['contact_create']);
    await w.store.remove(c.id);
    expect(w.outbox).toEqual([]);
    w.service.online = true;
    await w.store.load();
    expect(w.service.requests).toEqual(['GET /api/contacts']);
    expect(w.store.list).toEqual([]);
  });

  it('a contact edited twice before its creation went out is created with the latest blob', async () => {
    const w = world();
    w.service.online = false;
    const c = await w.store.add(person('Ann', ['ann@example.org']));
    await w.store.update(c.id, person('Ann B', ['ann@example.org']));
    await w.store.update(c.id, person('Ann C', ['ann@example.org']));
    expect(w.outbox.map((r) => r.kind)).toEqual(['contact_create']);
    w.service.online = true;
    await w.store.load();
    expect(w.service.requests.filter((r) => r.startsWith('POST'))).toEqual(['POST /api/contacts']);
    const [created] = [...w.service.rows.values()];
    expect(JSON.parse(created.blob.slice(created.blob.indexOf(':') + 1)).name).toBe('Ann C');
    expect(w.store.list.map((x) => [x.id, x.name])).toEqual([['srv1', 'Ann C']]);
    expect(w.rows.get('srv1').pending).toBe(false);
  });

  it('a pending edit survives a pull; a contact the service dropped goes unless pending', async () => {
    const w = world();
    await w.store.add(person('Ann', ['ann@example.org']));
    await w.store.add(person('Bob', ['bob@example.org']));
    expect([...w.service.rows.keys()]).toEqual(['srv1', 'srv2']);
    // Offline edit of Ann, and Bob deleted on another device.
    w.service.online = false;
    await w.store.update('srv1', person('Ann Edited', ['ann@example.org']));
    w.service.rows.delete('srv2');
    w.service.online = true;
    // The pull runs before the queued update reaches the service here.
    await w.store.pullContacts();
    await w.store.refreshFromStore();
    expect(w.store.list.map((x) => x.name)).toEqual(['Ann Edited']);
  });

  it('refuses an address another contact has, whatever its case and spaces', async () => {
    const w = world();
    await w.store.add(person('Ann', ['Ann@Example.org']));
    await expect(w.store.add(person('Other', ['  ann@example.ORG ']))).rejects.toThrow(
      'Ann@Example.org already belongs to “Ann”. One contact per address.',
    );
    expect(addressTakenError(w.store.list, [' ANN@example.org'])).toBe(
      'ann@example.org is already on the contact “Ann”. An address can belong to only one contact.',
    );
    // The contact itself may keep its address.
    await w.store.update(w.store.list[0].id, person('Ann', ['ann@example.org']));
  });

  it('only contacts whose key parses and can encrypt make addresses encryptable', async () => {
    const w = world();
    await w.store.add(person('Ann', ['ann@example.org', 'a2@example.org'], { publicKeyArmored: 'sign-only' }));
    await w.store.add(person('Bob', [' Bob@Example.org'], { publicKeyArmored: 'good' }));
    await w.store.add(person('Cy', ['cy@example.org'], { publicKeyArmored: 'garbage' }));
    expect([...w.store.encryptableEmails]).toEqual(['bob@example.org']);
    expect(w.store.keyForEmail('BOB@example.org ')).toBe('good');
    expect(w.store.keyForEmail('ann@example.org')).toBeNull();
  });

  it('a blob that cannot be decrypted drops that contact without an error', async () => {
    const w = world();
    await w.store.add(person('Ann', ['ann@example.org']));
    w.rows.set('bad', { id: 'bad', blob: 'not ours', updatedAt: 'x', pending: false });
    w.service.online = false;
    await w.store.load();
    expect(w.store.error).toBe('');
    expect(w.store.list.map((x) => x.name)).toEqual(['Ann']);
  });
});

describe('contact records and the panel rules', () => {
  it('reads every field by its rule', () => {
    expect(readRecord({ name: 3, emails: ['a', 4, null, 'b'], phone: '1', publicKeyArmored: null })).toEqual({
      name: '',
      emails: ['a', 'b'],
      phone: '1',
      note: '',
      category: '',
      publicKeyArmored: '',
    });
    expect(readRecord(null).emails).toEqual([]);
    expect(readRecord({ emails: 'a@b' }).emails).toEqual([]);
  });

  it('groups by trimmed category with Uncategorised last, names compared without case', () => {
    const list = [
      { id: '1', ...person('zed', [], { category: ' Work ' }) },
      { id: '2', ...person('', ['b@x'], {}) },
      { id: '3', ...person('Amy', [], { category: 'clients' }) },
      { id: '4', ...person('alf', [], { category: 'Family' }) },
      { id: '5', ...person('Ann', [], { category: 'Work' }) },
    ];
    const groups = groupContacts(list).map((g) => [g.category, g.contacts.map((c) => c.id)]);
    expect(groups).toEqual([
      ['clients', ['3']],
      ['Family', ['4']],
      ['Work', ['5', '1']],
      [UNCATEGORISED, ['2']],
    ]);
    expect(rowTitle(list[1])).toBe('b@x');
    expect(rowTitle({ name: '', emails: [' '] })).toBe('(no name)');
  });

  it('checks a pasted key', async () => {
    const parse = async (a) => {
      if (a === 'junk') throw new Error('bad');
      return { userIds: ['Ann <ann@x>'], fingerprint: 'abcdef0123456789abcdef0123456789abcdef01', isPrivate: a === 'sec' };
    };
    const reason = (text) => checkPublicKey(parse, text).then(() => 'ok', (e) => e.reason);
    expect(await reason('   ')).toBe('empty');
    expect(await reason('junk')).toBe('not_a_key');
    expect(await reason('sec')).toBe('private_key');
    expect((await checkPublicKey(parse, ' pub ')).fingerprint).toBe('ABCD EF01 2345 6789 ABCD EF01 2345 6789 ABCD EF01');
  });
});
