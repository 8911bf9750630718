// The back end's commands as the interface calls them: one typed function per command, named
// exactly like the command, taking the command's camelCase arguments as one object.
//
//   import * as cmd from './commands.js';
//   const present = await cmd.cached_key_present({ username: 'ann' });
//
// Every call resolves with the command's JSON answer and rejects with its failure text (see
// bridge.js). Each declaration also lists the argument keys it sends; a unit test checks names and
// keys against the back end's command table, so a misspelt command or key fails there and not
// in the running application. Framework commands ("plugin:…") stay in bridge.js.
//
// Code that is handed its `invoke` (a window's own, or a test's stand-in) passes it second:
//
//   const rows = await cmd.store_list_files({ trashed: false }, invoke);
//   const held = await cmd.share_fingerprints({}, invoke);

import { invoke as bridgeInvoke } from './bridge.js';

/** Command name → the argument keys the interface sends. */
export const DECLARED = new Map();

/** @typedef {(command: string, args?: any) => Promise<any>} Invoke */
/** @typedef {Record<string, never>} NoArgs */

/**
 * @param {string} name
 * @param {string[]} keys
 * @returns {(args?: any, via?: Invoke) => Promise<any>}
 */
function command(name, ...keys) {
  DECLARED.set(name, keys);
  return (args, via = bridgeInvoke) => via(name, args ?? {});
}

/**
 * Runs `call` with each of the secret texts `secrets` (a passphrase) as its UTF-8 bytes, and
 * zeroes the bytes once the call has settled. The back end reads such an argument as the text
 * (the table's arguments that take the byte form); the desktop host carries bytes beside the
 * call's text, so that no further string of the page's engine, which nothing can overwrite,
 * holds the secret.
 *
 *   await withSecretBytes([passphrase], (p) => cmd.crypto_unlock({ blob, passphrase: p }));
 *
 * @template T
 * @param {string[]} secrets
 * @param {(...bytes: Uint8Array[]) => Promise<T>} call
 * @returns {Promise<T>}
 */
export async function withSecretBytes(secrets, call) {
  const encoder = new TextEncoder();
  const bytes = secrets.map((s) => encoder.encode(String(s ?? '')));
  try {
    return await call(...bytes);
  } finally {
    for (const b of bytes) b.fill(0);
  }
}

/** @typedef {{ username: string }} UserArgs */
/** @typedef {{ key: string }} KvKey */
/** @typedef {{ ok: boolean, shareId?: string, version?: number, owner?: string, reason?: string }} ShareRefreshEntry */
/** @typedef {{ fingerprint: string, [k: string]: unknown }} KeyInfo */

// Shell.
/** @type {(args: { line: string }, via?: Invoke) => Promise<null>} */
export const app_log = command('app_log', 'line');
/** @type {(args: { title: string, message: string, kind?: string }, via?: Invoke) => Promise<boolean>} */
export const native_confirm = command('native_confirm', 'title', 'message', 'kind');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<string | null>} */
export const app_log_path = command('app_log_path');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const app_log_reveal = command('app_log_reveal');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const open_files_window = command('open_files_window');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const open_docs_window = command('open_docs_window');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const open_chat_window = command('open_chat_window');
/** The other open windows whose page holds its close (they have unsaved work). */
/** @type {(args?: NoArgs, via?: Invoke) => Promise<string[]>} */
export const windows_holding_close = command('windows_holding_close');

// Keys.
/** @typedef {string | Uint8Array} SecretText a text, or its UTF-8 bytes (withSecretBytes) */

/** @type {(args: { blob: string, passphrase: SecretText }, via?: Invoke) => Promise<string>} */
export const crypto_unlock = command('crypto_unlock', 'blob', 'passphrase');
/** @type {(args: UserArgs & { passphrase: SecretText }, via?: Invoke) => Promise<string>} */
export const crypto_unlock_cached = command('crypto_unlock_cached', 'username', 'passphrase');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<boolean>} */
export const crypto_is_unlocked = command('crypto_is_unlocked');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const crypto_lock = command('crypto_lock');
/** @type {(args: { publicKeyArmored: string }, via?: Invoke) => Promise<boolean>} */
export const crypto_matches_account = command('crypto_matches_account', 'publicKeyArmored');
/** @type {(args: { armored: string }, via?: Invoke) => Promise<KeyInfo>} */
export const crypto_parse_public_key = command('crypto_parse_public_key', 'armored');
/** @type {(args: { blob: string, oldPassphrase: SecretText, newPassphrase: SecretText }, via?: Invoke) => Promise<string>} */
export const crypto_rewrap_key = command('crypto_rewrap_key', 'blob', 'oldPassphrase', 'newPassphrase');
/** @type {(args: { armored: string, limitMib?: number }, via?: Invoke) => Promise<string>} */
export const crypto_decrypt_text = command('crypto_decrypt_text', 'armored', 'limitMib');
/** @type {(args: { armored: string, signers: string[], limitMib?: number }, via?: Invoke) => Promise<{ text?: string, sig?: string }>} */
export const crypto_decrypt_text_verified = command('crypto_decrypt_text_verified', 'armored', 'signers', 'limitMib');
/** @type {(args: { ciphertextB64: string }, via?: Invoke) => Promise<string>} */
export const crypto_decrypt_binary_b64 = command('crypto_decrypt_binary_b64', 'ciphertextB64');
/** @type {(args: { plaintextB64: string, recipients: string[] }, via?: Invoke) => Promise<string>} */
export const crypto_encrypt_binary_b64 = command('crypto_encrypt_binary_b64', 'plaintextB64', 'recipients');
/** @type {(args: { plaintext: string, isBinary: boolean, recipients: string[], sign: boolean, wildcard: boolean }, via?: Invoke) => Promise<string>} */
export const crypto_encrypt = command('crypto_encrypt', 'plaintext', 'isBinary', 'recipients', 'sign', 'wildcard');
/** @type {(args: { content: string }, via?: Invoke) => Promise<string>} */
export const crypto_sign_detached = command('crypto_sign_detached', 'content');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<ShareRefreshEntry[]>} */
export const share_refresh = command('share_refresh');
/** @type {(args: { shareId: string, version: number }, via?: Invoke) => Promise<unknown>} */
export const share_generate_key = command('share_generate_key', 'shareId', 'version');
/** @type {(args: { shareId: string, version: number, kind: string, member: string, memberPublicKeyArmored: string, signer: string }, via?: Invoke) => Promise<unknown>} */
export const share_wrap = command('share_wrap', 'shareId', 'version', 'kind', 'member', 'memberPublicKeyArmored', 'signer');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<unknown>} */
export const share_fingerprints = command('share_fingerprints');

// Local data: the account on this device.
/** @type {(args: UserArgs, via?: Invoke) => Promise<boolean>} */
export const cached_key_present = command('cached_key_present', 'username');
/** @type {(args: UserArgs, via?: Invoke) => Promise<string | null>} */
export const cached_key_blob = command('cached_key_blob', 'username');
/** @type {(args: UserArgs & { blob: string }, via?: Invoke) => Promise<null>} */
export const cache_key = command('cache_key', 'username', 'blob');
/** @type {(args: UserArgs, via?: Invoke) => Promise<boolean>} */
export const is_trusted = command('is_trusted', 'username');
/** @type {(args: UserArgs & { trusted: boolean }, via?: Invoke) => Promise<null>} */
export const set_trusted = command('set_trusted', 'username', 'trusted');
/** @type {(args: UserArgs, via?: Invoke) => Promise<unknown>} */
export const store_open = command('store_open', 'username');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const persist_session = command('persist_session');
/** @type {(args: UserArgs, via?: Invoke) => Promise<null>} */
export const set_aside_account = command('set_aside_account', 'username');
/** @type {(args: UserArgs & { revoked?: boolean }, via?: Invoke) => Promise<null>} */
export const wipe_account = command('wipe_account', 'username', 'revoked');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const sign_out = command('sign_out');
/** @type {(args: UserArgs, via?: Invoke) => Promise<null>} */
export const forget_cached_key = command('forget_cached_key', 'username');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<string>} */
export const device_name = command('device_name');
/** @type {(args: { base: string }, via?: Invoke) => Promise<null>} */
export const net_set_base = command('net_set_base', 'base');

// Local data: the store.
/** @type {(args: KvKey, via?: Invoke) => Promise<string | null>} */
export const store_kv_get = command('store_kv_get', 'key');
/** @type {(args: KvKey & { value: string }, via?: Invoke) => Promise<null>} */
export const store_kv_set = command('store_kv_set', 'key', 'value');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<{ ok?: boolean } | null>} */
export const store_check_integrity = command('store_check_integrity');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const store_repair = command('store_repair');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<Record<string, number>>} */
export const store_usage = command('store_usage');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const store_resync_account = command('store_resync_account');
/** @type {(args: { limit: number }, via?: Invoke) => Promise<{ rows: number, what: string, reason: string, detail: string }[]>} */
export const store_recent_deletions = command('store_recent_deletions', 'limit');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<any[]>} */
export const store_list_file_folders = command('store_list_file_folders');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<any[]>} */
export const store_list_accounts = command('store_list_accounts');
/** @type {(args: { accountId: string, folderId: string, limit?: number, previews?: number, compact?: boolean }, via?: Invoke) => Promise<any[]>} */
export const store_list_folder = command('store_list_folder', 'accountId', 'folderId', 'limit', 'previews', 'compact');
/** @type {(args: { ids: string[] }, via?: Invoke) => Promise<(string | null)[]>} */
export const store_list_previews = command('store_list_previews', 'ids');
/** @type {(args: { accounts: any[], authoritative: boolean }, via?: Invoke) => Promise<null>} */
export const store_replace_structure = command('store_replace_structure', 'accounts', 'authoritative');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<any[]>} */
export const store_list_external_accounts = command('store_list_external_accounts');
/** @type {(args: { account: Record<string, unknown> }, via?: Invoke) => Promise<string>} */
export const store_add_external_account = command('store_add_external_account', 'account');
/** @type {(args: { id: string, account: Record<string, unknown> }, via?: Invoke) => Promise<null>} */
export const store_update_external_account = command('store_update_external_account', 'id', 'account');
/** @type {(args: { id: string }, via?: Invoke) => Promise<null>} */
export const store_delete_external_account = command('store_delete_external_account', 'id');
/** @type {(args: { accountId: string }, via?: Invoke) => Promise<boolean>} */
export const store_has_external_key = command('store_has_external_key', 'accountId');
/** @type {(args: { accountId: string, privateKey: string, passphrase: SecretText }, via?: Invoke) => Promise<null>} */
export const store_set_external_key = command('store_set_external_key', 'accountId', 'privateKey', 'passphrase');
/** @type {(args: { id: string, der: number[] | null }, via?: Invoke) => Promise<null>} */
export const store_set_pinned_cert = command('store_set_pinned_cert', 'id', 'der');
/** @type {(args: { accountId: string, to: string[], cc: string[], subject: string, body: string, encryptTo: string[], bodyHtml: string, attachments: { filename: string, contentType: string, bytesBase64: string }[] }, via?: Invoke) => Promise<null>} */
export const smtp_send = command('smtp_send', 'accountId', 'to', 'cc', 'subject', 'body', 'encryptTo', 'bodyHtml', 'attachments');
/** @type {(args: { id: string }, via?: Invoke) => Promise<unknown>} */
export const imap_test_connection = command('imap_test_connection', 'id');
/** @type {(args: { host: string, port: number, security: string }, via?: Invoke) => Promise<number[]>} */
export const imap_probe_certificate = command('imap_probe_certificate', 'host', 'port', 'security');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<number>} */
export const store_board_unread_total = command('store_board_unread_total');

// Local data: chat boards.
/** @type {(args?: NoArgs, via?: Invoke) => Promise<any[]>} */
export const store_list_boards = command('store_list_boards');
/** @type {(args: { boardId: string }, via?: Invoke) => Promise<any[]>} */
export const store_list_board_messages = command('store_list_board_messages', 'boardId');
/** @type {(args: { board: object }, via?: Invoke) => Promise<null>} */
export const store_upsert_board = command('store_upsert_board', 'board');
/** @type {(args: { message: object }, via?: Invoke) => Promise<null>} */
export const store_upsert_board_message = command('store_upsert_board_message', 'message');
/** @type {(args: { boardId: string }, via?: Invoke) => Promise<string[]>} */
export const store_board_message_ids = command('store_board_message_ids', 'boardId');
/** @type {(args: { id: string, isRead: boolean, readByJson: string | null }, via?: Invoke) => Promise<null>} */
export const store_set_board_message_status = command('store_set_board_message_status', 'id', 'isRead', 'readByJson');
/** @type {(args: { keepIds: string[] }, via?: Invoke) => Promise<null>} */
export const store_prune_boards = command('store_prune_boards', 'keepIds');
/** @type {(args: { boardId: string }, via?: Invoke) => Promise<null>} */
export const store_mark_board_read = command('store_mark_board_read', 'boardId');
/** @type {(args: { id: string }, via?: Invoke) => Promise<null>} */
export const store_delete_board = command('store_delete_board', 'id');
/** @type {(args: { id: string }, via?: Invoke) => Promise<any>} */
export const store_board_attachment = command('store_board_attachment', 'id');
/** @type {(args: { id: string, boardMessageId: string, filename: string, mime: string, contentB64: string }, via?: Invoke) => Promise<null>} */
export const store_put_board_attachment = command('store_put_board_attachment', 'id', 'boardMessageId', 'filename', 'mime', 'contentB64');
/** @type {(args: { id: string }, via?: Invoke) => Promise<number[]>} */
export const store_file_decrypt_bin = command('store_file_decrypt_bin', 'id');

// Local data: mail lists and message state.
/** @type {(args?: NoArgs, via?: Invoke) => Promise<any[]>} */
export const store_list_all_unread = command('store_list_all_unread');
/** @type {(args: { query: string, limit?: number }, via?: Invoke) => Promise<any[]>} */
export const store_search_messages = command('store_search_messages', 'query', 'limit');
/** @type {(args: { id: string, read: boolean }, via?: Invoke) => Promise<null>} */
export const store_set_read = command('store_set_read', 'id', 'read');
/** @type {(args: { id: string, flag: string | null }, via?: Invoke) => Promise<null>} */
export const store_set_flag = command('store_set_flag', 'id', 'flag');
/** @type {(args: { id: string, deletedAt: string | null }, via?: Invoke) => Promise<null>} */
export const store_set_deleted = command('store_set_deleted', 'id', 'deletedAt');
/** @type {(args: { id: string, parentId: string | null }, via?: Invoke) => Promise<null>} */
export const store_set_folder = command('store_set_folder', 'id', 'parentId');
/** @type {(args: { id: string }, via?: Invoke) => Promise<null>} */
export const store_delete_message_local = command('store_delete_message_local', 'id');
/** @type {(args: { accountId: string | null }, via?: Invoke) => Promise<unknown>} */
export const store_mark_trashed_server_purged = command('store_mark_trashed_server_purged', 'accountId');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<unknown>} */
export const store_empty_local_trash = command('store_empty_local_trash');
/** @type {(args: { folderId: string }, via?: Invoke) => Promise<null>} */
export const store_forget_folder = command('store_forget_folder', 'folderId');
/** @type {(args: { accountId: string, name: string }, via?: Invoke) => Promise<unknown>} */
export const imap_create_folder = command('imap_create_folder', 'accountId', 'name');
/** @type {(args: { accountId: string, from: string, to: string }, via?: Invoke) => Promise<unknown>} */
export const imap_rename_folder = command('imap_rename_folder', 'accountId', 'from', 'to');
/** @type {(args: { accountId: string, name: string }, via?: Invoke) => Promise<unknown>} */
export const imap_delete_folder = command('imap_delete_folder', 'accountId', 'name');
/** @type {(args: { accountId: string, folderId: string }, via?: Invoke) => Promise<unknown>} */
export const imap_fetch_folder = command('imap_fetch_folder', 'accountId', 'folderId');

// Sync and the outbox.
/** @type {(args?: NoArgs, via?: Invoke) => Promise<{ pushed: number, dropped: number, failed: number, lastError: string | null }>} */
export const sync_push = command('sync_push');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<{ changes: number, tombstones: number }>} */
export const sync_pull = command('sync_pull');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<any[]>} */
export const store_list_outbox = command('store_list_outbox');
/** @type {(args: { kind: string, payloadJson: string }, via?: Invoke) => Promise<string>} */
export const outbox_enqueue = command('outbox_enqueue', 'kind', 'payloadJson');
/** @type {(args: { id: number }, via?: Invoke) => Promise<null>} */
export const outbox_remove = command('outbox_remove', 'id');
/** @type {(args: { id: number }, via?: Invoke) => Promise<null>} */
export const outbox_bump = command('outbox_bump', 'id');
/** @type {(args: { limit: number }, via?: Invoke) => Promise<string[]>} */
export const store_messages_needing_body = command('store_messages_needing_body', 'limit');
/** @type {(args: { limit: number }, via?: Invoke) => Promise<string[]>} */
export const store_messages_needing_attachments = command('store_messages_needing_attachments', 'limit');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<{ id: string, blob: string, updatedAt: string, pending: boolean }[]>} */
export const store_list_contacts = command('store_list_contacts');
/** @type {(args: { localId: string, serverId: string }, via?: Invoke) => Promise<null>} */
export const store_promote_contact = command('store_promote_contact', 'localId', 'serverId');
/** @type {(args: { id: string }, via?: Invoke) => Promise<null>} */
export const store_clear_contact_pending = command('store_clear_contact_pending', 'id');
/** @type {(args: { id: string, blob: string, updatedAt: string, pending: boolean }, via?: Invoke) => Promise<null>} */
export const store_upsert_contact = command('store_upsert_contact', 'id', 'blob', 'updatedAt', 'pending');
/** @type {(args: { id: string }, via?: Invoke) => Promise<null>} */
export const store_delete_contact = command('store_delete_contact', 'id');
/** @type {(args: { rows: { id: string, blob: string, updatedAt: string }[] }, via?: Invoke) => Promise<null>} */
export const store_reconcile_contacts = command('store_reconcile_contacts', 'rows');
/** @type {(args: { keys: { email: string, publicKey: string }[] }, via?: Invoke) => Promise<null>} */
export const store_sync_contact_keys = command('store_sync_contact_keys', 'keys');
/** @type {(args: { path: string }, via?: Invoke) => Promise<string>} */
export const read_text_file = command('read_text_file', 'path');
/** @type {(args: { id: string, reason?: string }, via?: Invoke) => Promise<null>} */
export const store_delete_file = command('store_delete_file', 'id', 'reason');
/** @type {(args: { id: string }, via?: Invoke) => Promise<any>} */
export const imap_fetch = command('imap_fetch', 'id');

// Local data: one message's headers, body, sources and attachments (the reader).
/** @type {(args: { id: string }, via?: Invoke) => Promise<string | null>} */
export const store_get_headers = command('store_get_headers', 'id');
/** @type {(args: { id: string }, via?: Invoke) => Promise<string | null>} */
export const store_get_body = command('store_get_body', 'id');
/** @type {(args: { id: string, body: string }, via?: Invoke) => Promise<null>} */
export const store_set_body = command('store_set_body', 'id', 'body');
/** @type {(args: { id: string, sigStatus: string }, via?: Invoke) => Promise<null>} */
export const store_set_message_sig = command('store_set_message_sig', 'id', 'sigStatus');
/** @type {(args: { id: string }, via?: Invoke) => Promise<string | null>} */
export const store_get_html = command('store_get_html', 'id');
/** @type {(args: { id: string }, via?: Invoke) => Promise<string | null>} */
export const store_get_raw = command('store_get_raw', 'id');
/** @type {(args: { messageId: string }, via?: Invoke) => Promise<{ id: string, filename: string, mime: string, size: number }[]>} */
export const store_list_attachments = command('store_list_attachments', 'messageId');
/** @type {(args: { id: string }, via?: Invoke) => Promise<string>} */
export const store_attachment_b64 = command('store_attachment_b64', 'id');
/** @type {(args: { messageId: string, attachments: { filename: string, mime: string, bytesB64: string }[] }, via?: Invoke) => Promise<unknown>} */
export const store_put_attachments = command('store_put_attachments', 'messageId', 'attachments');
/** @type {(args: { id: string }, via?: Invoke) => Promise<string>} */
export const imap_fetch_body = command('imap_fetch_body', 'id');
/** @type {(args: { path: string, contentsB64: string }, via?: Invoke) => Promise<null>} */
export const write_file = command('write_file', 'path', 'contentsB64');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const webview_print = command('webview_print');
/** @type {(args: { html: string, policy: string }, via?: Invoke) => Promise<string>} */
export const message_frame_page = command('message_frame_page', 'html', 'policy');

// Local data: hand-over slots and files the user chose.
/** @type {(args: { key: string, json: string }, via?: Invoke) => Promise<null>} */
export const handoff_set = command('handoff_set', 'key', 'json');
/** @type {(args: KvKey, via?: Invoke) => Promise<string | null>} */
export const handoff_take = command('handoff_take', 'key');
/** @type {(args: { path: string, contents: string }, via?: Invoke) => Promise<null>} */
export const write_text_file = command('write_text_file', 'path', 'contents');

// Local data: the edit log of documents and notes.
/** @type {(args: { fileId: string, baseVersion: number, device: string }, via?: Invoke) => Promise<null>} */
export const store_log_doc_edit = command('store_log_doc_edit', 'fileId', 'baseVersion', 'device');
/** @type {(args: { fileId: string, newVersion: number }, via?: Invoke) => Promise<null>} */
export const store_mark_doc_edits_synced = command('store_mark_doc_edits_synced', 'fileId', 'newVersion');

// Local data: files and folders (web/files).
/** @type {(args: { trashed: boolean }, via?: Invoke) => Promise<any[]>} */
export const store_list_files = command('store_list_files', 'trashed');
/** @type {(args: { id: string, name: string, contentType: string }, via?: Invoke) => Promise<null>} */
export const store_set_file_name = command('store_set_file_name', 'id', 'name', 'contentType');
/** @type {(args: { id: string, name: string, kind?: string | null }, via?: Invoke) => Promise<null>} */
export const store_set_file_folder_name = command('store_set_file_folder_name', 'id', 'name', 'kind');
/** @type {(args: { id: string }, via?: Invoke) => Promise<string>} */
export const store_file_content_b64 = command('store_file_content_b64', 'id');
/** @type {(args: { id: string }, via?: Invoke) => Promise<boolean>} */
export const store_file_has_content = command('store_file_has_content', 'id');
/** @type {(args: { id: string, parentId: string | null, headersBlob: string, sizeBytes: number, createdAt: string, contentB64: string }, via?: Invoke) => Promise<null>} */
export const store_insert_local_file = command('store_insert_local_file', 'id', 'parentId', 'headersBlob', 'sizeBytes', 'createdAt', 'contentB64');
/** @type {(args: { id: string, parentId: string | null, headersBlob: string, createdAt: string, path: string, recipients: string[] }, via?: Invoke) => Promise<number>} */
export const store_encrypt_insert_upload = command('store_encrypt_insert_upload', 'id', 'parentId', 'headersBlob', 'createdAt', 'path', 'recipients');
/** @type {(args: { id: string, plaintextB64: string, recipients: string[] }, via?: Invoke) => Promise<null>} */
export const store_encrypt_replace_file_content = command('store_encrypt_replace_file_content', 'id', 'plaintextB64', 'recipients');
/** @type {(args: { id: string, contentB64: string, sizeBytes: number }, via?: Invoke) => Promise<null>} */
export const store_replace_file_content = command('store_replace_file_content', 'id', 'contentB64', 'sizeBytes');
/** @type {(args: { id: string, deletedAt: string | null }, via?: Invoke) => Promise<null>} */
export const store_file_set_deleted = command('store_file_set_deleted', 'id', 'deletedAt');
/** @type {(args: { id: string, newId: string }, via?: Invoke) => Promise<{ id: string, parentId: string | null, headersBlob: string, sizeBytes: number }>} */
export const store_clone_purged_file_for_reupload = command('store_clone_purged_file_for_reupload', 'id', 'newId');
/** @type {(args: { id: string, parentId: string | null }, via?: Invoke) => Promise<null>} */
export const store_file_set_parent = command('store_file_set_parent', 'id', 'parentId');
/** @type {(args: { id: string, headersBlob: string }, via?: Invoke) => Promise<null>} */
export const store_file_set_headers = command('store_file_set_headers', 'id', 'headersBlob');
/** @type {(args: { id: string, parentId: string | null, headersBlob: string, sizeBytes: number, createdAt: string, deletedAt: string | null, version?: number | null }, via?: Invoke) => Promise<null>} */
export const store_upsert_file = command('store_upsert_file', 'id', 'parentId', 'headersBlob', 'sizeBytes', 'createdAt', 'deletedAt', 'version');
/** @type {(args: { id: string, parentId: string | null, headersBlob: string, createdAt: string, deletedAt: string | null }, via?: Invoke) => Promise<null>} */
export const store_upsert_file_folder = command('store_upsert_file_folder', 'id', 'parentId', 'headersBlob', 'createdAt', 'deletedAt');
/** @type {(args: { id: string }, via?: Invoke) => Promise<null>} */
export const store_delete_file_folder = command('store_delete_file_folder', 'id');
/** @type {(args: { fromId: string, toId: string }, via?: Invoke) => Promise<null>} */
export const store_copy_file_content = command('store_copy_file_content', 'fromId', 'toId');
/** @type {(args: { id: string }, via?: Invoke) => Promise<null>} */
export const store_clear_file_content = command('store_clear_file_content', 'id');
/** @type {(args: { id: string, version: number, driveUpload?: boolean }, via?: Invoke) => Promise<null>} */
export const store_set_file_version = command('store_set_file_version', 'id', 'version', 'driveUpload');
/** @type {(args: { id: string }, via?: Invoke) => Promise<number>} */
export const store_mark_file_server_purged = command('store_mark_file_server_purged', 'id');
/** @type {(args: { limit: number, keptOnly?: boolean }, via?: Invoke) => Promise<string[]>} */
export const store_files_needing_content = command('store_files_needing_content', 'limit', 'keptOnly');
/** @type {(args: { id: string }, via?: Invoke) => Promise<null>} */
export const store_fetch_file_content = command('store_fetch_file_content', 'id');
/** @type {(args: { req: object, fileId: string }, via?: Invoke) => Promise<{ status: number, headers?: string[][], body?: string }>} */
export const http_upload_file_from_store = command('http_upload_file_from_store', 'req', 'fileId');
/** @type {(args: { req: object, fileId: string }, via?: Invoke) => Promise<{ status: number, headers?: string[][], body?: string }>} */
export const http_blob_replace_from_store = command('http_blob_replace_from_store', 'req', 'fileId');
/** @type {(args: { updates: { id: string, state: string, why: string }[] }, via?: Invoke) => Promise<null>} */
export const drive_activity_update = command('drive_activity_update', 'updates');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<string | null>} */
export const drive_home_folder = command('drive_home_folder');
/** @type {(args: { paths: string[] }, via?: Invoke) => Promise<{ path: string, relPath: string, sizeBytes: number }[]>} */
export const walk_upload_paths = command('walk_upload_paths', 'paths');
/** @type {(args: { id: string, path: string }, via?: Invoke) => Promise<null>} */
export const store_file_decrypt_to_path = command('store_file_decrypt_to_path', 'id', 'path');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<unknown>} */
export const store_empty_local_file_trash = command('store_empty_local_file_trash');

// Drive.
/** @type {(args?: NoArgs, via?: Invoke) => Promise<any>} */
export const drive_status = command('drive_status');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<any>} */
export const drive_take_notice = command('drive_take_notice');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const drive_resume = command('drive_resume');
/** @type {(args: { label: string }, via?: Invoke) => Promise<null>} */
export const drive_attach = command('drive_attach', 'label');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const drive_detach = command('drive_detach');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<string | null>} */
export const drive_remove = command('drive_remove');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<{ files: string[], pending: number }>} */
export const drive_unsent = command('drive_unsent');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<{ path: string, program: string }[]>} */
export const drive_open_files = command('drive_open_files');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<string>} */
export const drive_get_quit = command('drive_get_quit');
/** @type {(args: { choice: string }, via?: Invoke) => Promise<null>} */
export const drive_set_quit = command('drive_set_quit', 'choice');
/** @type {(args: { removeDrive: boolean }, via?: Invoke) => Promise<null>} */
export const drive_quit = command('drive_quit', 'removeDrive');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<{ sleep: boolean, idleHours: number }>} */
export const drive_get_auto = command('drive_get_auto');
/** @type {(args: { auto: { sleep: boolean, idleHours: number } }, via?: Invoke) => Promise<null>} */
export const drive_set_auto = command('drive_set_auto', 'auto');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const drive_set_warned = command('drive_set_warned');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<string[]>} */
export const drive_get_folders = command('drive_get_folders');
/** @type {(args: { ids: string[] }, via?: Invoke) => Promise<null>} */
export const drive_set_folders = command('drive_set_folders', 'ids');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<{ id: string, name: string, state: string, why?: string, at: string }[]>} */
export const drive_activity = command('drive_activity');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<null>} */
export const drive_activity_clear = command('drive_activity_clear');

// Service API client.
/** @type {(args: { req: object }, via?: Invoke) => Promise<{ status: number, headers?: string[][], body?: string }>} */
export const http_request = command('http_request', 'req');
/** @type {(args: { req: object }, via?: Invoke) => Promise<{ status: number, headers?: string[][], body?: string }>} */
export const http_request_multipart = command('http_request_multipart', 'req');
/** A GET of the service with the session, answered with the body's bytes (the image proxy's images). */
/** @type {(args: { url: string }, via?: Invoke) => Promise<Uint8Array | number[]>} */
export const http_get_bytes = command('http_get_bytes', 'url');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<unknown>} */
export const fetch_update_manifest = command('fetch_update_manifest');
/** @type {(args?: NoArgs, via?: Invoke) => Promise<string>} */
export const package_format = command('package_format');

// Desktop utilities.
/** @type {(args: { text: string, seconds: number }, via?: Invoke) => Promise<null>} */
export const secret_clipboard_copy = command('secret_clipboard_copy', 'text', 'seconds');
