// Key/value entries, the sync-cursor heal, the deletion log and the store's time stamps.
#include <gtest/gtest.h>

#include <regex>

#include "store/fixture.hpp"
#include "store/store.hpp"
#include "support/must.hpp"

namespace quillmere::store {
namespace {

using testing::StoreTest;
using std::chrono::system_clock;

// Tests the key/value entries, the repair of the sync cursor, the deletion log and the two time
// formats. The cursor repair keeps its state in the same kv table, as a cursor and a mark that it
// has run, so those cases clear the table and set it up through kv_set. The store tests each get a
// fresh store from the fixture, which lets some of them drop a table to see how a failing read or
// write behaves. The stamp test needs no store and works from fixed instants.
TEST_F(StoreTest, KvUpsertKeepsOneRow) {
  EXPECT_EQ(must(kv_get(db_, "never")), std::nullopt);
  ASSERT_TRUE(kv_set(db_, "k", "one"));
  ASSERT_TRUE(kv_set(db_, "k", "two"));
  EXPECT_EQ(must(kv_get(db_, "k")), "two");
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key='k'"), 1);
}

// kv_lookup gives "" both for a missing key and for a stored empty text, so a caller that must
// tell them apart needs kv_get, which gives nullopt for the missing one. A failed read still stays
// apart from both, with the library's message as its error.
TEST_F(StoreTest, KvLookupGivesTheValueTheEmptyTextOrTheReadsFailure) {
  ASSERT_TRUE(kv_set(db_, "k", "v"));
  ASSERT_TRUE(kv_set(db_, "empty", ""));
  EXPECT_EQ(kv_lookup(db_, "k"), "v");
  EXPECT_EQ(kv_lookup(db_, "empty"), "");
  EXPECT_EQ(kv_lookup(db_, "never"), "");
  ASSERT_TRUE(db_.execute("DROP TABLE kv"));
  auto failed = kv_lookup(db_, "k");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no such table: kv");
}

// A cursor above zero in a store without mail claims progress that nothing backs, so it is set to
// "0" and a mark records that this was done.
TEST_F(StoreTest, HealResetsAClaimedCursorOnceInAnEmptyStore) {
  struct Case {
    std::optional<std::string> cursor;
    bool heals;
  };
  // The whole text must be a number above zero that fits. "+7" counts, " 12" fails for its leading
  // space, and the twenty nines exceed the 64-bit maximum of 9223372036854775807. These and the
  // missing cursor are left as they are, without an error.
  const Case cases[] = {{"1234", true}, {"+7", true},      {"0", false},     {"-5", false},
                        {"abc", false}, {" 12", false},    {std::nullopt, false},
                        {"99999999999999999999", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("(none)"));
    // Removes the mark along with the cursor; the mark left by "1234" would otherwise keep "+7"
    // from being healed.
    ASSERT_TRUE(db_.execute("DELETE FROM kv"));
    if (c.cursor) {
      ASSERT_TRUE(kv_set(db_, kSyncCursorKey, *c.cursor));
    }
    auto healed = heal_sync_cursor(db_);
    ASSERT_TRUE(healed) << healed.error().chain();
    EXPECT_EQ(*healed, c.heals);
    if (c.heals) {
      EXPECT_EQ(must(kv_get(db_, kSyncCursorKey)), "0");
      auto mark = must(kv_get(db_, kCursorHealDoneKey));
      ASSERT_TRUE(mark);
      // The fraction may be absent or have 3, 6 or 9 digits, and the offset is written +00:00
      // rather than Z.
      EXPECT_TRUE(std::regex_match(
          *mark, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
          << *mark;
      // At most once: a cursor that moves on again is not reset a second time.
      ASSERT_TRUE(kv_set(db_, kSyncCursorKey, "55"));
      // The store is still empty and 55 is above zero, so the mark alone prevents a second reset.
      EXPECT_FALSE(must(heal_sync_cursor(db_)));
      EXPECT_EQ(must(kv_get(db_, kSyncCursorKey)), "55");
    } else {
      // Compares the optionals, so a cursor that was missing must also still be missing and not
      // have become "0".
      EXPECT_EQ(must(kv_get(db_, kSyncCursorKey)), c.cursor);
      EXPECT_EQ(must(kv_get(db_, kCursorHealDoneKey)), std::nullopt);
    }
  }
  // Once the store holds mail again the mark goes, whatever the cursor.
  add_message("m", "quillmere", "inbox", "1");
  EXPECT_FALSE(must(heal_sync_cursor(db_)));
  EXPECT_EQ(must(kv_get(db_, kCursorHealDoneKey)), std::nullopt);
}

// log_deletion hands back no result here, so what it did can be seen just by reading the table: a
// count of 0 writes no entry.
TEST_F(StoreTest, DeletionLogSkipsNothingDeletedAndListsNewestFirst) {
  log_deletion(db_, "message", 0, DeletionReason::UserAction, "none");
  EXPECT_EQ(count("SELECT count(*) FROM deletion_log"), 0);
  log_deletion(db_, "message", 3, DeletionReason::AuthoritativePrune, "first");
  log_deletion(db_, "folder", 1, DeletionReason::ShareLeft, "second");
  log_deletion(db_, "file", 2, DeletionReason::ServerTombstone, "third");
  // The limit of 2 is below the three entries written and must drop the oldest, leaving "third"
  // and then "second".
  auto rows = recent_deletions(db_, 2);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].detail, "third");
  EXPECT_EQ((*rows)[0].reason, "server_tombstone");
  EXPECT_EQ((*rows)[1].what, "folder");
  EXPECT_EQ((*rows)[1].reason, "share_left");
  auto all = recent_deletions(db_, 50);
  EXPECT_EQ(all->back().reason, "authoritative_prune");
  EXPECT_EQ(all->back().rows, 3);
  EXPECT_EQ(all->back().at, now_stamp().substr(0, all->back().at.size()));

  // A log that cannot be written never fails the caller.
  ASSERT_TRUE(db_.exec("DROP TABLE deletion_log;"));
  log_deletion(db_, "message", 1, DeletionReason::UserAction, "");
}

// An instant before 1970 gives an empty text. The case one millisecond before matters most:
// cutting -0.001 s to whole seconds first would give 0 and pass it off as the epoch.
TEST(StoreTime, StampsAndTheirEdges) {
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(unix_stamp(epoch + std::chrono::seconds(1700000000)), "1700000000");
  EXPECT_EQ(unix_stamp(epoch), "0");
  EXPECT_EQ(unix_stamp(epoch - std::chrono::seconds(1)), "");
  EXPECT_EQ(unix_stamp(epoch - std::chrono::milliseconds(1)), "");

  const auto t = epoch + std::chrono::seconds(1740816930);  // 2025-03-01T08:15:30Z
  using std::chrono::duration_cast;
  struct Case {
    system_clock::duration extra;
    const char* text;
  };
  // The fraction is the shortest group of three digits that loses nothing: none for zero, .250 for
  // 250 ms, six digits for 1 µs and nine for 7 ns. The last case needs a clock that counts
  // nanoseconds; a coarser one would cut the 7 to zero.
  const Case cases[] = {
      {system_clock::duration::zero(), "2025-03-01T08:15:30+00:00"},
      {duration_cast<system_clock::duration>(std::chrono::milliseconds(250)),
       "2025-03-01T08:15:30.250+00:00"},
      {duration_cast<system_clock::duration>(std::chrono::microseconds(1)),
       "2025-03-01T08:15:30.000001+00:00"},
      {duration_cast<system_clock::duration>(std::chrono::nanoseconds(7)),
       "2025-03-01T08:15:30.000000007+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(t + c.extra), c.text);
}

}  // namespace
}  // namespace quillmere::store
