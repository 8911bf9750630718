// The board commands: the local copy of the chat boards, their messages and attachments. The
// texts of a board are the interface's; only the times order the rows.
#include "base/base64.hpp"
#include "base/helpers.hpp"
#include "local_data/mail_data.hpp"
#include "store/boards.hpp"
#include "store/kv.hpp"

namespace quillmere::local_data {

Result<std::vector<records::BoardRow>> store_list_boards(StoreState& store) {
  return store.with_open([](store::Connection& db) -> Result<std::vector<records::BoardRow>> {
    std::vector<records::BoardRow> out;
    for (auto& b : QM_TRY(store::list_boards(db)))
      out.push_back({std::move(b.id), std::move(b.label), std::move(b.state),
                     std::move(b.created_at), std::move(b.last_message_at), b.unread,
                     std::move(b.members_json)});
    return out;
  });
}

Result<void> store_upsert_board(StoreState& store, const records::BoardRow& b) {
  return store.with_open([&](store::Connection& db) -> Result<void> {
    QM_TRY(db.execute(
        "INSERT INTO boards(id,label,state,created_at,last_message_at,unread,members_json)\n"
        "VALUES(?1,?2,?3,?4,?5,?6,?7)\n"
        "ON CONFLICT(id) DO UPDATE SET\n"
        "label=?2, state=?3, last_message_at=?5, unread=?6, members_json=?7",
        b.id, b.label, b.state, b.createdAt, b.lastMessageAt, b.unread, b.membersJson));
    return {};
  });
}

Result<void> store_delete_board(StoreState& store, std::string_view id) {
  return store.with_open([&](store::Connection& db) {
    return store::delete_board(db, id, store::DeletionReason::UserAction);
  });
}

Result<void> store_prune_boards(StoreState& store, const std::vector<std::string>& keep_ids) {
  return store.with_open(
      [&](store::Connection& db) { return store::prune_boards(db, keep_ids); });
}

Result<std::vector<records::BoardMessageRow>> store_list_board_messages(StoreState& store,
                                                                        std::string_view board_id) {
  return store.with_open(
      [&](store::Connection& db) -> Result<std::vector<records::BoardMessageRow>> {
        std::vector<records::BoardMessageRow> out;
        for (auto& m : QM_TRY(store::list_board_messages(db, board_id)))
          out.push_back({std::move(m.id), std::move(m.board_id), std::move(m.sender), m.mine,
                         std::move(m.date), std::move(m.created_at), m.is_read,
                         std::move(m.body), std::move(m.forwarded_from),
                         std::move(m.attachments_json), std::move(m.read_by_json),
                         std::move(m.sig_status)});
        return out;
      });
}

Result<void> store_upsert_board_message(StoreState& store, const records::BoardMessageRow& m) {
  return store.with_open([&](store::Connection& db) -> Result<void> {
    QM_TRY(db.execute(
        "INSERT INTO board_messages(id,board_id,sender,mine,date,created_at,is_read,body,"
        "forwarded_from,attachments_json,read_by_json,sig_status)\n"
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)\n"
        "ON CONFLICT(id) DO UPDATE SET is_read=?7, read_by_json=?11",
        m.id, m.boardId, m.sender, m.mine, m.date, m.createdAt, m.isRead, m.body,
        m.forwardedFrom, m.attachmentsJson, m.readByJson, m.sigStatus));
    return {};
  });
}

Result<std::vector<std::string>> store_board_message_ids(StoreState& store,
                                                         std::string_view board_id) {
  return store.with_open(
      [&](store::Connection& db) { return store::board_message_ids(db, board_id); });
}

Result<void> store_mark_board_read(StoreState& store, std::string_view board_id) {
  return store.with_open(
      [&](store::Connection& db) { return store::mark_board_read(db, board_id); });
}

Result<std::int64_t> store_board_unread_total(StoreState& store) {
  return store.with_open([](store::Connection& db) { return store::board_unread_total(db); });
}

Result<std::optional<BoardAttachmentContent>> store_board_attachment(StoreState& store,
                                                                     std::string_view id) {
  return store.with_open(
      [&](store::Connection& db) -> Result<std::optional<BoardAttachmentContent>> {
        auto a = QM_TRY(store::board_attachment(db, id));
        if (!a) return std::optional<BoardAttachmentContent>{};
        return BoardAttachmentContent{std::move(a->filename), std::move(a->mime),
                                      base::base64_encode(a->content)};
      });
}

Result<void> store_put_board_attachment(StoreState& store, std::string_view id,
                                        std::string_view board_message_id,
                                        std::string_view filename, std::string_view mime,
                                        std::string_view content_b64) {
  auto content = QM_TRY(base::base64_decode(content_b64));
  return store.with_open([&](store::Connection& db) -> Result<void> {
    QM_TRY(db.execute(
        "INSERT INTO board_attachments(id,board_message_id,filename,mime,size,content)\n"
        "VALUES(?1,?2,?3,?4,?5,?6)\n"
        "ON CONFLICT(id) DO NOTHING",
        id, board_message_id, base::safe_file_name(filename), mime,
        static_cast<std::int64_t>(content.size()),
        content));
    return {};
  });
}

Result<void> store_set_board_message_status(StoreState& store, std::string_view id, bool is_read,
                                            const std::optional<std::string>& read_by_json) {
  return store.with_open([&](store::Connection& db) -> Result<void> {
    QM_TRY(db.execute("UPDATE board_messages SET is_read=?2, read_by_json=?3 WHERE id=?1", id,
                      is_read, read_by_json));
    return {};
  });
}

}  // namespace quillmere::local_data
