#include "store/open.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "store/kv.hpp"
#include "store/migrations.hpp"
#include "store/schema.hpp"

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

Result<void> restore_local_changes(Connection& db) {
  if (QM_TRY(db.query_int64("SELECT count(*) FROM temp.sqlite_master WHERE name='qm_kept_outbox'")))
    QM_TRY(db.exec(
        "INSERT INTO main.outbox(id, op_id, kind, payload_json, created_at, attempts)"
        " SELECT id, op_id, kind, payload_json, created_at, attempts FROM temp.qm_kept_outbox"
        " ORDER BY id;"
        "DROP TABLE temp.qm_kept_outbox;"));
  if (QM_TRY(
          db.query_int64("SELECT count(*) FROM temp.sqlite_master WHERE name='qm_kept_contacts'")))
    QM_TRY(
        db.exec("INSERT OR IGNORE INTO main.contacts(id, blob, updated_at, pending)"
                " SELECT id, blob, updated_at, pending FROM temp.qm_kept_contacts;"
                "DROP TABLE temp.qm_kept_contacts;"));
  return {};
}

// A new store file is private to the user whatever the process's umask; the library gives its
// "-wal" and "-shm" companions the same permissions.
Result<void> create_private(const std::string& path) {
  if (path.starts_with("file:")) return {};  // a URI: the library resolves it
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return fail(Error::io(errno));
}

}  // namespace

void tune_search_index(Connection& db) {
  auto current = db.query_optional("SELECT v FROM messages_fts_config WHERE k='hashsize'",
                                   [](Statement& s) { return s.opt_int64(0); });
  if (current && *current && **current == kSearchIndexBuffer) return;
  auto r = db.execute("INSERT INTO messages_fts(messages_fts, rank) VALUES('hashsize', ?1)",
                      kSearchIndexBuffer);
  if (!r) base::log_line("search index buffer not set: " + r.error().chain());
}

Result<Connection> open(const std::string& path, std::span<const std::uint8_t> key) {
  QM_TRY_CTX(create_private(path), "open db file");
  auto db = QM_TRY_CTX(Connection::open(path, OpenFlags{}), "open db file");
  QM_TRY_CTX(db.set_busy_timeout(kBusyTimeoutMs), "open db file");

  if (key.size() != kStoreKeySize)
    return fail(Error(fmt::format("store key must be {} bytes", kStoreKeySize))
                    .context("set sqlcipher key"));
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

  QM_TRY(ensure_column(db, "external_accounts", "oauth_refresh_token", "TEXT"));
  QM_TRY(ensure_column(db, "external_accounts", "tls_pinned_cert", "BLOB"));
  QM_TRY_CTX(db.execute("UPDATE external_accounts SET oauth_refresh_token = NULL"),
             "clear dead oauth tokens");
  tune_search_index(db);
  return db;
}

}  // namespace quillmere::store
