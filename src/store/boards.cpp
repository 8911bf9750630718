/*
 * Reads and writes the boards, their messages and cached attachments, using a transaction where
 * several tables must change together. A board's unread number is stored in its own row and not
 * counted from its messages, so writers have to keep the two in step. Attachments are tied to a
 * board only through their message. Pruning compares the stored ids with a list to keep and sends
 * the others through the same deletion as a single board.
 */
#include "store/boards.hpp"

#include <unordered_set>

namespace quillmere::store {

Result<std::vector<BoardRow>> list_boards(Connection& db) {
  return db.query_all(
      "SELECT id,label,state,created_at AS createdAt,last_message_at AS lastMessageAt,unread,"
      "members_json AS membersJson\n"
      "FROM boards ORDER BY COALESCE(last_message_at, created_at) DESC",
      as_row<BoardRow>);
}

Result<std::vector<BoardMessageRow>> list_board_messages(Connection& db,
                                                         std::string_view board_id) {
  return db.query_all(
      "SELECT id,board_id AS boardId,sender,mine,date,created_at AS createdAt,is_read AS isRead,"
      "body,forwarded_from AS forwardedFrom,attachments_json AS attachmentsJson,"
      "read_by_json AS readByJson,sig_status AS sigStatus\n"
      "FROM board_messages WHERE board_id=?1 ORDER BY created_at ASC, id ASC",
      as_row<BoardMessageRow>, board_id);
}

Result<std::vector<std::string>> board_message_ids(Connection& db, std::string_view board_id) {
  return db.query_all("SELECT id FROM board_messages WHERE board_id=?1",
                      [](Statement& s) { return s.text(0); }, board_id);
}

Result<std::optional<BoardAttachment>> board_attachment(Connection& db,
                                                        std::string_view attachment_id) {
  return db.query_optional("SELECT filename,mime,content FROM board_attachments WHERE id=?1",
                           as_row<BoardAttachment>, attachment_id);
}

Result<std::int64_t> board_unread_total(Connection& db) {
  // SUM over no rows is NULL, which COALESCE turns into 0. Boards with 2, 0 and 3 unread give 5.
  return db.query_int64("SELECT COALESCE(SUM(unread),0) FROM boards");
}

Result<void> mark_board_read(Connection& db, std::string_view board_id) {
  auto tx = QM_TRY(Transaction::begin(db));
  QM_TRY(db.execute("UPDATE board_messages SET is_read=1 WHERE board_id=?1", board_id));
  QM_TRY(db.execute("UPDATE boards SET unread=0 WHERE id=?1", board_id));
  return tx.commit();
}

Result<void> upsert_board(Connection& db, const BoardRow& b) {
  // The unread count is taken from the record as given: one holding 3 replaces the 0 that
  // mark_board_read left.
  QM_TRY(db.execute(
      "INSERT INTO boards(id,label,state,created_at,last_message_at,unread,members_json)\n"
      "VALUES(?1,?2,?3,?4,?5,?6,?7)\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "label=?2, state=?3, last_message_at=?5, unread=?6, members_json=?7",
      b.id, b.label, b.state, b.createdAt, b.lastMessageAt, b.unread, b.membersJson));
  return {};
}

Result<void> upsert_board_message(Connection& db, const BoardMessageRow& m) {
  // On a known id only parameters 7 and 11 are used; a changed body or sig_status in the record is
  // ignored without an error.
  QM_TRY(db.execute(
      "INSERT INTO board_messages(id,board_id,sender,mine,date,created_at,is_read,body,"
      "forwarded_from,attachments_json,read_by_json,sig_status)\n"
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)\n"
      "ON CONFLICT(id) DO UPDATE SET is_read=?7, read_by_json=?11",
      m.id, m.boardId, m.sender, m.mine, m.date, m.createdAt, m.isRead, m.body,
      m.forwardedFrom, m.attachmentsJson, m.readByJson, m.sigStatus));
  return {};
}

Result<void> set_board_message_status(Connection& db, std::string_view id, bool is_read,
                                      const std::optional<std::string>& read_by_json) {
  // An unknown id changes no row and still succeeds; unlike upsert_board_message, nothing is
  // inserted.
  QM_TRY(db.execute("UPDATE board_messages SET is_read=?2, read_by_json=?3 WHERE id=?1", id,
                    is_read, read_by_json));
  return {};
}

Result<void> put_board_attachment(Connection& db, std::string_view id,
                                  std::string_view board_message_id, std::string_view filename,
                                  std::string_view mime, std::span<const std::uint8_t> content) {
  QM_TRY(db.execute(
      "INSERT INTO board_attachments(id,board_message_id,filename,mime,size,content)\n"
      "VALUES(?1,?2,?3,?4,?5,?6)\n"
      "ON CONFLICT(id) DO NOTHING",
      id, board_message_id, filename, mime, static_cast<std::int64_t>(content.size()), content));
  return {};
}

Result<void> delete_board(Connection& db, std::string_view board_id, DeletionReason reason) {
  auto tx = QM_TRY(Transaction::begin(db));
  // Attachments go first: they are found through the board's messages, and once those rows were
  // gone the subquery would match nothing.
  QM_TRY(db.execute(
      "DELETE FROM board_attachments WHERE board_message_id IN "
      "(SELECT id FROM board_messages WHERE board_id=?1)",
      board_id));
  QM_TRY(db.execute("DELETE FROM board_messages WHERE board_id=?1", board_id));
  // The count covers the boards row alone: 1, or 0 for an unknown id, which is still logged and
  // committed.
  auto rows = QM_TRY(db.execute("DELETE FROM boards WHERE id=?1", board_id));
  log_deletion(db, "board", static_cast<std::uint64_t>(rows), reason, board_id);
  return tx.commit();
}

Result<void> prune_boards(Connection& db, const std::vector<std::string>& keep_ids) {
  // The ids are all read before the first deletion, so the loop does not walk a table it is
  // changing. With boards a, b and c and only b to keep, a and c are deleted; an empty list
  // deletes every board.
  auto ids = QM_TRY(db.query_all("SELECT id FROM boards", [](Statement& s) { return s.text(0); }));
  std::unordered_set<std::string_view> keep(keep_ids.begin(), keep_ids.end());
  for (const auto& id : ids) {
    if (keep.contains(id)) continue;
    QM_TRY(delete_board(db, id, DeletionReason::AuthoritativePrune));
  }
  return {};
}

}  // namespace quillmere::store
