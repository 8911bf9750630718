// Batched inserts: rows written many to a statement end as row-by-row statements leave them,
// the search index included.
#include <gtest/gtest.h>

#include "store/fixture.hpp"
#include "store/store.hpp"
#include "support/must.hpp"

namespace quillmere::store {
namespace {

using test_support::must;
using testing::StoreTest;

struct Mail {
  std::string id, subject, body;
};

const RowsInsert kUpsert{
    "INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject,body_plaintext)"
    " VALUES",
    "(?,'quillmere','quillmere:inbox','2025-01-01','a@example.org',?,?)",
    " ON CONFLICT(id) DO UPDATE SET subject=excluded.subject, body_plaintext=excluded.body_plaintext"};

// With `in_place`, the text is bound where it lies (InPlace) instead of copied.
Result<void> write(Connection& db, const std::vector<Mail>& mails, std::size_t per_statement,
                   bool in_place = false) {
  return insert_rows(
      db, kUpsert, mails.size(),
      [&](Statement& st, int first, std::size_t i) {
        if (in_place)
          return st.bind_from(first, InPlace{mails[i].id}, InPlace{mails[i].subject},
                              InPlace{mails[i].body});
        return st.bind_from(first, mails[i].id, mails[i].subject, mails[i].body);
      },
      per_statement);
}

std::vector<std::string> found(Connection& db, std::string_view query) {
  std::vector<std::string> out;
  for (const auto& r : must(search_messages(db, query, 100))) out.push_back(r.id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StoreBatchSql, RowsFollowOneAnother) {
  EXPECT_EQ(rows_insert_sql({"INSERT INTO t(a,b,c) VALUES", "(?,0,?)", " ON CONFLICT DO NOTHING"}, 3),
            "INSERT INTO t(a,b,c) VALUES(?,0,?),(?,0,?),(?,0,?) ON CONFLICT DO NOTHING");
}

// Counts around the batch size (4 here): none, fewer than one batch, exactly full batches and a
// remainder, with the text copied and bound in place. The id "m0" comes again as the last row,
// within or after the first batch: the upsert updates the row written earlier in the same
// statement, and its old words leave the index.
TEST_F(StoreTest, BatchesWriteWhatSingleRowsWrite) {
  const std::pair<std::size_t, bool> cases[] = {{0, false}, {1, false}, {3, false},
                                                {4, false}, {8, false}, {9, false},
                                                {1, true},  {4, true},  {9, true}};
  for (auto [n, in_place] : cases) {
    SCOPED_TRACE(std::to_string(n) + (in_place ? " in place" : ""));
    must(db_.execute("DELETE FROM messages"));
    std::vector<Mail> mails;
    for (std::size_t i = 0; i < n; ++i)
      mails.push_back({"m" + std::to_string(i), "subject" + std::to_string(i), "plover"});
    if (n >= 3) mails.push_back({"m0", "renamed", "kittiwake"});
    must(write(db_, mails, 4, in_place));

    EXPECT_EQ(count("SELECT count(*) FROM messages"), static_cast<std::int64_t>(n));
    std::vector<std::string> plover;
    for (std::size_t i = n >= 3 ? 1 : 0; i < n; ++i) plover.push_back("m" + std::to_string(i));
    std::sort(plover.begin(), plover.end());
    EXPECT_EQ(found(db_, "plover"), plover);
    if (n >= 3) {
      EXPECT_EQ(text_of("SELECT subject FROM messages WHERE id='m0'"), "renamed");
      EXPECT_EQ(found(db_, "kittiwake"), std::vector<std::string>{"m0"});
      EXPECT_TRUE(found(db_, "subject0").empty());
    }
    EXPECT_TRUE(search_index_ok(db_));
  }
}

// A row the table refuses fails its statement; the caller's transaction undoes the batches
// written before it, and the index stays in step with the table.
TEST_F(StoreTest, AFailingRowFailsTheWrite) {
  std::vector<Mail> mails;
  for (int i = 0; i < 6; ++i) mails.push_back({"m" + std::to_string(i), "s", "plover"});
  {
    auto tx = must(Transaction::begin(db_));
    auto bad = insert_rows(db_, kUpsert, mails.size(), [&](Statement& st, int first, std::size_t i) {
      if (i == 5) return st.bind_from(first, mails[i].id, std::nullopt, mails[i].body);
      return st.bind_from(first, mails[i].id, mails[i].subject, mails[i].body);
    }, 4);
    ASSERT_FALSE(bad);
  }
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  EXPECT_TRUE(found(db_, "plover").empty());
  EXPECT_TRUE(search_index_ok(db_));
}

}  // namespace
}  // namespace quillmere::store
