// Row readers for sync and spool queries, on a small spool-shaped database made here.
#include <gtest/gtest.h>

#include "store/fixture.hpp"
#include "store/store.hpp"
#include "support/must.hpp"

namespace quillmere::store {
namespace {

using testing::StoreTest;

// Reads back rows written with plain SQL, first from the store's own tables through `db_`, then
// from a separate spool database whose tables are created here. The readers keep three outcomes
// apart: a value, a successful answer with nothing in it when no row matches, and an error when a
// column or the parameters do not fit.
TEST_F(StoreTest, SyncAndSpoolReaders) {
  EXPECT_TRUE(locked_mailbox_ids(db_)->empty());
  add_account("a");
  add_account("b");
  // A lock value of 2 counts as locked, so the reader must not look for exactly 1.
  ASSERT_TRUE(db_.execute("UPDATE accounts SET locked=2 WHERE id='b'"));
  EXPECT_EQ(must(locked_mailbox_ids(db_)), (std::vector<std::string>{"b"}));

  ASSERT_TRUE(db_.exec("INSERT INTO files(id,parent_id,headers_blob,size_bytes,created_at)"
                       " VALUES('top',NULL,'h',12,'1'),('in','top','h2',3,'1');"));
  auto top = must(query_file_basics(db_, "top"));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->parent_id, std::nullopt);
  EXPECT_EQ(top->size_bytes, 12);
  EXPECT_EQ((must(query_file_basics(db_, "in")))->parent_id, "top");
  EXPECT_EQ(must(query_file_basics(db_, "none")), std::nullopt);

  test_support::TempDir dir;
  auto spool = testing::raw_open(dir.file("spool.db"));
  // `value` has no declared type, so SQLite keeps the blob x'01' as a blob.
  ASSERT_TRUE(spool.exec(
      "CREATE TABLE kv(key TEXT PRIMARY KEY, value);"
      "CREATE TABLE completed_ops(op_id TEXT, kind TEXT, result_json TEXT, done_at INTEGER);"
      "CREATE TABLE staged_blobs(file_id TEXT PRIMARY KEY, version INTEGER, ciphertext BLOB);"
      "INSERT INTO kv VALUES('foreground','0'),('odd',x'01');"
      "INSERT INTO completed_ops VALUES('late','k','{}',5),('first','k','{}',1),('tie','k','{}',5);"
      "INSERT INTO staged_blobs VALUES('f',3,x'0a0b');"));
  EXPECT_EQ(must(query_kv_value(spool, "foreground")), "0");
  EXPECT_EQ(must(query_kv_value(spool, "missing")), std::nullopt);
  // The key exists but holds a blob: reading it as text is an error, unlike the missing key above.
  auto odd = query_kv_value(spool, "odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code(), kColumnTypeCode);
  // Ordered by `done_at`; "late" and "tie" share 5 and keep their insertion order.
  auto ops = must(completed_ops(spool));
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].op_id, "first");
  EXPECT_EQ(ops[1].op_id, "late");
  EXPECT_EQ(ops[2].op_id, "tie");
  auto blob = must(query_staged_blob(spool, "f"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->version, 3);
  EXPECT_EQ(blob->ciphertext, (Bytes{0x0a, 0x0b}));

  // Two parameters but one argument: refused, where SQLite itself would read the unbound one as
  // NULL.
  auto wrong = query_single(spool, "SELECT value FROM kv WHERE key=?1 AND value=?2",
                            [](Statement& s) { return s.text(0); }, "foreground");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), kParameterCountCode);
}

}  // namespace
}  // namespace quillmere::store
