#include "store/boards.hpp"

#include <unordered_set>

namespace quillmere::store {

namespace {

Result<BoardRow> read_board(Statement& s) {
  BoardRow b;
  b.id = QM_TRY(s.text(0));
  b.label = QM_TRY(s.opt_text(1));
  b.state = QM_TRY(s.text(2));
  b.created_at = QM_TRY(s.text(3));
  b.last_message_at = QM_TRY(s.opt_text(4));
  b.unread = QM_TRY(s.int64(5));
  b.members_json = QM_TRY(s.text(6));
  return b;
}

Result<BoardMessageRow> read_board_message(Statement& s) {
  BoardMessageRow m;
  m.id = QM_TRY(s.text(0));
  m.board_id = QM_TRY(s.text(1));
  m.sender = QM_TRY(s.text(2));
  m.mine = QM_TRY(s.boolean(3));
  m.date = QM_TRY(s.text(4));
  m.created_at = QM_TRY(s.text(5));
  m.is_read = QM_TRY(s.boolean(6));
  m.body = QM_TRY(s.text(7));
  m.forwarded_from = QM_TRY(s.opt_text(8));
  m.attachments_json = QM_TRY(s.text(9));
  m.read_by_json = QM_TRY(s.opt_text(10));
  m.sig_status = QM_TRY(s.text(11));
  return m;
}

}  // namespace

Result<std::vector<BoardRow>> list_boards(Connection& db) {
  return db.query_all(
      "SELECT id,label,state,created_at,last_message_at,unread,members_json\n"
      "FROM boards ORDER BY COALESCE(last_message_at, created_at) DESC",
      read_board);
}

Result<std::vector<BoardMessageRow>> list_board_messages(Connection& db,
                                                         std::string_view board_id) {
  return db.query_all(
      "SELECT id,board_id,sender,mine,date,created_at,is_read,body,forwarded_from,"
      "attachments_json,read_by_json,sig_status\n"
      "FROM board_messages WHERE board_id=?1 ORDER BY created_at ASC, id ASC",
      read_board_message, board_id);
}

Result<std::vector<std::string>> board_message_ids(Connection& db, std::string_view board_id) {
  return db.query_all("SELECT id FROM board_messages WHERE board_id=?1",
                      [](Statement& s) { return s.text(0); }, board_id);
}

Result<std::optional<BoardAttachment>> board_attachment(Connection& db,
                                                        std::string_view attachment_id) {
  return db.query_optional(
      "SELECT filename,mime,content FROM board_attachments WHERE id=?1",
      [](Statement& s) -> Result<BoardAttachment> {
        return BoardAttachment{QM_TRY(s.text(0)), QM_TRY(s.text(1)), QM_TRY(s.blob(2))};
      },
      attachment_id);
}

Result<std::int64_t> board_unread_total(Connection& db) {
  return db.query_int64("SELECT COALESCE(SUM(unread),0) FROM boards");
}

Result<void> mark_board_read(Connection& db, std::string_view board_id) {
  auto tx = QM_TRY(Transaction::begin(db));
  QM_TRY(db.execute("UPDATE board_messages SET is_read=1 WHERE board_id=?1", board_id));
  QM_TRY(db.execute("UPDATE boards SET unread=0 WHERE id=?1", board_id));
  return tx.commit();
}

Result<void> delete_board(Connection& db, std::string_view board_id, DeletionReason reason) {
  auto tx = QM_TRY(Transaction::begin(db));
  QM_TRY(db.execute(
      "DELETE FROM board_attachments WHERE board_message_id IN "
      "(SELECT id FROM board_messages WHERE board_id=?1)",
      board_id));
  QM_TRY(db.execute("DELETE FROM board_messages WHERE board_id=?1", board_id));
  auto rows = QM_TRY(db.execute("DELETE FROM boards WHERE id=?1", board_id));
  log_deletion(db, "board", static_cast<std::uint64_t>(rows), reason, board_id);
  return tx.commit();
}

Result<void> prune_boards(Connection& db, const std::vector<std::string>& keep_ids) {
  auto ids = QM_TRY(db.query_all("SELECT id FROM boards", [](Statement& s) { return s.text(0); }));
  std::unordered_set<std::string_view> keep(keep_ids.begin(), keep_ids.end());
  for (const auto& id : ids) {
    if (keep.contains(id)) continue;
    QM_TRY(delete_board(db, id, DeletionReason::AuthoritativePrune));
  }
  return {};
}

}  // namespace quillmere::store
