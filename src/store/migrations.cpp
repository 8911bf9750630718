/*
 * Brings a store's tables up to the current schema by running an ordered list of small steps, each
 * in its own transaction together with the version number that records it. The database's
 * user_version is the sole record of progress: open() stamps the baseline first, then calls
 * run_migrations, which skips every step at or below that number. Steps that add tables or columns
 * accept finding them there already, mostly through ensure_column, which open() also calls
 * directly for columns outside the list. Some steps also rewrite rows, and later ones rely on
 * columns that earlier ones add, so the order matters.
 */
#include "store/detail/migrations.hpp"

#include <fmt/format.h>

#include <array>

#include "base/log.hpp"
#include "store/kv.hpp"
#include "store/detail/mail_sql.hpp"
#include "store/detail/schema.hpp"

namespace quillmere::store {

namespace {

// Accepts ASCII letters, digits and underscore, and refuses an empty string. ensure_column relies
// on this because table and column names cannot be bound as statement parameters.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> m15_deletion_log(Connection& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS deletion_log ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " at TEXT NOT NULL,"
      " what TEXT NOT NULL,"
      " rows INTEGER NOT NULL,"
      " reason TEXT NOT NULL,"
      " detail TEXT NOT NULL);");
}

Result<void> m16_refile_orphaned_messages(Connection& db) {
  QM_TRY(db.execute(sql::kRefileOrphans));
  return {};
}

// Has to come before version 21, whose UPDATE reads files.server_purged_at.
Result<void> m17_server_purged_at(Connection& db) {
  QM_TRY(ensure_column(db, "messages", "server_purged_at", "TEXT"));
  QM_TRY(ensure_column(db, "files", "server_purged_at", "TEXT"));
  return ensure_column(db, "accounts", "server_purged_at", "TEXT");
}

Result<void> m18_message_search_index(Connection& db) {
  QM_TRY(db.exec(search_index_table("messages_fts", {})));
  QM_TRY(db.exec(search_index_triggers("messages_fts", {})));
  // The triggers see only writes made from now on, so the index is filled once from the messages
  // already stored; without this, older mail would never be found.
  return db.exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild');");
}

Result<void> m19_file_version(Connection& db) {
  return ensure_column(db, "files", "version", "INTEGER NOT NULL DEFAULT 0");
}

// A row with pending other than 0 is an edit not yet pushed; open() carries those rows over when
// it rebuilds an old store.
Result<void> m20_contacts_offline(Connection& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS contacts ("
      " id TEXT PRIMARY KEY,"
      " blob TEXT NOT NULL,"
      " updated_at TEXT NOT NULL,"
      " pending INTEGER NOT NULL DEFAULT 0);");
}

// Empties stored content so that it is fetched again, but only where the service can still supply
// it: deleted, purged and "local:" files are left alone, much as in drop_unkept_content. An
// underscore or percent sign in a file id acts as a LIKE wildcard, which can only match more
// payloads and so keep more content. json_valid stands before the other JSON calls because those
// raise an error on malformed text, which would fail the whole step.
Result<void> m21_refetch_stale_file_content(Connection& db) {
  // A queued upload or content replacement still needs the stored bytes: they may be an edit
  // the service has not received. The payload is matched as text and, when it is JSON, by its
  // id member too, so that a payload written with other spacing is recognised as well.
  QM_TRY(db.execute(
      "UPDATE files SET content_ciphertext = NULL"
      " WHERE content_ciphertext IS NOT NULL AND deleted_at IS NULL AND server_purged_at IS NULL"
      " AND id NOT LIKE 'local:%'"
      " AND NOT EXISTS (SELECT 1 FROM outbox o WHERE o.kind IN ('file_upload','file_blob_replace')"
      " AND (o.payload_json LIKE '%\"id\":\"' || files.id || '\"%'"
      " OR (json_valid(o.payload_json) AND json_type(o.payload_json, '$.id') = 'text'"
      " AND json_extract(o.payload_json, '$.id') = files.id)))"));
  return {};
}

Result<void> m22_locked_mailboxes(Connection& db) {
  QM_TRY(ensure_column(db, "accounts", "locked", "INTEGER NOT NULL DEFAULT 0"));
  QM_TRY(ensure_column(db, "accounts", "locked_unread", "INTEGER NOT NULL DEFAULT 0"));
  auto shared = QM_TRY(db.query_int64(
      "SELECT count(*) FROM accounts WHERE kind = 'quillmere' AND id <> 'quillmere'"));
  // Accounts "quillmere", "a" and "b", all of that kind, count as 2 and put the cursor back to 0;
  // with just "quillmere" and "a" the count is 1 and the cursor stays. The reset commits with the
  // version stamp, so it happens once per store.
  if (shared >= 2) QM_TRY(kv_set(db, kSyncCursorKey, "0"));
  return {};
}

// The index on (file_id, id) gives one file's edits in the order they were inserted, since
// AUTOINCREMENT never hands out an id again.
Result<void> m23_doc_edits(Connection& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS doc_edits ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " file_id TEXT NOT NULL,"
      " base_version INTEGER NOT NULL,"
      " saved_at TEXT NOT NULL,"
      " synced_at TEXT,"
      " new_version INTEGER,"
      " device TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS doc_edits_file ON doc_edits(file_id, id);");
}

Result<void> m24_file_names(Connection& db) {
  QM_TRY(ensure_column(db, "files", "name", "TEXT"));
  QM_TRY(ensure_column(db, "files", "content_type", "TEXT"));
  QM_TRY(ensure_column(db, "file_folders", "name", "TEXT"));
  // KEPT_FOLDERS_CTE reads this column and the keep_offline column of version 26, so a step that
  // uses that query must come after both.
  return ensure_column(db, "file_folders", "kind", "TEXT");
}

Result<void> m25_shared_mailboxes(Connection& db) {
  QM_TRY(ensure_column(db, "accounts", "shared_with", "TEXT NOT NULL DEFAULT ''"));
  return ensure_column(db, "accounts", "granted_by", "TEXT");
}

Result<void> m26_keep_offline(Connection& db) {
  QM_TRY(ensure_column(db, "files", "keep_offline", "INTEGER NOT NULL DEFAULT 0"));
  QM_TRY(ensure_column(db, "file_folders", "keep_offline", "INTEGER NOT NULL DEFAULT 0"));
  // Content already on the device counts as wanted. Left at the default 0, such files outside a
  // kept folder would be open to removal by drop_unkept_content. Testing content_ciphertext alone
  // is enough here, as content_path arrives only with version 28.
  QM_TRY(db.execute("UPDATE files SET keep_offline=1 WHERE content_ciphertext IS NOT NULL"));
  return {};
}

Result<void> m27_outbox_last_attempt(Connection& db) {
  return ensure_column(db, "outbox", "last_attempt_at", "TEXT");
}

// Moves no content: existing rows get NULL in both columns, and drop_unkept_content takes their
// size from content_ciphertext before it looks at content_len.
Result<void> m28_content_as_file(Connection& db) {
  QM_TRY(ensure_column(db, "files", "content_path", "TEXT"));
  return ensure_column(db, "files", "content_len", "INTEGER");
}

Result<void> m29_share_keys(Connection& db) {
  QM_TRY(
      db.exec("CREATE TABLE IF NOT EXISTS share_wraps ("
              " share_id TEXT NOT NULL,"
              " version INTEGER NOT NULL,"
              " kind TEXT NOT NULL,"
              " owner_username TEXT NOT NULL,"
              " signer_username TEXT NOT NULL,"
              " share_fingerprint TEXT NOT NULL,"
              " wrapped TEXT NOT NULL,"
              " PRIMARY KEY (share_id, version));"
              "CREATE TABLE IF NOT EXISTS pinned_keys ("
              " username TEXT PRIMARY KEY,"
              " fingerprint TEXT NOT NULL,"
              " public_key_armored TEXT NOT NULL,"
              " pinned_at TEXT NOT NULL);"));
  QM_TRY(ensure_column(db, "accounts", "share_json", "TEXT"));
  QM_TRY(ensure_column(db, "accounts", "listed", "INTEGER NOT NULL DEFAULT 1"));
  return ensure_column(db, "accounts", "holder", "TEXT");
}

Result<void> m30_suspended_mailbox(Connection& db) {
  return ensure_column(db, "accounts", "suspended", "INTEGER NOT NULL DEFAULT 0");
}

// The search index's triggers: a body that stands as room to be written into is left out, and an
// index that splits the start of a body is given only that.
Result<void> m31_search_index_room_for_body(Connection& db) {
  // A store stamped 18 or higher never runs that step again, so changed triggers reach it only
  // through a new version such as this one.
  return refresh_search_index_triggers(db);
}

// Versions must ascend: with 31 listed before 30, the runner would reach 31 and then skip 30 for
// good. A new step goes at the end with the array size raised, and kCurrentVersion must not exceed
// the last version, or open() fails. The names appear only in error messages.
constexpr std::array<Migration, 17> kMigrations{{
    {15, "deletion_log", m15_deletion_log},
    {16, "refile_orphaned_messages", m16_refile_orphaned_messages},
    {17, "server_purged_at", m17_server_purged_at},
    {18, "message_search_index", m18_message_search_index},
    {19, "file_version", m19_file_version},
    {20, "contacts_offline", m20_contacts_offline},
    {21, "b276_refetch_stale_file_content", m21_refetch_stale_file_content},
    {22, "m113_locked_mailboxes", m22_locked_mailboxes},
    {23, "m120_doc_edits", m23_doc_edits},
    {24, "file_names", m24_file_names},
    {25, "m141_shared_mailboxes", m25_shared_mailboxes},
    {26, "m158_keep_offline", m26_keep_offline},
    {27, "d46_outbox_last_attempt", m27_outbox_last_attempt},
    {28, "m151_4_content_as_file", m28_content_as_file},
    {29, "m145_share_keys", m29_share_keys},
    {30, "b439_suspended_mailbox", m30_suspended_mailbox},
    {31, "search_index_room_for_body", m31_search_index_room_for_body},
}};

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

Result<std::int64_t> user_version(Connection& db) { return db.query_int64("PRAGMA user_version"); }

Result<std::int64_t> run_migrations(Connection& db) { return run_migrations(db, kMigrations); }

// Returns the version reached. A store at 29 skips 15 to 29, runs 30 and 31 and returns 31; one
// already past the list runs nothing and returns its own version. When a step fails, those
// committed before it stay, and the next open resumes at the failed one.
Result<std::int64_t> run_migrations(Connection& db, std::span<const Migration> list) {
  auto current = QM_TRY(user_version(db));
  for (const auto& m : list) {
    if (m.version <= current) continue;
    auto tx = QM_TRY_CTX(Transaction::begin(db), "begin migration");
    if (auto r = m.step(db); !r)
      return fail(
          std::move(r.error()).context(fmt::format("migration {} ({})", m.version, m.name)));
    if (auto r = db.exec(fmt::format("PRAGMA user_version = {};", m.version)); !r)
      return fail(std::move(r.error()).context(fmt::format("stamp version {}", m.version)));
    if (auto r = tx.commit(); !r)
      return fail(
          std::move(r.error()).context(fmt::format("commit migration {} ({})", m.version, m.name)));
    current = m.version;
  }
  return current;
}

// Looks for the name only: a column that exists with another type or default is left as it is. The
// declaration goes into the statement unchecked, so it must be a constant too, and SQLite accepts
// NOT NULL on an added column only with a default that is not NULL.
Result<void> ensure_column(Connection& db, std::string_view table, std::string_view column,
                           std::string_view declaration) {
  // The names go into the statement text; they are constants of this program.
  if (!is_identifier(table) || !is_identifier(column)) QM_PANIC("ensure_column: bad identifier");
  auto info = QM_TRY(db.prepare(fmt::format("PRAGMA table_info({})", table)));
  // Field 1 of a table_info row is the column's name. A missing table yields no rows, so the error
  // comes from the ALTER TABLE below.
  while (QM_TRY(info.step())) {
    auto name = info.text(1);
    if (!name) continue;
    if (*name == column) return {};
  }
  if (auto r = db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
      !r)
    return fail(std::move(r.error()).context(fmt::format("add column {}.{}", table, column)));
  return {};
}

}  // namespace quillmere::store
