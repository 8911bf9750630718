// Boards: listing order, unread counts, marking read, and deleting or pruning boards with
// everything under them.
#include <gtest/gtest.h>

#include "data_fixture.hpp"
#include "store/boards.hpp"
#include "store/kv.hpp"

namespace quillmere::store {
namespace {

using testing::DataStore;

class StoreDataBoards : public DataStore {
 protected:
  // The unread number is stored as given and is not derived from messages, so a test can set a
  // count without adding any. A null `last` becomes SQL NULL, a board without a last message.
  void board(const std::string& id, const char* last, const std::string& created, int unread) {
    auto r = db().execute(
        "INSERT INTO boards(id,label,state,created_at,last_message_at,unread,members_json) "
        "VALUES(?1,NULL,'active',?2,?3,?4,'[]')",
        id, created, last ? std::optional<std::string>(last) : std::nullopt, std::int64_t{unread});
    ASSERT_TRUE(r) << r.error().chain();
  }
  // Adds the message as unread but leaves the board's own counter alone. The board row need not
  // exist, which the deletion test uses to build orphans.
  void message(const std::string& id, const std::string& board_id, const std::string& created) {
    auto r = db().execute(
        "INSERT INTO board_messages(id,board_id,sender,mine,date,created_at,is_read,body) "
        "VALUES(?1,?2,'s',0,'d',?3,0,'b')",
        id, board_id, created);
    ASSERT_TRUE(r) << r.error().chain();
  }
  void attachment(const std::string& id, const std::string& message_id) {
    auto r = db().execute(
        "INSERT INTO board_attachments(id,board_message_id,filename,mime,size,content) "
        "VALUES(?1,?2,'a.png','image/png',3,x'010203')",
        id, message_id);
    ASSERT_TRUE(r) << r.error().chain();
  }
  // A failed listing marks the test as failed and gives an empty list, so the comparisons that
  // follow remain valid to run.
  std::vector<std::string> board_ids() {
    std::vector<std::string> out;
    auto boards = list_boards(db());
    EXPECT_TRUE(boards);
    if (boards)
      for (const auto& b : *boards) out.push_back(b.id);
    return out;
  }
};

TEST_F(StoreDataBoards, ListingsAndUnreadCounts) {
  EXPECT_EQ(board_unread_total(db()).value(), 0);
  board("quiet", nullptr, "2026-05", 2);   // ordered by its creation time
  board("busy", "2026-07", "2026-01", 3);
  board("old", "2026-02", "2026-01", 0);
  // The sort key is the last message time, or the creation time where there is none: 2026-07,
  // 2026-05, 2026-02. Sorting by creation time alone would put "quiet" first.
  EXPECT_EQ(board_ids(), (std::vector<std::string>{"busy", "quiet", "old"}));
  auto boards = list_boards(db()).value();
  EXPECT_FALSE(boards[1].label);
  EXPECT_FALSE(boards[1].lastMessageAt);
  EXPECT_EQ(boards[0].unread, 3);
  // 3 + 2 + 0, with no messages stored yet, so the total comes from the counters on the boards.
  EXPECT_EQ(board_unread_total(db()).value(), 5);

  message("m2", "busy", "t1");
  message("m1", "busy", "t1");
  message("m0", "busy", "t2");
  // Any non-zero `mine` must read as true, hence 5 and not 1.
  sql("UPDATE board_messages SET mine=5, forwarded_from='f', read_by_json='{}' WHERE id='m0'");
  auto msgs = list_board_messages(db(), "busy").value();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].id, "m1");  // same time: id order
  EXPECT_EQ(msgs[1].id, "m2");
  EXPECT_EQ(msgs[2].id, "m0");
  EXPECT_TRUE(msgs[2].mine);
  EXPECT_EQ(msgs[2].forwardedFrom, "f");
  // Neither this nor the signature status was ever set, so both show what an unset column reads
  // as.
  EXPECT_EQ(msgs[2].attachmentsJson, "[]");
  EXPECT_EQ(msgs[2].sigStatus, "none");
  EXPECT_FALSE(msgs[0].readByJson);
  EXPECT_EQ(board_message_ids(db(), "busy").value().size(), 3u);

  // Has to clear both the board's counter and the flag on each of its messages. The 2 that remain
  // belong to "quiet".
  ASSERT_TRUE(mark_board_read(db(), "busy"));
  EXPECT_EQ(board_unread_total(db()).value(), 2);
  EXPECT_EQ(count("SELECT count(*) FROM board_messages WHERE is_read=0"), 0);

  attachment("a1", "m1");
  auto a = board_attachment(db(), "a1").value();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->filename, "a.png");
  EXPECT_EQ(a->mime, "image/png");
  EXPECT_EQ(a->content, (Bytes{1, 2, 3}));
  EXPECT_FALSE(board_attachment(db(), "none").value());

  sql("UPDATE boards SET unread='many' WHERE id='old'");
  auto bad = list_boards(db());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), kColumnTypeCode);
}

TEST_F(StoreDataBoards, DeletingABoardTakesItsMessagesAndAttachments) {
  board("b", "t", "t", 1);
  message("m", "b", "t");
  attachment("a", "m");
  // Belongs to no message at all, so deleting boards must not sweep it up.
  attachment("stray", "no-such-message");
  message("orphan-msg", "rowless", "t");  // messages whose board row is gone
  attachment("orphan-att", "orphan-msg");

  // The messages and attachments go even without a board row, but nothing is logged because no
  // board was removed.
  ASSERT_TRUE(delete_board(db(), "rowless", DeletionReason::UserAction));
  EXPECT_EQ(count("SELECT count(*) FROM board_messages WHERE board_id='rowless'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM board_attachments WHERE id='orphan-att'"), 0);
  EXPECT_TRUE(recent_deletions(db(), 10).value().empty());

  ASSERT_TRUE(delete_board(db(), "b", DeletionReason::UserAction));
  EXPECT_EQ(count("SELECT count(*) FROM boards"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM board_messages"), 0);
  // Joins all remaining ids into one string, which equals 'stray' only if that attachment alone is
  // left. The 1 is the truth of the comparison, not a row count.
  EXPECT_EQ(count("SELECT group_concat(id) = 'stray' FROM board_attachments"), 1);
  auto log = recent_deletions(db(), 10).value();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].what, "board");
  EXPECT_EQ(log[0].reason, "user_action");
  EXPECT_EQ(log[0].detail, "b");
}

TEST_F(StoreDataBoards, DeletionIsAllOrNothing) {
  board("b", "t", "t", 1);
  message("m", "b", "t");
  attachment("a", "m");
  // Refuses the removal of the board row itself, so messages and attachments deleted in the same
  // call must be rolled back with it.
  sql("CREATE TEMP TRIGGER refuse BEFORE DELETE ON main.boards BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_FALSE(delete_board(db(), "b", DeletionReason::UserAction));
  EXPECT_EQ(count("SELECT count(*) FROM board_messages"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM board_attachments"), 1);
}

TEST_F(StoreDataBoards, PruneKeepsExactlyTheListedIds) {
  for (const char* id : {"a", "B", "c"}) {
    board(id, "t", "t", 0);
    message(std::string("m-") + id, id, "t");
  }
  // "c" goes because it is not listed, and the listed "b" matches no board.
  ASSERT_TRUE(prune_boards(db(), {"a", "b"}));  // "B" differs in case: pruned
  EXPECT_EQ(board_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(count("SELECT count(*) FROM board_messages"), 1);

  // An empty list is not a no-op: it prunes every board.
  ASSERT_TRUE(prune_boards(db(), {}));
  EXPECT_EQ(count("SELECT count(*) FROM boards"), 0);
  auto log = recent_deletions(db(), 10).value();
  // One entry for each board, newest first. "a" fell only to the second call, so it leads the log.
  ASSERT_EQ(log.size(), 3u);
  for (const auto& e : log) EXPECT_EQ(e.reason, "authoritative_prune");
  EXPECT_EQ(log[0].detail, "a");
}

}  // namespace
}  // namespace quillmere::store
