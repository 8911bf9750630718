// The numbered migrations' own effects, each on a store laid out just before it.
#include <gtest/gtest.h>

#include "store/fixture.hpp"
#include "store/store.hpp"

namespace quillmere::store {
namespace {

using testing::count;
using testing::make_store_at;
using testing::raw_open;
using test_support::TempDir;
using testing::text_of;

// Lays out a store at `from`, lets `fill` put rows in, then runs the migrations up to `to`.
template <class F>
Connection migrate(TempDir& dir, std::int64_t from, std::int64_t to, F fill) {
  // The file name is fixed, so a test that migrates more than one store needs a fresh TempDir for
  // each.
  const auto path = dir.file("m.db");
  make_store_at(path, from);
  auto db = raw_open(path);
  // An ASSERT that fails inside `fill` returns only from that lambda, so the migrations still run
  // afterwards.
  fill(db);
  // The entry at index from - kBaselineVersion lifts a store from `from` to the next version, and
  // to - from entries are taken: 20 to 21 runs exactly one. `from` must not be below the baseline
  // nor `to` below `from`, since the casts would turn a negative difference into a huge size.
  auto list = migrations().subspan(static_cast<std::size_t>(from - kBaselineVersion),
                                   static_cast<std::size_t>(to - from));
  auto r = run_migrations(db, list);
  // ASSERT_TRUE cannot be used here because it returns void from a function that has a result.
  // After a failure the caller goes on with the store as it stands.
  EXPECT_TRUE(r) << r.error().chain();
  return db;
}

TEST(StoreMigrations, EnsureColumnIsExactAboutNames) {
  TempDir dir;
  auto db = raw_open(dir.file("e.db"));
  ASSERT_TRUE(db.exec("CREATE TABLE t(a TEXT, Mixed TEXT);"));
  EXPECT_TRUE(ensure_column(db, "t", "a", "INTEGER"));  // present: left alone
  // The type stays TEXT although INTEGER was asked for: a column that matches by name counts as
  // success, whatever its declaration.
  EXPECT_EQ(text_of(db, "SELECT type FROM pragma_table_info('t') WHERE name='a'"), "TEXT");
  // SQLite refuses to add a NOT NULL column unless it has a non-null default.
  EXPECT_TRUE(ensure_column(db, "t", "b", "INTEGER NOT NULL DEFAULT 3"));
  EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_table_info('t')"), 3);
  // Another letter case is another name to us; the library refuses the duplicate.
  auto dup = ensure_column(db, "t", "mixed", "TEXT");
  ASSERT_FALSE(dup);
  EXPECT_EQ(error_text(dup.error()), "add column t.mixed");
  // A missing table is reported as the same failed step as the duplicate, with the table and
  // column in the message.
  auto missing = ensure_column(db, "nowhere", "c", "TEXT");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "add column nowhere.c");
}

TEST(StoreMigrations, ColumnAddedOutsideTheMigrationStillStampsTheVersion) {
  TempDir dir;
  // The column is put in before migration 19 runs. A bare ALTER TABLE in the migration would fail
  // on the duplicate name and leave the store at 18.
  auto db = migrate(dir, 18, 19, [](Connection& c) {
    ASSERT_TRUE(c.exec("ALTER TABLE files ADD COLUMN version INTEGER NOT NULL DEFAULT 0;"));
  });
  EXPECT_EQ(count(db, "PRAGMA user_version"), 19);
}

TEST(StoreMigrations, OrphanedMessagesMoveToTheirInbox) {
  TempDir dir;
  auto db = migrate(dir, 15, 16, [](Connection& c) {
    // Messages a, b and c name folders that have no row. Account s has an inbox to take its
    // orphan, n has none, and the quillmere account's inbox has the bare id 'inbox' rather than a
    // prefixed one. Message d is the control that must stay put.
    ASSERT_TRUE(c.exec(
        "INSERT INTO accounts(id,label,address,kind) VALUES('s','S','','quillmere'),('n','N','','quillmere'),"
        "('quillmere','Q','','quillmere');"
        "INSERT INTO folders(id,account_id,name,glyph) VALUES('s:inbox','s','Inbox','inbox'),"
        "('inbox','quillmere','Inbox','inbox');"
        "INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject) VALUES"
        " ('a','s','s:gone','1','x','y'),('b','n','n:gone','1','x','y'),"
        " ('c','quillmere','gone','1','x','y'),('d','s','s:inbox','1','x','y');"));
  });
  EXPECT_EQ(text_of(db, "SELECT folder_id FROM messages WHERE id='a'"), "s:inbox");
  EXPECT_EQ(text_of(db, "SELECT folder_id FROM messages WHERE id='b'"), "n:gone");  // no inbox
  EXPECT_EQ(text_of(db, "SELECT folder_id FROM messages WHERE id='c'"), "inbox");  // own mailbox
  EXPECT_EQ(text_of(db, "SELECT folder_id FROM messages WHERE id='d'"), "s:inbox");
}

TEST(StoreMigrations, SearchIndexCoversOldAndFollowsNewMessages) {
  TempDir dir;
  auto db = migrate(dir, 17, 18, [](Connection& c) {
    // This row goes in before migration 18, so finding it later shows that the migration indexes
    // existing rows and does not rely on triggers alone.
    ASSERT_TRUE(c.exec(
        "INSERT INTO accounts(id,label,address,kind) VALUES('s','S','','quillmere');"
        "INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject) VALUES"
        " ('old','s','s:inbox','1','x','heron');"));
  });
  // The word is pasted into the SQL unescaped, so it must contain no quote.
  auto hits = [&](const char* word) {
    return count(db, std::string("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '") +
                         word + "'");
  };
  EXPECT_EQ(hits("heron"), 1);
  ASSERT_TRUE(db.exec(
      "INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject) VALUES"
      " ('new','s','s:inbox','2','x','osprey');"));
  EXPECT_EQ(hits("osprey"), 1);
  ASSERT_TRUE(db.exec("UPDATE messages SET subject='plover' WHERE id='new';"));
  // An update has to take the old words out as well as put the new ones in.
  EXPECT_EQ(hits("osprey"), 0);
  EXPECT_EQ(hits("plover"), 1);
  ASSERT_TRUE(db.exec("DELETE FROM messages WHERE id='old';"));
  EXPECT_EQ(hits("heron"), 0);
  // Other columns do not touch the index: the trigger is only on the indexed ones.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name='messages_fts_au' AND"
                      " sql LIKE '%UPDATE OF subject, from_name, from_email, preview, body_plaintext%'"),
            1);
  ASSERT_TRUE(db.exec("UPDATE messages SET is_read=1;"));
  // This FTS5 command fails if the index is inconsistent, so it catches stale entries that the
  // word searches above would miss.
  EXPECT_TRUE(db.execute("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)"));
}

TEST(StoreMigrations, StaleFileContentIsDroppedUnlessSomethingStillNeedsIt) {
  TempDir dir;
  auto db = migrate(dir, 20, 21, [](Connection& c) {
    // Only 'plain' and 'moved' should lose their bytes: a queued move does not need the content,
    // while an upload or a replace does. 'rep' has its id after another key and 'spaced' has a
    // blank after the colon, so matching the payload against one fixed text would miss them. The
    // payload that is not JSON must not make the migration fail.
    ASSERT_TRUE(c.exec(
        "INSERT INTO files(id,headers_blob,created_at,content_ciphertext,deleted_at,"
        "server_purged_at) VALUES"
        " ('plain','h','1',x'01',NULL,NULL),"
        " ('trashed','h','1',x'01','t',NULL),"
        " ('purged','h','1',x'01',NULL,'t'),"
        " ('local:1','h','1',x'01',NULL,NULL),"
        " ('up','h','1',x'01',NULL,NULL),"
        " ('rep','h','1',x'01',NULL,NULL),"
        " ('spaced','h','1',x'01',NULL,NULL),"
        " ('moved','h','1',x'01',NULL,NULL);"
        "INSERT INTO outbox(op_id,kind,payload_json,created_at) VALUES"
        " ('1','file_upload','{\"id\":\"up\"}','1'),"
        " ('2','file_blob_replace','{\"x\":1,\"id\":\"rep\"}','1'),"
        " ('3','file_blob_replace','{\"id\": \"spaced\"}','1'),"
        " ('4','file_move','{\"id\":\"moved\"}','1'),"
        " ('5','file_upload','not json','1');"));
  });
  auto kept = db.query_all("SELECT id FROM files WHERE content_ciphertext IS NOT NULL ORDER BY id",
                           [](Statement& s) { return s.text(0); });
  ASSERT_TRUE(kept) << kept.error().chain();
  EXPECT_EQ(*kept, (std::vector<std::string>{"local:1", "purged", "rep", "spaced", "trashed", "up"}));
}

TEST(StoreMigrations, CursorResetNeedsTwoSharedMailboxes) {
  for (int shared : {1, 2}) {
    TempDir dir;
    auto db = migrate(dir, 21, 22, [&](Connection& c) {
      // The quillmere account and the external one must not count as shared. Counting every
      // account of kind 'quillmere' would already give 2 in the first round and reset the cursor
      // too early.
      ASSERT_TRUE(c.exec("INSERT INTO kv VALUES('sync_cursor','50');"
                         "INSERT INTO accounts(id,label,address,kind) VALUES('quillmere','Q','','quillmere'),"
                         "('e','E','','external'),('s1','S','','quillmere');"));
      if (shared == 2) {
        ASSERT_TRUE(c.exec("INSERT INTO accounts(id,label,address,kind) VALUES('s2','S','','quillmere');"));
      }
    });
    EXPECT_EQ(text_of(db, "SELECT value FROM kv WHERE key='sync_cursor'"), shared == 2 ? "0" : "50")
        << shared;
  }
}

TEST(StoreMigrations, KeepOfflineMarksFilesThatHoldContent) {
  TempDir dir;
  auto db = migrate(dir, 25, 26, [](Connection& c) {
    // The content x'00' is a single zero byte, so the mark has to depend on NULL and not on the
    // value of the bytes.
    ASSERT_TRUE(c.exec(
        "INSERT INTO files(id,headers_blob,created_at,content_ciphertext) VALUES"
        " ('with','h','1',x'00'),('without','h','1',NULL);"));
  });
  // Joining the ids into one string makes a wrongly marked file show up as well as a missing one.
  EXPECT_EQ(text_of(db, "SELECT group_concat(id) FROM files WHERE keep_offline=1"), "with");
}

}  // namespace
}  // namespace quillmere::store
