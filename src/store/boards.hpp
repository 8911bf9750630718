// The local mirror of the chat boards: boards, their messages and cached attachments. The rows
// are written by the board commands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/results.hpp"
#include "store/db.hpp"
#include "store/kv.hpp"

namespace quillmere::store {

// A board and a board message are the records the board commands read and answer.
using BoardRow = records::BoardRow;
using BoardMessageRow = records::BoardMessageRow;

struct BoardAttachment {
  std::string filename;
  std::string mime;
  Bytes content;
};
QM_RECORD_KEYS(BoardAttachment, filename, mime, content);

// Newest activity first (the last message's time, else the creation time).
Result<std::vector<BoardRow>> list_boards(Connection& db);
// Oldest first by the server's storage time, then by id.
Result<std::vector<BoardMessageRow>> list_board_messages(Connection& db, std::string_view board_id);
Result<std::vector<std::string>> board_message_ids(Connection& db, std::string_view board_id);
Result<std::optional<BoardAttachment>> board_attachment(Connection& db,
                                                        std::string_view attachment_id);
Result<std::int64_t> board_unread_total(Connection& db);
// Marks every message of the board read and its unread count 0, together.
Result<void> mark_board_read(Connection& db, std::string_view board_id);
// Inserts a board or refreshes all but its creation time.
Result<void> upsert_board(Connection& db, const BoardRow& b);
// Inserts a message; a known one takes only its read state.
Result<void> upsert_board_message(Connection& db, const BoardMessageRow& m);
Result<void> set_board_message_status(Connection& db, std::string_view id, bool is_read,
                                      const std::optional<std::string>& read_by_json);
// Caches an attachment's content once; a known id is left as it is.
Result<void> put_board_attachment(Connection& db, std::string_view id,
                                  std::string_view board_message_id, std::string_view filename,
                                  std::string_view mime, std::span<const std::uint8_t> content);
// Deletes the board's attachments, messages and row in one transaction; logs the board row.
Result<void> delete_board(Connection& db, std::string_view board_id, DeletionReason reason);
// Deletes every board whose id is not in `keep_ids` (exact comparison), each in its own
// transaction; stops at the first failure.
Result<void> prune_boards(Connection& db, const std::vector<std::string>& keep_ids);

}  // namespace quillmere::store
