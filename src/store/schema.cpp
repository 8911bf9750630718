/*
 * Holds the store's SQL scripts as constants; nothing is executed here. The baseline script
 * creates the tables, and the listing index can follow only once server_purged_at, which the
 * baseline messages table lacks, has been added. Deleting an account cascades to its folders,
 * messages and sync cursor, and a trigger then removes the messages' attachments, which have no
 * foreign key. The outbox uses AUTOINCREMENT so that a deleted row's id is not given out again.
 * The drop script leaves kv, external_accounts, external_keys and contact_keys in place, so their
 * contents outlive a cache reset.
 */
#include "store/detail/schema.hpp"

namespace quillmere::store {

// Within one account and folder the entries lie newest first, so a page of the listing is read off
// the front without a sort; this needs received_at in a format that sorts correctly as text. The
// columns after id let a query be answered from the index alone, and asking for one not listed
// sends it back to the message rows. SQLite uses this partial index only for queries whose WHERE
// implies deleted_at IS NULL. IF NOT EXISTS goes by name, so a store that already has the index
// keeps its old columns until it is dropped.
const std::string_view kListingIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_listing ON messages(account_id, folder_id,
  received_at DESC, id, is_read, has_attachments, encrypted, signed_ok, sig_status, from_name,
  from_email, subject, preview, flag, answered, forwarded, server_purged_at, deleted_at)
  WHERE deleted_at IS NULL;
)sql";

// Version 14 of the file format. Every statement is IF NOT EXISTS, so running it on a store that
// already has the tables changes nothing. Columns added by later migrations are not here: the
// migrations add them (and a store created now gets them the same way).
const std::string_view kBaselineSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  address TEXT NOT NULL,
  kind TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  glyph TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'system',
  parent_id TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  unread INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL,
  received_at TEXT NOT NULL,
  is_read INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  encrypted INTEGER NOT NULL DEFAULT 1,
  signed_ok INTEGER NOT NULL DEFAULT 0,
  sig_status TEXT NOT NULL DEFAULT 'none',
  flag TEXT,
  answered INTEGER NOT NULL DEFAULT 0,
  forwarded INTEGER NOT NULL DEFAULT 0,
  deleted_at TEXT,
  from_name TEXT,
  from_email TEXT NOT NULL,
  subject TEXT NOT NULL,
  preview TEXT NOT NULL DEFAULT '',
  headers_json TEXT,
  body_ciphertext TEXT,
  body_plaintext TEXT,
  body_html TEXT,
  raw_eml TEXT
);
CREATE INDEX IF NOT EXISTS idx_messages_folder ON messages(account_id, folder_id, received_at DESC);
-- The unread counts of the folder listing read only this small index, never the message rows.
CREATE INDEX IF NOT EXISTS idx_messages_unread ON messages(account_id, folder_id)
  WHERE is_read = 0 AND deleted_at IS NULL;
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  filename TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  content BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
-- Decrypted attachment bytes go with their message, whichever path deletes it (a folder that
-- is forgotten, a prune, a tombstone, a locked or vanished mailbox through the cascade).
CREATE TRIGGER IF NOT EXISTS attachments_follow_message AFTER DELETE ON messages BEGIN
  DELETE FROM attachments WHERE message_id = old.id;
END;
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  op_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sync_cursors (
  account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  cursor TEXT
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS external_accounts (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  email TEXT NOT NULL,
  protocol TEXT NOT NULL,
  in_host TEXT NOT NULL,
  in_port INTEGER NOT NULL,
  in_security TEXT NOT NULL,
  in_username TEXT NOT NULL,
  in_password TEXT NOT NULL,
  smtp_host TEXT NOT NULL,
  smtp_port INTEGER NOT NULL,
  smtp_security TEXT NOT NULL,
  smtp_username TEXT NOT NULL,
  smtp_password TEXT NOT NULL,
  oauth_refresh_token TEXT,
  tls_pinned_cert BLOB,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS external_keys (
  account_id TEXT PRIMARY KEY REFERENCES external_accounts(id) ON DELETE CASCADE,
  pgp_private TEXT NOT NULL,
  pgp_passphrase TEXT NOT NULL,
  pgp_public TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS contact_keys (
  email TEXT PRIMARY KEY,
  public_key TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS contacts (
  id TEXT PRIMARY KEY,
  blob TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  pending INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS file_folders (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  headers_blob TEXT NOT NULL,
  created_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  headers_blob TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  deleted_at TEXT,
  content_ciphertext BLOB
);
CREATE INDEX IF NOT EXISTS idx_files_parent ON files(parent_id, deleted_at);
CREATE TABLE IF NOT EXISTS boards (
  id TEXT PRIMARY KEY,
  label TEXT,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_message_at TEXT,
  unread INTEGER NOT NULL DEFAULT 0,
  members_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS board_messages (
  id TEXT PRIMARY KEY,
  board_id TEXT NOT NULL,
  sender TEXT NOT NULL,
  mine INTEGER NOT NULL DEFAULT 0,
  date TEXT NOT NULL,
  created_at TEXT NOT NULL,
  is_read INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL,
  forwarded_from TEXT,
  attachments_json TEXT NOT NULL DEFAULT '[]',
  read_by_json TEXT,
  sig_status TEXT NOT NULL DEFAULT 'none'
);
CREATE INDEX IF NOT EXISTS idx_board_messages_board ON board_messages(board_id, created_at);
CREATE TABLE IF NOT EXISTS board_attachments (
  id TEXT PRIMARY KEY,
  board_message_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  content BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_board_attachments_message ON board_attachments(board_message_id);
)sql";

// The cache tables, the ones referencing accounts first (foreign keys are enforced).
const std::string_view kDropAll = R"sql(
DROP TABLE IF EXISTS attachments;
DROP TABLE IF EXISTS messages;
DROP TABLE IF EXISTS sync_cursors;
DROP TABLE IF EXISTS folders;
DROP TABLE IF EXISTS outbox;
DROP TABLE IF EXISTS accounts;
DROP TABLE IF EXISTS files;
DROP TABLE IF EXISTS file_folders;
DROP TABLE IF EXISTS contacts;
DROP TABLE IF EXISTS board_attachments;
DROP TABLE IF EXISTS board_messages;
DROP TABLE IF EXISTS boards;
)sql";

}  // namespace quillmere::store
