// A stand-in for the back end's file commands and the service's files API in unit tests: an
// in-memory local copy (files, folders, content, outbox, key/value entries) with the commands'
// behaviour, text "encryption" that keeps the recipient visible, and a scripted service reached
// through the request function. Every command call is checked against the declared argument
// keys of app/commands.js, so a misspelt key fails here as it would in the application.

import { DECLARED } from '../../app/commands.js';
import { setApiFetch, setBaseOrigin, resetApiState } from '../../app/api.js';
import { createRequestShim } from '../../app/shim.js';

export const OWN_KEY = 'OWN-KEY';

/** "Encryption" to one key that tests can read back: ENC(key)payload. */
export const enc = (key, text) => `ENC(${key})${text}`;
export function dec(text) {
  const m = /^ENC\(([^)]*)\)([\s\S]*)$/.exec(String(text));
  if (!m) throw 'decryption failed';
  return { key: m[1], text: m[2] };
}

let nextRow = 1;

export function createBackEnd() {
  const b = {
    files: new Map(),
    folders: new Map(),
    outbox: [],
    kv: new Map(),
    slots: new Map(),
    fingerprints: [],
    parsedFingerprints: {},
    calls: [],
    fail: {},
    /** (args) => {status, headers, body} or a thrown text: the upload commands' answers. */
    upload: null,
    replace: null,
  };

  b.addFile = (f) => {
    const row = { parentId: null, headersBlob: enc(OWN_KEY, JSON.stringify({ filename: f.name ?? f.id, contentType: 'text/plain' })), sizeBytes: 1, createdAt: '2026-01-01T00:00:00Z', deletedAt: null, version: 1, content: null, serverPurgedAt: null, ...f };
    delete row.name;
    b.files.set(row.id, row);
    return row;
  };
  b.addFolder = (f) => b.folders.set(f.id, { parentId: null, headersBlob: enc(OWN_KEY, JSON.stringify({ name: f.id })), createdAt: '2026-01-01T00:00:00Z', ...f });
  b.queue = (kind, payload, extra = {}) => {
    const id = nextRow++;
    const row = { id, opId: `op${id}`, kind, payloadJson: typeof payload === 'string' ? payload : JSON.stringify(payload), attempts: 0, ...extra };
    b.outbox.push(row);
    return row;
  };
  b.kinds = () => b.outbox.map((r) => r.kind);
  b.payloads = (kind) => b.outbox.filter((r) => r.kind === kind).map((r) => JSON.parse(r.payloadJson));
  b.named = (name) => b.calls.filter((c) => c.name === name).map((c) => c.args);

  const listRow = (f) => ({
    id: f.id,
    parentId: f.parentId,
    headersBlob: f.headersBlob,
    sizeBytes: f.sizeBytes,
    createdAt: f.createdAt,
    deletedAt: f.deletedAt,
    hasContent: f.content != null,
    version: f.version,
    serverPurgedAt: f.serverPurgedAt,
    name: f.cachedName ?? null,
    contentType: f.cachedType ?? null,
    keep: false,
  });

  const commands = {
    crypto_encrypt: ({ plaintext, recipients }) => enc(recipients.join(','), plaintext),
    crypto_decrypt_text: ({ armored }) => dec(armored).text,
    crypto_encrypt_binary_b64: ({ plaintextB64, recipients }) => btoa(enc(recipients.join(','), atob(plaintextB64))),
    crypto_decrypt_binary_b64: ({ ciphertextB64 }) => btoa(dec(atob(ciphertextB64)).text),
    crypto_parse_public_key: ({ armored }) => {
      if (!(armored in b.parsedFingerprints)) throw 'not a key';
      return { fingerprint: b.parsedFingerprints[armored] };
    },
    share_fingerprints: () => b.fingerprints,
    share_refresh: () => [],
    store_kv_get: ({ key }) => b.kv.get(key) ?? null,
    store_kv_set: ({ key, value }) => void b.kv.set(key, value),
    store_list_files: ({ trashed }) => [...b.files.values()].filter((f) => (f.deletedAt != null) === trashed).map(listRow),
    store_list_file_folders: () => [...b.folders.values()].map((f) => ({ id: f.id, parentId: f.parentId, headersBlob: f.headersBlob, createdAt: f.createdAt, name: null, kind: null, keep: false })),
    store_set_file_name: ({ id, name, contentType }) => {
      const f = b.files.get(id);
      if (f) Object.assign(f, { cachedName: name, cachedType: contentType });
    },
    store_set_file_folder_name: () => null,
    store_insert_local_file: ({ id, parentId, headersBlob, sizeBytes, createdAt, contentB64 }) =>
      void b.files.set(id, { id, parentId, headersBlob, sizeBytes, createdAt, deletedAt: null, version: 0, content: contentB64, serverPurgedAt: null }),
    store_encrypt_insert_upload: ({ id, parentId, headersBlob, createdAt, recipients }) => {
      b.files.set(id, { id, parentId, headersBlob, sizeBytes: 5, createdAt, deletedAt: null, version: 0, content: btoa(enc(recipients[0], 'disk!')), serverPurgedAt: null });
      return 5;
    },
    // As the store does: content for a file it does not hold goes nowhere, without an error.
    store_replace_file_content: ({ id, contentB64, sizeBytes }) => b.files.has(id) && void Object.assign(b.files.get(id), { content: contentB64, sizeBytes }),
    store_encrypt_replace_file_content: ({ id, plaintextB64, recipients }) =>
      b.files.has(id) && void Object.assign(b.files.get(id), { content: btoa(enc(recipients.join(','), atob(plaintextB64))), sizeBytes: atob(plaintextB64).length }),
    store_file_set_deleted: ({ id, deletedAt }) => void (b.files.get(id).deletedAt = deletedAt),
    store_clone_purged_file_for_reupload: ({ id, newId }) => {
      const f = b.files.get(id);
      b.files.set(newId, { ...f, id: newId, deletedAt: null, serverPurgedAt: null });
      return { id: newId, parentId: f.parentId, headersBlob: f.headersBlob, sizeBytes: f.sizeBytes };
    },
    store_delete_file: ({ id }) => void b.files.delete(id),
    store_file_set_parent: ({ id, parentId }) => void (b.files.get(id).parentId = parentId),
    store_file_set_headers: ({ id, headersBlob }) => void (b.files.get(id).headersBlob = headersBlob),
    store_file_has_content: ({ id }) => b.files.get(id)?.content != null,
    store_file_content_b64: ({ id }) => {
      const c = b.files.get(id)?.content;
      if (c == null) throw 'file content not synced';
      return c;
    },
    store_upsert_file: ({ id, parentId, headersBlob, sizeBytes, createdAt, deletedAt, version }) => {
      const old = b.files.get(id);
      b.files.set(id, { ...(old ?? { content: null, serverPurgedAt: null }), id, parentId, headersBlob, sizeBytes, createdAt, deletedAt, version: version ?? old?.version ?? 0 });
    },
    store_copy_file_content: ({ fromId, toId }) => {
      const from = b.files.get(fromId);
      if (from?.content == null) throw 'file content not synced';
      b.files.get(toId).content = from.content;
    },
    store_clear_file_content: ({ id }) => void (b.files.get(id).content = null),
    store_set_file_version: ({ id, version }) => void (b.files.get(id).version = version),
    store_mark_file_server_purged: ({ id }) => void (b.files.get(id).serverPurgedAt = '2026-02-02T00:00:00Z'),
    store_upsert_file_folder: ({ id, parentId, headersBlob, createdAt, deletedAt }) => void b.folders.set(id, { id, parentId, headersBlob, createdAt, deletedAt }),
    store_delete_file_folder: ({ id }) => void b.folders.delete(id),
    store_files_needing_content: ({ limit }) => [...b.files.values()].filter((f) => f.content == null && f.deletedAt == null && !f.id.startsWith('local:')).slice(0, limit).map((f) => f.id),
    store_fetch_file_content: ({ id }) => {
      b.files.get(id).content = btoa(enc(OWN_KEY, `fetched ${id}`));
    },
    store_list_outbox: () => b.outbox.map((r) => ({ ...r })),
    outbox_enqueue: ({ kind, payloadJson }) => b.queue(kind, payloadJson).opId,
    outbox_remove: ({ id }) => {
      b.outbox = b.outbox.filter((r) => r.id !== id);
    },
    outbox_bump: ({ id }) => {
      const r = b.outbox.find((x) => x.id === id);
      if (r) r.attempts += 1;
    },
    sync_push: () => ({ pushed: 0 }),
    http_upload_file_from_store: (args) => b.upload(args),
    http_blob_replace_from_store: (args) => b.replace(args),
    drive_activity_update: () => null,
    drive_home_folder: () => null,
    handoff_set: ({ key, json }) => void b.slots.set(key, json),
    handoff_take: ({ key }) => {
      const v = b.slots.get(key) ?? null;
      b.slots.delete(key);
      return v;
    },
  };

  b.invoke = async (name, args = {}) => {
    const declared = DECLARED.get(name);
    if (!declared) throw `undeclared command ${name}`;
    for (const k of Object.keys(args)) if (!declared.includes(k)) throw `${name}: unknown argument ${k}`;
    b.calls.push({ name, args });
    if (b.fail[name]) throw b.fail[name];
    const fn = commands[name];
    if (!fn) throw `no stand-in for ${name}`;
    return fn(args);
  };
  return b;
}

/**
 * A scripted service behind the request function: `handler(method, path, body)` answers
 * {status, body, headers}. Answers the log of requests ({method, path, body}).
 */
export function installService(handler) {
  resetApiState();
  setBaseOrigin('https://svc.test');
  const log = [];
  const hostInvoke = async (name, { req }) => {
    const path = req.url.replace('https://svc.test', '');
    let body = req.body;
    if (req.bodyB64 !== undefined) body = Uint8Array.from(atob(req.bodyB64), (c) => c.charCodeAt(0));
    if (name === 'http_request_multipart') body = { fields: req.fields, files: req.files };
    log.push({ method: req.method, path, body, headers: req.headers });
    const answer = await handler(req.method, path, body);
    const text = answer.body === undefined ? '' : typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
    return { status: answer.status ?? 200, headers: answer.headers ?? [], body: text };
  };
  setApiFetch(createRequestShim({ invoke: hostInvoke }));
  return log;
}
