#include "store/open.hpp"
#include "store/page_crypto.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "store/kv.hpp"
#include "store/detail/migrations.hpp"
#include "store/detail/schema.hpp"

// Page encryption that keeps its OpenSSL contexts between pages (our SQLCipher build).

namespace quillmere::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// "PRAGMA key = \"x'<64 hex digits>'\";", built in wiped memory.
base::SecretString key_statement(std::span<const std::uint8_t> key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "PRAGMA key = \"x'";
  s.reserve(s.size() + key.size() * 2 + 4);
  for (auto b : key) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xf]);
  }
  s += "'\";";
  return base::SecretString(std::move(s));
}

Result<bool> table_exists(Connection& db, std::string_view name) {
  auto n = QM_TRY(
      db.query_int64("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1", name));
  return n > 0;
}

// A store predating the migrations loses its cache tables, but queued changes the service has
// not received yet (the outbox) and contact edits not yet pushed are the user's own work: they
// are set aside in temporary tables of this connection and put back after the rebuild.
Result<void> set_aside_local_changes(Connection& db) {
  if (QM_TRY(table_exists(db, "outbox"))) {
    if (auto r = db.exec(
            "CREATE TEMP TABLE qm_kept_outbox AS SELECT id, op_id, kind, payload_json, created_at,"
            " attempts FROM main.outbox;");
        !r)
      base::log_line("store rebuild: queued operations unreadable, not kept: " + r.error().chain());
  }
  if (QM_TRY(table_exists(db, "contacts"))) {
    if (auto r =
            db.exec("CREATE TEMP TABLE qm_kept_contacts AS SELECT id, blob, updated_at, pending"
                    " FROM main.contacts WHERE pending <> 0;");
        !r)
      base::log_line("store rebuild: pending contacts unreadable, not kept: " + r.error().chain());
  }
  return {};
}

// Puts the queued operations back. Rows the new table would refuse (a required column NULL)
// are set aside with a note, an id that is not a whole number or is used twice gets a new one,
// and queued uploads and content replacements are discarded with a note: the file rows whose
// stored bytes they would send are gone with the rebuild, so they could never be delivered.
Result<void> restore_kept_outbox(Connection& db) {
  auto notes = QM_TRY(db.query_all(
      "SELECT COALESCE(op_id,'?') || ' (' || COALESCE(kind,'?') || ')', "
      "kind IN ('file_upload','file_blob_replace') FROM temp.qm_kept_outbox WHERE "
      "kind IN ('file_upload','file_blob_replace') OR op_id IS NULL OR kind IS NULL OR "
      "payload_json IS NULL OR created_at IS NULL ORDER BY rowid",
      [](Statement& s) -> Result<std::pair<std::string, bool>> {
        return std::pair{QM_TRY(s.text(0)), QM_TRY(s.boolean(1))};
      }));
  for (const auto& [what, file_op] : notes)
    base::log_line(file_op ? "store rebuild: queued operation " + what +
                                 " discarded, its file's stored content went with the rebuild"
                           : "store rebuild: queued operation " + what +
                                 " does not fit the new outbox table, set aside");
  QM_TRY(db.exec(
      "CREATE TEMP TABLE qm_fit_outbox AS SELECT rowid AS pos,"
      " CASE WHEN typeof(id)='integer' AND rowid=(SELECT min(rowid) FROM temp.qm_kept_outbox i"
      " WHERE i.id=o.id) THEN id END AS id, op_id, kind, payload_json, created_at,"
      " COALESCE(attempts, 0) AS attempts FROM temp.qm_kept_outbox o"
      " WHERE kind NOT IN ('file_upload','file_blob_replace') AND op_id IS NOT NULL AND"
      " kind IS NOT NULL AND payload_json IS NOT NULL AND created_at IS NOT NULL;"
      "INSERT INTO main.outbox(id, op_id, kind, payload_json, created_at, attempts)"
      " SELECT id, op_id, kind, payload_json, created_at, attempts FROM temp.qm_fit_outbox"
      " WHERE id IS NOT NULL ORDER BY id;"
      "INSERT INTO main.outbox(op_id, kind, payload_json, created_at, attempts)"
      " SELECT op_id, kind, payload_json, created_at, attempts FROM temp.qm_fit_outbox"
      " WHERE id IS NULL ORDER BY pos;"));
  return {};
}

// Never fails the rebuild: what cannot be put back is noted in the log, and the open goes on
// (a failure here would fail every later open of the store the same way).
Result<void> restore_local_changes(Connection& db) {
  if (QM_TRY(
          db.query_int64("SELECT count(*) FROM temp.sqlite_master WHERE name='qm_kept_outbox'"))) {
    if (auto r = restore_kept_outbox(db); !r)
      base::log_line("store rebuild: queued operations not restored: " + r.error().chain());
    QM_TRY(
        db.exec("DROP TABLE IF EXISTS temp.qm_kept_outbox;"
                "DROP TABLE IF EXISTS temp.qm_fit_outbox;"));
  }
  if (QM_TRY(db.query_int64(
          "SELECT count(*) FROM temp.sqlite_master WHERE name='qm_kept_contacts'"))) {
    if (auto r = db.exec("INSERT OR IGNORE INTO main.contacts(id, blob, updated_at, pending)"
                         " SELECT id, blob, updated_at, pending FROM temp.qm_kept_contacts;");
        !r)
      base::log_line("store rebuild: pending contacts not restored: " + r.error().chain());
    QM_TRY(db.exec("DROP TABLE IF EXISTS temp.qm_kept_contacts;"));
  }
  return {};
}

// A new store file is private to the user whatever the process's umask; the library gives its
// "-wal" and "-shm" companions the same permissions.
Result<void> create_private(const std::string& path) {
  if (path.starts_with("file:")) return {};  // a URI: the library resolves it
  if (base::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))) return {};
  if (errno == EEXIST) return {};
  return fail(Error::io(errno));
}

// A further connection to the store, for reads split over threads: keyed and set up as
// open() sets up its connection, with a page cache of its own (kReaderPageCacheKiB).
Result<Connection> open_reader(const std::string& path, std::span<const std::uint8_t> key) {
  auto db = QM_TRY_CTX(Connection::open(path, OpenFlags{.create = false}), "open store reader");
  QM_TRY(db.set_busy_timeout(kBusyTimeoutMs));
  {
    auto stmt = key_statement(key);
    QM_TRY_CTX(db.exec(stmt.view()), "set sqlcipher key");
  }
  QM_TRY_CTX(db.query_int64("SELECT count(*) FROM sqlite_master"), "open store reader");
  QM_TRY(db.exec(fmt::format("PRAGMA cache_size = -{}; PRAGMA temp_store=MEMORY;"
                             " PRAGMA query_only=1;",
                             kReaderPageCacheKiB)));
  return db;
}

}  // namespace

void tune_search_index(Connection& db) {
  const auto set = [&](std::string_view key, std::int64_t value) {
    auto current = db.query_optional("SELECT v FROM messages_fts_config WHERE k=?1",
                                     [](Statement& s) { return s.opt_int64(0); }, key);
    if (current && *current && **current == value) return;
    auto r = db.execute("INSERT INTO messages_fts(messages_fts, rank) VALUES(?1, ?2)", key, value);
    if (!r) base::log_line(fmt::format("search index {} not set: {}", key, r.error().chain()));
  };
  set("hashsize", kSearchIndexBuffer);
  set("pgsz", kSearchIndexLeafBytes);
}

void tune_connection(Connection& db) {
  auto r = db.exec(fmt::format("PRAGMA cache_size = -{};", kPageCacheKiB));
  if (!r) base::log_line("page cache not set: " + r.error().chain());
  tune_search_index(db);
}

Result<void> begin_bulk_writes(Connection& db) {
  QM_TRY(db.exec(fmt::format("PRAGMA cache_size = -{}; PRAGMA wal_autocheckpoint = {};",
                             kBulkPageCacheKiB, kBulkCheckpointPages)));
  return {};
}

Result<void> end_bulk_writes(Connection& db) {
  QM_TRY(db.exec(fmt::format("PRAGMA cache_size = -{}; PRAGMA wal_autocheckpoint = {};",
                             kPageCacheKiB, kCheckpointPages)));
  QM_TRY(db.exec("PRAGMA wal_checkpoint(PASSIVE);"));
  return {};
}

Result<FastSecureDelete> FastSecureDelete::begin(Connection& db) {
  const auto before = QM_TRY(db.query_int64("PRAGMA secure_delete"));
  QM_TRY(db.query_int64("PRAGMA secure_delete = FAST"));
  return FastSecureDelete(db, before);
}

FastSecureDelete::~FastSecureDelete() {
  if (db_ == nullptr) return;
  // The pragma reads "2" as on: the fast setting is named.
  const std::string_view setting = before_ == 0 ? "0" : before_ == 2 ? "FAST" : "1";
  auto r = db_->query_int64(fmt::format("PRAGMA secure_delete = {}", setting));
  if (!r) base::log_line("store: secure delete setting not restored (" + r.error().chain() + ")");
}

Result<Connection> open(const std::string& path, std::span<const std::uint8_t> key) {
  QM_TRY_CTX(create_private(path), "open db file");
  auto db = QM_TRY_CTX(Connection::open(path, OpenFlags{}), "open db file");
  QM_TRY_CTX(db.set_busy_timeout(kBusyTimeoutMs), "open db file");

  if (key.size() != kStoreKeySize)
    return fail(Error(fmt::format("store key must be {} bytes", kStoreKeySize))
                    .context("set sqlcipher key"));
  qm_sqlcipher_fast_page_crypto();
  {
    auto stmt = key_statement(key);
    QM_TRY_CTX(db.exec(stmt.view()), "set sqlcipher key");
  }
  QM_TRY_CTX(db.query_int64("SELECT count(*) FROM sqlite_master"),
             "open encrypted database (wrong key?)");
  QM_TRY_CTX(db.exec(fmt::format("{} PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;",
                                 "PRAGMA journal_mode=WAL;")),
             "set journal mode");
  // A REPLACE elsewhere then removes the old row through its delete triggers, so the external
  // full-text index and the decrypted attachments never keep entries for a replaced message.
  QM_TRY_CTX(db.exec("PRAGMA recursive_triggers=ON;"), "set journal mode");

  const auto old_version = QM_TRY(user_version(db));
  bool rebuild = false;
  if (old_version <= 13) {
    auto tables = QM_TRY(db.query_int64(
        "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"));
    rebuild = tables > 0;
  }

  if (rebuild) {
    // One transaction, so that a failure part-way leaves the old store (and its queued changes)
    // as it was and the next open simply tries again.
    auto tx = QM_TRY_CTX(Transaction::begin(db), "rebuild store predating the migration framework");
    QM_TRY_CTX(set_aside_local_changes(db), "rebuild store predating the migration framework");
    QM_TRY_CTX(db.exec(kDropAll), "rebuild store predating the migration framework");
    QM_TRY_CTX(db.exec(kBaselineSchema), "init schema");
    QM_TRY_CTX(restore_local_changes(db), "rebuild store predating the migration framework");
    QM_TRY_CTX(db.execute("DELETE FROM kv WHERE key <> 'session'"), "reset sync state on rebuild");
    QM_TRY_CTX(db.exec(fmt::format("PRAGMA user_version = {};", kBaselineVersion)),
               "stamp baseline schema version");
    QM_TRY_CTX(tx.commit(), "rebuild store predating the migration framework");
  } else {
    QM_TRY_CTX(db.exec(kBaselineSchema), "init schema");
    if (old_version < kBaselineVersion)
      QM_TRY_CTX(db.exec(fmt::format("PRAGMA user_version = {};", kBaselineVersion)),
                 "stamp baseline schema version");
  }

  const auto new_version = QM_TRY(run_migrations(db));

  if (rebuild)
    log_deletion(db, "all cached tables", 1, DeletionReason::Rebuild,
                 fmt::format("store at version {}, below the migration baseline", old_version));

  if (new_version < kCurrentVersion)
    return fail(
        fmt::format("store stopped at version {}, expected {}", new_version, kCurrentVersion));

  QM_TRY_CTX(db.exec(kListingIndex), "create the message list index");
  // A large store's move to the index with prefix entries takes a while (about a minute for
  // 100,000 messages): each open spends a few seconds on it, so no unlock waits for all of it.
  QM_TRY_CTX(ensure_search_prefix_index(db, std::chrono::seconds(3)),
             "add prefix entries to the search index");
  QM_TRY(ensure_column(db, "external_accounts", "oauth_refresh_token", "TEXT"));
  QM_TRY(ensure_column(db, "external_accounts", "tls_pinned_cert", "BLOB"));
  QM_TRY_CTX(db.execute("UPDATE external_accounts SET oauth_refresh_token = NULL"),
             "clear dead oauth tokens");
  tune_connection(db);
  db.set_reader_opener([path, key = base::SecretBytes(key)] { return open_reader(path, key.view()); });
  return db;
}

}  // namespace quillmere::store
