// The board commands: the local copy of the chat boards, their messages and attachments. The
// texts of a board are the interface's; only the times order the rows.
#include "base/base64.hpp"
#include "base/helpers.hpp"
#include "local_data/mail_data.hpp"
#include "store/boards.hpp"
#include "store/kv.hpp"

namespace quillmere::local_data {

// with_open lends the lambda the open connection and hands back the lambda's own Result, so a
// store error reaches the caller unchanged. The other functions here follow the same pattern, and
// their by-reference captures need to last only for that call.
Result<std::vector<records::BoardRow>> store_list_boards(StoreState& store) {
  return store.with_open([](store::Connection& db) { return store::list_boards(db); });
}

Result<void> store_upsert_board(StoreState& store, const records::BoardRow& b) {
  return store.with_open([&](store::Connection& db) { return store::upsert_board(db, b); });
}

Result<void> store_delete_board(StoreState& store, std::string_view id) {
  return store.with_open([&](store::Connection& db) {
    // The reason is fixed here, so a caller deleting a board for any other cause would have it
    // recorded wrongly; store_prune_boards is the separate way in for removal by list.
    return store::delete_board(db, id, store::DeletionReason::UserAction);
  });
}

// The list names the boards that stay, not those that go. An empty list is passed on as it is,
// with no special case here.
Result<void> store_prune_boards(StoreState& store, const std::vector<std::string>& keep_ids) {
  return store.with_open(
      [&](store::Connection& db) { return store::prune_boards(db, keep_ids); });
}

Result<std::vector<records::BoardMessageRow>> store_list_board_messages(StoreState& store,
                                                                        std::string_view board_id) {
  return store.with_open(
      [&](store::Connection& db) { return store::list_board_messages(db, board_id); });
}

Result<void> store_upsert_board_message(StoreState& store, const records::BoardMessageRow& m) {
  return store.with_open(
      [&](store::Connection& db) { return store::upsert_board_message(db, m); });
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

// Takes no board id: the count is for the store as a whole.
Result<std::int64_t> store_board_unread_total(StoreState& store) {
  return store.with_open([](store::Connection& db) { return store::board_unread_total(db); });
}

// There are three outcomes to tell apart: an error when the store fails, an empty optional when
// there is no attachment under this id, and otherwise the content.
Result<std::optional<BoardAttachmentContent>> store_board_attachment(StoreState& store,
                                                                     std::string_view id) {
  // The return type is spelled out because the returns below have different types, an optional and
  // a plain BoardAttachmentContent, from which the compiler could not deduce one.
  return store.with_open(
      [&](store::Connection& db) -> Result<std::optional<BoardAttachmentContent>> {
        auto a = QM_TRY(store::board_attachment(db, id));
        if (!a) return std::optional<BoardAttachmentContent>{};
        // The bytes leave as base64 text, four characters for every three bytes: "abc" becomes
        // "YWJj". The name and type are moved out, since the row is local and not used again.
        return BoardAttachmentContent{std::move(a->filename), std::move(a->mime),
                                      base::base64_encode(a->content)};
      });
}

// Five string views stand in a row, so two swapped arguments still compile; check the order at
// each call.
Result<void> store_put_board_attachment(StoreState& store, std::string_view id,
                                        std::string_view board_message_id,
                                        std::string_view filename, std::string_view mime,
                                        std::string_view content_b64) {
  // Decoded before the store is opened: malformed base64 returns its error with nothing written.
  auto content = QM_TRY(base::base64_decode(content_b64));
  return store.with_open([&](store::Connection& db) {
    // The name goes through safe_file_name on the way in, so the stored name, which
    // store_board_attachment later returns, can differ from the one given.
    return store::put_board_attachment(db, id, board_message_id, base::safe_file_name(filename),
                                       mime, content);
  });
}

// The reader list is passed on as text without being parsed here, and no value stays distinct from
// an empty string.
Result<void> store_set_board_message_status(StoreState& store, std::string_view id, bool is_read,
                                            const std::optional<std::string>& read_by_json) {
  return store.with_open([&](store::Connection& db) {
    return store::set_board_message_status(db, id, is_read, read_by_json);
  });
}

}  // namespace quillmere::local_data
