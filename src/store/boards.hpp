// The local mirror of the chat boards: boards, their messages and cached attachments. The rows
// are written by the board commands; these are the reads and the deletions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "store/kv.hpp"

namespace quillmere::store {

struct BoardRow {
  std::string id;
  std::optional<std::string> label;
  std::string state;
  std::string created_at;
  std::optional<std::string> last_message_at;
  std::int64_t unread = 0;
  std::string members_json;
};

struct BoardMessageRow {
  std::string id;
  std::string board_id;
  std::string sender;
  bool mine = false;
  std::string date;
  std::string created_at;
  bool is_read = false;
  std::string body;
  std::optional<std::string> forwarded_from;
  std::string attachments_json;
  std::optional<std::string> read_by_json;
  std::string sig_status;
};

struct BoardAttachment {
  std::string filename;
  std::string mime;
  Bytes content;
};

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
// Deletes the board's attachments, messages and row in one transaction; logs the board row.
Result<void> delete_board(Connection& db, std::string_view board_id, DeletionReason reason);
// Deletes every board whose id is not in `keep_ids` (exact comparison), each in its own
// transaction; stops at the first failure.
Result<void> prune_boards(Connection& db, const std::vector<std::string>& keep_ids);

}  // namespace quillmere::store
