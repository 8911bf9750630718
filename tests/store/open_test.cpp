// Opening stores: a new file, current and newer stores, old stores that are migrated or
// rebuilt, failures with their messages, and a migration that fails and resumes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "store/fixture.hpp"
#include "store/page_crypto.hpp"
#include "store/store.hpp"

namespace quillmere::store {
namespace {

using testing::count;
using testing::make_store_at;
using testing::raw_open;
using test_support::TempDir;
using testing::test_key;
using testing::text_of;

const char* kTables[] = {"accounts",
                         "folders",
                         "messages",
                         "attachments",
                         "outbox",
                         "sync_cursors",
                         "kv",
                         "external_accounts",
                         "external_keys",
                         "contact_keys",
                         "contacts",
                         "file_folders",
                         "files",
                         "boards",
                         "board_messages",
                         "board_attachments",
                         "deletion_log",
                         "messages_fts",
                         "doc_edits",
                         "share_wraps",
                         "pinned_keys"};

std::string schema_dump(Connection& db) {
  auto rows = db.query_all(
      "SELECT type || ' ' || name || ' ' || COALESCE(sql,'') FROM sqlite_master ORDER BY name",
      [](Statement& s) { return s.text(0); });
  std::string out;
  for (auto& r : *rows) out += r + "\n";
  return out;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StoreOpen, NewFileEndsCurrentWithEveryTable) {
  TempDir dir;
  const auto path = dir.file("new.db");
  auto db = open(path, test_key());
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_EQ(count(*db, "PRAGMA user_version"), kCurrentVersion);
  for (const char* t : kTables)
    EXPECT_EQ(count(*db, std::string("SELECT count(*) FROM sqlite_master WHERE name='") + t + "'"),
              1)
        << t;
  EXPECT_EQ(count(*db, "SELECT count(*) FROM deletion_log"), 0);
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(*db, "SELECT v FROM messages_fts_config WHERE k='hashsize'"), kSearchIndexBuffer);
  EXPECT_EQ(text_of(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  // Private to the user, whatever the umask.
  for (const auto& f : {path, path + "-wal", path + "-shm"})
    EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << f;
  // Every column that migrations add is there.
  for (const char* col : {"server_purged_at", "locked", "locked_unread", "shared_with",
                          "granted_by", "share_json", "listed", "holder", "suspended"})
    EXPECT_EQ(
        count(*db, std::string("SELECT count(*) FROM pragma_table_info('accounts') WHERE name='") +
                       col + "'"),
        1)
        << col;
}

// Every keyed store deletes securely (the library turns it on); a FastSecureDelete scope makes
// it fast while it lives and puts back whatever the connection had, the fast setting included
// (which the pragma would read as on if given as its number).
TEST(StoreOpen, FastSecureDeleteLastsForItsScope) {
  TempDir dir;
  auto db = open(dir.file("s.db"), test_key());
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_EQ(count(*db, "PRAGMA secure_delete"), 1);
  const std::pair<const char*, std::int64_t> cases[] = {{"0", 0}, {"1", 1}, {"FAST", 2}};
  for (const auto& [setting, reading] : cases) {
    SCOPED_TRACE(setting);
    ASSERT_TRUE(db->exec(std::string("PRAGMA secure_delete = ") + setting));
    {
      auto fast = FastSecureDelete::begin(*db);
      ASSERT_TRUE(fast) << fast.error().chain();
      EXPECT_EQ(count(*db, "PRAGMA secure_delete"), 2);
    }
    EXPECT_EQ(count(*db, "PRAGMA secure_delete"), reading);
  }
}

// data/cipher_pages.db was written by a build of the library with its stock OpenSSL page
// encryption (key bytes 0x11, 0x12, ... 0x30; table written_elsewhere, 20 rows "n:" followed
// by (200 + 40n) times "ab", most of them on overflow pages). Ours reads those pages, writes
// its own tables beside them, and reads both back from the file after a reopen: pages are
// encrypted and checked exactly as the library's own code does it.
TEST(StoreOpen, PagesEncryptedByTheLibrarysOwnCodeReadAndWrite) {
  TempDir dir;
  const auto path = dir.file("other.db");
  std::filesystem::copy_file(QM_STORE_TEST_DATA "/cipher_pages.db", path);
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x11 + i);
  const std::string row7 = "7:" + [] {
    std::string s;
    for (int i = 0; i < 200 + 40 * 7; ++i) s += "ab";
    return s;
  }();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto db = open(path, key);
    ASSERT_TRUE(db) << db.error().chain();
    EXPECT_EQ(count(*db, "SELECT count(*) FROM written_elsewhere"), 20);
    EXPECT_EQ(count(*db, "SELECT sum(length(body)) FROM written_elsewhere"), 24851);
    EXPECT_EQ(text_of(*db, "SELECT body FROM written_elsewhere WHERE n=7"), row7);
    if (round == 0) {
      ASSERT_TRUE(db->execute("INSERT INTO kv(key,value) VALUES('written_here', ?1)", row7));
    }
    EXPECT_EQ(text_of(*db, "SELECT value FROM kv WHERE key='written_here'"), row7);
    EXPECT_EQ(text_of(*db, "PRAGMA quick_check"), "ok");
    EXPECT_GT(qm_sqlcipher_threads_keeping_keys(), 0);
  }
  // A closed store leaves no key in what the page encryption keeps between pages.
  EXPECT_EQ(qm_sqlcipher_threads_keeping_keys(), 0);
  // The wrong key still fails.
  EXPECT_FALSE(open(path, test_key()));
}

TEST(StoreOpen, CurrentStoreReopensUnchangedAndNewerStoreIsLeftAlone) {
  TempDir dir;
  const auto path = dir.file("s.db");
  std::string before;
  {
    auto db = open(path, test_key());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(
        "INSERT INTO external_accounts(id,label,email,protocol,in_host,in_port,in_security,"
        "in_username,in_password,smtp_host,smtp_port,smtp_security,smtp_username,smtp_password,"
        "oauth_refresh_token,created_at) VALUES('x','l','e','imap','h',993,'tls','u','p','s',465,"
        "'tls','u','p','leftover token','1')"));
    before = schema_dump(*db);
  }
  {
    auto db = open(path, test_key());
    ASSERT_TRUE(db) << db.error().chain();
    EXPECT_EQ(schema_dump(*db), before);
    EXPECT_EQ(
        count(*db, "SELECT count(*) FROM external_accounts WHERE oauth_refresh_token IS NULL"), 1);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM deletion_log"), 0);
    ASSERT_TRUE(db->exec(fmt::format("PRAGMA user_version = {};", kCurrentVersion + 1)));
  }
  auto db = open(path, test_key());
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_EQ(count(*db, "PRAGMA user_version"), kCurrentVersion + 1);
}

TEST(StoreOpen, OlderVersionsGetOnlyTheMissingMigrations) {
  for (std::int64_t version : {14, 22, 29}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const auto path = dir.file("old.db");
    make_store_at(path, version);
    {
      // A mark that shows which migrations ran: 22 resets the cursor when two shared mailboxes
      // exist; a store already past 22 keeps its cursor.
      auto db = raw_open(path);
      ASSERT_TRUE(
          db.exec("INSERT INTO accounts(id,label,address,kind) VALUES('s1','a','','quillmere'),"
                  "('s2','b','','quillmere');"
                  "INSERT INTO kv(key,value) VALUES('sync_cursor','77');"));
    }
    auto db = open(path, test_key());
    ASSERT_TRUE(db) << db.error().chain();
    EXPECT_EQ(count(*db, "PRAGMA user_version"), kCurrentVersion);
    EXPECT_EQ(text_of(*db, "SELECT value FROM kv WHERE key='sync_cursor'"),
              version < 22 ? "0" : "77");
    EXPECT_EQ(count(*db, "SELECT count(*) FROM deletion_log"), 0);
  }
}

TEST(StoreOpen, StoreBeforeTheBaselineIsRebuiltKeepingTheUsersOwnRows) {
  TempDir dir;
  const auto path = dir.file("v7.db");
  {
    auto db = raw_open(path);
    ASSERT_TRUE(db.exec(kBaselineSchema));
    ASSERT_TRUE(db.exec(
        "INSERT INTO accounts VALUES('quillmere','Q','','quillmere');"
        "INSERT INTO folders(id,account_id,name,glyph) VALUES('inbox','quillmere','Inbox','inbox');"
        "INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject)"
        " VALUES('m1','quillmere','inbox','1','a@b','hello');"
        "INSERT INTO files(id,headers_blob,created_at) VALUES('f1','h','1');"
        "INSERT INTO kv VALUES('session','cookies'),('sync_cursor','99'),('drive_left','1');"
        "INSERT INTO external_accounts(id,label,email,protocol,in_host,in_port,in_security,"
        "in_username,in_password,smtp_host,smtp_port,smtp_security,smtp_username,smtp_password,"
        "created_at) VALUES('x','l','e','imap','h',993,'tls','u','p','s',465,'tls','u','p','1');"
        "INSERT INTO external_keys VALUES('x','priv','pass','pub');"
        "INSERT INTO contact_keys VALUES('c@d','key');"
        // An old queue without the new table's rules: rows it would refuse, odd ids, and an
        // upload whose file row (with its stored bytes) the rebuild drops.
        "DROP TABLE outbox; CREATE TABLE outbox(id, op_id, kind, payload_json, created_at,"
        " attempts);"
        "INSERT INTO outbox(id,op_id,kind,payload_json,created_at,attempts) VALUES"
        " (4,'op4','move','{\"id\":\"m1\"}','10',2),(9,'op9','file_upload','{\"id\":\"f1\"}','11',"
        "0),"
        " (5,'op5','move','{}',NULL,0),('x','opx','move','{}','12',1),(4,'op4b','move','{}','13',"
        "NULL);"
        "INSERT INTO contacts VALUES('k1','blob1','1',1),('k2','blob2','1',0);"
        "PRAGMA user_version = 7;"));
  }
  auto db = open(path, test_key());
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_EQ(count(*db, "PRAGMA user_version"), kCurrentVersion);
  for (const char* t : {"accounts", "folders", "messages", "files", "attachments", "sync_cursors",
                        "boards", "board_messages", "board_attachments", "file_folders"})
    EXPECT_EQ(count(*db, std::string("SELECT count(*) FROM ") + t), 0) << t;
  EXPECT_EQ(count(*db, "SELECT count(*) FROM kv"), 1);
  EXPECT_EQ(text_of(*db, "SELECT value FROM kv WHERE key='session'"), "cookies");
  EXPECT_EQ(count(*db, "SELECT count(*) FROM external_accounts"), 1);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM external_keys"), 1);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM contact_keys"), 1);
  // Queued operations and unpushed contact edits survive, in order and with their ids.
  auto outbox = list_outbox(*db);
  ASSERT_TRUE(outbox) << outbox.error().chain();
  // The row without a creation time is set aside, the upload discarded; odd and repeated ids
  // get new ones after the kept ids.
  ASSERT_EQ(outbox->size(), 3u);
  EXPECT_EQ((*outbox)[0].id, 4);
  EXPECT_EQ((*outbox)[0].opId, "op4");
  EXPECT_EQ((*outbox)[0].attempts, 2);
  EXPECT_EQ((*outbox)[1].id, 5);
  EXPECT_EQ((*outbox)[1].opId, "opx");
  EXPECT_EQ((*outbox)[2].id, 6);
  EXPECT_EQ((*outbox)[2].opId, "op4b");
  EXPECT_EQ((*outbox)[2].attempts, 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM contacts"), 1);
  EXPECT_EQ(text_of(*db, "SELECT id FROM contacts"), "k1");
  // New ids continue above the kept ones.
  ASSERT_TRUE(insert_outbox_op(*db, "op10", "move", "{}"));
  EXPECT_EQ(count(*db, "SELECT max(id) FROM outbox"), 7);

  auto log = recent_deletions(*db, 10);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].what, "all cached tables");
  EXPECT_EQ((*log)[0].rows, 1);
  EXPECT_EQ((*log)[0].reason, "rebuild");
  EXPECT_EQ((*log)[0].detail, "store at version 7, below the migration baseline");
}

// The rebuild never fails the open over what it cannot keep: a queue or contacts table too old
// to read is noted in the log and left behind, and the store opens rebuilt (a failure would
// fail every later open of the store the same way).
TEST(StoreOpen, ARebuildThatCannotKeepTheQueueNotesItAndOpens) {
  TempDir logs, dir;
  base::init_app_log({logs.path(), "Quillmere", "test"});
  const auto path = dir.file("v5.db");
  {
    auto db = raw_open(path);
    ASSERT_TRUE(db.exec(kBaselineSchema));
    ASSERT_TRUE(db.exec("DROP TABLE outbox; CREATE TABLE outbox(id, op_id, kind);"
                        "INSERT INTO outbox VALUES(1,'op1','move');"
                        "DROP TABLE contacts; CREATE TABLE contacts(id, blob);"
                        "INSERT INTO contacts VALUES('k1','b');"
                        "PRAGMA user_version = 5;"));
  }
  auto db = open(path, test_key());
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_EQ(count(*db, "PRAGMA user_version"), kCurrentVersion);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM contacts"), 0);
  ASSERT_TRUE(base::app_log_path());
  std::ifstream in(*base::app_log_path());
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("store rebuild: queued operations unreadable, not kept: "), std::string::npos) << log;
  EXPECT_NE(log.find("store rebuild: pending contacts unreadable, not kept: "), std::string::npos) << log;
  // Opened again, it is a current store.
  db->close();
  EXPECT_TRUE(open(path, test_key()));
}

TEST(StoreOpen, FailuresNameTheStepThatFailed) {
  TempDir dir;
  const auto path = dir.file("k.db");
  ASSERT_TRUE(open(path, test_key()));
  const auto before = file_bytes(path);

  auto wrong = open(path, test_key(0x11));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_text(wrong.error()), "open encrypted database (wrong key?)");
  EXPECT_EQ(file_bytes(path), before);

  auto short_key = open(path, std::vector<std::uint8_t>(16, 1));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(error_text(short_key.error()), "set sqlcipher key");

  auto no_dir = open(dir.file("missing/dir/x.db"), test_key());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(error_text(no_dir.error()), "open db file");

  // A plain, unencrypted database is not taken for a store.
  const auto plain = dir.file("plain.db");
  {
    auto c = Connection::open(plain);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE t(x);"));
  }
  auto p = open(plain, test_key());
  ASSERT_FALSE(p);
  EXPECT_EQ(error_text(p.error()), "open encrypted database (wrong key?)");
}

TEST(StoreOpen, FailedMigrationLeavesItsVersionAndResumesOnTheNextOpen) {
  TempDir dir;
  const auto path = dir.file("m.db");
  make_store_at(path, 22);
  {
    // A view where migration 23 creates a table: its index cannot be made.
    auto db = raw_open(path);
    ASSERT_TRUE(db.exec("CREATE VIEW doc_edits AS SELECT 1 AS file_id, 2 AS id;"));
  }
  auto failed = open(path, test_key());
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "migration 23 (m120_doc_edits)");
  {
    auto db = raw_open(path);
    EXPECT_EQ(count(db, "PRAGMA user_version"), 22);
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name='doc_edits_file'"), 0);
    ASSERT_TRUE(db.exec("DROP VIEW doc_edits;"));
  }
  auto db = open(path, test_key());
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_EQ(count(*db, "PRAGMA user_version"), kCurrentVersion);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE name='doc_edits_file'"), 1);
}

// A store that the current version's schema wrote, before the message list had an index of its
// own: the open adds the index, and the folder views that leave the trash out read it alone
// (never the rows with their bodies), with the same rows in the same order.
TEST(StoreOpen, CurrentStoreGainsTheListingIndexAndListingsReadIt) {
  TempDir dir;
  const auto path = dir.file("listing.db");
  make_store_at(path, kCurrentVersion);
  {
    auto db = raw_open(path);
    ASSERT_TRUE(db.exec(
        "INSERT INTO accounts(id,label,address,kind) VALUES('s','s','','quillmere');"
        "INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject,"
        " body_plaintext,raw_eml) VALUES"
        " ('old','s','s:inbox','2025-01-01','a@x','one','body','raw'),"
        " ('new','s','s:inbox','2025-01-03','a@x','two','body','raw'),"
        " ('gone','s','s:inbox','2025-01-02','a@x','three','body','raw'),"
        " ('junk','s','s:junk','2025-01-04','a@x','four','body','raw');"
        "UPDATE messages SET deleted_at='2025-02-01' WHERE id='gone';"
        "UPDATE messages SET flag='red' WHERE id IN ('old','gone');"));
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name='idx_messages_listing'"), 0);
  }
  auto db = open(path, test_key());
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_EQ(count(*db, "PRAGMA user_version"), kCurrentVersion);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE name='idx_messages_listing'"), 1);

  auto plan = [&](FolderView view) {
    auto rows = db->query_all("EXPLAIN QUERY PLAN " + folder_listing_sql(view),
                              [](Statement& s) { return s.text(3); });
    EXPECT_TRUE(rows) << rows.error().chain();
    std::string out;
    for (const auto& r : rows.value_or(std::vector<std::string>{})) out += r + "\n";
    return out;
  };
  for (auto view : {FolderView::Real, FolderView::Unread, FolderView::Flagged})
    EXPECT_NE(plan(view).find("USING COVERING INDEX idx_messages_listing"), std::string::npos)
        << plan(view);

  auto ids = [&](const char* folder) {
    std::vector<std::string> out;
    auto rows = list_folder_messages(*db, "s", folder);
    EXPECT_TRUE(rows) << rows.error().chain();
    for (const auto& r : rows.value_or(std::vector<MessageRow>{})) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids("s:inbox"), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(ids("s:unread"), (std::vector<std::string>{"junk", "new", "old"}));
  EXPECT_EQ(ids("s:flagged"), (std::vector<std::string>{"old"}));
  EXPECT_EQ(ids("s:trash"), (std::vector<std::string>{"gone"}));
  // The index follows the rows: a move and a trashing show at once.
  ASSERT_TRUE(db->execute("UPDATE messages SET folder_id='s:junk' WHERE id='new'"));
  ASSERT_TRUE(db->execute("UPDATE messages SET deleted_at='2025-02-02' WHERE id='old'"));
  EXPECT_TRUE(ids("s:inbox").empty());
  EXPECT_EQ(ids("s:junk"), (std::vector<std::string>{"junk", "new"}));
}

TEST(StoreOpen, RunnerStopsShortAndTheOpenSaysWhere) {
  TempDir dir;
  const auto path = dir.file("r.db");
  make_store_at(path, 20);
  auto db = raw_open(path);
  // A step failing after others committed: the earlier ones stay.
  static const Migration list[] = {
      migrations()[6],
      {22, "broken", [](Connection& c) -> Result<void> { return c.exec("SELECT * FROM nowhere"); }},
  };
  auto r = run_migrations(db, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "migration 22 (broken)");
  EXPECT_EQ(count(db, "PRAGMA user_version"), 21);
}

}  // namespace
}  // namespace quillmere::store
