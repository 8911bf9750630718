// Small state of the store: the key/value table, the sync-cursor heal, the deletion log and the
// store's own time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/results.hpp"
#include "store/db.hpp"

namespace quillmere::store {

inline constexpr std::string_view kSyncCursorKey = "sync_cursor";
inline constexpr std::string_view kCursorHealDoneKey = "cursor_heal_done";
inline constexpr std::string_view kSessionKey = "session";

// Whole seconds since 1970 in decimal; "" for a time before 1970.
std::string now_stamp();
std::string unix_stamp(std::chrono::system_clock::time_point t);
// UTC RFC 3339 with the offset "+00:00" and 0, 3, 6 or 9 fraction digits as needed.
std::string rfc3339_now();
std::string rfc3339(std::chrono::system_clock::time_point t);

Result<std::optional<std::string>> kv_get(Connection& db, std::string_view key);
Result<void> kv_set(Connection& db, std::string_view key, std::string_view value);
Result<void> kv_delete(Connection& db, std::string_view key);
// The value under the key, "" when there is none (a missing key and an empty value read the
// same), or the read's failure as its plain display (error_text), for callers that keep going.
std::expected<std::string, std::string> kv_lookup(Connection& db, std::string_view key);

// Resets a cursor that claims progress in a store that holds no messages (once, until the store
// holds messages again). True when it healed.
Result<bool> heal_sync_cursor(Connection& db);

enum class DeletionReason : std::uint8_t {
  UserAction = 0,
  ServerTombstone = 1,
  AuthoritativePrune = 2,
  Replace = 3,
  Rebuild = 4,
  MailboxLocked = 5,
  ShareLeft = 6,
};
std::string_view deletion_reason_name(DeletionReason r);

// One record of the deletion log (the records' row type).
using DeletionRow = records::DeletionLogRow;

// Records a deletion of local rows; nothing for 0 rows. Never fails: a deletion is not undone
// because its record could not be written.
void log_deletion(Connection& db, std::string_view what, std::uint64_t rows, DeletionReason reason,
                  std::string_view detail);
Result<std::vector<DeletionRow>> recent_deletions(Connection& db, std::int64_t limit);

}  // namespace quillmere::store
